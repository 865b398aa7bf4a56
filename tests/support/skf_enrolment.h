// The host's side of the key blobs, done with OpenSSL: the interface's public- and private-key blobs and SM2 cipher
// blobs of OpenSSL's keys and ciphertexts, an exchange key pair enveloped under the token's signature public key in
// the forms that the key-pair imports take, session keys wrapped under a public key, and certificates issued by a
// small test authority for public keys taken from the interface's blobs.
#pragma once

#include "foundation/bytes.h"
#include "foundation/owned.h"
#include "support/openssl_sm2.h"

#include <useal_skf.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

namespace useal::test {

using OwnedPkey = Owned<EVP_PKEY, EVP_PKEY_free>;

// SM4 in ECB mode without padding; the data is whole blocks.
Bytes Sm4EcbEncrypt(ByteView key, ByteView data);

// ---- RSA

OwnedPkey RsaKeyOf(const RSAPUBLICKEYBLOB& blob);
// The blobs of an OpenSSL key: its numbers right-aligned in their fields, BitLen the key's length.
RSAPUBLICKEYBLOB RsaPublicBlobOf(const RSA& key);
RSAPRIVATEKEYBLOB RsaPrivateBlobOf(const RSA& key);
// The modulus of an OpenSSL RSA key, big-endian without leading zeros.
Bytes RsaModulusOf(const EVP_PKEY& key);
// PKCS #1 v1.5 encryption (block type 2) of `data` under the key.
Bytes RsaPkcs1Encrypt(const EVP_PKEY& key, ByteView data);
// Whether `signature` is the PKCS #1 v1.5 signature of SHA-256 over `message`.
bool RsaSha256Verifies(const EVP_PKEY& key, ByteView message, ByteView signature);

// What SKF_ImportRSAKeyPair takes: a fresh SMS4 key wrapped under the signature public key, and the exchange pair's
// RSAPRIVATEKEYBLOB enciphered SMS4-ECB under it (zero-filled to whole blocks).
struct RsaWrappedPair {
    Bytes wrappedKey;
    Bytes encryptedBlob;
};
RsaWrappedPair EnvelopeRsaKey(const RSA& exchangeKey, const RSAPUBLICKEYBLOB& signatureKey);
// The same for a new exchange pair of the length.
struct RsaEnvelope : RsaWrappedPair {
    OwnedPkey exchangeKey;
};
RsaEnvelope EnvelopeRsaPair(const RSAPUBLICKEYBLOB& signatureKey, int exchangeBits);

// ---- SM2

// The blob of the point X || Y, and back.
ECCPUBLICKEYBLOB EccPublicBlob(ByteView point);
Bytes PointOf(const ECCPUBLICKEYBLOB& blob);
// The ECCCIPHERBLOB (164 bytes and C2) of OpenSSL's C1 || C2 || C3 with an uncompressed C1, and back.
Bytes EccCipherBlobOf(ByteView c1c2c3);
Bytes C1C2C3Of(ByteView blob);
// An ECCCIPHERBLOB of `plain`, SM2-enciphered by OpenSSL under the key.
Bytes EccCipherBlob(const OpenSslSm2Key& key, ByteView plain);
// Whether r || s of the blob is OpenSSL's SM2 signature of the message with Z of `id` and the key.
bool Sm2VerifiesWithId(const OpenSslSm2Key& key, ByteView id, ByteView message, const ECCSIGNATUREBLOB& signature);

// What SKF_ImportECCKeyPair takes: a fresh SMS4 key SM2-enciphered under the signature public key, the exchange
// private key enciphered SMS4-ECB under it, and the exchange public key: an ENVELOPEDKEYBLOB of 372 + 16 bytes.
// Callers put the private key in cbEncryptedPriKey in one of three forms: its whole 64-byte field (32 zero bytes,
// then d) enciphered, or d alone enciphered into the field's front or back half.
enum class PrivateKeyForm { kWholeField, kFrontHalf, kBackHalf };
Bytes EnvelopeSm2Key(const ECCPUBLICKEYBLOB& signatureKey, const OpenSslSm2Key& exchangeKey,
                     PrivateKeyForm form = PrivateKeyForm::kWholeField);
// The same, whole field, for a new exchange pair.
struct Sm2Envelope {
    OpenSslSm2Key exchangeKey;
    Bytes blob;
    ENVELOPEDKEYBLOB* get() { return reinterpret_cast<ENVELOPEDKEYBLOB*>(blob.data()); }
};
Sm2Envelope EnvelopeSm2Pair(const ECCPUBLICKEYBLOB& signatureKey);

// ---- Certificates

// A self-signed authority that issues end-entity certificates: SM2 with SM3 signatures, or RSA 2048 with SHA-256.
class TestAuthority {
public:
    enum class Kind { Sm2, Rsa };
    explicit TestAuthority(Kind kind);

    // A certificate in DER for "CN=<subject>" over the public key.
    Bytes Issue(const EVP_PKEY& subjectKey, const std::string& subject) const;
    // Whether the certificate carries the key and this authority's valid signature.
    bool Issued(ByteView certificate, const EVP_PKEY& subjectKey) const;

private:
    Kind m_kind;
    OwnedPkey m_key;
};

} // namespace useal::test
