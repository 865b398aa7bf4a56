// Key blobs as callers meet them, with the platform's software provider as the other party in both directions:
// public keys, session keys wrapped under a public key and in the clear, and key pairs imported into the token.
// OpenSSL checks the SM2 pair that an import installs.
#include "csp_fixture.h"
#include "keys_support.h"
#include "support/openssl_sm2.h"
#include "support/shipped_dll.h"

#include "csp/provider.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace useal::test {
namespace {

using BlobsTest = ContainerTest;

// The blob of a key, asked for by size first as callers do; empty when either call fails.
Bytes ExportBlob(HCRYPTKEY key, HCRYPTKEY wrapping, DWORD type) {
    DWORD length = 0;
    if (!CryptExportKey(key, wrapping, type, 0, nullptr, &length))
        return {};
    Bytes blob(length);
    if (!CryptExportKey(key, wrapping, type, 0, blob.data(), &length))
        return {};
    blob.resize(length);
    return blob;
}

// One final encryption of the data with the key's defaults.
Bytes Encrypt(HCRYPTKEY key, ByteView data) {
    Bytes buffer(data.begin(), data.end());
    buffer.resize(data.size() + 512);
    DWORD length = static_cast<DWORD>(data.size());
    if (!CryptEncrypt(key, 0, TRUE, 0, buffer.data(), &length, static_cast<DWORD>(buffer.size())))
        return {};
    buffer.resize(length);
    return buffer;
}

std::optional<Bytes> Decrypt(HCRYPTKEY key, ByteView data) {
    Bytes buffer(data.begin(), data.end());
    DWORD length = static_cast<DWORD>(buffer.size());
    if (!CryptDecrypt(key, 0, TRUE, 0, buffer.data(), &length))
        return std::nullopt;
    buffer.resize(length);
    return buffer;
}

uint32_t U32At(ByteView blob, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, blob.data() + offset, sizeof value);
    return value;
}

void PutU32(Bytes& blob, size_t offset, uint32_t value) {
    std::memcpy(blob.data() + offset, &value, sizeof value);
}

// The public keys on the token.
size_t PublicKeysOn(const TokenView& token) {
    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    return token.Find({{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&publicClass), sizeof publicClass}}).size();
}

const Bytes kMessage = {'b', 'l', 'o', 'b', 's', ' ', 'c', 'a', 'r', 'r', 'y', ' ', 'k', 'e', 'y', 's', '!', '.'};

// The pair's public key goes to the platform's provider, which then encrypts for it; the pair decrypts here.
void ExpectThePairDecryptsForThePlatform(HCRYPTPROV provider, DWORD keySpec, const Bytes& publicBlob) {
    const Provider software = SoftwareProvider();
    Key there;
    ASSERT_TRUE(CryptImportKey(software, publicBlob.data(), static_cast<DWORD>(publicBlob.size()), 0, 0, there.out()))
        << std::hex << GetLastError();
    const Bytes ciphertext = Encrypt(there, kMessage);
    ASSERT_FALSE(ciphertext.empty()) << std::hex << GetLastError();
    Key pair;
    ASSERT_TRUE(CryptGetUserKey(provider, keySpec, pair.out())) << std::hex << GetLastError();
    EXPECT_EQ(Decrypt(pair, ciphertext), kMessage) << std::hex << GetLastError();
}

TEST_F(BlobsTest, PublicKeysGoToThePlatformAndComeBack) {
    Key exchange, signature;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_KEYEXCHANGE, 1024 << 16, exchange.out())) << std::hex << GetLastError();
    ASSERT_TRUE(CryptGenKey(m_provider, AT_SIGNATURE, 1024 << 16, signature.out())) << std::hex << GetLastError();
    for (HCRYPTKEY pair : {static_cast<HCRYPTKEY>(exchange), static_cast<HCRYPTKEY>(signature)}) {
        const Bytes blob = ExportBlob(pair, 0, PUBLICKEYBLOB);
        ASSERT_EQ(blob.size(), 148u) << std::hex << GetLastError();
        // Both pairs export as an exchange key; the 3-byte exponent fills its four bytes.
        const Bytes head = {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 0x52, 0x53,
                            0x41, 0x31, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
        EXPECT_TRUE(std::equal(head.begin(), head.end(), blob.begin()));
    }
    ExpectThePairDecryptsForThePlatform(m_provider, AT_KEYEXCHANGE, ExportBlob(exchange, 0, PUBLICKEYBLOB));

    // A key of the platform imported here encrypts for the platform.
    const Provider software = SoftwareProvider();
    Key platformPair;
    ASSERT_TRUE(CryptGenKey(software, AT_KEYEXCHANGE, 1024 << 16, platformPair.out()));
    const Bytes platformPublic = ExportBlob(platformPair, 0, PUBLICKEYBLOB);
    Key imported;
    ASSERT_TRUE(CryptImportKey(m_provider, platformPublic.data(), static_cast<DWORD>(platformPublic.size()), 0, 0,
                               imported.out()))
        << std::hex << GetLastError();
    const Bytes ciphertext = Encrypt(imported, kMessage);
    ASSERT_EQ(ciphertext.size(), 128u) << std::hex << GetLastError();
    EXPECT_EQ(Decrypt(platformPair, ciphertext), kMessage);
}

TEST_F(BlobsTest, SessionKeysTravelWrappedAndInTheClearBothWays) {
    const Provider software = SoftwareProvider();
    Key exchange;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_KEYEXCHANGE, 1024 << 16, exchange.out())) << std::hex << GetLastError();
    const Bytes ourPublic = ExportBlob(exchange, 0, PUBLICKEYBLOB);
    Key ourPublicThere;
    ASSERT_TRUE(
        CryptImportKey(software, ourPublic.data(), static_cast<DWORD>(ourPublic.size()), 0, 0, ourPublicThere.out()));
    Key platformPair;
    ASSERT_TRUE(CryptGenKey(software, AT_KEYEXCHANGE, 1024 << 16, platformPair.out()));
    const Bytes platformPublic = ExportBlob(platformPair, 0, PUBLICKEYBLOB);
    Key platformPublicHere;
    ASSERT_TRUE(CryptImportKey(m_provider, platformPublic.data(), static_cast<DWORD>(platformPublic.size()), 0, 0,
                               platformPublicHere.out()))
        << std::hex << GetLastError();

    struct Road {
        const char* name;
        bool madeHere;
        DWORD type;
    };
    for (const Road road :
         {Road{"wrapped from there", false, SIMPLEBLOB}, Road{"wrapped from here", true, SIMPLEBLOB},
          Road{"plain from there", false, PLAINTEXTKEYBLOB}, Road{"plain from here", true, PLAINTEXTKEYBLOB}}) {
        for (const ALG_ID algid : {CALG_DES, CALG_3DES}) {
            SCOPED_TRACE(testing::Message() << road.name << std::hex << " algid 0x" << algid);
            const HCRYPTPROV from = road.madeHere ? m_provider.get() : software.get();
            const HCRYPTPROV to = road.madeHere ? software.get() : m_provider.get();
            const HCRYPTKEY wrapping =
                road.type == SIMPLEBLOB ? (road.madeHere ? platformPublicHere : ourPublicThere) : 0;
            const HCRYPTKEY unwrapping = road.type == SIMPLEBLOB ? (road.madeHere ? platformPair : exchange) : 0;
            Key original;
            ASSERT_TRUE(CryptGenKey(from, algid, CRYPT_EXPORTABLE, original.out())) << std::hex << GetLastError();
            const Bytes blob = ExportBlob(original, wrapping, road.type);
            ASSERT_FALSE(blob.empty()) << std::hex << GetLastError();
            EXPECT_EQ(U32At(blob, 4), algid);
            if (road.type == SIMPLEBLOB) {
                EXPECT_EQ(blob.size(), 140u);
                EXPECT_EQ(U32At(blob, 8), static_cast<uint32_t>(CALG_RSA_KEYX));
            }
            Key copy;
            ASSERT_TRUE(CryptImportKey(to, blob.data(), static_cast<DWORD>(blob.size()), unwrapping, 0, copy.out()))
                << std::hex << GetLastError();
            const Bytes iv(16, 0x5A);
            ASSERT_TRUE(CryptSetKeyParam(original, KP_IV, iv.data(), 0)) << std::hex << GetLastError();
            ASSERT_TRUE(CryptSetKeyParam(copy, KP_IV, iv.data(), 0)) << std::hex << GetLastError();
            const Bytes ciphertext = Encrypt(original, kMessage);
            ASSERT_FALSE(ciphertext.empty()) << std::hex << GetLastError();
            EXPECT_EQ(Encrypt(copy, kMessage), ciphertext) << std::hex << GetLastError();
        }
    }
}

TEST_F(BlobsTest, SessionKeyExportsAreRefusedAsCallersKnowThem) {
    Key exchange, key, unexportable;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_KEYEXCHANGE, 1024 << 16, exchange.out())) << std::hex << GetLastError();
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_AES_128, CRYPT_EXPORTABLE, key.out()));
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_AES_128, 0, unexportable.out()));
    BYTE blob[512];
    DWORD length = sizeof blob;
    EXPECT_CSP_ERROR(CryptExportKey(exchange, key, PUBLICKEYBLOB, 0, blob, &length), NTE_BAD_KEY);
    EXPECT_CSP_ERROR(CryptExportKey(exchange, 0, PUBLICKEYBLOB, 1, blob, &length), NTE_BAD_FLAGS);
    EXPECT_CSP_ERROR(CryptExportKey(exchange, 0, PRIVATEKEYBLOB, 0, blob, &length), NTE_BAD_TYPE);
    EXPECT_CSP_ERROR(CryptExportKey(key, exchange, PLAINTEXTKEYBLOB, 0, blob, &length), NTE_BAD_FLAGS);
    EXPECT_CSP_ERROR(CryptExportKey(key, 0, SIMPLEBLOB, 0, blob, &length), NTE_BAD_KEY);
    EXPECT_CSP_ERROR(CryptExportKey(unexportable, exchange, SIMPLEBLOB, 0, blob, &length), NTE_BAD_KEY_STATE);
    EXPECT_CSP_ERROR(CryptExportKey(unexportable, 0, PLAINTEXTKEYBLOB, 0, blob, &length), NTE_BAD_KEY_STATE);
    // A short buffer keeps its length.
    length = 10;
    EXPECT_CSP_ERROR(CryptExportKey(key, 0, PLAINTEXTKEYBLOB, 0, blob, &length), ERROR_MORE_DATA);
    EXPECT_EQ(length, 10u);
}

// The platform's Crypt* functions give callers handles of their own, so foreign handles reach the provider through
// its exports: no object of the slot but the context's own keys and pairs is exported or wraps.
TEST_F(BlobsTest, OnlyTheContextsOwnKeysAreExportedOrWrap) {
    const auto acquire = Export<decltype(&CPAcquireContext)>("CPAcquireContext");
    const auto release = Export<decltype(&CPReleaseContext)>("CPReleaseContext");
    const auto genKey = Export<decltype(&CPGenKey)>("CPGenKey");
    const auto exportKey = Export<decltype(&CPExportKey)>("CPExportKey");
    HCRYPTPROV mine = 0, other = 0;
    ASSERT_TRUE(acquire(&mine, kContainer, CRYPT_SILENT, nullptr)) << std::hex << GetLastError();
    ASSERT_TRUE(acquire(&other, kContainer, CRYPT_SILENT, nullptr)) << std::hex << GetLastError();
    HCRYPTKEY pair = 0, key = 0, othersKey = 0;
    ASSERT_TRUE(genKey(mine, AT_KEYEXCHANGE, 1024 << 16, &pair)) << std::hex << GetLastError();
    ASSERT_TRUE(genKey(mine, CALG_AES_128, CRYPT_EXPORTABLE, &key));
    ASSERT_TRUE(genKey(other, CALG_AES_128, CRYPT_EXPORTABLE, &othersKey));
    BYTE blob[512];
    DWORD length = sizeof blob;
    EXPECT_TRUE(exportKey(mine, key, pair, SIMPLEBLOB, 0, blob, &length)) << std::hex << GetLastError();
    length = sizeof blob;
    EXPECT_CSP_ERROR(exportKey(mine, othersKey, 0, PLAINTEXTKEYBLOB, 0, blob, &length), NTE_BAD_KEY);
    // The slot's token objects have small handles: none of them is the caller's.
    for (HCRYPTKEY handle = 1; handle < 64; ++handle) {
        if (handle == key)
            continue;
        SCOPED_TRACE(handle);
        length = sizeof blob;
        EXPECT_CSP_ERROR(exportKey(mine, handle, 0, PLAINTEXTKEYBLOB, 0, blob, &length), NTE_BAD_KEY);
        length = sizeof blob;
        EXPECT_CSP_ERROR(exportKey(mine, key, handle, SIMPLEBLOB, 0, blob, &length), NTE_BAD_KEY);
    }
    EXPECT_TRUE(release(other, 0));
    EXPECT_TRUE(release(mine, 0));
}

TEST_F(BlobsTest, DamagedPublicAndPlainBlobsAreRefused) {
    const Provider software = SoftwareProvider();
    Key platformPair;
    ASSERT_TRUE(CryptGenKey(software, AT_KEYEXCHANGE, 1024 << 16, platformPair.out()));
    const Bytes good = ExportBlob(platformPair, 0, PUBLICKEYBLOB);
    ASSERT_EQ(good.size(), 148u);
    Bytes badMagic = good, badAlgid = good, longerThanGiven = good;
    badMagic[8] ^= 1;
    PutU32(badAlgid, 4, CALG_DES);
    PutU32(longerThanGiven, 12, 1032);
    const Bytes shortBlob(good.begin(), good.end() - 1);
    // A DES key of 7 bytes; an AES key whose stated size runs past the blob.
    const Bytes shortDes = {0x08, 0x02, 0, 0, 0x01, 0x66, 0, 0, 7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7};
    Bytes pastTheEnd = {0x08, 0x02, 0, 0, 0x0E, 0x66, 0, 0, 17, 0, 0, 0};
    pastTheEnd.resize(12 + 16, 0x33);
    struct Case {
        const char* name;
        const Bytes& blob;
        HRESULT error;
    };
    for (const Case& row :
         {Case{"magic", badMagic, NTE_BAD_DATA}, Case{"algid", badAlgid, NTE_BAD_ALGID},
          Case{"bit length", longerThanGiven, NTE_BAD_DATA}, Case{"short", shortBlob, NTE_BAD_DATA},
          Case{"DES of 7 bytes", shortDes, NTE_BAD_DATA}, Case{"size past the end", pastTheEnd, NTE_BAD_DATA}}) {
        SCOPED_TRACE(row.name);
        Key key;
        EXPECT_CSP_ERROR(
            CryptImportKey(m_provider, row.blob.data(), static_cast<DWORD>(row.blob.size()), 0, 0, key.out()),
            row.error);
    }
}

// An exportable pair of the platform as its PRIVATEKEYBLOB, named for the pair that it is to fill.
Bytes PlatformPrivateBlob(HCRYPTPROV software, ALG_ID pairAlgid, Key& platformPair, DWORD bits = 1024) {
    EXPECT_TRUE(CryptGenKey(software, AT_KEYEXCHANGE, bits << 16 | CRYPT_EXPORTABLE, platformPair.out()));
    Bytes blob = ExportBlob(platformPair, 0, PRIVATEKEYBLOB);
    EXPECT_EQ(blob.size(), 20 + 5 * bits / 16 + 2 * bits / 8);
    if (blob.size() >= 8)
        PutU32(blob, 4, pairAlgid);
    return blob;
}

TEST_F(BlobsTest, RsaPairsOfThePlatformGoIntoThePairThatTheBlobNames) {
    // Open for the whole test: closing the process's last token session would log the user out.
    const TokenView token;
    const Provider software = SoftwareProvider();
    Key exchange, signature;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_KEYEXCHANGE, 1024 << 16, exchange.out())) << std::hex << GetLastError();
    ASSERT_TRUE(CryptGenKey(m_provider, AT_SIGNATURE, 1024 << 16, signature.out())) << std::hex << GetLastError();
    for (const DWORD keySpec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
        SCOPED_TRACE(keySpec);
        const DWORD otherSpec = keySpec == AT_SIGNATURE ? AT_KEYEXCHANGE : AT_SIGNATURE;
        Key other;
        ASSERT_TRUE(CryptGetUserKey(m_provider, otherSpec, other.out()));
        const Bytes otherBefore = ExportBlob(other, 0, PUBLICKEYBLOB);

        Key platformPair;
        const Bytes blob =
            PlatformPrivateBlob(software, keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX, platformPair);
        Key imported;
        ASSERT_TRUE(CryptImportKey(m_provider, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, imported.out()))
            << std::hex << GetLastError();
        // The named pair carries the platform's public key and decrypts what the platform encrypts for it.
        Key pair;
        ASSERT_TRUE(CryptGetUserKey(m_provider, keySpec, pair.out()));
        const Bytes platformPublic = ExportBlob(platformPair, 0, PUBLICKEYBLOB);
        EXPECT_EQ(ExportBlob(pair, 0, PUBLICKEYBLOB), platformPublic);
        EXPECT_EQ(ExportBlob(imported, 0, PUBLICKEYBLOB), platformPublic);
        const Bytes ciphertext = Encrypt(platformPair, kMessage);
        EXPECT_EQ(Decrypt(pair, ciphertext), kMessage) << std::hex << GetLastError();
        // The old pair went; the other pair is untouched.
        EXPECT_EQ(PublicKeysOn(token), 2u);
        Key otherAfter;
        ASSERT_TRUE(CryptGetUserKey(m_provider, otherSpec, otherAfter.out()));
        EXPECT_EQ(ExportBlob(otherAfter, 0, PUBLICKEYBLOB), otherBefore);
    }
}

// True when one of the five CRT fields of the blob has a zero top byte: its encoding is shorter than half the
// modulus, and the encoding that the token reads widens it.
bool HasShortCrtValue(ByteView blob, DWORD bits) {
    const size_t size = bits / 8, half = bits / 16;
    for (size_t field = 0; field < 5; ++field)
        if (blob[20 + size + field * half + half - 1] == 0)
            return true;
    return false;
}

// Both lengths, each with a CRT value that the encoding widens (with the length octet 0x80 for 2048 bits).
TEST_F(BlobsTest, PairsWithShortCrtValuesAreImportedAtBothLengths) {
    const Provider software = SoftwareProvider();
    for (const DWORD bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        std::optional<Key> platformPair;
        Bytes blob;
        for (int tries = 0; tries < 2000 && (blob.empty() || !HasShortCrtValue(blob, bits)); ++tries)
            blob = PlatformPrivateBlob(software, CALG_RSA_KEYX, platformPair.emplace(), bits);
        ASSERT_TRUE(HasShortCrtValue(blob, bits));
        Key imported;
        ASSERT_TRUE(CryptImportKey(m_provider, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, imported.out()))
            << std::hex << GetLastError();
        Key pair;
        ASSERT_TRUE(CryptGetUserKey(m_provider, AT_KEYEXCHANGE, pair.out()));
        EXPECT_EQ(ExportBlob(pair, 0, PUBLICKEYBLOB), ExportBlob(*platformPair, 0, PUBLICKEYBLOB));
        EXPECT_EQ(Decrypt(pair, Encrypt(*platformPair, kMessage)), kMessage) << std::hex << GetLastError();
    }
}

// Without an exchange pair the signature pair unwraps, as the module's settings allow.
TEST_F(BlobsTest, TheSignaturePairUnwrapsWhereThereIsNoExchangePair) {
    Key signature;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_SIGNATURE, 1024 << 16, signature.out())) << std::hex << GetLastError();
    const Provider software = SoftwareProvider();
    const Bytes ourPublic = ExportBlob(signature, 0, PUBLICKEYBLOB);
    Key ourPublicThere, original;
    ASSERT_TRUE(
        CryptImportKey(software, ourPublic.data(), static_cast<DWORD>(ourPublic.size()), 0, 0, ourPublicThere.out()));
    ASSERT_TRUE(CryptGenKey(software, CALG_3DES, CRYPT_EXPORTABLE, original.out()));
    const Bytes blob = ExportBlob(original, ourPublicThere, SIMPLEBLOB);
    ASSERT_EQ(blob.size(), 140u);
    Key copy;
    ASSERT_TRUE(CryptImportKey(m_provider, blob.data(), static_cast<DWORD>(blob.size()), signature, 0, copy.out()))
        << std::hex << GetLastError();
    EXPECT_EQ(Encrypt(copy, kMessage), Encrypt(original, kMessage));
}

TEST_F(BlobsTest, RefusedRsaPrivateBlobsLeaveTheOldPairWorking) {
    const TokenView token; // open for the whole test: closing the last token session would log the user out
    const Provider software = SoftwareProvider();
    Key exchange;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_KEYEXCHANGE, 1024 << 16, exchange.out())) << std::hex << GetLastError();
    const Bytes before = ExportBlob(exchange, 0, PUBLICKEYBLOB);
    Key platformPair;
    const Bytes good = PlatformPrivateBlob(software, CALG_RSA_KEYX, platformPair);
    ASSERT_EQ(good.size(), 596u);
    Bytes longer = good, badAlgid = good, damagedPrime = good, wrongBits = good;
    longer.push_back(0);
    const Bytes shorter(good.begin(), good.end() - 1);
    PutU32(badAlgid, 4, CALG_DES);
    damagedPrime[20 + 128 + 5] ^= 0x40;
    PutU32(wrongBits, 12, 2048);
    // A sound key of a length that the token does not take: refused once the new pair was made for it.
    Key oddPair;
    const Bytes odd = PlatformPrivateBlob(software, CALG_RSA_KEYX, oddPair, 1536);
    struct Case {
        const char* name;
        const Bytes& blob;
        HRESULT error;
    };
    for (const Case& row :
         {Case{"595 bytes", shorter, NTE_BAD_DATA}, Case{"597 bytes", longer, NTE_BAD_DATA},
          Case{"algid", badAlgid, NTE_BAD_ALGID}, Case{"prime", damagedPrime, NTE_BAD_DATA},
          Case{"bit length", wrongBits, NTE_BAD_DATA}, Case{"refused by the token", odd, NTE_NO_MEMORY}}) {
        SCOPED_TRACE(row.name);
        Key key;
        EXPECT_CSP_ERROR(
            CryptImportKey(m_provider, row.blob.data(), static_cast<DWORD>(row.blob.size()), 0, 0, key.out()),
            row.error);
        Key pair;
        ASSERT_TRUE(CryptGetUserKey(m_provider, AT_KEYEXCHANGE, pair.out()));
        EXPECT_EQ(ExportBlob(pair, 0, PUBLICKEYBLOB), before);
        EXPECT_EQ(PublicKeysOn(token), 1u);
    }
    ExpectThePairDecryptsForThePlatform(m_provider, AT_KEYEXCHANGE, before);
}

// The provider's 120-byte SM2 private blob of an OpenSSL key, d in the clear.
Bytes Sm2PrivateBlob(const OpenSslSm2Key& key, ALG_ID algid) {
    Bytes blob(120, 0);
    blob[0] = PRIVATEKEYBLOB;
    blob[1] = 2;
    PutU32(blob, 4, algid);
    PutU32(blob, 8, algid);
    PutU32(blob, 12, 256);
    std::ranges::copy(key.publicKey, blob.begin() + 16);
    PutU32(blob, 80, algid);
    std::ranges::copy(key.privateKey, blob.begin() + 88);
    return blob;
}

TEST_F(BlobsTest, Sm2PrivateBlobsInstallTheKeyThatOpenSslMade) {
    const TokenView token; // open for the whole test: closing the last token session would log the user out
    Key made;
    ASSERT_TRUE(CryptGenKey(m_provider, kCalgSm2Exchange, 0, made.out())) << std::hex << GetLastError();
    const Bytes before = ExportBlob(made, 0, PUBLICKEYBLOB);
    ASSERT_EQ(before.size(), 80u) << std::hex << GetLastError();

    const OpenSslSm2Key key = GenerateSm2Key();
    const Bytes good = Sm2PrivateBlob(key, kCalgSm2Exchange);
    Bytes mixed = good, otherKey = good;
    PutU32(mixed, 80, kCalgSm2Signature);
    const OpenSslSm2Key stranger = GenerateSm2Key();
    std::ranges::copy(stranger.privateKey, otherKey.begin() + 88);
    const Bytes shorter(good.begin(), good.end() - 1);
    Bytes longer = good;
    longer.push_back(0);
    struct Case {
        const char* name;
        const Bytes& blob;
        std::optional<HRESULT> error; // nothing: the token's refusal
    };
    for (const Case& row : {Case{"119 bytes", shorter, NTE_BAD_DATA}, Case{"algorithms differ", mixed, NTE_BAD_KEY},
                            Case{"d of another key", otherKey, std::nullopt}}) {
        SCOPED_TRACE(row.name);
        Key refused;
        SetLastError(0);
        EXPECT_FALSE(
            CryptImportKey(m_provider, row.blob.data(), static_cast<DWORD>(row.blob.size()), 0, 0, refused.out()));
        if (row.error)
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(*row.error));
        else
            EXPECT_NE(GetLastError(), 0u);
        Key pair;
        ASSERT_TRUE(CryptGetUserKey(m_provider, AT_KEYEXCHANGE, pair.out()));
        EXPECT_EQ(ExportBlob(pair, 0, PUBLICKEYBLOB), before);
        EXPECT_EQ(PublicKeysOn(token), 1u);
    }

    // Bytes after the blob's fields are not read.
    Key imported;
    ASSERT_TRUE(CryptImportKey(m_provider, longer.data(), static_cast<DWORD>(longer.size()), 0, 0, imported.out()))
        << std::hex << GetLastError();
    Key pair;
    ASSERT_TRUE(CryptGetUserKey(m_provider, AT_KEYEXCHANGE, pair.out()));
    const Bytes exported = ExportBlob(pair, 0, PUBLICKEYBLOB);
    ASSERT_EQ(exported.size(), 80u);
    const Bytes head = {0x06, 0x02, 0x00, 0x00, 0x01, 0x14, 0x00, 0x00, 0x01, 0x34, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), exported.begin()));
    EXPECT_TRUE(std::equal(key.publicKey.begin(), key.publicKey.end(), exported.begin() + 16));
    EXPECT_EQ(PublicKeysOn(token), 1u);
    // What OpenSSL encrypts for its key, the token's pair now decrypts: x1, y1, C3, C2 as callers give it.
    const Bytes c1c2c3 = OpenSslSm2Encrypt(key, kMessage);
    const ByteView c1c2c3View(c1c2c3);
    const Bytes ciphertext =
        Join(c1c2c3View.subspan(1, 64), c1c2c3View.last(32), c1c2c3View.subspan(65, kMessage.size()));
    EXPECT_EQ(Decrypt(pair, ciphertext), kMessage) << std::hex << GetLastError();
}

// An SM2 public key of OpenSSL imported here wraps a session key that OpenSSL then unwraps; under the container's
// SM2 exchange pair the wrapped key comes back here.
TEST_F(BlobsTest, Sm2PublicKeysWrapSessionKeys) {
    const OpenSslSm2Key peer = GenerateSm2Key();
    Bytes publicBlob(80, 0);
    publicBlob[0] = PUBLICKEYBLOB;
    publicBlob[1] = 2;
    PutU32(publicBlob, 4, kCalgSm2PublicKey);
    PutU32(publicBlob, 8, kCalgSm2Exchange);
    PutU32(publicBlob, 12, 256);
    std::ranges::copy(peer.publicKey, publicBlob.begin() + 16);
    const Bytes shortBlob(publicBlob.begin(), publicBlob.end() - 1);
    Key refused, peerKey;
    EXPECT_CSP_ERROR(
        CryptImportKey(m_provider, shortBlob.data(), static_cast<DWORD>(shortBlob.size()), 0, 0, refused.out()),
        NTE_BAD_DATA);
    // Bytes after the blob's fields are not read.
    Bytes given = publicBlob;
    given.push_back(0xEE);
    ASSERT_TRUE(CryptImportKey(m_provider, given.data(), static_cast<DWORD>(given.size()), 0, 0, peerKey.out()))
        << std::hex << GetLastError();

    Key sessionKey;
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_AES_128, CRYPT_EXPORTABLE, sessionKey.out()));
    const Bytes plain = ExportBlob(sessionKey, 0, PLAINTEXTKEYBLOB);
    ASSERT_EQ(plain.size(), 12u + 16u);
    const Bytes wrapped = ExportBlob(sessionKey, peerKey, SIMPLEBLOB);
    ASSERT_EQ(wrapped.size(), 124u) << std::hex << GetLastError();
    EXPECT_EQ(U32At(wrapped, 4), static_cast<uint32_t>(CALG_AES_128));
    EXPECT_EQ(U32At(wrapped, 8), static_cast<uint32_t>(kCalgSm2Exchange));
    // x1, y1, C3, C2 in the blob; C1 C2 C3 for OpenSSL.
    const ByteView body = ByteView(wrapped).subspan(12);
    const Bytes c1c2c3 = Join(Bytes{0x04}, body.first(64), body.subspan(96), body.subspan(64, 32));
    EXPECT_EQ(OpenSslSm2Decrypt(peer, c1c2c3), Bytes(plain.begin() + 12, plain.end()));

    // A 5-byte RC2 key carries its 11 salt bytes in the clear, and only its 5 key bytes wrapped.
    Key rc2;
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_RC2, CRYPT_EXPORTABLE | CRYPT_CREATE_SALT, rc2.out()))
        << std::hex << GetLastError();
    const Bytes rc2Plain = ExportBlob(rc2, 0, PLAINTEXTKEYBLOB);
    ASSERT_EQ(rc2Plain.size(), 12u + 16u);
    EXPECT_EQ(U32At(rc2Plain, 8), 16u);
    const Bytes rc2Wrapped = ExportBlob(rc2, peerKey, SIMPLEBLOB);
    ASSERT_EQ(rc2Wrapped.size(), 108u + 5u) << std::hex << GetLastError();
    const ByteView rc2Body = ByteView(rc2Wrapped).subspan(12);
    EXPECT_EQ(
        OpenSslSm2Decrypt(peer, Join(Bytes{0x04}, rc2Body.first(64), rc2Body.subspan(96), rc2Body.subspan(64, 32))),
        Bytes(rc2Plain.begin() + 12, rc2Plain.begin() + 17));

    Key exchange;
    ASSERT_TRUE(CryptGenKey(m_provider, kCalgSm2Exchange, 0, exchange.out())) << std::hex << GetLastError();
    const Bytes underOurPair = ExportBlob(sessionKey, exchange, SIMPLEBLOB);
    ASSERT_EQ(underOurPair.size(), 124u) << std::hex << GetLastError();
    Key copy;
    ASSERT_TRUE(
        CryptImportKey(m_provider, underOurPair.data(), static_cast<DWORD>(underOurPair.size()), 0, 0, copy.out()))
        << std::hex << GetLastError();
    EXPECT_EQ(Encrypt(copy, kMessage), Encrypt(sessionKey, kMessage));
}

// An imported SM2 public key is an object on the token: it goes when the caller destroys its key, or with the
// context, so that imports do not fill the token.
TEST_F(BlobsTest, AnImportedSm2PublicKeyLeavesTheTokenWithItsHandle) {
    Bytes publicBlob(80, 0);
    publicBlob[0] = PUBLICKEYBLOB;
    publicBlob[1] = 2;
    PutU32(publicBlob, 4, kCalgSm2PublicKey);
    PutU32(publicBlob, 8, kCalgSm2Exchange);
    PutU32(publicBlob, 12, 256);
    const Bytes point = GenerateSm2Key().publicKey;
    std::ranges::copy(point, publicBlob.begin() + 16);
    const auto publicKeys = [&] {
        const size_t count = PublicKeysOn(TokenView());
        LogIn(m_provider);
        return count;
    };
    const size_t before = publicKeys();
    // The second key's handle goes with its context.
    HCRYPTKEY destroyed = 0;
    HCRYPTKEY kept = 0;
    for (HCRYPTKEY* key : {&destroyed, &kept})
        ASSERT_TRUE(CryptImportKey(m_provider, publicBlob.data(), static_cast<DWORD>(publicBlob.size()), 0, 0, key))
            << std::hex << GetLastError();
    ASSERT_EQ(publicKeys(), before + 2);
    EXPECT_TRUE(CryptDestroyKey(destroyed)) << std::hex << GetLastError();
    EXPECT_EQ(publicKeys(), before + 1);
    m_provider.Reset();
    EXPECT_EQ(PublicKeysOn(TokenView()), before);
}

// A signature blob fills the signature pair and leaves the exchange pair; d may come enciphered under a session key
// of the context (SM1 in ECB), named by the import's key handle.
TEST_F(BlobsTest, Sm2SignatureBlobsFillTheSignaturePairAlone) {
    Key exchange;
    ASSERT_TRUE(CryptGenKey(m_provider, kCalgSm2Exchange, 0, exchange.out())) << std::hex << GetLastError();
    const Bytes exchangeBefore = ExportBlob(exchange, 0, PUBLICKEYBLOB);

    const OpenSslSm2Key key = GenerateSm2Key();
    Bytes blob = Sm2PrivateBlob(key, kCalgSm2Signature);
    Key sessionKey;
    ASSERT_TRUE(CryptGenKey(m_provider, kCalgScb2, 0, sessionKey.out())) << std::hex << GetLastError();
    const DWORD ecb = CRYPT_MODE_ECB;
    ASSERT_TRUE(CryptSetKeyParam(sessionKey, KP_MODE, reinterpret_cast<const BYTE*>(&ecb), 0));
    const Bytes enciphered = Encrypt(sessionKey, key.privateKey);
    ASSERT_GE(enciphered.size(), 32u) << std::hex << GetLastError();
    std::copy_n(enciphered.begin(), 32, blob.begin() + 88);

    Key imported;
    ASSERT_TRUE(CryptImportKey(m_provider, blob.data(), static_cast<DWORD>(blob.size()), sessionKey, 0, imported.out()))
        << std::hex << GetLastError();
    Key signature, exchangeAfter;
    ASSERT_TRUE(CryptGetUserKey(m_provider, AT_SIGNATURE, signature.out()));
    const Bytes exported = ExportBlob(signature, 0, PUBLICKEYBLOB);
    ASSERT_EQ(exported.size(), 80u);
    EXPECT_TRUE(std::equal(key.publicKey.begin(), key.publicKey.end(), exported.begin() + 16));
    ASSERT_TRUE(CryptGetUserKey(m_provider, AT_KEYEXCHANGE, exchangeAfter.out()));
    EXPECT_EQ(ExportBlob(exchangeAfter, 0, PUBLICKEYBLOB), exchangeBefore);
}

// An imported pair is a pair of its container as a generated one is: its keys carry the container's key id, which
// ties a certificate to them, and an RSA pair of either kind signs.
TEST_F(BlobsTest, ImportedPairsCarryTheContainersKeyIdAndSign) {
    const TokenView token; // open for the whole test: closing the last token session would log the user out
    const Provider software = SoftwareProvider();
    Key platformPair;
    const Bytes rsaExchange = PlatformPrivateBlob(software, CALG_RSA_KEYX, platformPair);
    Bytes rsaSignature = rsaExchange;
    PutU32(rsaSignature, 4, CALG_RSA_SIGN);
    const Bytes platformPublic = ExportBlob(platformPair, 0, PUBLICKEYBLOB);
    const OpenSslSm2Key sm2 = GenerateSm2Key();
    struct Case {
        const char* name;
        Bytes blob;
        DWORD keySpec;
        const char* id;
        bool rsa;
    };
    for (const Case& row :
         {Case{"RSA exchange", rsaExchange, AT_KEYEXCHANGE, "csp-test1", true},
          Case{"RSA signature", rsaSignature, AT_SIGNATURE, "csp-test2", true},
          Case{"SM2 exchange", Sm2PrivateBlob(sm2, kCalgSm2Exchange), AT_KEYEXCHANGE, "csp-test1", false},
          Case{"SM2 signature", Sm2PrivateBlob(sm2, kCalgSm2Signature), AT_SIGNATURE, "csp-test2", false}}) {
        SCOPED_TRACE(row.name);
        Key imported;
        ASSERT_TRUE(
            CryptImportKey(m_provider, row.blob.data(), static_cast<DWORD>(row.blob.size()), 0, 0, imported.out()))
            << std::hex << GetLastError();
        EXPECT_EQ(token.FindById(CKO_PUBLIC_KEY, row.id).size(), 1u);
        EXPECT_EQ(token.FindById(CKO_PRIVATE_KEY, row.id).size(), 1u);
        if (row.rsa) {
            Hash hash;
            ASSERT_TRUE(CryptCreateHash(m_provider, CALG_SHA1, 0, 0, hash.out()));
            ASSERT_TRUE(CryptHashData(hash, kMessage.data(), static_cast<DWORD>(kMessage.size()), 0));
            Bytes signature(128);
            DWORD length = static_cast<DWORD>(signature.size());
            ASSERT_TRUE(CryptSignHashW(hash, row.keySpec, nullptr, 0, signature.data(), &length))
                << std::hex << GetLastError();
            Key there;
            ASSERT_TRUE(CryptImportKey(software, platformPublic.data(), static_cast<DWORD>(platformPublic.size()), 0, 0,
                                       there.out()));
            Hash theirs;
            ASSERT_TRUE(CryptCreateHash(software, CALG_SHA1, 0, 0, theirs.out()));
            ASSERT_TRUE(CryptHashData(theirs, kMessage.data(), static_cast<DWORD>(kMessage.size()), 0));
            EXPECT_TRUE(CryptVerifySignatureW(theirs, signature.data(), length, there, nullptr, 0))
                << std::hex << GetLastError();
        }
    }
}

// Through the platform's functions a caller sees handles of the platform's own; the provider's export shows that an
// import answers the handle of the pair that it filled.
TEST_F(BlobsTest, AnImportAnswersTheHandleOfThePairThatItFilled) {
    const auto acquire = Export<decltype(&CPAcquireContext)>("CPAcquireContext");
    const auto release = Export<decltype(&CPReleaseContext)>("CPReleaseContext");
    const auto importKey = Export<decltype(&CPImportKey)>("CPImportKey");
    HCRYPTPROV context = 0;
    ASSERT_TRUE(acquire(&context, kContainer, CRYPT_SILENT, nullptr)) << std::hex << GetLastError();
    const Provider software = SoftwareProvider();
    Key platformPair;
    const Bytes rsaSign = PlatformPrivateBlob(software, CALG_RSA_SIGN, platformPair);
    Bytes rsaExchange = rsaSign;
    PutU32(rsaExchange, 4, CALG_RSA_KEYX);
    const OpenSslSm2Key key = GenerateSm2Key();
    struct Case {
        const char* name;
        Bytes blob;
        uint32_t pair;
    };
    for (const Case& row :
         {Case{"RSA signature", rsaSign, kSignaturePairHandle}, Case{"RSA exchange", rsaExchange, kExchangePairHandle},
          Case{"SM2 signature", Sm2PrivateBlob(key, kCalgSm2Signature), kSignaturePairHandle},
          Case{"SM2 exchange", Sm2PrivateBlob(key, kCalgSm2Exchange), kExchangePairHandle}}) {
        SCOPED_TRACE(row.name);
        HCRYPTKEY handle = 0;
        EXPECT_TRUE(importKey(context, row.blob.data(), static_cast<DWORD>(row.blob.size()), 0, 0, &handle))
            << std::hex << GetLastError();
        EXPECT_EQ(handle, row.pair);
    }
    EXPECT_TRUE(release(context, 0));
}

} // namespace
} // namespace useal::test
