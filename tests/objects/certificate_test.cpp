#include "object_fixture.h"
#include "objects/storage_objects.h"
#include "objects/stored_record.h"

#include "foundation/owned.h"
#include "support/hex.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

namespace useal::test {
namespace {

using Key = Owned<EVP_PKEY, EVP_PKEY_free>;

// A self-signed DER certificate of a new key, made by OpenSSL.
Bytes CertificateOf(EVP_PKEY* key) {
    const Owned<X509, X509_free> certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("holder"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key);
    EXPECT_GT(X509_sign(certificate.get(), key, EVP_sha256()), 0);
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

Bytes ModulusOf(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, "n", &n), 1);
    Bytes modulus(BN_num_bytes(n));
    BN_bn2bin(n, modulus.data());
    BN_free(n);
    return modulus;
}

// What OpenSSL says the container name of that modulus is.
Bytes NameOf(const Bytes& modulus) {
    std::array<uint8_t, SHA_DIGEST_LENGTH> digest{};
    SHA1(modulus.data(), modulus.size(), digest.data());
    return Join(Text(ToHex(digest)), Bytes{0});
}

class CertificateTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_rsa.reset(EVP_RSA_gen(1024));
        s_ec.reset(EVP_EC_gen("P-256"));
    }
    static void TearDownTestSuite() {
        s_rsa.reset();
        s_ec.reset();
    }

    static std::unique_ptr<CP11Obj_Cert> Created(const Bytes& value, const Bytes* name, CK_RV expected = CKR_OK) {
        auto certificate = Made<CP11Obj_Cert>(1);
        std::vector<CK_ATTRIBUTE> entries{Entry(CKA_VALUE, value)};
        if (name)
            entries.push_back(Entry(CKA_CONTAINER_NAME, *name));
        EXPECT_EQ(certificate->CreateModify(entries.data(), entries.size()), expected);
        return certificate;
    }

    static inline Key s_rsa, s_ec;
};

TEST_F(CertificateTest, ContainerNameIsTheDigestOfTheModulusUnlessGiven) {
    const Bytes der = CertificateOf(s_rsa.get()), computed = NameOf(ModulusOf(s_rsa.get()));
    const Bytes chosen = {'A', 'B', 0}, oneByte = {'A'};
    EXPECT_EQ(ValueOf(*Created(der, nullptr), CKA_CONTAINER_NAME), computed);
    EXPECT_EQ(ValueOf(*Created(der, &chosen), CKA_CONTAINER_NAME), chosen);
    EXPECT_EQ(ValueOf(*Created(der, &oneByte), CKA_CONTAINER_NAME), computed);
    EXPECT_EQ(ContainerNameOfModulus(ModulusOf(s_rsa.get()))->size(), kComputedContainerNameSize);

    // The store names a loaded certificate the same way; a name it has already stays.
    auto loaded = Made<CP11Obj_Cert>(1);
    ASSERT_EQ(loaded->SetAttrValue(CKA_VALUE, der.data(), der.size()), CKR_OK);
    EXPECT_EQ(loaded->BuildContainer(1), CKR_FUNCTION_FAILED);
    EXPECT_EQ(loaded->BuildContainer(0), CKR_OK);
    EXPECT_EQ(ValueOf(*loaded, CKA_CONTAINER_NAME), computed);
    EXPECT_EQ(loaded->BuildContainer(1), CKR_OK);
}

TEST_F(CertificateTest, CertificatesWithoutAnRsaKeyNeedAName) {
    const Bytes notDer = Text("not a certificate"), ecDer = CertificateOf(s_ec.get()), chosen = {'E', 'C', 0};
    Created(notDer, nullptr, CKR_TEMPLATE_INCONSISTENT);
    Created(ecDer, nullptr, CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(ValueOf(*Created(ecDer, &chosen), CKA_CONTAINER_NAME), chosen);
    auto noValue = Made<CP11Obj_Cert>(1);
    const Bytes label = Text("x");
    const CK_ATTRIBUTE entry[] = {Entry(CKA_LABEL, label)};
    EXPECT_EQ(noValue->CreateModify(entry, 1), CKR_TEMPLATE_INCOMPLETE);
}

TEST_F(CertificateTest, RoleComesFromItsUsageOrItsKeyPair) {
    const Bytes der = CertificateOf(s_rsa.get()), modulus = ModulusOf(s_rsa.get()), name = NameOf(modulus);
    const std::string nameText(name.begin(), name.end());
    struct Case {
        const char* usage;
        const char* keys; // x: exchange key pair, s: signature key pair, o: an exchange key of another name
        uint32_t index;
    };
    for (const Case row :
         {Case{"030200", "", RSA_SIGNATURE_CERT_INDEX}, Case{"030100", "s", RSA_EXCHANGE_CERT_INDEX},
          Case{"03", "", RSA_EXCHANGE_CERT_INDEX}, Case{"", "x", 0}, Case{"0102", "", 0}, Case{"0102", "o", 0},
          Case{"0102", "x", RSA_EXCHANGE_CERT_INDEX}, Case{"0102", "s", RSA_SIGNATURE_CERT_INDEX}}) {
        SCOPED_TRACE(std::string(row.usage) + "/" + row.keys);
        TestSlot slot;
        for (const char kind : std::string_view(row.keys)) {
            const std::string keyName = kind == 'o' ? std::string("other", 6) : nameText;
            slot.Add(static_cast<uint32_t>(slot.GetObjects().size() + 1),
                     std::make_unique<TestRsaKey>(true, modulus, kind != 's', keyName));
        }
        auto certificate = Created(der, nullptr);
        const Bytes usage = FromHex(row.usage);
        if (!usage.empty()) {
            const CK_ATTRIBUTE entry[] = {Entry(CKA_CERT_USAGES, usage)};
            ASSERT_EQ(certificate->CreateModify(entry, 1), CKR_OK);
        }
        EXPECT_EQ(certificate->GetObjIndexInCtn(), row.index);
    }
}

TEST_F(CertificateTest, WhatIsNeitherStoredNorChangeable) {
    const Bytes der = CertificateOf(s_rsa.get()), token = Flag(true);
    auto certificate = Created(der, nullptr);
    const CK_ATTRIBUTE makeToken[] = {Entry(CKA_TOKEN, token)};
    ASSERT_EQ(certificate->CreateModify(makeToken, 1), CKR_OK);
    const uint8_t* record = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(certificate->Serialize(&record, &length));
    CK_ATTRIBUTE found{};
    for (const CK_ATTRIBUTE_TYPE type : {CKA_TRUSTED, CKA_CONTAINER_NAME, CKA_FRIENDLY_NAME, CKA_TOKEN, CKA_PRIVATE})
        EXPECT_FALSE(FindAttrInBlock(record, length, type, &found)) << type;
    EXPECT_TRUE(FindAttrInBlock(record, length, CKA_VALUE, &found));

    const Bytes category = Ulong(1);
    const CK_ATTRIBUTE change[] = {Entry(CKA_CERTIFICATE_CATEGORY, category)};
    EXPECT_EQ(certificate->SetAttributeValue(change, 1), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(certificate->GetUlong(CKA_CERTIFICATE_CATEGORY), 0u);
}

} // namespace
} // namespace useal::test
