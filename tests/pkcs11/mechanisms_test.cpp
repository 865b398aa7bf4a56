// Every cipher, digest and hash-and-sign mechanism of the token as a host program reaches it, through the function
// list of the shipped DLL, in one part and in uneven parts, each against OpenSSL.
#include "foundation/owned.h"
#include "host_program.h"
#include "pkcs11_fixture.h"
#include "support/cipher_cases.h"
#include "support/hex.h"

#include <build_settings.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <numeric>
#include <vector>

namespace useal::test {
namespace {

CK_OBJECT_CLASS kSecretKey = CKO_SECRET_KEY;

// The lengths of the parts: the given ones, then the rest. Parts of 0 bytes are parts too.
std::vector<ByteView> Split(ByteView data, std::vector<size_t> lengths) {
    lengths.push_back(data.size() - std::accumulate(lengths.begin(), lengths.end(), size_t{0}));
    std::vector<ByteView> parts;
    size_t at = 0;
    for (const size_t length : lengths) {
        parts.push_back(data.subspan(at, length));
        at += length;
    }
    return parts;
}

CK_BYTE_PTR In(ByteView bytes) {
    return const_cast<CK_BYTE_PTR>(bytes.data());
}

class Mechanisms : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LoadLegacyCiphers(); }

    void SetUp() override {
        StartReadyToken();
        ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
        m_session = std::make_unique<OpenSession>(FirstTokenSlot());
        ASSERT_EQ(m_session->Opened(), CKR_OK);
        ASSERT_EQ(Login(Session(), CKU_USER, settings::kDefaultUserPin), CKR_OK);
    }
    void TearDown() override {
        m_session.reset();
        p11.C_Finalize(nullptr);
    }

    CK_SESSION_HANDLE Session() const { return *m_session; }

    CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE type, const Bytes& value) {
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &kSecretKey, sizeof kSecretKey},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_VALUE, const_cast<uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())},
        };
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        EXPECT_EQ(p11.C_CreateObject(Session(), attributes, 3, &key), CKR_OK);
        return key;
    }

    Bytes CipherOnePart(bool encrypt, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, ByteView data) {
        EXPECT_EQ((encrypt ? p11.C_EncryptInit : p11.C_DecryptInit)(Session(), &mechanism, key), CKR_OK);
        Bytes out(data.size() + 32);
        CK_ULONG length = static_cast<CK_ULONG>(out.size());
        EXPECT_EQ((encrypt ? p11.C_Encrypt : p11.C_Decrypt)(Session(), In(data), static_cast<CK_ULONG>(data.size()),
                                                            out.data(), &length),
                  CKR_OK);
        out.resize(length);
        return out;
    }

    Bytes CipherInParts(bool encrypt, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, ByteView data,
                        std::vector<size_t> lengths) {
        EXPECT_EQ((encrypt ? p11.C_EncryptInit : p11.C_DecryptInit)(Session(), &mechanism, key), CKR_OK);
        Bytes all;
        for (const ByteView part : Split(data, std::move(lengths))) {
            Bytes out(part.size() + 32);
            CK_ULONG length = static_cast<CK_ULONG>(out.size());
            EXPECT_EQ((encrypt ? p11.C_EncryptUpdate : p11.C_DecryptUpdate)(
                          Session(), In(part), static_cast<CK_ULONG>(part.size()), out.data(), &length),
                      CKR_OK);
            all.insert(all.end(), out.begin(), out.begin() + length);
        }
        Bytes out(32);
        CK_ULONG length = static_cast<CK_ULONG>(out.size());
        EXPECT_EQ((encrypt ? p11.C_EncryptFinal : p11.C_DecryptFinal)(Session(), out.data(), &length), CKR_OK);
        all.insert(all.end(), out.begin(), out.begin() + length);
        return all;
    }

    const CK_FUNCTION_LIST& p11 = FunctionList();
    std::unique_ptr<OpenSession> m_session;
};

TEST_F(Mechanisms, EveryCipherMatchesOpenSslInOnePartAndInUnevenParts) {
    for (const CipherCase& test : CipherCases()) {
        SCOPED_TRACE(test.what);
        const Bytes key = Pattern(test.keySize, 7);
        const Bytes iv = Pattern(test.ivSize, 9);
        Bytes parameter = CipherParameter(test, iv);
        const CK_MECHANISM mechanism{test.mechanism, parameter.empty() ? nullptr : parameter.data(),
                                     static_cast<CK_ULONG>(parameter.size())};
        const CK_OBJECT_HANDLE handle = SecretKey(test.keyType, key);
        const Bytes plaintext = Pattern(test.padded ? 37 : 48);
        const Bytes expected = OpenSslCipher(test.cipher(), key, iv, plaintext, true, test.padded);
        ASSERT_FALSE(expected.empty());

        EXPECT_EQ(ToHex(CipherOnePart(true, mechanism, handle, plaintext)), ToHex(expected));
        EXPECT_EQ(ToHex(CipherInParts(true, mechanism, handle, plaintext, {10, 20})), ToHex(expected));
        EXPECT_EQ(ToHex(CipherOnePart(false, mechanism, handle, expected)), ToHex(plaintext));
        EXPECT_EQ(ToHex(CipherInParts(false, mechanism, handle, expected, {10, 0, 20})), ToHex(plaintext));
        EXPECT_EQ(p11.C_DestroyObject(Session(), handle), CKR_OK);
    }
}

struct HashCase {
    const char* what;
    CK_MECHANISM_TYPE digest;
    CK_MECHANISM_TYPE signature; // 0: no hash-and-sign mechanism
    const EVP_MD* (*md)();
};

const HashCase kHashCases[] = {
    {"MD5", CKM_MD5, CKM_MD5_RSA_PKCS, EVP_md5},
    {"SHA-1", CKM_SHA_1, CKM_SHA1_RSA_PKCS, EVP_sha1},
    {"SHA-224", CKM_SHA224, 0, EVP_sha224},
    {"SHA-256", CKM_SHA256, CKM_SHA256_RSA_PKCS, EVP_sha256},
    {"SHA-384", CKM_SHA384, CKM_SHA384_RSA_PKCS, EVP_sha384},
    {"SHA-512", CKM_SHA512, CKM_SHA512_RSA_PKCS, EVP_sha512},
    {"SM3", CKM_SM3, 0, EVP_sm3},
};

Bytes OpenSslDigest(const EVP_MD* md, ByteView data) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr), 1);
    digest.resize(length);
    return digest;
}

TEST_F(Mechanisms, EveryDigestMatchesOpenSslInOnePartAndInUnevenParts) {
    const Bytes message = Pattern(300, 5);
    for (const HashCase& test : kHashCases) {
        SCOPED_TRACE(test.what);
        const Bytes expected = OpenSslDigest(test.md(), message);
        CK_MECHANISM mechanism{test.digest, nullptr, 0};

        Bytes digest(64);
        CK_ULONG length = static_cast<CK_ULONG>(digest.size());
        ASSERT_EQ(p11.C_DigestInit(Session(), &mechanism), CKR_OK);
        ASSERT_EQ(p11.C_Digest(Session(), In(message), static_cast<CK_ULONG>(message.size()), digest.data(), &length),
                  CKR_OK);
        digest.resize(length);
        EXPECT_EQ(ToHex(digest), ToHex(expected));

        ASSERT_EQ(p11.C_DigestInit(Session(), &mechanism), CKR_OK);
        for (const ByteView part : Split(message, {1, 0, 64, 100}))
            ASSERT_EQ(p11.C_DigestUpdate(Session(), In(part), static_cast<CK_ULONG>(part.size())), CKR_OK);
        digest.assign(64, 0);
        length = static_cast<CK_ULONG>(digest.size());
        ASSERT_EQ(p11.C_DigestFinal(Session(), digest.data(), &length), CKR_OK);
        digest.resize(length);
        EXPECT_EQ(ToHex(digest), ToHex(expected));
    }
}

TEST_F(Mechanisms, EveryHashAndSignMatchesOpenSslInOnePartAndInUnevenParts) {
    RsaPair pair;
    ASSERT_EQ(GenerateRsaPair(Session(), 1024, pair), CKR_OK);
    RsaNumbers numbers;
    ASSERT_EQ(ReadPublicNumbers(Session(), pair.publicKey, numbers), CKR_OK);
    Owned<RSA, RSA_free> rsa(RSA_new());
    RSA_set0_key(rsa.get(), BN_bin2bn(numbers.modulus.data(), static_cast<int>(numbers.modulus.size()), nullptr),
                 BN_bin2bn(numbers.exponent.data(), static_cast<int>(numbers.exponent.size()), nullptr), nullptr);
    const Bytes message = Pattern(300, 6);

    for (const HashCase& test : kHashCases) {
        if (!test.signature)
            continue;
        SCOPED_TRACE(test.what);
        const Bytes digest = OpenSslDigest(test.md(), message);
        CK_MECHANISM mechanism{test.signature, nullptr, 0};

        Bytes oneSignature;
        ASSERT_EQ(Sign(Session(), test.signature, pair.privateKey, message, oneSignature), CKR_OK);

        ASSERT_EQ(p11.C_SignInit(Session(), &mechanism, pair.privateKey), CKR_OK);
        for (const ByteView part : Split(message, {7, 0, 128}))
            ASSERT_EQ(p11.C_SignUpdate(Session(), In(part), static_cast<CK_ULONG>(part.size())), CKR_OK);
        Bytes partsSignature(128);
        CK_ULONG length = static_cast<CK_ULONG>(partsSignature.size());
        ASSERT_EQ(p11.C_SignFinal(Session(), partsSignature.data(), &length), CKR_OK);
        partsSignature.resize(length);

        // PKCS #1 v1.5 signatures are deterministic: both forms give the one signature that OpenSSL accepts.
        EXPECT_EQ(ToHex(partsSignature), ToHex(oneSignature));
        EXPECT_EQ(RSA_verify(EVP_MD_type(test.md()), digest.data(), static_cast<unsigned>(digest.size()),
                             oneSignature.data(), static_cast<unsigned>(oneSignature.size()), rsa.get()),
                  1);

        ASSERT_EQ(p11.C_VerifyInit(Session(), &mechanism, pair.publicKey), CKR_OK);
        for (const ByteView part : Split(message, {200}))
            ASSERT_EQ(p11.C_VerifyUpdate(Session(), In(part), static_cast<CK_ULONG>(part.size())), CKR_OK);
        EXPECT_EQ(p11.C_VerifyFinal(Session(), oneSignature.data(), static_cast<CK_ULONG>(oneSignature.size())),
                  CKR_OK);
    }
    EXPECT_EQ(p11.C_DestroyObject(Session(), pair.privateKey), CKR_OK);
    EXPECT_EQ(p11.C_DestroyObject(Session(), pair.publicKey), CKR_OK);
}

} // namespace
} // namespace useal::test
