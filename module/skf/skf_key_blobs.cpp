/*
 * Converts keys, points, ciphertexts and signatures between the fixed-size SKF blobs and the forms
 * used by the token, the software SM2 code and OpenSSL. The functions share no state. The RSA
 * readers and the private-blob writer size their fields through WindowsOf, so what one writes the
 * other finds. The SM2 half moves 32-byte values in and out of 64-byte fields with Coordinate and
 * PutCoordinate. Input that does not fit gives an empty optional, a null key or false.
 */
#include "skf/skf_key_blobs.h"

#include "foundation/byte_reader.h"
#include "share/SM2/sm2_arith.h"
#include "token/token_base.h"

#include <openssl/bn.h>

namespace useal {

namespace {

constexpr size_t kCoordinate = 32;
constexpr uint8_t kUncompressedPoint = 0x04;

// The last `size` bytes of a field, where a reader of a BitLen-sized number looks.
template <size_t Extent>
std::optional<ByteView> Window(const uint8_t (&field)[Extent], size_t size) {
    if (size > Extent)
        return std::nullopt;
    return ByteView(field).last(size);
}

// The writable counterpart of Window. It clamps an oversized request instead of refusing it, so
// callers check the size first or their data would run past the field.
template <size_t Extent>
ByteSpan LastOf(uint8_t (&field)[Extent], size_t size) {
    return ByteSpan(field).last(std::min(size, Extent));
}

// A 256-bit value from the end of a 64-byte field, and into it with zeros in front.
template <size_t Extent>
ByteView Coordinate(const uint8_t (&field)[Extent]) {
    return ByteView(field).last(kCoordinate);
}

// `value` must be no longer than 32 bytes, because the copy starts 32 bytes before the field's end
// and has no bound of its own. In a 64-byte field it fills bytes 32 to 63.
template <size_t Extent>
void PutCoordinate(uint8_t (&field)[Extent], ByteView value) {
    std::ranges::fill(field, 0);
    std::ranges::copy(value, ByteSpan(field).last(kCoordinate).begin());
}

// Folds a window that does not fit into the same null as a failed conversion, so callers need one
// null test for both.
OwnedBignum Number(std::optional<ByteView> bytes) {
    return bytes ? BignumFromBytes(*bytes) : nullptr;
}

// The bytes that the readers take for a number of a blob whose modulus has `bits`.
struct RsaWindows {
    size_t modulus;
    size_t half;
};

std::optional<RsaWindows> WindowsOf(uint32_t bitLen) {
    // A BitLen below 8 would give a modulus of no bytes. 2048 gives windows of 256 and 128 bytes,
    // which fill the modulus and CRT fields exactly.
    if (bitLen / 8 == 0 || bitLen > kRsaBlobMaxBits)
        return std::nullopt;
    return RsaWindows{bitLen / 8, bitLen / 16};
}

// Hands n and e to the key; OpenSSL owns them from then on.
bool SetPublic(RSA& key, OwnedBignum& n, OwnedBignum& e, OwnedBignum d = nullptr) {
    // RSA_set0_key takes ownership only when it succeeds. Releasing earlier would leak the numbers
    // on failure; not releasing afterwards would free them twice. A null d is accepted for a
    // public key.
    if (!n || !e || RSA_set0_key(&key, n.get(), e.get(), d.get()) != 1)
        return false;
    n.release();
    e.release();
    d.release();
    return true;
}

// e^-1 mod (p-1)(q-1). OpenSSL checks each CRT result and redoes the operation with d when the check fails; without a
// d it would read through a null pointer on a blob whose CRT values do not belong together.
OwnedBignum PrivateExponentOf(const BIGNUM& e, const BIGNUM& p, const BIGNUM& q) {
    const OwnedBnCtx ctx(BN_CTX_new());
    OwnedBignum p1(BN_dup(&p)), q1(BN_dup(&q)), phi(BN_new());
    // phi is zero when p or q is 1, and no inverse exists then.
    if (!ctx || !p1 || !q1 || !phi || !BN_sub_word(p1.get(), 1) || !BN_sub_word(q1.get(), 1) ||
        !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) || BN_is_zero(phi.get()))
        return nullptr;
    OwnedBignum d(BN_new());
    if (!d)
        return nullptr;
    // Marks d as secret, so that OpenSSL picks its constant-time code when it later computes with
    // d.
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    // Fails when e shares a factor with phi. With p = 11, q = 17 and e = 3, phi is 160 and d is
    // 107, since 3 * 107 = 321 = 2 * 160 + 1.
    if (!BN_mod_inverse(d.get(), &e, phi.get(), ctx.get()))
        return nullptr;
    return d;
}

// Writes the number right-aligned into the last `window` bytes of the field, which the caller has zeroed.
template <size_t Extent>
bool PutNumber(const BIGNUM* number, uint8_t (&field)[Extent], size_t window) {
    // The null test covers a key that lacks a component, such as a public key without d or the
    // primes.
    return number && window <= Extent && BignumToField(*number, LastOf(field, window));
}

} // namespace

// ---- RSA

bool RsaBlobHoldsBits(uint32_t bits) {
    // Divisibility by 8 is not enough: a 1032-bit key has 516-bit primes that need 65 bytes, but
    // 1032 / 16 leaves a window of 64.
    return bits != 0 && bits <= kRsaBlobMaxBits && bits % 16 == 0;
}

std::optional<RSAPUBLICKEYBLOB> RsaPublicBlobOf(ByteView modulus, ByteView exponent) {
    RSAPUBLICKEYBLOB blob{};
    if (modulus.empty() || modulus.size() > sizeof blob.Modulus || exponent.empty())
        return std::nullopt;
    blob.AlgID = SGD_RSA;
    // The length counts whole bytes as given, leading zeros included: 128 bytes make a BitLen of
    // 1024 and land in bytes 128 to 255 of the field.
    blob.BitLen = static_cast<ULONG>(8 * modulus.size());
    std::ranges::copy(modulus, LastOf(blob.Modulus, modulus.size()).begin());
    // Right-aligned, so that a three-byte 01 00 01 reads back as 65537 and not as 16777472.
    if (!CopyRightAligned(exponent, blob.PublicExponent))
        return std::nullopt;
    return blob;
}

std::optional<RSAPUBLICKEYBLOB> ReadRsaPublicBlob(CTokenBase& token, uint8_t keyIndex) {
    uint8_t modulus[sizeof RSAPUBLICKEYBLOB::Modulus] = {};
    uint8_t exponent[sizeof RSAPUBLICKEYBLOB::PublicExponent] = {};
    uint32_t modulusLength = sizeof modulus;
    uint32_t exponentLength = sizeof exponent;
    // The lengths go in as capacities and come back as sizes. They are checked before the views
    // are built, which would otherwise reach beyond the arrays.
    if (token.RSAReadPubKey(keyIndex, modulus, &modulusLength, exponent, &exponentLength, 0) != CKR_OK ||
        modulusLength > sizeof modulus || exponentLength > sizeof exponent)
        return std::nullopt;
    return RsaPublicBlobOf(ByteView(modulus, modulusLength), ByteView(exponent, exponentLength));
}

OwnedRsa RsaPublicKeyOf(const RSAPUBLICKEYBLOB& blob) {
    const std::optional<RsaWindows> windows = WindowsOf(blob.BitLen);
    OwnedRsa key(RSA_new());
    if (!windows || !key)
        return nullptr;
    OwnedBignum n = Number(Window(blob.Modulus, windows->modulus));
    OwnedBignum e = Number(ByteView(blob.PublicExponent));
    return SetPublic(*key, n, e) ? std::move(key) : nullptr;
}

OwnedRsa RsaPrivateKeyOf(const RSAPRIVATEKEYBLOB& blob) {
    const std::optional<RsaWindows> windows = WindowsOf(blob.BitLen);
    OwnedRsa key(RSA_new());
    if (!windows || !key)
        return nullptr;
    const size_t half = windows->half;
    OwnedBignum n = Number(Window(blob.Modulus, windows->modulus));
    OwnedBignum e = Number(ByteView(blob.PublicExponent));
    OwnedBignum p = Number(Window(blob.Prime1, half)), q = Number(Window(blob.Prime2, half));
    OwnedBignum dp = Number(Window(blob.Prime1Exponent, half)), dq = Number(Window(blob.Prime2Exponent, half));
    OwnedBignum qInv = Number(Window(blob.Coefficient, half));
    // n is missing here because SetPublic tests it; e, p and q must be tested now, as they are
    // dereferenced next.
    if (!e || !p || !q || !dp || !dq || !qInv)
        return nullptr;
    OwnedBignum d = PrivateExponentOf(*e, *p, *q);
    // Each set0 call takes its numbers only on success, so each release follows its own call. On
    // an early return the key frees what it already took and the locals free the rest.
    if (!d || !SetPublic(*key, n, e, std::move(d)) || RSA_set0_factors(key.get(), p.get(), q.get()) != 1)
        return nullptr;
    p.release();
    q.release();
    if (RSA_set0_crt_params(key.get(), dp.get(), dq.get(), qInv.get()) != 1)
        return nullptr;
    dp.release();
    dq.release();
    qInv.release();
    return key;
}

bool WriteRsaPrivateBlob(const RSA& key, uint32_t bits, RSAPRIVATEKEYBLOB& blob) {
    const std::optional<RsaWindows> windows = WindowsOf(bits);
    if (!windows)
        return false;
    // Clears old contents and gives PutNumber the zeroed fields it relies on.
    blob = {};
    blob.AlgID = SGD_RSA;
    blob.BitLen = bits;
    const size_t half = windows->half;
    // The chain stops at the first number that does not fit, leaving the later fields zero.
    return PutNumber(RSA_get0_n(&key), blob.Modulus, windows->modulus) &&
           PutNumber(RSA_get0_e(&key), blob.PublicExponent, sizeof blob.PublicExponent) &&
           PutNumber(RSA_get0_d(&key), blob.PrivateExponent, windows->modulus) &&
           PutNumber(RSA_get0_p(&key), blob.Prime1, half) && PutNumber(RSA_get0_q(&key), blob.Prime2, half) &&
           PutNumber(RSA_get0_dmp1(&key), blob.Prime1Exponent, half) &&
           PutNumber(RSA_get0_dmq1(&key), blob.Prime2Exponent, half) &&
           PutNumber(RSA_get0_iqmp(&key), blob.Coefficient, half);
}

// ---- SM2

std::optional<ECCPUBLICKEYBLOB> EccPublicBlobOf(ByteView point) {
    if (point.size() != kSm2PublicKeySize)
        return std::nullopt;
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 8 * kCoordinate;
    PutCoordinate(blob.XCoordinate, point.first(kCoordinate));
    PutCoordinate(blob.YCoordinate, point.last(kCoordinate));
    return blob;
}

// Ignores the front 32 bytes of each field and does not test the point; CheckedEccPointOf does
// that.
Sm2Point EccPointOf(const ECCPUBLICKEYBLOB& blob) {
    Sm2Point point{};
    std::ranges::copy(Coordinate(blob.XCoordinate), point.begin());
    std::ranges::copy(Coordinate(blob.YCoordinate), point.begin() + kCoordinate);
    return point;
}

std::optional<Sm2Point> CheckedEccPointOf(const ECCPUBLICKEYBLOB& blob) {
    const Sm2Point point = EccPointOf(blob);
    const OwnedEcGroup group = SM2_CreateGroup(g_sm2CurveData);
    const OwnedBnCtx ctx(BN_CTX_new());
    // A missing group also leaves `decoded` null, so the test below covers both before the group
    // is dereferenced.
    const OwnedEcPoint decoded(group ? EC_POINT_new(group.get()) : nullptr);
    const Bytes encoded = Join(std::array{kUncompressedPoint}, point);
    if (!ctx || !decoded ||
        EC_POINT_oct2point(group.get(), decoded.get(), encoded.data(), encoded.size(), ctx.get()) != 1 ||
        !IsValidPublicPoint(*group, *decoded, ctx.get()))
        return std::nullopt;
    return point;
}

SecureArray<kSm2PrivateKeySize> EccPrivateKeyOf(const ECCPRIVATEKEYBLOB& blob) {
    SecureArray<kSm2PrivateKeySize> key;
    std::ranges::copy(Coordinate(blob.PrivateKey), key.begin());
    return key;
}

std::optional<Bytes> EccCipherBlobOf(ByteView c1c2c3) {
    // Guarantees at least one byte of C2 and keeps the subtraction below from wrapping. For 100
    // bytes, 35 remain after the form byte and the point, so C2 gets 3.
    if (c1c2c3.size() <= kSm2CiphertextOverhead)
        return std::nullopt;
    ByteReader reader(c1c2c3);
    const uint8_t form = reader.Read<uint8_t>();
    const ByteView x1 = reader.Take(kCoordinate), y1 = reader.Take(kCoordinate);
    const ByteView c2 = reader.Take(reader.Remaining() - kCoordinate);
    const ByteView c3 = reader.Take(kCoordinate);
    if (form != kUncompressedPoint || !reader.Ok() || !reader.AtEnd())
        return std::nullopt;

    ECCCIPHERBLOB header{};
    PutCoordinate(header.XCoordinate, x1);
    PutCoordinate(header.YCoordinate, y1);
    std::ranges::copy(c3, header.HASH);
    header.CipherLen = static_cast<ULONG>(c2.size());
    // The struct's size includes one Cipher byte. Cutting the header at 164 puts C2 where Cipher
    // starts, so 3 bytes of C2 give a 167-byte blob.
    return Join(RecordBytes(header).first(kEccCipherBlobHeader), c2);
}

std::optional<Bytes> C1C2C3Of(const ECCCIPHERBLOB& blob, uint32_t maxCipher) {
    // Must come before the view below, whose size is taken from CipherLen. The caller's memory
    // must really hold 164 + CipherLen bytes.
    if (blob.CipherLen > maxCipher)
        return std::nullopt;
    ByteReader reader(ByteView(reinterpret_cast<const uint8_t*>(&blob), kEccCipherBlobHeader + blob.CipherLen));
    const ByteView x1 = reader.Take(2 * kCoordinate).last(kCoordinate);
    const ByteView y1 = reader.Take(2 * kCoordinate).last(kCoordinate);
    const ByteView c3 = reader.Take(sizeof blob.HASH);
    const uint32_t c2Length = reader.Read<uint32_t>();
    const ByteView c2 = reader.Take(c2Length);
    if (!reader.Ok() || !reader.AtEnd())
        return std::nullopt;
    // The blob keeps the hash ahead of the ciphertext, so C3 moves behind C2 here.
    return Join(std::array{kUncompressedPoint}, x1, y1, c2, c3);
}

std::optional<ECCSIGNATUREBLOB> EccSignatureBlobOf(ByteView rs) {
    if (rs.size() != kSm2SignatureSize)
        return std::nullopt;
    ECCSIGNATUREBLOB blob{};
    PutCoordinate(blob.r, rs.first(kCoordinate));
    PutCoordinate(blob.s, rs.last(kCoordinate));
    return blob;
}

Sm2Signature SignatureOf(const ECCSIGNATUREBLOB& blob) {
    Sm2Signature rs{};
    std::ranges::copy(Coordinate(blob.r), rs.begin());
    std::ranges::copy(Coordinate(blob.s), rs.begin() + kCoordinate);
    return rs;
}

std::optional<ECCSIGNATUREBLOB> EccSignatureBlobOfTokenAnswer(ByteView answer) {
    // The exact size lets the answer be read as a whole struct, with no realigning of r and s.
    if (answer.size() != sizeof(ECCSIGNATUREBLOB))
        return std::nullopt;
    ByteReader reader(answer);
    return reader.Read<ECCSIGNATUREBLOB>();
}

SecureArray<64> TokenFormOfEnvelopedKey(const ENVELOPEDKEYBLOB& envelope) {
    const ByteView field(envelope.cbEncryptedPriKey);
    const ByteView front = field.first(kCoordinate), back = field.last(kCoordinate);
    SecureArray<64> form;
    // A zero front half is the sign of a right-aligned 32-byte ciphertext, which moves from bytes
    // 32 to 63 to bytes 0 to 31.
    if (IsAllZero(front))
        std::ranges::copy(back, form.begin());
    else
        std::ranges::copy(field, form.begin()); // the back half zero already, or a full 64-byte ciphertext
    return form;
}

} // namespace useal
