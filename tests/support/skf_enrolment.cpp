#include "support/skf_enrolment.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace useal::test {
namespace {

using OwnedBn = Owned<BIGNUM, BN_free>;
using OwnedPkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using OwnedMdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using OwnedX509 = Owned<X509, X509_free>;

void Require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL failed to ") + what);
}

// The identity that Z is made of when the signer names none.
constexpr char kDefaultId[] = "1234567812345678";

Bytes RandomBytes(size_t size) {
    Bytes bytes(size);
    Require(RAND_bytes(bytes.data(), static_cast<int>(size)) == 1, "give random bytes");
    return bytes;
}

OwnedBn NumberOf(const EVP_PKEY& key, const char* name) {
    BIGNUM* number = nullptr;
    Require(EVP_PKEY_get_bn_param(&key, name, &number) == 1, name);
    return OwnedBn(number);
}

// The number right-aligned in its whole field, zeros in front.
template <size_t N>
void PutNumber(BYTE (&field)[N], const BIGNUM* number) {
    Require(number && BN_bn2binpad(number, field, static_cast<int>(N)) == static_cast<int>(N),
            "fit a number in its field");
}

OwnedPkey GenerateRsa(int bits) {
    OwnedPkey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    Require(key != nullptr, "generate an RSA key");
    return key;
}

Bytes DerSignatureOf(const ECCSIGNATUREBLOB& signature) {
    Owned<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.r + 32, 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.s + 32, 32, nullptr);
    Require(sig && r && s && ECDSA_SIG_set0(sig.get(), r, s) == 1, "take r and s");
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    Require(length > 0, "write a signature");
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

} // namespace

Bytes Sm4EcbEncrypt(ByteView key, ByteView data) {
    Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> context(EVP_CIPHER_CTX_new());
    Bytes out(data.size() + 16);
    int length = 0, last = 0;
    Require(context && key.size() == 16 && data.size() % 16 == 0 &&
                EVP_EncryptInit_ex(context.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
                EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
                EVP_EncryptUpdate(context.get(), out.data(), &length, data.data(), static_cast<int>(data.size())) ==
                    1 &&
                EVP_EncryptFinal_ex(context.get(), out.data() + length, &last) == 1,
            "encipher with SM4");
    out.resize(static_cast<size_t>(length + last));
    return out;
}

OwnedPkey RsaKeyOf(const RSAPUBLICKEYBLOB& blob) {
    const size_t k = blob.BitLen / 8;
    Require(k > 0 && k <= sizeof blob.Modulus, "be given a blob of a usable length");
    const OwnedBn n(BN_bin2bn(blob.Modulus + sizeof blob.Modulus - k, static_cast<int>(k), nullptr));
    const OwnedBn e(BN_bin2bn(blob.PublicExponent, sizeof blob.PublicExponent, nullptr));
    Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
    Require(n && e && build && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
                OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1,
            "hold an RSA public key");
    Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
    const OwnedPkeyCtx context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    Require(params && context && EVP_PKEY_fromdata_init(context.get()) == 1 &&
                EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) == 1,
            "take an RSA public key");
    return OwnedPkey(key);
}

RSAPUBLICKEYBLOB RsaPublicBlobOf(const RSA& key) {
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(RSA_bits(&key));
    PutNumber(blob.Modulus, RSA_get0_n(&key));
    PutNumber(blob.PublicExponent, RSA_get0_e(&key));
    return blob;
}

RSAPRIVATEKEYBLOB RsaPrivateBlobOf(const RSA& key) {
    RSAPRIVATEKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(RSA_bits(&key));
    PutNumber(blob.Modulus, RSA_get0_n(&key));
    PutNumber(blob.PublicExponent, RSA_get0_e(&key));
    PutNumber(blob.PrivateExponent, RSA_get0_d(&key));
    PutNumber(blob.Prime1, RSA_get0_p(&key));
    PutNumber(blob.Prime2, RSA_get0_q(&key));
    PutNumber(blob.Prime1Exponent, RSA_get0_dmp1(&key));
    PutNumber(blob.Prime2Exponent, RSA_get0_dmq1(&key));
    PutNumber(blob.Coefficient, RSA_get0_iqmp(&key));
    return blob;
}

Bytes RsaModulusOf(const EVP_PKEY& key) {
    const OwnedBn n = NumberOf(key, OSSL_PKEY_PARAM_RSA_N);
    Bytes modulus(static_cast<size_t>(BN_num_bytes(n.get())));
    BN_bn2bin(n.get(), modulus.data());
    return modulus;
}

Bytes RsaPkcs1Encrypt(const EVP_PKEY& key, ByteView data) {
    const OwnedPkeyCtx context(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(&key), nullptr));
    size_t size = 0;
    Require(context && EVP_PKEY_encrypt_init(context.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_encrypt(context.get(), nullptr, &size, data.data(), data.size()) == 1,
            "start an RSA encryption");
    Bytes out(size);
    Require(EVP_PKEY_encrypt(context.get(), out.data(), &size, data.data(), data.size()) == 1, "encrypt with RSA");
    out.resize(size);
    return out;
}

bool RsaSha256Verifies(const EVP_PKEY& key, ByteView message, ByteView signature) {
    const OwnedMdCtx context(EVP_MD_CTX_new());
    return context &&
           EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(&key)) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

RsaWrappedPair EnvelopeRsaKey(const RSA& exchangeKey, const RSAPUBLICKEYBLOB& signatureKey) {
    const Bytes sessionKey = RandomBytes(16);
    const RSAPRIVATEKEYBLOB blob = RsaPrivateBlobOf(exchangeKey);
    Bytes plain(RecordBytes(blob).begin(), RecordBytes(blob).end());
    plain.resize((plain.size() + 15) / 16 * 16);
    return {RsaPkcs1Encrypt(*RsaKeyOf(signatureKey), sessionKey), Sm4EcbEncrypt(sessionKey, plain)};
}

RsaEnvelope EnvelopeRsaPair(const RSAPUBLICKEYBLOB& signatureKey, int exchangeBits) {
    RsaEnvelope envelope;
    envelope.exchangeKey = GenerateRsa(exchangeBits);
    const RSA* rsa = EVP_PKEY_get0_RSA(envelope.exchangeKey.get());
    Require(rsa != nullptr, "give the RSA key of a key pair");
    static_cast<RsaWrappedPair&>(envelope) = EnvelopeRsaKey(*rsa, signatureKey);
    return envelope;
}

ECCPUBLICKEYBLOB EccPublicBlob(ByteView point) {
    Require(point.size() == 64, "have a public point");
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::copy_n(point.begin(), 32, blob.XCoordinate + 32);
    std::copy_n(point.begin() + 32, 32, blob.YCoordinate + 32);
    return blob;
}

Bytes PointOf(const ECCPUBLICKEYBLOB& blob) {
    return Join(ByteView(blob.XCoordinate + 32, 32), ByteView(blob.YCoordinate + 32, 32));
}

Bytes EccCipherBlobOf(ByteView c1c2c3) {
    Require(c1c2c3.size() > 97 && c1c2c3[0] == 0x04, "give an uncompressed C1, C2 and C3");
    const size_t n = c1c2c3.size() - 97;
    Bytes blob(offsetof(ECCCIPHERBLOB, Cipher) + n);
    auto& header = *reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    std::copy_n(c1c2c3.begin() + 1, 32, header.XCoordinate + 32);
    std::copy_n(c1c2c3.begin() + 33, 32, header.YCoordinate + 32);
    std::copy_n(c1c2c3.end() - 32, 32, header.HASH);
    header.CipherLen = static_cast<ULONG>(n);
    std::copy_n(c1c2c3.begin() + 65, n, blob.begin() + offsetof(ECCCIPHERBLOB, Cipher));
    return blob;
}

Bytes C1C2C3Of(ByteView blob) {
    Require(blob.size() >= offsetof(ECCCIPHERBLOB, Cipher), "be given a whole ECCCIPHERBLOB");
    ECCCIPHERBLOB header;
    std::memcpy(&header, blob.data(), offsetof(ECCCIPHERBLOB, Cipher));
    const ByteView c2 = blob.subspan(offsetof(ECCCIPHERBLOB, Cipher));
    Require(header.CipherLen <= c2.size(), "be given all of C2");
    return Join(Bytes{0x04}, ByteView(header.XCoordinate).last(32), ByteView(header.YCoordinate).last(32),
                c2.first(header.CipherLen), ByteView(header.HASH));
}

Bytes EccCipherBlob(const OpenSslSm2Key& key, ByteView plain) {
    return EccCipherBlobOf(OpenSslSm2Encrypt(key, plain));
}

bool Sm2VerifiesWithId(const OpenSslSm2Key& key, ByteView id, ByteView message, const ECCSIGNATUREBLOB& signature) {
    const Bytes der = DerSignatureOf(signature);
    const OwnedMdCtx digest(EVP_MD_CTX_new());
    // The digest context takes the key context over.
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.key.get(), nullptr);
    if (!digest || !context) {
        EVP_PKEY_CTX_free(context);
        return false;
    }
    EVP_MD_CTX_set_pkey_ctx(digest.get(), context);
    const bool verified = EVP_PKEY_CTX_set1_id(context, id.data(), id.size()) == 1 &&
                          EVP_DigestVerifyInit(digest.get(), nullptr, EVP_sm3(), nullptr, key.key.get()) == 1 &&
                          EVP_DigestVerify(digest.get(), der.data(), der.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_set_pkey_ctx(digest.get(), nullptr);
    EVP_PKEY_CTX_free(context);
    return verified;
}

Bytes EnvelopeSm2Key(const ECCPUBLICKEYBLOB& signatureKey, const OpenSslSm2Key& exchangeKey, PrivateKeyForm form) {
    Require(exchangeKey.privateKey.size() == 32, "have a private key");
    const Bytes sessionKey = RandomBytes(16);
    const Bytes wrapped = EccCipherBlob(Sm2PublicKeyOf(PointOf(signatureKey)), sessionKey);
    Bytes bytes(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size(), 0);
    ENVELOPEDKEYBLOB blob{};
    blob.Version = 1;
    blob.ulSymmAlgID = SGD_SMS4_ECB;
    blob.ulBits = 256;
    // The private-key field of an ECCPRIVATEKEYBLOB: d right-aligned in 64 bytes.
    const Bytes enciphered =
        Sm4EcbEncrypt(sessionKey, form == PrivateKeyForm::kWholeField ? Join(Bytes(32, 0), exchangeKey.privateKey)
                                                                      : exchangeKey.privateKey);
    std::ranges::copy(enciphered, blob.cbEncryptedPriKey + (form == PrivateKeyForm::kBackHalf ? 32 : 0));
    blob.PubKey = EccPublicBlob(exchangeKey.publicKey);
    std::memcpy(bytes.data(), &blob, offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob));
    std::ranges::copy(wrapped, bytes.begin() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob));
    return bytes;
}

Sm2Envelope EnvelopeSm2Pair(const ECCPUBLICKEYBLOB& signatureKey) {
    Sm2Envelope envelope{GenerateSm2Key(), {}};
    envelope.blob = EnvelopeSm2Key(signatureKey, envelope.exchangeKey);
    return envelope;
}

TestAuthority::TestAuthority(Kind kind) : m_kind(kind) {
    m_key = kind == Kind::Sm2 ? std::move(GenerateSm2Key().key) : GenerateRsa(2048);
}

namespace {

void SetName(X509_NAME* name, const std::string& commonName) {
    Require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
            "write a name");
}

// SM2 signs with Z of the default identity, which the verifier must use as well.
bool SetDefaultId(X509* certificate) {
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    if (!id || ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kDefaultId), 16) != 1) {
        ASN1_OCTET_STRING_free(id);
        return false;
    }
    X509_set0_distinguishing_id(certificate, id);
    return true;
}

} // namespace

Bytes TestAuthority::Issue(const EVP_PKEY& subjectKey, const std::string& subject) const {
    const OwnedX509 certificate(X509_new());
    X509* x509 = certificate.get();
    Require(x509 && X509_set_version(x509, 2) == 1, "make a certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 2);
    SetName(X509_get_subject_name(x509), subject);
    SetName(X509_get_issuer_name(x509), m_kind == Kind::Sm2 ? "Test SM2 Authority" : "Test RSA Authority");
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 365L * 24 * 3600);
    Require(X509_set_pubkey(x509, const_cast<EVP_PKEY*>(&subjectKey)) == 1, "take the subject's key");

    const OwnedMdCtx digest(EVP_MD_CTX_new());
    EVP_PKEY_CTX* context = nullptr;
    if (m_kind == Kind::Sm2) {
        context = EVP_PKEY_CTX_new(m_key.get(), nullptr);
        Require(context && EVP_PKEY_CTX_set1_id(context, kDefaultId, 16) == 1, "name the signer's identity");
        EVP_MD_CTX_set_pkey_ctx(digest.get(), context);
    }
    const bool signedOk = EVP_DigestSignInit(digest.get(), nullptr, m_kind == Kind::Sm2 ? EVP_sm3() : EVP_sha256(),
                                             nullptr, m_key.get()) == 1 &&
                          X509_sign_ctx(x509, digest.get()) > 0;
    if (context) {
        EVP_MD_CTX_set_pkey_ctx(digest.get(), nullptr);
        EVP_PKEY_CTX_free(context);
    }
    Require(signedOk, "sign a certificate");

    unsigned char* der = nullptr;
    const int length = i2d_X509(x509, &der);
    Require(length > 0, "write a certificate");
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

bool TestAuthority::Issued(ByteView certificate, const EVP_PKEY& subjectKey) const {
    const unsigned char* at = certificate.data();
    const OwnedX509 x509(d2i_X509(nullptr, &at, static_cast<long>(certificate.size())));
    if (!x509 || at != certificate.data() + certificate.size())
        return false;
    if (m_kind == Kind::Sm2 && !SetDefaultId(x509.get()))
        return false;
    return X509_verify(x509.get(), m_key.get()) == 1 && EVP_PKEY_eq(X509_get0_pubkey(x509.get()), &subjectKey) == 1;
}

} // namespace useal::test
