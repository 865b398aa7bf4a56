/*
 * Each call builds a certificate field by field, signs it with its own key and returns it in DER.
 * One P-256 key, made on first use, serves every certificate of the process.
 */
#include "support/test_certificate.h"

#include "foundation/owned.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace useal::test {
namespace {

using Certificate = Owned<X509, X509_free>;
using Extension = Owned<X509_EXTENSION, X509_EXTENSION_free>;

EVP_PKEY* SigningKey() {
    static const Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    return key.get();
}

} // namespace

Bytes MakeCertificate(const char* notBefore, const std::vector<ExtensionText>& extensions) {
    const Certificate certificate(X509_new());
    X509* x509 = certificate.get();
    // The version field counts from zero, so 2 means X.509 v3, which extensions need.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x509), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("User"), -1, -1, 0);
    X509_set_issuer_name(x509, X509_get_subject_name(x509));
    ASN1_TIME_set_string(X509_getm_notBefore(x509), notBefore);
    ASN1_TIME_set_string(X509_getm_notAfter(x509), "20440131123456Z");
    X509_set_pubkey(x509, SigningKey());
    X509V3_CTX context;
    // Subject and issuer are the same certificate, whose names and key are already set for
    // extensions derived from them.
    X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
        EXPECT_TRUE(extension) << value;
        X509_add_ext(x509, extension.get(), -1);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    EXPECT_GT(X509_sign(x509, SigningKey(), EVP_sha256()), 0);

    unsigned char* der = nullptr;
    const int length = i2d_X509(x509, &der);
    // A failed encoding gives a negative length, which becomes an empty result.
    Bytes bytes(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return bytes;
}

} // namespace useal::test
