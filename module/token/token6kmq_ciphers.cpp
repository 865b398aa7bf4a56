// The national block ciphers, run on the card with the key sent in the command: SSF33 and SCB2 (SM1) as a setup
// command and data pieces, SMS4 with the key in every piece. Blocks are 16 bytes; nothing is padded.
#include "token/token6kmq.h"

#include "token/card_exchange.h"

#include <algorithm>
#include <optional>

namespace useal {

namespace {

constexpr size_t kBlock = 16;
constexpr uint32_t kKeySize = 16;

// The SMS4 CBC operations answer the GM/T 0016 code of an unknown error once their arguments have passed.
constexpr CK_RV kSarUnknownErr = 0x0A000002;

void XorInto(ByteSpan target, ByteView mask) {
    for (size_t i = 0; i < mask.size(); ++i)
        target[i] ^= mask[i];
}

// The 47 4D 4B family: a setup command (P2 odd) with a 4-byte header, the key and, for CBC, the IV; then the data in
// pieces (P2 even), each answered with 6 bytes before its output. The card chains the pieces itself.
struct StreamCipher {
    uint8_t setupCode;
    uint8_t mode; // the header's last byte: 0 ECB encrypt, 2 ECB decrypt, 4 CBC encrypt, 6 CBC decrypt
};
constexpr uint8_t kSsf33Setup = 0x03;
constexpr uint8_t kScb2Setup = 0x01;
constexpr size_t kPieceAnswerPrefix = 6;
// What the pieces leave of the largest APDU data size.
constexpr uint32_t kStreamPieceMargin = 64;

constexpr uint8_t EcbMode(uint8_t encrypt) {
    return encrypt ? 0x00 : 0x02;
}
constexpr uint8_t kCbcEncrypt = 0x04;
constexpr uint8_t kCbcDecrypt = 0x06;

CK_RV RunStreamCipher(CToken6kMQ& token, StreamCipher cipher, const uint8_t* key, uint32_t keyLength, const uint8_t* iv,
                      bool needsIv, const uint8_t* in, uint8_t* out, uint32_t length) {
    if (!in || !out || !key || keyLength != kKeySize || (needsIv && !iv))
        return CKR_ARGUMENTS_BAD;
    if (length % kBlock != 0)
        return CKR_DATA_LEN_RANGE;

    SecureBytes setup =
        Join<SecureBytes>(std::array<uint8_t, 4>{0x00, 0x00, 0x00, cipher.mode}, ByteView(key, kKeySize));
    if (needsIv)
        Append(setup, ByteView(iv, kBlock));
    const auto command = [&](uint8_t p2, ByteView data) {
        return MakeCommand(CLA_BLOCK_CIPHER, INS_BLOCK_CIPHER, P1_BLOCK_CIPHER, p2, data);
    };
    if (!SendPlain(token, command(cipher.setupCode, setup), 0, SM_MODE_LC2).Ok())
        return CKR_DEVICE_ERROR;

    const uint32_t piece = token.MaxApduDataSize() - kStreamPieceMargin;
    for (uint32_t offset = 0; offset < length; offset += piece) {
        const uint32_t size = std::min(piece, length - offset);
        const CardAnswer answer =
            SendPlain(token, command(static_cast<uint8_t>(cipher.setupCode + 1), ByteView(in + offset, size)),
                      size + kPieceAnswerPrefix, SM_MODE_LC2);
        if (!answer.Ok() || answer.data.size() != size + kPieceAnswerPrefix)
            return CKR_DEVICE_ERROR;
        std::ranges::copy(ByteView(answer.data).subspan(kPieceAnswerPrefix), out + offset);
    }
    return CKR_OK;
}

// The commands that carry the key in every piece: INS by algorithm, CLA C0 for CBC with a zero IV, which the host
// links across pieces.
struct KeyedCipher {
    uint8_t ins;
    uint8_t cla;
    bool chained;
};

std::optional<KeyedCipher> KeyedCipherOf(uint32_t mechanism) {
    switch (mechanism) {
    case CKM_SSF33_ECB:
        return KeyedCipher{INS_SSF33, 0x00, false};
    case CKM_SSF33_CBC:
        return KeyedCipher{INS_SSF33, 0xC0, true};
    case CKM_SCB2_ECB:
        return KeyedCipher{INS_SCB2, 0x00, false};
    case CKM_SCB2_CBC:
        return KeyedCipher{INS_SCB2, 0xC0, true};
    case CKM_SMS4_ECB:
        return KeyedCipher{INS_SMS4, 0x00, false};
    case CKM_SMS4_CBC:
        return KeyedCipher{INS_SMS4, 0xC0, true};
    default:
        return std::nullopt;
    }
}

constexpr uint32_t kKeyedPiece = 4064;   // 254 blocks, with the key 0xFF0 bytes of data
constexpr uint8_t kDirectionEncrypt = 1; // P1 = key slot x 4 + direction
constexpr uint8_t kDirectionDecrypt = 2;

// SMS4 CBC: a setup command carries the IV, then pieces of 250 blocks with the key; the host sets the chaining value
// again between the pieces.
constexpr uint8_t P1_SMS4_SETUP = 0x03, P2_SMS4_SETUP = 0x01;
constexpr uint32_t kSms4CbcPiece = 4000;
constexpr uint32_t kSms4SetupLe = 4096;
constexpr uint8_t kSms4KeySlot = 0xFF;

uint8_t CipherP1(uint8_t keySlot, bool encrypt) {
    return static_cast<uint8_t>(keySlot * 4 + (encrypt ? kDirectionEncrypt : kDirectionDecrypt));
}

CK_RV Sms4Cbc(CToken6kMQ& token, const uint8_t* key, uint32_t keyLength, uint8_t* iv, const uint8_t* in, uint8_t* out,
              uint32_t length, bool encrypt) {
    if (!in || !out || !key || keyLength != kKeySize || !iv)
        return CKR_ARGUMENTS_BAD;
    if (length % kBlock != 0)
        return CKR_DATA_LEN_RANGE;

    // The pieces ask for the answer length that the setup command sent last asked for.
    uint32_t le = kSms4SetupLe;
    const auto setUp = [&] {
        const CApdu setup =
            MakeCommand(CLA_PROPRIETARY, INS_SMS4, P1_SMS4_SETUP, P2_SMS4_SETUP, ByteView(iv, kBlock), le);
        return SendPlain(token, setup).Ok();
    };
    if (!setUp())
        return kSarUnknownErr;

    for (uint32_t offset = 0; offset < length; offset += kSms4CbcPiece) {
        const uint32_t size = std::min(kSms4CbcPiece, length - offset);
        const ByteView piece(in + offset, size);
        // Decrypting, the next chaining value is this piece's last input block: kept before the output, which may be
        // the same bytes, overwrites it.
        std::array<uint8_t, kBlock> next{};
        std::ranges::copy(piece.last(kBlock), next.begin());
        const SecureBytes data = Join<SecureBytes>(ByteView(key, kKeySize), piece);
        const CardAnswer answer = SendPlain(token,
                                            MakeCommand(CLA_PROPRIETARY, INS_SMS4, CipherP1(kSms4KeySlot, encrypt),
                                                        static_cast<uint8_t>(size / kBlock), data, le),
                                            size + kBlock);
        if (!answer.Ok() || answer.data.size() != size)
            return kSarUnknownErr;
        std::ranges::copy(answer.data, out + offset);
        // The chaining value is handed back, and sent again, after whole pieces only.
        if (size < kSms4CbcPiece)
            break;
        if (encrypt)
            std::ranges::copy(ByteView(answer.data).last(kBlock), next.begin());
        std::ranges::copy(next, iv);
        le = 0;
        if (!setUp())
            return kSarUnknownErr;
    }
    return CKR_OK;
}

} // namespace

CK_RV CToken6kMQ::SSF33EcbCipher(uint32_t, const uint8_t* key, uint32_t keyLength, const uint8_t* in, uint8_t* out,
                                 uint32_t length, uint8_t encrypt, uint8_t) {
    return RunStreamCipher(*this, {kSsf33Setup, EcbMode(encrypt)}, key, keyLength, nullptr, false, in, out, length);
}

CK_RV CToken6kMQ::SSF33CbcEncrypt(uint32_t, const uint8_t* key, uint32_t keyLength, const uint8_t* iv,
                                  const uint8_t* in, uint8_t* out, uint32_t length) {
    return RunStreamCipher(*this, {kSsf33Setup, kCbcEncrypt}, key, keyLength, iv, true, in, out, length);
}

CK_RV CToken6kMQ::SSF33CbcDecrypt(uint32_t, const uint8_t* key, uint32_t keyLength, const uint8_t* iv,
                                  const uint8_t* in, uint8_t* out, uint32_t length) {
    return RunStreamCipher(*this, {kSsf33Setup, kCbcDecrypt}, key, keyLength, iv, true, in, out, length);
}

CK_RV CToken6kMQ::SCB2EcbCipher(uint32_t, const uint8_t* key, uint32_t keyLength, const uint8_t* in, uint8_t* out,
                                uint32_t length, uint8_t encrypt, uint8_t) {
    return RunStreamCipher(*this, {kScb2Setup, EcbMode(encrypt)}, key, keyLength, nullptr, false, in, out, length);
}

CK_RV CToken6kMQ::SCB2CbcEncrypt(uint32_t, const uint8_t* key, uint32_t keyLength, const uint8_t* iv, const uint8_t* in,
                                 uint8_t* out, uint32_t length) {
    return RunStreamCipher(*this, {kScb2Setup, kCbcEncrypt}, key, keyLength, iv, true, in, out, length);
}

CK_RV CToken6kMQ::SCB2CbcDecrypt(uint32_t, const uint8_t* key, uint32_t keyLength, const uint8_t* iv, const uint8_t* in,
                                 uint8_t* out, uint32_t length) {
    return RunStreamCipher(*this, {kScb2Setup, kCbcDecrypt}, key, keyLength, iv, true, in, out, length);
}

// Only 16-byte keys: a longer one would run into the data in the command.
CK_RV CToken6kMQ::SMS4EcbCipher(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength, const uint8_t* in,
                                uint8_t* out, uint32_t length, uint8_t encrypt, uint8_t) {
    if (!in || !out || !key || keyLength != kKeySize)
        return CKR_ARGUMENTS_BAD;
    if (length % kBlock != 0)
        return CKR_DATA_LEN_RANGE;
    return SymmCipher(algorithmId, CKM_SMS4_ECB, key, keyLength, in, out, length, encrypt);
}

CK_RV CToken6kMQ::SymmCipher(uint32_t, uint32_t mechanism, const uint8_t* key, uint32_t keyLength, const uint8_t* in,
                             uint8_t* out, uint32_t length, uint8_t encrypt) {
    if (!key || keyLength != kKeySize || (!in && length != 0))
        return CKR_ARGUMENTS_BAD;
    const SecureBytes keyAndData = Join<SecureBytes>(ByteView(key, kKeySize), ByteView(in, length));
    return SymmCipherWithKey(kSms4KeySlot, mechanism, keyAndData.data(), out, static_cast<uint32_t>(keyAndData.size()),
                             encrypt);
}

// The card computes each piece on its own (CBC from a zero IV); the host links the pieces: before encrypting, a
// piece's first block takes the previous piece's last output block; after decrypting, its first output block takes
// the previous piece's last input block.
CK_RV CToken6kMQ::SymmCipherWithKey(uint8_t keySlot, uint32_t mechanism, const uint8_t* keyAndData, uint8_t* out,
                                    uint32_t totalLength, uint8_t encrypt) {
    const std::optional<KeyedCipher> cipher = KeyedCipherOf(mechanism);
    if (!cipher)
        return CKR_MECHANISM_INVALID;
    if (!keyAndData || totalLength < kKeySize || (totalLength - kKeySize) % kBlock != 0)
        return CKR_ARGUMENTS_BAD;
    const ByteView key(keyAndData, kKeySize);
    const ByteView data(keyAndData + kKeySize, totalLength - kKeySize);
    const uint8_t p1 = CipherP1(keySlot, encrypt != 0);

    // Whole pieces, then the rest, which may be empty: that command carries only the key.
    const size_t wholePieces = data.size() / kKeyedPiece;
    std::optional<std::array<uint8_t, kBlock>> link; // what joins the next piece to the one before
    for (size_t i = 0; i <= wholePieces; ++i) {
        const bool last = i == wholePieces;
        const ByteView piece = data.subspan(i * kKeyedPiece, last ? data.size() % kKeyedPiece : kKeyedPiece);
        SecureBytes command = Join<SecureBytes>(key, piece);
        if (cipher->chained && link && encrypt && !piece.empty())
            XorInto(ByteSpan(command).subspan(kKeySize), *link);

        // Room for more than the piece, so that a longer answer is seen as such.
        CardAnswer answer = SendPlain(
            *this, MakeCommand(cipher->cla, cipher->ins, p1, static_cast<uint8_t>(piece.size() / kBlock), command),
            static_cast<uint32_t>(piece.size() + kBlock));
        if (answer.status == kSwKeyNotPermitted || (!answer.Ok() && !last))
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        if (!answer.Ok())
            return CKR_GENERAL_ERROR;
        if (answer.data.size() != piece.size())
            return CKR_DATA_LEN_RANGE;
        if (cipher->chained && link && !encrypt && !piece.empty())
            XorInto(answer.data, *link);
        if (out)
            std::ranges::copy(answer.data, out + i * kKeyedPiece);
        if (!last) {
            link.emplace();
            std::ranges::copy((encrypt ? ByteView(answer.data) : piece).last(kBlock), link->begin());
        }
    }
    return CKR_OK;
}

CK_RV CToken6kMQ::SMS4CbcEncrypt(uint32_t, const uint8_t* key, uint32_t keyLength, uint8_t* iv, const uint8_t* in,
                                 uint8_t* out, uint32_t length) {
    return Sms4Cbc(*this, key, keyLength, iv, in, out, length, true);
}

CK_RV CToken6kMQ::SMS4CbcDecrypt(uint32_t, const uint8_t* key, uint32_t keyLength, uint8_t* iv, const uint8_t* in,
                                 uint8_t* out, uint32_t length) {
    return Sms4Cbc(*this, key, keyLength, iv, in, out, length, false);
}

} // namespace useal
