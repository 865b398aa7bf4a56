// Hashes, HMAC, signatures, their verification and keys derived from hashes, through the platform's Crypt* functions.
// The values are checked against published vectors, OpenSSL and the platform's software provider.
#include "csp_fixture.h"
#include "hashes_support.h"
#include "support/hex.h"
#include "support/openssl_sm2.h"
#include "support/shipped_dll.h"

#include "csp/provider.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string_view>
#include <vector>

namespace useal::test {
namespace {

ByteView Text(std::string_view text) {
    return TextBytes(text);
}

// The value of a hash, read as a caller reads it: its size first.
Bytes ValueOf(HCRYPTHASH hash) {
    DWORD size = 0;
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0)) << std::hex << GetLastError();
    Bytes value(size);
    // This read finishes the hash: no more data can go in afterwards, though the value can be read
    // again.
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &size, 0)) << std::hex << GetLastError();
    value.resize(size);
    return value;
}

DWORD DwordParam(HCRYPTHASH hash, DWORD param) {
    DWORD value = 0, size = sizeof value;
    // The size that comes back is checked too, so a parameter of another width does not pass as a
    // DWORD.
    EXPECT_TRUE(CryptGetHashParam(hash, param, reinterpret_cast<BYTE*>(&value), &size, 0)) << param;
    EXPECT_EQ(size, sizeof value);
    return value;
}

void HashIn(HCRYPTHASH hash, ByteView data) {
    // An empty view becomes a call with length 0, which the digest and HMAC tests use to show that
    // such a call changes nothing.
    EXPECT_TRUE(CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0)) << std::hex << GetLastError();
}

// A context without container is enough here: these tests make no token key, so nobody logs in.
class HashTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartReadyTokens();
        m_provider = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
        ASSERT_TRUE(m_provider) << std::hex << GetLastError();
    }

    // The handle comes back through `hash` because the ASSERT macros need a void function.
    void Create(ALG_ID algid, Hash& hash) {
        ASSERT_TRUE(CryptCreateHash(m_provider, algid, 0, 0, hash.out())) << std::hex << GetLastError();
    }

    // Released with the fixture, after the Hash objects local to a test have been destroyed, so a
    // hash does not outlive its context.
    Provider m_provider;
};

// Each algorithm hashes "abc" twice, once whole and once as "a", nothing and "bc"; both must give
// the same digest. The expected size comes from the vector itself: the 32 hex digits for MD5 make
// 16 bytes, which HP_HASHSIZE has to report.
TEST_F(HashTest, DigestsOfAbcAreThePublishedValues) {
    const struct {
        ALG_ID algid;
        const char* abc;
    } rows[] = {
        {CALG_MD2, "da853b0d3f88d99b30283a69e6ded6bb"},
        {CALG_MD5, "900150983cd24fb0d6963f7d28e17f72"},
        {CALG_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CALG_SHA_256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {CALG_SHA_384, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
                       "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {CALG_SHA_512, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {kCalgSm3, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.algid);
        const Bytes expected = FromHex(row.abc);
        Hash whole, parts;
        Create(row.algid, whole);
        Create(row.algid, parts);
        HashIn(whole, Text("abc"));
        HashIn(parts, Text("a"));
        HashIn(parts, {});
        HashIn(parts, Text("bc"));
        // The algorithm and size are read while the hash is still open; only the reads of the
        // value below finish it.
        EXPECT_EQ(DwordParam(whole, HP_ALGID), row.algid);
        EXPECT_EQ(DwordParam(whole, HP_HASHSIZE), expected.size());
        EXPECT_EQ(ToHex(ValueOf(whole)), ToHex(expected));
        EXPECT_EQ(ToHex(ValueOf(parts)), ToHex(expected));
    }
}

// Follows one SHA-1 hash through its states. Neither a size query nor a read into too short a
// buffer finishes it, so "c" can still follow "ab" and the value is that of "abc". The first full
// read closes it to data and to a set value alike.
TEST_F(HashTest, ASizeQueryLeavesTheHashOpenAndAReadFinishesIt) {
    Hash hash;
    Create(CALG_SHA1, hash);
    HashIn(hash, Text("ab"));
    DWORD size = 0;
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0));
    EXPECT_EQ(size, 20u);
    BYTE shortBuffer[10] = {};
    size = sizeof shortBuffer;
    // Ten bytes cannot hold the 20 of SHA-1: the call fails, but `size` comes back with the length
    // needed.
    EXPECT_CSP_ERROR(CryptGetHashParam(hash, HP_HASHVAL, shortBuffer, &size, 0), ERROR_MORE_DATA);
    EXPECT_EQ(size, 20u);

    HashIn(hash, Text("c"));
    const Bytes value = ValueOf(hash);
    // ToHex writes capitals, so a literal compared with it directly does too; the lower-case
    // vectors elsewhere go through FromHex first.
    EXPECT_EQ(ToHex(value), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(ValueOf(hash), value);
    EXPECT_CSP_ERROR(CryptHashData(hash, Text("d").data(), 1, 0), NTE_BAD_HASH_STATE);
    EXPECT_CSP_ERROR(CryptSetHashParam(hash, HP_HASHVAL, Pattern(20).data(), 0), NTE_BAD_HASH_STATE);
    EXPECT_EQ(ValueOf(hash), value);
}

// Setting a value finishes a hash just as reading one does: data is refused afterwards, and so is
// a second value, even the same one.
TEST_F(HashTest, ASetValueIsFinal) {
    Hash hash;
    Create(CALG_MD5, hash);
    const Bytes value = Pattern(16);
    // The call passes no length, so the buffer must hold the full value of the algorithm, 16 bytes
    // for MD5.
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, value.data(), 0)) << std::hex << GetLastError();
    EXPECT_CSP_ERROR(CryptHashData(hash, Text("abc").data(), 3, 0), NTE_BAD_HASH_STATE);
    EXPECT_CSP_ERROR(CryptSetHashParam(hash, HP_HASHVAL, value.data(), 0), NTE_BAD_HASH_STATE);
    EXPECT_EQ(ValueOf(hash), value);
}

// The 36 bytes are an MD5 value of 16 and a SHA-1 value of 20, which the caller computes. Until
// they are set, hashing and reading both fail with NTE_BAD_HASH_STATE; these refusals do not
// finish the hash, since the value can still be set after them.
TEST_F(HashTest, Ssl3ShaMd5TakesItsValueOnlyFromTheCaller) {
    Hash hash;
    Create(CALG_SSL3_SHAMD5, hash);
    EXPECT_EQ(DwordParam(hash, HP_HASHSIZE), 36u);
    EXPECT_CSP_ERROR(CryptHashData(hash, Text("abc").data(), 3, 0), NTE_BAD_HASH_STATE);
    BYTE value[36] = {};
    DWORD size = sizeof value;
    EXPECT_CSP_ERROR(CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0), NTE_BAD_HASH_STATE);
    const Bytes set = Pattern(36, 7);
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, set.data(), 0)) << std::hex << GetLastError();
    EXPECT_EQ(ValueOf(hash), set);
}

// A cipher's identifier and an HMAC without a key both fail at creation with NTE_FAIL. On a good
// SHA-1 hash, a parameter that does not fit it gives NTE_BAD_TYPE instead, for reading and for
// setting.
TEST_F(HashTest, UnknownAlgorithmsAndParametersAreRefused) {
    Hash des, hmacWithoutKey;
    EXPECT_CSP_ERROR(CryptCreateHash(m_provider, CALG_DES, 0, 0, des.out()), NTE_FAIL);
    EXPECT_CSP_ERROR(CryptCreateHash(m_provider, CALG_HMAC, 0, 0, hmacWithoutKey.out()), NTE_FAIL);
    Hash hash;
    Create(CALG_SHA1, hash);
    BYTE data[64] = {};
    DWORD size = sizeof data;
    EXPECT_CSP_ERROR(CryptGetHashParam(hash, HP_HMAC_INFO, data, &size, 0), NTE_BAD_TYPE);
    EXPECT_CSP_ERROR(CryptSetHashParam(hash, 0x200, data, 0), NTE_BAD_TYPE);
    // Only an HMAC has an inner hash.
    HMAC_INFO info{CALG_MD5, nullptr, 0, nullptr, 0};
    EXPECT_CSP_ERROR(CryptSetHashParam(hash, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), 0), NTE_BAD_TYPE);
}

// ---- SM3 with the signer's Z ----

constexpr std::string_view kMessage = "message digest";

// Z cannot be read out, so it is checked by way of a signature. OpenSSL signs the provider's
// digest as it stands, then verifies against the message, working out Z itself from the identity
// and the point. The two agree only if the provider hashed the same Z ahead of the message.
TEST_F(HashTest, Sm3WithAPublicKeyHashesTheSignersZFirst) {
    const OpenSslSm2Key signer = GenerateSm2Key();
    const Bytes blob = Sm2PublicKeyBlob(signer.publicKey);
    const struct {
        const char* identity; // null: the default one
        DWORD flags;          // its length; 0 stands for 16
    } rows[] = {
        {nullptr, 0},
        {"ALICE123@YAHOO.C", 0},
        {"ALICE123@YAHOO.", 15},
        {"A", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.identity ? row.identity : "default identity");
        Hash hash;
        Create(kCalgSm3, hash);
        if (row.identity) {
            ASSERT_TRUE(CryptSetHashParam(hash, kHpSm2Identity, reinterpret_cast<const BYTE*>(row.identity), row.flags))
                << std::hex << GetLastError();
        }
        ASSERT_TRUE(CryptSetHashParam(hash, kHpSm2PublicKey, blob.data(), 0)) << std::hex << GetLastError();
        HashIn(hash, Text(kMessage));
        // OpenSSL's signature over our value verifies as its SM2 signature of the message with that identity.
        const Bytes signature = OpenSslSm2Sign(signer, ValueOf(hash));
        // For the null row no identity was set, and the provider must have used these 16 digits by
        // itself.
        const std::string_view identity = row.identity ? row.identity : "1234567812345678";
        EXPECT_TRUE(OpenSslSm2VerifyMessage(signer.publicKey, Text(identity), Text(kMessage), signature));
    }
}

// Z is hashed ahead of the message, so identity and public key are refused with NTE_BAD_HASH_STATE
// once data has gone in. Wrong lengths are refused earlier, with NTE_BAD_DATA, and none of the
// refusals may leave a trace in the digest.
TEST_F(HashTest, TheSignersParametersComeBeforeTheData) {
    const Bytes blob = Sm2PublicKeyBlob(GenerateSm2Key().publicKey);
    Hash hash;
    Create(kCalgSm3, hash);
    // Sixteen characters and the terminating zero.
    const BYTE identity[17] = "0123456789ABCDEF";
    // A full identity is announced by 0, as the call after the data does; naming 16 outright is an
    // error, just as 40 is.
    EXPECT_CSP_ERROR(CryptSetHashParam(hash, kHpSm2Identity, identity, 16), NTE_BAD_DATA);
    EXPECT_CSP_ERROR(CryptSetHashParam(hash, kHpSm2Identity, identity, 40), NTE_BAD_DATA);
    HashIn(hash, Text("abc"));
    EXPECT_CSP_ERROR(CryptSetHashParam(hash, kHpSm2Identity, identity, 0), NTE_BAD_HASH_STATE);
    EXPECT_CSP_ERROR(CryptSetHashParam(hash, kHpSm2PublicKey, blob.data(), 0), NTE_BAD_HASH_STATE);
    // Still plain SM3.
    EXPECT_EQ(ToHex(ValueOf(hash)), "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
}

// ---- HMAC and derived keys, on a token ----

class HmacTest : public ContainerTest {
protected:
    // A session key whose value is `value` (at most 20 bytes): an RC4 key derived from a SHA-1 hash of that value
    // takes the hash's first bytes as they are.
    void KeyOfValue(ByteView value, Key& key) {
        Hash hash;
        ASSERT_TRUE(CryptCreateHash(m_provider, CALG_SHA1, 0, 0, hash.out()));
        // Zeros fill the value up to the 20 bytes that a SHA-1 hash takes. They do not reach the
        // key, because the derivation below asks for no more than the value's own length.
        Bytes hashValue = ToBytes(value);
        hashValue.resize(20);
        ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, hashValue.data(), 0));
        // The upper 16 bits of the flags ask for the key length in bits: the 4 bytes of "Jefe"
        // give 32 << 16, and the key is the first 4 bytes of the hash value.
        ASSERT_TRUE(CryptDeriveKey(m_provider, CALG_RC4, hash, static_cast<DWORD>(value.size() * 8) << 16, key.out()))
            << std::hex << GetLastError();
    }

    // An HMAC of `inner` keyed by `key`, fed the pieces one call each.
    Bytes Hmac(HCRYPTPROV provider, HCRYPTKEY key, ALG_ID inner, const std::vector<ByteView>& pieces) {
        Hash hash;
        EXPECT_TRUE(CryptCreateHash(provider, CALG_HMAC, key, 0, hash.out())) << std::hex << GetLastError();
        // Only the inner hash is named. With no pad strings given, the standard HMAC pads apply.
        HMAC_INFO info{inner, nullptr, 0, nullptr, 0};
        // Has to come before the pieces: without an inner hash the HMAC takes no data and gives no
        // value.
        EXPECT_TRUE(CryptSetHashParam(hash, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), 0));
        for (const ByteView piece : pieces)
            HashIn(hash, piece);
        return ValueOf(hash);
    }
};

// The keys have at most 20 bytes, the most that KeyOfValue can make. Each MAC is computed from the
// data in one call and again in four, one of them empty, so that buffering across calls is covered
// as well.
TEST_F(HmacTest, HmacsAreTheRfc2202ValuesInOneCallOrInSeveral) {
    const Bytes jefe = ToBytes(Text("Jefe")), hiThere = ToBytes(Text("Hi There"));
    const Bytes question = ToBytes(Text("what do ya want for nothing?")), dd(50, 0xDD);
    const struct {
        ALG_ID inner;
        Bytes key;
        // Refers to the locals above, which outlive the table.
        const Bytes& data;
        const char* mac;
    } rows[] = {
        {CALG_MD5, Bytes(16, 0x0B), hiThere, "9294727a3638bb1c13f48ef8158bfc9d"},
        {CALG_MD5, jefe, question, "750c783e6ab0b503eaa86e310a5db738"},
        {CALG_MD5, Bytes(16, 0xAA), dd, "56be34521d144c88dbb8c733f0e8b3f6"},
        {CALG_SHA1, Bytes(20, 0x0B), hiThere, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {CALG_SHA1, jefe, question, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {CALG_SHA1, Bytes(20, 0xAA), dd, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mac);
        Key key;
        KeyOfValue(row.key, key);
        const ByteView data = row.data;
        EXPECT_EQ(ToHex(Hmac(m_provider, key, row.inner, {data})), ToHex(FromHex(row.mac)));
        // The pieces are one byte, nothing, half the length, and the rest: the 8 bytes of "Hi
        // There" go in as 1, 0, 4 and 3, the 50 of `dd` as 1, 0, 25 and 24.
        EXPECT_EQ(ToHex(Hmac(m_provider, key, row.inner,
                             {data.first(1), {}, data.subspan(1, data.size() / 2), data.subspan(1 + data.size() / 2)})),
                  ToHex(FromHex(row.mac)));
    }
}

// Here CryptHashData is not called at all, so the read of the value alone has to start and finish
// the HMAC. OpenSSL's result for a message of length 0 is the reference.
TEST_F(HmacTest, AnHmacOfNoDataIsThatOfTheEmptyMessage) {
    const Bytes keyValue = Pattern(20, 3);
    Key key;
    KeyOfValue(keyValue, key);
    for (const auto& [inner, md] : {std::pair{CALG_MD5, EVP_md5()}, std::pair{CALG_SHA1, EVP_sha1()}}) {
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        ASSERT_NE(HMAC(md, keyValue.data(), static_cast<int>(keyValue.size()), nullptr, 0, expected, &length), nullptr);
        // `length` cuts the buffer to what OpenSSL wrote, 16 bytes for MD5 and 20 for SHA-1.
        EXPECT_EQ(ToHex(Hmac(m_provider, key, inner, {})), ToHex(ByteView(expected, length)));
    }
}

// Takes one HMAC through the order that it demands: key at creation, then the inner hash, then
// data. Before the data the inner hash may be named again, which is how the test recovers from the
// pad string; after the data it is fixed.
TEST_F(HmacTest, TheInnerHashIsNamedOnceBeforeTheData) {
    Key key, other;
    KeyOfValue(Pattern(16), key);
    Hash md5;
    // A key belongs to an HMAC only; a plain hash created with one is refused.
    EXPECT_CSP_ERROR(CryptCreateHash(m_provider, CALG_MD5, key, 0, md5.out()), NTE_FAIL);

    Hash hash;
    ASSERT_TRUE(CryptCreateHash(m_provider, CALG_HMAC, key, 0, hash.out())) << std::hex << GetLastError();
    BYTE value[20] = {};
    DWORD size = sizeof value;
    // Without an inner hash there is no algorithm to compute with, so reading and hashing both
    // answer NTE_BAD_ALGID.
    EXPECT_CSP_ERROR(CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0), NTE_BAD_ALGID);
    EXPECT_CSP_ERROR(CryptHashData(hash, Text("abc").data(), 3, 0), NTE_BAD_ALGID);
    HMAC_INFO info{CALG_SHA_256, nullptr, 0, nullptr, 0};
    // SHA-256 works as a plain hash but not as the inner hash of an HMAC.
    EXPECT_CSP_ERROR(CryptSetHashParam(hash, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), 0), NTE_BAD_ALGID);
    BYTE inner[4] = {1, 2, 3, 4};
    info = {CALG_SHA1, inner, sizeof inner, nullptr, 0};
    // A pad string of the caller's own passes here and is refused only when data arrives.
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), 0));
    EXPECT_CSP_ERROR(CryptHashData(hash, Text("abc").data(), 3, 0), NTE_BAD_ALGID);
    info = {CALG_SHA1, nullptr, 0, nullptr, 0};
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), 0));
    // An HMAC is as long as its inner hash, 20 bytes for SHA-1.
    EXPECT_EQ(DwordParam(hash, HP_HASHSIZE), 20u);
    HashIn(hash, Text("abc"));
    // A new inner hash now would lose the data.
    info = {CALG_MD5, nullptr, 0, nullptr, 0};
    EXPECT_CSP_ERROR(CryptSetHashParam(hash, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), 0), NTE_BAD_HASH_STATE);
    // A fresh HMAC with the same key and data gives the same value, so the refused calls above
    // changed nothing.
    EXPECT_EQ(ValueOf(hash), Hmac(m_provider, key, CALG_SHA1, {Text("abc")}));
}

// A key derived from a hash here and in the platform's software provider (its kind with AES) keys the same HMAC.
TEST_F(HmacTest, DerivedKeysAreThoseOfThePlatformsDerivation) {
    HCRYPTPROV handle = 0;
    // SoftwareProvider() does not serve here: its provider type has no AES.
    ASSERT_TRUE(CryptAcquireContextA(&handle, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        << std::hex << GetLastError();
    const Provider software(handle);
    const Bytes data = Pattern(100, 5), probe = Pattern(33, 6);
    // Keys longer than the hash; the platform derives AES keys even from a hash of their length.
    const struct {
        // 3DES and AES-192 need 24 bytes where MD5 gives 16, and AES-256 needs 32 where SHA-1
        // gives 20, so their hashes have to be stretched. DES needs only 8 of SHA-1's 20.
        ALG_ID key;
        ALG_ID base;
    } rows[] = {
        {CALG_3DES, CALG_MD5}, // the first 24 of the 32 derived bytes
        {CALG_AES_256, CALG_SHA1},
        {CALG_AES_192, CALG_MD5},
        {CALG_DES, CALG_SHA1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        Bytes macs[2];
        const HCRYPTPROV providers[2] = {m_provider, software};
        // Side 0 is the provider under test, side 1 the platform's. Both take the same steps, each
        // with handles of its own.
        for (int side = 0; side < 2; ++side) {
            Hash base;
            ASSERT_TRUE(CryptCreateHash(providers[side], row.base, 0, 0, base.out()));
            HashIn(base, data);
            Key key;
            ASSERT_TRUE(CryptDeriveKey(providers[side], row.key, base, 0, key.out())) << std::hex << GetLastError();
            // The keys are not compared directly: equal HMACs of the same probe show that their
            // values are equal.
            macs[side] = Hmac(providers[side], key, CALG_SHA1, {probe});
        }
        EXPECT_EQ(ToHex(macs[0]), ToHex(macs[1]));
    }
}

// AES-128 needs 16 bytes and MD5 gives exactly 16, so the provider takes the hash value as the
// key. The platform would stretch it even then, so the reference is an OpenSSL HMAC keyed with the
// MD5 of the same data.
TEST_F(HmacTest, AKeyNoLongerThanTheHashIsTheHashsValue) {
    const Bytes data = Pattern(100, 5), probe = Pattern(33, 6);
    Hash base;
    ASSERT_TRUE(CryptCreateHash(m_provider, CALG_MD5, 0, 0, base.out()));
    HashIn(base, data);
    Key key;
    ASSERT_TRUE(CryptDeriveKey(m_provider, CALG_AES_128, base, 0, key.out())) << std::hex << GetLastError();
    unsigned char md5[16], expected[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), md5, nullptr, EVP_md5(), nullptr), 1);
    ASSERT_NE(HMAC(EVP_sha1(), md5, sizeof md5, probe.data(), probe.size(), expected, &length), nullptr);
    EXPECT_EQ(ToHex(Hmac(m_provider, key, CALG_SHA1, {probe})), ToHex(ByteView(expected, length)));
}

TEST_F(HmacTest, DerivedKeysHaveTheLengthsOfTheirAlgorithms) {
    const struct {
        ALG_ID algid;
        // The upper 16 bits ask for a length in bits, and 0 takes the default: RC2 gets 40 bits by
        // default and 128 with 128 << 16, while RC4 gets 128 by default and 56 with 56 << 16.
        DWORD flags;
        // For DES and 3DES the parity bits count too: 8 bytes make 64 bits, 24 make 192.
        DWORD bits;
    } rows[] = {
        {CALG_DES, 0, 64},          {CALG_3DES, 0, 192},  {CALG_AES_128, 0, 128},   {CALG_AES_192, 0, 192},
        {CALG_AES_256, 0, 256},     {kCalgSsf33, 0, 128}, {kCalgScb2, 0, 128},      {CALG_RC2, 0, 40},
        {CALG_RC2, 128 << 16, 128}, {CALG_RC4, 0, 128},   {CALG_RC4, 56 << 16, 56},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.algid << " flags " << row.flags);
        Hash hash;
        ASSERT_TRUE(CryptCreateHash(m_provider, CALG_SHA1, 0, 0, hash.out()));
        HashIn(hash, Text("abc"));
        Key key;
        ASSERT_TRUE(CryptDeriveKey(m_provider, row.algid, hash, row.flags, key.out())) << std::hex << GetLastError();
        DWORD bits = 0, size = sizeof bits;
        EXPECT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0))
            << std::hex << GetLastError();
        EXPECT_EQ(bits, row.bits);
    }
    // The slot makes no IDEA key objects.
    Hash hash;
    ASSERT_TRUE(CryptCreateHash(m_provider, CALG_SHA1, 0, 0, hash.out()));
    Key idea;
    EXPECT_CSP_ERROR(CryptDeriveKey(m_provider, kCalgIdea, hash, 0, idea.out()), NTE_FAIL);
}

// The reason for a refusal shows in its code: a SHA-256 base is refused even for a 16-byte key,
// RSA is no algorithm to derive for, and 512 bits are 64 bytes where MD5 yields 32. The failed RSA
// request leaves `md5` usable for the length check after it.
TEST_F(HmacTest, DerivationRefusesWhatItCannotMake) {
    Hash sha256, md5;
    ASSERT_TRUE(CryptCreateHash(m_provider, CALG_SHA_256, 0, 0, sha256.out()));
    Key key;
    EXPECT_CSP_ERROR(CryptDeriveKey(m_provider, CALG_AES_128, sha256, 0, key.out()), ERROR_MORE_DATA);
    ASSERT_TRUE(CryptCreateHash(m_provider, CALG_MD5, 0, 0, md5.out()));
    EXPECT_CSP_ERROR(CryptDeriveKey(m_provider, CALG_RSA_KEYX, md5, 0, key.out()), NTE_BAD_ALGID);
    // 512 bits are more than an MD5 hash derives.
    EXPECT_CSP_ERROR(CryptDeriveKey(m_provider, CALG_RC4, md5, 512 << 16, key.out()), NTE_BAD_FLAGS);
}

// The material is the first 16 bytes of the hash value. A 40-bit key takes bytes 0 to 4, and the
// salt gets the 11 that remain, bytes 5 to 15. The last 4 of the 20 bytes of SHA-1 go unused.
TEST_F(HmacTest, ADerivedSaltIsTheTailOfTheMaterial) {
    Hash hash;
    ASSERT_TRUE(CryptCreateHash(m_provider, CALG_SHA1, 0, 0, hash.out()));
    const Bytes value = Pattern(20, 9);
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, value.data(), 0));
    Key key;
    ASSERT_TRUE(CryptDeriveKey(m_provider, CALG_RC2, hash, 40 << 16 | CRYPT_CREATE_SALT, key.out()))
        << std::hex << GetLastError();
    BYTE salt[16] = {};
    DWORD size = sizeof salt;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_SALT, salt, &size, 0)) << std::hex << GetLastError();
    // `size` went in as 16 and comes back as the salt's real length, so a salt that is too long or
    // too short fails here as well.
    EXPECT_EQ(ToHex(ByteView(salt, size)), ToHex(ByteView(value).subspan(5, 11)));
    DWORD bits = 0;
    size = sizeof bits;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0));
    // The length of the key does not include the salt.
    EXPECT_EQ(bits, 40u);
}

// ---- Signatures ----

class SigningTest : public ContainerTest {
protected:
    // An attribute of the token's only public key of the type. The view's PKCS#11 session logs the token out as it
    // closes, so the user logs in again after it.
    Bytes PublicKeyAttribute(CK_KEY_TYPE keyType, CK_ATTRIBUTE_TYPE attribute) {
        const Bytes value = TokenPublicKeyAttribute(keyType, attribute);
        LogIn(m_provider);
        return value;
    }

    // The pair's public key, as the platform's software provider holds it after importing it.
    void ImportPublicKey(HCRYPTPROV software, Key& key) {
        const Bytes modulus = PublicKeyAttribute(CKK_RSA, CKA_MODULUS);
        // An empty modulus means that the token did not hold exactly one RSA public key; there is
        // nothing to import then.
        ASSERT_FALSE(modulus.empty());
        const Bytes blob = RsaPublicKeyBlob(modulus);
        ASSERT_TRUE(CryptImportKey(software, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, key.out()))
            << std::hex << GetLastError();
    }

    // A hash of the data, or of the set value for SSL3 SHAMD5.
    void HashOf(HCRYPTPROV provider, ALG_ID algid, ByteView data, Hash& hash) {
        ASSERT_TRUE(CryptCreateHash(provider, algid, 0, 0, hash.out())) << std::hex << GetLastError();
        // This kind takes no data, so the first 36 bytes of `data` serve as its value. The caller
        // must pass at least that many.
        if (algid == CALG_SSL3_SHAMD5)
            ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, data.first(36).data(), 0));
        else
            HashIn(hash, data);
    }

    Bytes Sign(HCRYPTHASH hash, DWORD keySpec, DWORD flags, DWORD expectedLength) {
        DWORD size = 0;
        // The size query does not sign. It must name the exact length, 128 bytes for a 1024-bit
        // RSA key and 64 for SM2, since the buffer is made from it.
        EXPECT_TRUE(CryptSignHashW(hash, keySpec, nullptr, flags, nullptr, &size)) << std::hex << GetLastError();
        EXPECT_EQ(size, expectedLength);
        Bytes signature(size);
        EXPECT_TRUE(CryptSignHashW(hash, keySpec, nullptr, flags, signature.data(), &size))
            << std::hex << GetLastError();
        signature.resize(size);
        return signature;
    }
};

// Each signature is verified twice, by the platform's provider with the public key read off the
// token and by this provider with the pair itself. A changed bit must then make it fail. The pair
// has to exist before ImportPublicKey, which expects exactly one RSA public key on the token.
TEST_F(SigningTest, RsaSignaturesVerifyInThePlatformsProvider) {
    Key pair;
    // The upper 16 bits give the modulus length, 1024 bits, which makes signatures of 128 bytes.
    ASSERT_TRUE(CryptGenKey(m_provider, AT_KEYEXCHANGE, 1024 << 16, pair.out())) << std::hex << GetLastError();
    const Provider software = SoftwareProvider();
    // Declared after its provider, so that it is destroyed before the provider is released.
    Key publicKey;
    ImportPublicKey(software, publicKey);
    const Bytes data = Pattern(77, 2);
    const struct {
        ALG_ID algid;
        // Goes to both signing and verifying: CRYPT_NOHASHOID leaves the hash's identifier out of
        // the padding, so the two sides must agree on it.
        DWORD flags;
    } rows[] = {{CALG_SHA1, 0}, {CALG_MD5, 0}, {CALG_SSL3_SHAMD5, 0}, {CALG_SHA1, CRYPT_NOHASHOID}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.algid << " flags " << row.flags);
        Hash ours, theirs;
        // A hash handle belongs to one provider, so the same data is hashed once on each side.
        HashOf(m_provider, row.algid, data, ours);
        HashOf(software, row.algid, data, theirs);
        Bytes signature = Sign(ours, AT_KEYEXCHANGE, row.flags, 128);
        EXPECT_TRUE(CryptVerifySignatureW(theirs, signature.data(), static_cast<DWORD>(signature.size()), publicKey,
                                          nullptr, row.flags))
            << std::hex << GetLastError();
        // The hash that signed is finished by now, yet it still serves for verifying, here and
        // once more below.
        EXPECT_TRUE(CryptVerifySignatureW(ours, signature.data(), static_cast<DWORD>(signature.size()), pair, nullptr,
                                          row.flags))
            << std::hex << GetLastError();
        signature[60] ^= 0x01;
        EXPECT_CSP_ERROR(CryptVerifySignatureW(ours, signature.data(), static_cast<DWORD>(signature.size()), pair,
                                               nullptr, row.flags),
                         NTE_BAD_SIGNATURE);
    }
}

// The container holds only an AT_SIGNATURE pair, and the request for AT_KEYEXCHANGE falls back on
// it. Verifying with the only RSA key on the token shows that this key made the signature.
TEST_F(SigningTest, AnExchangeRequestOnASignatureOnlyContainerSignsWithTheSignatureKey) {
    Key pair;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_SIGNATURE, 1024 << 16, pair.out())) << std::hex << GetLastError();
    const Provider software = SoftwareProvider();
    Key publicKey;
    ImportPublicKey(software, publicKey);
    Hash ours, theirs;
    HashOf(m_provider, CALG_SHA1, Text("abc"), ours);
    HashOf(software, CALG_SHA1, Text("abc"), theirs);
    const Bytes signature = Sign(ours, AT_KEYEXCHANGE, 0, 128);
    EXPECT_TRUE(
        CryptVerifySignatureW(theirs, signature.data(), static_cast<DWORD>(signature.size()), publicKey, nullptr, 0))
        << std::hex << GetLastError();
}

// Three causes are told apart by their codes: a hash that RSA does not sign here, a key that the
// container does not have, and a buffer that is too short.
TEST_F(SigningTest, WhatCannotBeSignedIsRefused) {
    Key pair;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_KEYEXCHANGE, 1024 << 16, pair.out())) << std::hex << GetLastError();
    Hash sha256, sha1;
    HashOf(m_provider, CALG_SHA_256, Text("abc"), sha256);
    BYTE signature[128] = {};
    DWORD size = sizeof signature;
    EXPECT_CSP_ERROR(CryptSignHashW(sha256, AT_KEYEXCHANGE, nullptr, 0, signature, &size), NTE_BAD_ALGID);
    // Verifying the same kind of hash fails with another code than signing it.
    EXPECT_CSP_ERROR(CryptVerifySignatureW(sha256, signature, sizeof signature, pair, nullptr, 0), NTE_FAIL);

    HashOf(m_provider, CALG_SHA1, Text("abc"), sha1);
    // The container has an RSA pair but no SM2 pair.
    EXPECT_CSP_ERROR(CryptSignHashW(sha1, kCalgSm2Signature, nullptr, 0, signature, &size), NTE_BAD_KEYSET);
    // One byte less than the signature needs; the call puts the full 128 back.
    size = 127;
    EXPECT_CSP_ERROR(CryptSignHashW(sha1, AT_KEYEXCHANGE, nullptr, 0, signature, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 128u);
    // The refusals left the hash open: it still signs.
    EXPECT_EQ(Sign(sha1, AT_KEYEXCHANGE, 0, 128).size(), 128u);
}

// Runs the whole SM2 path: the pair is made on the token, its point goes into the hash as the
// signer's key, and the signature must satisfy OpenSSL, which sees only the point, the identity
// and the message.
TEST_F(SigningTest, AnSm2SignatureOfAnSm3HashWithZVerifiesInOpenSsl) {
    Key pair;
    ASSERT_TRUE(CryptGenKey(m_provider, kCalgSm2Signature, 0, pair.out())) << std::hex << GetLastError();
    const Bytes point = PublicKeyAttribute(CKK_EC, CKA_EC_POINT);
    // X and Y of 32 bytes each, with no format byte in front, which is the form that both the blob
    // and OpenSslSm2VerifyMessage take.
    ASSERT_EQ(point.size(), 64u);
    const Bytes blob = Sm2PublicKeyBlob(point);
    Hash hash;
    ASSERT_TRUE(CryptCreateHash(m_provider, kCalgSm3, 0, 0, hash.out()));
    ASSERT_TRUE(CryptSetHashParam(hash, kHpSm2PublicKey, blob.data(), 0)) << std::hex << GetLastError();
    HashIn(hash, Text(kMessage));

    Bytes signature = Sign(hash, AT_SIGNATURE, 0, 64);
    // No identity was set on the hash, so the default one must be what OpenSSL assumes.
    EXPECT_TRUE(OpenSslSm2VerifyMessage(point, Text("1234567812345678"), Text(kMessage), signature));
    EXPECT_TRUE(CryptVerifySignatureW(hash, signature.data(), 64, pair, nullptr, 0)) << std::hex << GetLastError();
    // A signature of the wrong length is reported as a bad signature, not as a bad argument.
    EXPECT_CSP_ERROR(CryptVerifySignatureW(hash, signature.data(), 63, pair, nullptr, 0), NTE_BAD_SIGNATURE);
    // Byte 40 lies in s, which fills bytes 32 to 63.
    signature[40] ^= 0x80;
    EXPECT_CSP_ERROR(CryptVerifySignatureW(hash, signature.data(), 64, pair, nullptr, 0), NTE_BAD_SIGNATURE);
}

// ---- Handles and pointers that the platform's functions would not let through ----

TEST(ProviderHashHandles, StaleForeignAndNullArgumentsAreRefused) {
    // Two contexts in one process show that a handle counts only together with the context that
    // made it. A foreign, a destroyed and a twice destroyed hash all answer NTE_BAD_UID, whereas a
    // null value for a live hash is an invalid parameter.
    StartReadyTokens();
    const auto acquire = Export<decltype(&CPAcquireContext)>("CPAcquireContext");
    const auto release = Export<decltype(&CPReleaseContext)>("CPReleaseContext");
    const auto createHash = Export<decltype(&CPCreateHash)>("CPCreateHash");
    const auto hashData = Export<decltype(&CPHashData)>("CPHashData");
    const auto setParam = Export<decltype(&CPSetHashParam)>("CPSetHashParam");
    const auto getParam = Export<decltype(&CPGetHashParam)>("CPGetHashParam");
    const auto destroyHash = Export<decltype(&CPDestroyHash)>("CPDestroyHash");
    HCRYPTPROV mine = 0, other = 0;
    ASSERT_TRUE(acquire(&mine, nullptr, CRYPT_VERIFYCONTEXT, nullptr)) << std::hex << GetLastError();
    ASSERT_TRUE(acquire(&other, nullptr, CRYPT_VERIFYCONTEXT, nullptr)) << std::hex << GetLastError();

    HCRYPTHASH hash = 0;
    ASSERT_TRUE(createHash(mine, CALG_SHA1, 0, 0, &hash));
    EXPECT_CSP_ERROR(hashData(other, hash, Text("abc").data(), 3, 0), NTE_BAD_UID);
    EXPECT_CSP_ERROR(destroyHash(other, hash), NTE_BAD_UID);
    EXPECT_CSP_ERROR(setParam(mine, hash, HP_HASHVAL, nullptr, 0), ERROR_INVALID_PARAMETER);
    EXPECT_CSP_ERROR(setParam(mine, hash, HP_HMAC_INFO, nullptr, 0), ERROR_INVALID_PARAMETER);
    // Still succeeds, so the attempt through `other` did not destroy the hash.
    EXPECT_TRUE(destroyHash(mine, hash));
    BYTE value[20] = {};
    DWORD size = sizeof value;
    EXPECT_CSP_ERROR(hashData(mine, hash, Text("abc").data(), 3, 0), NTE_BAD_UID);
    EXPECT_CSP_ERROR(getParam(mine, hash, HP_HASHVAL, value, &size, 0), NTE_BAD_UID);
    EXPECT_CSP_ERROR(destroyHash(mine, hash), NTE_BAD_UID);

    // No public key, no Z: plain SM3.
    HCRYPTHASH sm3 = 0;
    ASSERT_TRUE(createHash(mine, kCalgSm3, 0, 0, &sm3));
    // Null is refused for the identity but accepted for the public key, where it means that there
    // is none.
    EXPECT_CSP_ERROR(setParam(mine, sm3, kHpSm2Identity, nullptr, 0), NTE_BAD_DATA);
    EXPECT_TRUE(setParam(mine, sm3, kHpSm2PublicKey, nullptr, 0)) << std::hex << GetLastError();
    EXPECT_TRUE(hashData(mine, sm3, Text("abc").data(), 3, 0));
    BYTE sm3Value[32] = {};
    size = sizeof sm3Value;
    EXPECT_TRUE(getParam(mine, sm3, HP_HASHVAL, sm3Value, &size, 0));
    EXPECT_EQ(ToHex(ByteView(sm3Value, size)), "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
    // The context's hashes go with it.
    EXPECT_TRUE(release(mine, 0));
    EXPECT_TRUE(release(other, 0));
}

} // namespace
} // namespace useal::test
