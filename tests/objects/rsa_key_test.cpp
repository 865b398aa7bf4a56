// RSA key objects against OpenSSL: signatures and encryption both ways, keys whose numbers change, the import's
// checks of a key pair, and private components that never leave the object.
#include "foundation/trace_file.h"
#include "keys_in_slot.h"
#include "objects/obj_rsa_key.h"
#include "objects/stored_record.h"
#include "support/debug_output.h"
#include "support/hex.h"
#include "token/token_base.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <array>
#include <vector>

namespace useal::test {
namespace {

using OwnedRsa = Owned<RSA, RSA_free>;
using OwnedBn = Owned<BIGNUM, BN_free>;

Bytes BnBytes(const BIGNUM* number) {
    Bytes bytes(BN_num_bytes(number));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

// A key pair made by OpenSSL, with its eight numbers big-endian.
struct OpenSslKey {
    explicit OpenSslKey(int bits) : rsa(RSA_new()) {
        OwnedBn e(BN_new());
        BN_set_word(e.get(), RSA_F4);
        EXPECT_EQ(RSA_generate_key_ex(rsa.get(), bits, e.get(), nullptr), 1);
        const BIGNUM *n, *pe, *d, *p, *q, *dp, *dq, *qp;
        RSA_get0_key(rsa.get(), &n, &pe, &d);
        RSA_get0_factors(rsa.get(), &p, &q);
        RSA_get0_crt_params(rsa.get(), &dp, &dq, &qp);
        parts = {BnBytes(n), BnBytes(pe), BnBytes(d), BnBytes(p), BnBytes(q), BnBytes(dp), BnBytes(dq), BnBytes(qp)};
    }

    size_t Size() const { return parts[0].size(); }

    // The template of the private key (all eight numbers) or of the public key (N and E).
    std::vector<CK_ATTRIBUTE> Template(bool privateKey, bool token = false) const {
        static constexpr CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                                      CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                                      CKA_EXPONENT_2, CKA_COEFFICIENT};
        std::vector<CK_ATTRIBUTE> entries;
        for (size_t i = 0; i < (privateKey ? 8 : 2); ++i)
            entries.push_back(Entry(types[i], parts[i]));
        if (token)
            entries.push_back(Entry(CKA_TOKEN, kTrue));
        return entries;
    }

    // OpenSSL's own PKCS#1 v1.5 type 1 signature over the data.
    Bytes Sign(ByteView data) const {
        Bytes signature(Size());
        EXPECT_EQ(RSA_private_encrypt(static_cast<int>(data.size()), data.data(), signature.data(), rsa.get(),
                                      RSA_PKCS1_PADDING),
                  static_cast<int>(Size()));
        return signature;
    }

    // What the public operation makes of a signature, with the padding checked (PKCS#1) or not (none).
    Bytes Recover(ByteView signature, int padding) const {
        Bytes out(Size());
        const int length =
            RSA_public_decrypt(static_cast<int>(signature.size()), signature.data(), out.data(), rsa.get(), padding);
        out.resize(length < 0 ? 0 : length);
        return out;
    }

    static constexpr uint8_t kTrue[] = {CK_TRUE};
    OwnedRsa rsa;
    std::array<Bytes, 8> parts;
};

// A DigestInfo of SHA-256, as the session signs it for CKM_SHA256_RSA_PKCS.
Bytes DigestInfo(std::string_view text) {
    Bytes info = FromHex("3031300D060960864801650304020105000420");
    std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest.data());
    Append(info, digest);
    return info;
}

constexpr CK_MECHANISM kRsaPkcs{CKM_RSA_PKCS, nullptr, 0};

class RsaKey : public KeysInSlot {
protected:
    static Bytes SignPkcs(CP11Obj_RSAPrvKey& key, ByteView data) {
        Bytes signature(512);
        uint32_t length = static_cast<uint32_t>(signature.size());
        EXPECT_TRUE(key.Sign_Pad_PKCS(data.data(), static_cast<uint32_t>(data.size()), signature.data(), &length));
        signature.resize(length);
        return signature;
    }
};

TEST_F(RsaKey, SessionKeyFromTemplateSignsWhatOpenSslVerifies) {
    ASSERT_TRUE(m_token->IsMechanismSupported(CKM_RSA_PKCS)) << "the token could sign for a token key";
    const OpenSslKey openssl(2048);
    auto key = Make<CP11Obj_RSAPrvKey>(openssl.Template(true));
    ASSERT_EQ(key->PrepareKey(&kRsaPkcs), CKR_OK);
    EXPECT_EQ(key->GetModulusLen(), 256u);

    const Bytes info = DigestInfo("abc");
    const Bytes signature = SignPkcs(*key, info);
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_EQ(openssl.Recover(signature, RSA_PKCS1_PADDING), info);
    // PKCS#1 v1.5 signatures are deterministic.
    EXPECT_EQ(signature, openssl.Sign(info));

    // The raw operation: the data right-aligned in a zeroed block.
    Bytes raw(256);
    uint32_t length = static_cast<uint32_t>(raw.size());
    const Bytes data = FromHex("1234");
    ASSERT_TRUE(key->Sign_Pad_None(data.data(), 2, raw.data(), &length));
    EXPECT_EQ(WithoutLeadingZeros(openssl.Recover(raw, RSA_NO_PADDING)).size(), 2u);
    EXPECT_EQ(ToHex(WithoutLeadingZeros(openssl.Recover(raw, RSA_NO_PADDING))), "1234");

    // A buffer short of the modulus is refused, and nothing is written past it.
    Bytes shortBuffer(255);
    length = 255;
    EXPECT_FALSE(key->Sign_Pad_PKCS(info.data(), static_cast<uint32_t>(info.size()), shortBuffer.data(), &length));

    // Data that cannot fit the block with its padding is refused before any byte is placed, whatever its length.
    for (const uint32_t dataLength : {246u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(dataLength);
        Bytes out(256);
        length = 256;
        EXPECT_FALSE(key->Sign_Pad_PKCS(info.data(), dataLength, out.data(), &length));
    }
}

TEST_F(RsaKey, PublicKeyVerifiesAndRecoversOpenSslSignatures) {
    const OpenSslKey openssl(1024);
    auto key = Make<CP11Obj_RSAPubKey>(openssl.Template(false));
    ASSERT_EQ(key->PrepareKey(&kRsaPkcs), CKR_OK);
    const Bytes info = DigestInfo("message");
    Bytes signature = openssl.Sign(info);

    EXPECT_EQ(key->Verify_Pad_PKCS(signature.data(), 128, info.data(), static_cast<uint32_t>(info.size())), CKR_OK);
    uint32_t length = 0;
    EXPECT_EQ(key->VerifyRecover_Pad_PKCS(signature.data(), 128, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, info.size());
    Bytes recovered(--length);
    EXPECT_EQ(key->VerifyRecover_Pad_PKCS(signature.data(), 128, recovered.data(), &length), CKR_BUFFER_TOO_SMALL);
    recovered.resize(length);
    EXPECT_EQ(key->VerifyRecover_Pad_PKCS(signature.data(), 128, recovered.data(), &length), CKR_OK);
    EXPECT_EQ(recovered, info);

    const Bytes other = DigestInfo("messagf");
    EXPECT_EQ(key->Verify_Pad_PKCS(signature.data(), 128, other.data(), static_cast<uint32_t>(other.size())),
              CKR_SIGNATURE_INVALID);
    signature[40] ^= 1;
    EXPECT_EQ(key->Verify_Pad_PKCS(signature.data(), 128, info.data(), static_cast<uint32_t>(info.size())),
              CKR_SIGNATURE_INVALID);
    EXPECT_EQ(key->VerifyRecover_Pad_PKCS(signature.data(), 128, nullptr, &length), CKR_SIGNATURE_INVALID);

    // Raw: leading zeros of both sides do not count; different lengths do.
    const Bytes raw = FromHex("001234");
    Bytes block(128, 0);
    block[126] = 0x12;
    block[127] = 0x34;
    Bytes rawSignature(128);
    ASSERT_EQ(RSA_private_encrypt(128, block.data(), rawSignature.data(), openssl.rsa.get(), RSA_NO_PADDING), 128);
    EXPECT_EQ(key->Verify_Pad_None(rawSignature.data(), 128, raw.data(), 3), CKR_OK);
    EXPECT_EQ(key->Verify_Pad_None(rawSignature.data(), 128, raw.data() + 1, 2), CKR_OK);
    EXPECT_EQ(key->Verify_Pad_None(rawSignature.data(), 128, raw.data() + 1, 1), CKR_DATA_LEN_RANGE);

    // A signature value not below the modulus fails every public operation: for a verification, it is invalid.
    const Bytes tooBig(128, 0xFF);
    EXPECT_EQ(key->Verify_Pad_PKCS(tooBig.data(), 128, info.data(), static_cast<uint32_t>(info.size())),
              CKR_SIGNATURE_INVALID);
    EXPECT_EQ(key->Verify_Pad_None(tooBig.data(), 128, raw.data(), 3), CKR_SIGNATURE_INVALID);
    length = 128;
    Bytes out(128);
    EXPECT_EQ(key->Encrypt_Pad_None(tooBig.data(), 128, out.data(), &length), CKR_FUNCTION_FAILED);
}

TEST_F(RsaKey, EncryptsAndDecryptsBothWaysWithOpenSsl) {
    const OpenSslKey openssl(1024);
    auto publicKey = Make<CP11Obj_RSAPubKey>(openssl.Template(false));
    auto privateKey = Make<CP11Obj_RSAPrvKey>(openssl.Template(true));
    const Bytes secret = Pattern(24);

    // Ours with PKCS#1 padding, opened by OpenSSL.
    Bytes cipher(128);
    uint32_t length = 128;
    ASSERT_TRUE(publicKey->Encrypt_Pad_PKCS(secret.data(), 24, cipher.data(), &length));
    ASSERT_EQ(length, 128u);
    Bytes plain(128);
    ASSERT_EQ(RSA_private_decrypt(128, cipher.data(), plain.data(), openssl.rsa.get(), RSA_PKCS1_PADDING), 24);
    plain.resize(24);
    EXPECT_EQ(plain, secret);

    // OpenSSL's, opened raw by ours: the block 00 02 random 00 and the data.
    ASSERT_EQ(RSA_public_encrypt(24, secret.data(), cipher.data(), openssl.rsa.get(), RSA_PKCS1_PADDING), 128);
    Bytes block(128);
    length = 128;
    ASSERT_TRUE(privateKey->Decrypt_Pad_None(cipher.data(), 128, block.data(), &length));
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    EXPECT_EQ(block[128 - 25], 0x00);
    EXPECT_EQ(Bytes(block.end() - 24, block.end()), secret);

    // Raw both ways.
    Bytes raw = Pattern(128);
    raw[0] = 0x00;
    length = 128;
    ASSERT_EQ(publicKey->Encrypt_Pad_None(raw.data(), 128, cipher.data(), &length), CKR_OK);
    ASSERT_EQ(RSA_private_decrypt(128, cipher.data(), plain.data(), openssl.rsa.get(), RSA_NO_PADDING), 128);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 128), raw);
}

TEST_F(RsaKey, KeyWhoseNumbersChangeWorksWithTheNewOnes) {
    const OpenSslKey first(1024);
    const OpenSslKey second(1024);
    auto privateKey = Make<CP11Obj_RSAPrvKey>(first.Template(true));
    auto publicKey = Make<CP11Obj_RSAPubKey>(first.Template(false));
    const Bytes info = DigestInfo("abc");
    ASSERT_EQ(privateKey->PrepareKey(&kRsaPkcs), CKR_OK);
    ASSERT_EQ(publicKey->PrepareKey(&kRsaPkcs), CKR_OK);
    EXPECT_EQ(first.Recover(SignPkcs(*privateKey, info), RSA_PKCS1_PADDING), info);
    EXPECT_EQ(publicKey->Verify_Pad_PKCS(first.Sign(info).data(), 128, info.data(), 51), CKR_OK);

    // A new key over the old one: no number of the first may stay behind.
    const std::vector<CK_ATTRIBUTE> privateTemplate = second.Template(true);
    ASSERT_EQ(privateKey->SetAttributeValue(privateTemplate.data(), 8), CKR_OK);
    const std::vector<CK_ATTRIBUTE> publicTemplate = second.Template(false);
    ASSERT_EQ(publicKey->SetAttributeValue(publicTemplate.data(), 2), CKR_OK);

    EXPECT_EQ(second.Recover(SignPkcs(*privateKey, info), RSA_PKCS1_PADDING), info);
    EXPECT_EQ(publicKey->Verify_Pad_PKCS(second.Sign(info).data(), 128, info.data(), 51), CKR_OK);
    EXPECT_EQ(publicKey->Verify_Pad_PKCS(first.Sign(info).data(), 128, info.data(), 51), CKR_SIGNATURE_INVALID);
}

TEST_F(RsaKey, PrivateComponentsStayOutOfAttributeReadsAndTheDump) {
    const OpenSslKey openssl(1024);
    auto key = Make<CP11Obj_RSAPrvKey>(openssl.Template(true));
    const DebugOutput output;
    key->Dump();
    const std::string dump = output.All();

    const CK_ATTRIBUTE_TYPE secrets[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                         CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
    for (size_t i = 0; i < std::size(secrets); ++i) {
        SCOPED_TRACE(i);
        const AttrRead read = ReadAttr(*key, secrets[i]);
        EXPECT_EQ(read.rv, CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(read.length, CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(dump.find(ToHex(openssl.parts[i + 2]).substr(0, 16)), std::string::npos);
    }
    EXPECT_NE(dump.find(ToHex(openssl.parts[0])), std::string::npos) << "the modulus is public";
    EXPECT_EQ(ReadAttr(*key, CKA_MODULUS).value, openssl.parts[0]);

    // Sensitive to the caller, not to the key's own operations.
    ASSERT_EQ(key->PrepareKey(&kRsaPkcs), CKR_OK);
    EXPECT_EQ(openssl.Recover(SignPkcs(*key, DigestInfo("x")), RSA_PKCS1_PADDING), DigestInfo("x"));
}

// The first bytes of a number as a trace could show them: run together or in a hex dump's spaced form.
std::vector<std::string> TraceForms(ByteView number) {
    const std::string hex = ToHex(number.first(6));
    std::string spaced;
    for (size_t i = 0; i < hex.size(); i += 2)
        spaced += (i ? " " : "") + hex.substr(i, 2);
    return {hex, spaced};
}

TEST_F(RsaKey, TraceNeverShowsPrivateComponents) {
    const OpenSslKey openssl(1024);
    const TraceTail trace;
    auto session = Make<CP11Obj_RSAPrvKey>(openssl.Template(true));
    SignPkcs(*session, DigestInfo("abc"));
    Make<CP11Obj_RSAPrvKey>(openssl.Template(true, true), CKR_FUNCTION_NOT_SUPPORTED);
    ASSERT_TRUE(trace.Contains("improt PRI KEY")) << "the import ran as far as the token";
    const std::vector<std::string> modulus = TraceForms(openssl.parts[0]);
    EXPECT_TRUE(trace.Contains(modulus[0]) || trace.Contains(modulus[1])) << "a public number shows";
    for (size_t i = 2; i < openssl.parts.size(); ++i)
        for (const std::string& form : TraceForms(openssl.parts[i]))
            EXPECT_FALSE(trace.Contains(form)) << i;
}

// The import to the token checks and mends the numbers before the driver, which takes no key in clear, refuses it.
TEST_F(RsaKey, TokenImportChecksTheKeyPairFirst) {
    const OpenSslKey openssl(2048);
    const uint32_t size = static_cast<uint32_t>(openssl.Size());

    // A wrong private exponent one byte short: padded, then found wrong and rebuilt from the primes.
    std::vector<CK_ATTRIBUTE> entries = openssl.Template(true, true);
    const Bytes wrongD = Pattern(size - 1);
    entries[2] = Entry(CKA_PRIVATE_EXPONENT, wrongD);
    auto key = Make<CP11Obj_RSAPrvKey>(entries, CKR_FUNCTION_NOT_SUPPORTED);
    const CP11ObjAttr* d = key->GetAttr(CKA_PRIVATE_EXPONENT);
    ASSERT_EQ(d->Length(), size);

    OwnedBn p(BN_bin2bn(openssl.parts[3].data(), static_cast<int>(openssl.parts[3].size()), nullptr));
    OwnedBn q(BN_bin2bn(openssl.parts[4].data(), static_cast<int>(openssl.parts[4].size()), nullptr));
    OwnedBn e(BN_bin2bn(openssl.parts[1].data(), static_cast<int>(openssl.parts[1].size()), nullptr));
    OwnedBn phi(BN_new());
    Owned<BN_CTX, BN_CTX_free> context(BN_CTX_new());
    BN_sub_word(p.get(), 1);
    BN_sub_word(q.get(), 1);
    BN_mul(phi.get(), p.get(), q.get(), context.get());
    OwnedBn expected(BN_mod_inverse(nullptr, e.get(), phi.get(), context.get()));
    EXPECT_EQ(ToHex(WithoutLeadingZeros(d->Bytes())), ToHex(BnBytes(expected.get())));
    EXPECT_EQ(key->GetKeyIndex(), 1) << "the first free index";

    // Two bytes short cannot be the key's exponent.
    const Bytes shortD = Pattern(size - 2);
    entries[2] = Entry(CKA_PRIVATE_EXPONENT, shortD);
    Make<CP11Obj_RSAPrvKey>(entries, CKR_TEMPLATE_INCONSISTENT);

    // Without the modulus nothing can be imported.
    entries[0] = Entry(CKA_MODULUS, ByteView{});
    Make<CP11Obj_RSAPrvKey>(entries, CKR_TEMPLATE_INCONSISTENT);

    // The public key: its modulus bits set, then refused by the driver as well.
    auto publicKey = Make<CP11Obj_RSAPubKey>(openssl.Template(false, true), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(publicKey->GetUlong(CKA_MODULUS_BITS), 2048u);
}

// A stored key index without its byte names no key slot: nothing is read from the token for it.
TEST_F(RsaKey, LoadedRecordWithAnEmptyKeyIndexIsRefused) {
    Bytes record = FromHex("0900");
    AppendStoredAttr(record, CKA_REAL_KEY_INDEX, {});
    auto key = std::make_unique<CP11Obj_RSAPrvKey>(kSlotId, uint8_t{0});
    ASSERT_EQ(key->SetDefaultAttrs(), CKR_OK);
    EXPECT_EQ(key->LoadUpdateObject(false, record.data(), static_cast<uint32_t>(record.size())),
              CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(key->GetKeyIndex(), 0);
}

TEST_F(RsaKey, ContainerIndexAndNameFollowTheKey) {
    const OpenSslKey openssl(1024);
    constexpr uint8_t yes[] = {1};
    constexpr uint8_t no[] = {0};
    constexpr uint8_t twoBytes[] = {1, 0};
    struct Row {
        bool privateKey;
        ByteView flag;
        uint32_t index;
    };
    const Row rows[] = {{true, yes, 2}, {true, no, 5}, {false, yes, 1}, {false, no, 4}, {true, twoBytes, 0}};
    for (const Row& row : rows) {
        std::vector<CK_ATTRIBUTE> entries = openssl.Template(false);
        entries.push_back(Entry(row.privateKey ? CKA_DECRYPT : CKA_ENCRYPT, row.flag));
        std::unique_ptr<CP11RSAKeyObj> key;
        if (row.privateKey)
            key = Make<CP11Obj_RSAPrvKey>(entries);
        else
            key = Make<CP11Obj_RSAPubKey>(entries);
        EXPECT_EQ(key->GetObjIndexInCtn(), row.index) << row.privateKey << ToHex(row.flag);
    }

    auto key = Make<CP11Obj_RSAPubKey>(openssl.Template(false));
    ASSERT_EQ(key->BuildContainer(0), CKR_OK);
    std::array<uint8_t, SHA_DIGEST_LENGTH> digest{};
    SHA1(openssl.parts[0].data(), openssl.parts[0].size(), digest.data());
    const std::string name = ToHex(digest);
    const CP11ObjAttr* attr = key->GetAttr(CKA_CONTAINER_NAME);
    ASSERT_EQ(attr->Length(), 41u);
    EXPECT_EQ(BytesText(attr->Bytes()), name + '\0');
    const uint8_t other[] = {'k', 0};
    ASSERT_EQ(key->SetAttrValue(CKA_CONTAINER_NAME, other, 2), CKR_OK);
    EXPECT_EQ(key->BuildContainer(0), CKR_OK);
    EXPECT_EQ(key->GetAttr(CKA_CONTAINER_NAME)->Length(), 2u) << "a name that is there stays";
}

} // namespace
} // namespace useal::test
