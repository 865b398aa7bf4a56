// The GM/T 0016 key blobs as the module writes and reads them, and their conversions to and from the forms that the
// token, the software SM2 operations and OpenSSL's RSA work with. In every blob a ULONG is little-endian and every
// number is big-endian, right-aligned in its field with zeros in front.
#pragma once

#include "crypto/sm2_ext.h"
#include "foundation/bytes.h"
#include "foundation/owned.h"

#include <useal_skf.h>

#include <openssl/rsa.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace useal {

class CTokenBase;

static_assert(std::endian::native == std::endian::little, "a blob's ULONG is the machine's own order");

static_assert(sizeof(RSAPUBLICKEYBLOB) == 268 && offsetof(RSAPUBLICKEYBLOB, Modulus) == 8 &&
              offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264);
static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164 && offsetof(RSAPRIVATEKEYBLOB, PrivateExponent) == 268 &&
              offsetof(RSAPRIVATEKEYBLOB, Prime1) == 524 && offsetof(RSAPRIVATEKEYBLOB, Prime2) == 652 &&
              offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent) == 780 &&
              offsetof(RSAPRIVATEKEYBLOB, Prime2Exponent) == 908 && offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036);
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132 && offsetof(ECCPUBLICKEYBLOB, XCoordinate) == 4 &&
              offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68);
static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68 && offsetof(ECCPRIVATEKEYBLOB, PrivateKey) == 4);
static_assert(sizeof(ECCCIPHERBLOB) == 165 && offsetof(ECCCIPHERBLOB, HASH) == 128 &&
              offsetof(ECCCIPHERBLOB, CipherLen) == 160 && offsetof(ECCCIPHERBLOB, Cipher) == 164);
static_assert(sizeof(ECCSIGNATUREBLOB) == 128 && offsetof(ECCSIGNATUREBLOB, s) == 64);
static_assert(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12 && offsetof(ENVELOPEDKEYBLOB, PubKey) == 76 &&
              offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208);

// An ECCCIPHERBLOB without its C2: what stands in front of the ciphertext bytes.
inline constexpr size_t kEccCipherBlobHeader = offsetof(ECCCIPHERBLOB, Cipher);
// The largest RSA key that a blob holds.
inline constexpr uint32_t kRsaBlobMaxBits = 8 * sizeof(RSAPUBLICKEYBLOB::Modulus);

// A blob that holds a secret: zero at first, wiped when it goes.
template <Record Blob>
struct SecretBlob {
    Blob value{};
    SecretBlob() = default;
    SecretBlob(const SecretBlob&) = delete;
    SecretBlob& operator=(const SecretBlob&) = delete;
    ~SecretBlob() { Wipe(&value, sizeof value); }
};

// ---- RSA

using OwnedRsa = Owned<RSA, RSA_free>;

// A key length that a private-key blob carries so that its readers get the key back: the modulus whole in BitLen / 8
// bytes and each CRT value in BitLen / 16.
bool RsaBlobHoldsBits(uint32_t bits);

// The blob of a public key as the token reports it: the modulus of L bytes (BitLen = 8 L) and an exponent of at most
// four bytes, both big-endian. Nothing when a number does not fit its field.
std::optional<RSAPUBLICKEYBLOB> RsaPublicBlobOf(ByteView modulus, ByteView exponent);
// The same from the token's read of the key at `keyIndex`; nothing when the read fails, which callers answer with
// SAR_KEYNOTFOUNTERR. The caller holds the slot lock.
std::optional<RSAPUBLICKEYBLOB> ReadRsaPublicBlob(CTokenBase& token, uint8_t keyIndex);

// OpenSSL's key from the last BitLen / 8 bytes of the modulus and the four exponent bytes. Null when BitLen is 0 or
// above what the blob holds, or when OpenSSL refuses the numbers.
OwnedRsa RsaPublicKeyOf(const RSAPUBLICKEYBLOB& blob);
// The private key for the operation through the CRT values (the last BitLen / 16 bytes of each field). The
// PrivateExponent field is not read; the exponent that OpenSSL falls back on when a CRT result fails its check is
// derived from e, p and q instead.
OwnedRsa RsaPrivateKeyOf(const RSAPRIVATEKEYBLOB& blob);
// A whole private-key blob of a key of `bits`, as its readers take it. False, with the blob partly written, when a
// number of the key does not fit where the readers look for it.
[[nodiscard]] bool WriteRsaPrivateBlob(const RSA& key, uint32_t bits, RSAPRIVATEKEYBLOB& blob);

// ---- SM2

// The X || Y form: the token's public-key read, the software operations' public key and CKA_EC_POINT.
using Sm2Point = std::array<uint8_t, kSm2PublicKeySize>;
// The r || s form of the software signature.
using Sm2Signature = std::array<uint8_t, kSm2SignatureSize>;

// `point` is X || Y, 64 bytes; nothing for any other length.
std::optional<ECCPUBLICKEYBLOB> EccPublicBlobOf(ByteView point);
Sm2Point EccPointOf(const ECCPUBLICKEYBLOB& blob);
// The point of a public-key blob that a caller hands in: nothing unless X || Y is a point of the curve other than
// infinity. Such a blob names no key that the token or the software operations can use. BitLen is not read, as
// callers that leave it zero expect.
std::optional<Sm2Point> CheckedEccPointOf(const ECCPUBLICKEYBLOB& blob);

SecureArray<kSm2PrivateKeySize> EccPrivateKeyOf(const ECCPRIVATEKEYBLOB& blob);

// The blob of a software ciphertext C1 || C2 || C3 (0x04, x1, y1, C2, C3): 164 + n bytes for n bytes of C2. Nothing
// for a result that holds no C2 (97 bytes or fewer), which callers answer with SAR_BUFFER_TOO_SMALL, or that does
// not start with 0x04.
std::optional<Bytes> EccCipherBlobOf(ByteView c1c2c3);
// C1 || C2 || C3 of a caller's blob for the software decryption: CipherLen + 97 bytes. The blob comes without a
// length, so its CipherLen is believed only up to `maxCipher`; nothing beyond.
std::optional<Bytes> C1C2C3Of(const ECCCIPHERBLOB& blob, uint32_t maxCipher);

// `rs` is r || s, 64 bytes; nothing for any other length.
std::optional<ECCSIGNATUREBLOB> EccSignatureBlobOf(ByteView rs);
Sm2Signature SignatureOf(const ECCSIGNATUREBLOB& blob);
// The token answers a signature in the blob's own layout, 128 bytes; nothing for any other length.
std::optional<ECCSIGNATUREBLOB> EccSignatureBlobOfTokenAnswer(ByteView answer);

// The enciphered private key of an envelope in the 64 bytes that the token's import takes. The standard leaves open
// in which half of the field a 32-byte ciphertext stands: it is moved to the front, a full 64-byte one is kept.
SecureArray<64> TokenFormOfEnvelopedKey(const ENVELOPEDKEYBLOB& envelope);

} // namespace useal
