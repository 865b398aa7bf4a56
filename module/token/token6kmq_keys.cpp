// On-card keys: RSA and SM2 key pairs generated in the card's key slots, their public halves read back, the
// private-key operations, and the imports of keys that arrive wrapped under a key of the card.
#include "token/token6kmq.h"

#include "foundation/byte_reader.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "token/card_exchange.h"
#include "token/skf_results.h"

#include <algorithm>
#include <optional>

namespace useal {

namespace {

// MANAGE SECURITY ENVIRONMENT 00 22 P1 P2: P1 says what the environment is set for, P2 which template it fills.
constexpr uint8_t P1_MSE_KEY_PAIR = 0x01; // generation and public-key read
constexpr uint8_t P1_MSE_COMPUTE = 0x41;  // a private-key operation, signature or RSA decipher
constexpr uint8_t P1_MSE_SM2_DECIPHER = 0x81;
constexpr uint8_t P2_MSE_CONFIDENTIALITY = 0xB8;
constexpr uint8_t P2_MSE_SIGNATURE = 0xB6;

// The algorithm references 80 01 x of an environment.
constexpr uint8_t ALG_RSA_RAW = 0x80;
constexpr uint8_t ALG_SM2_SIGN = 0x42;
constexpr uint8_t ALG_SM2_DECIPHER = 0x83;

// PERFORM SECURITY OPERATION 00 2A P1 P2: what comes out (P1) of what goes in (P2).
struct PsoVariant {
    uint8_t p1;
    uint8_t p2;
};
constexpr PsoVariant kPsoRsaDecipher{0x86, 0x80};
constexpr PsoVariant kPsoSm2Decipher{0x80, 0x86};
constexpr PsoVariant kPsoHashToSign{0x90, 0x81}; // the value to be signed
constexpr PsoVariant kPsoSignature{0x9E, 0x00};  // compute the signature over it

// GENERATE KEY PAIR 00 46 00 P2.
constexpr uint8_t P2_GENERATE_RSA = 0x00;
constexpr uint8_t P2_GENERATE_SM2 = 0x01;

// The largest RSA answer the card gives: a 2048-bit public key or private-key result.
constexpr uint32_t kRsaAnswerRoom = 300;
constexpr uint32_t kSm2PlaintextRoom = 256;
constexpr size_t kSm2Coordinate = 32;
constexpr size_t kSm2PublicKey = 2 * kSm2Coordinate;
constexpr size_t kSm2SignatureAnswer = 2 * kSm2Coordinate;
constexpr size_t kSm2SignatureOut = 128;
constexpr size_t kSm2CipherOverhead = 96; // X, Y and HASH

// The key reference 83 02 {id, type}, and before it the algorithm reference 80 01 {algorithm} when one is given.
Bytes Environment(uint8_t keyId, uint8_t keyType, std::optional<uint8_t> algorithm = std::nullopt) {
    Bytes data;
    if (algorithm)
        data = {0x80, 0x01, *algorithm};
    Append(data, std::array<uint8_t, 4>{0x83, 0x02, keyId, keyType});
    return data;
}

CApdu PerformSecurityOperation(PsoVariant variant, ByteView data = {}) {
    return MakeCommand(CLA_ISO, INS_PSO, variant.p1, variant.p2, data);
}

CApdu SetEnvironment(uint8_t p1, uint8_t p2, const Bytes& environment) {
    return MakeCommand(CLA_ISO, INS_MSE, p1, p2, environment);
}

// A public-key read: 80 E6 type id, and Le.
CApdu ReadPublicKey(uint8_t keyType, uint8_t keyId, uint32_t le = 0) {
    return MakeCommand(CLA_PROPRIETARY, INS_READ_PUBLIC_KEY, keyType, keyId, {}, le);
}

CApdu GenerateKeyPair(uint8_t p2, uint32_t bits) {
    return MakeCommand(CLA_ISO, INS_GENERATE_KEY_PAIR, 0x00, p2, BigEndian(static_cast<uint16_t>(bits)));
}

// The key commands' output: no length pointer, nothing handed out; no buffer, only the length; a short buffer, the
// length and CKR_BUFFER_TOO_SMALL with nothing copied.
CK_RV PutAnswer(ByteView answer, uint8_t* out, uint32_t* outLength) {
    if (!outLength)
        return CKR_OK;
    const uint32_t room = *outLength;
    *outLength = static_cast<uint32_t>(answer.size());
    if (!out)
        return CKR_OK;
    if (room < answer.size())
        return CKR_BUFFER_TOO_SMALL;
    std::ranges::copy(answer, out);
    return CKR_OK;
}

CK_RV RsaKeyId(uint8_t keyIndex, uint8_t* keyId) {
    if (keyIndex >= kKeyIdTable.size())
        return CKR_ARGUMENTS_BAD;
    *keyId = kKeyIdTable[keyIndex];
    return CKR_OK;
}

// The length of the card's form of a BER length: one byte up to 0x80, else 81 n or 82 hi lo.
std::optional<size_t> ReadCardLength(ByteReader& reader) {
    const uint8_t first = reader.Read<uint8_t>();
    if (first <= 0x80)
        return first;
    if (first == 0x81)
        return reader.Read<uint8_t>();
    if (first == 0x82)
        return reader.ReadBigEndian<uint16_t>();
    return std::nullopt;
}

// The GM/T 0016 blobs, read by the offsets of the standard's layout: 256-bit coordinates stand in the last 32 bytes
// of 64-byte fields.
namespace cipher_blob {
constexpr size_t kX = 32, kY = 96, kHash = 128, kCipherLen = 160, kCipher = 164;
}
namespace public_key_blob {
constexpr size_t kX = 36, kY = 100;
}

// X, Y, C2 and HASH: the card's order of an SM2 ciphertext. Nothing when C2 is empty or longer than `maxCipher`.
std::optional<SecureBytes> CardCiphertext(const Struct_ECCCIPHERBLOB* blob, uint32_t maxCipher) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(blob);
    uint32_t cipherLength;
    std::memcpy(&cipherLength, bytes + cipher_blob::kCipherLen, sizeof cipherLength);
    if (cipherLength == 0 || cipherLength > maxCipher)
        return std::nullopt;
    return Join<SecureBytes>(
        ByteView(bytes + cipher_blob::kX, kSm2Coordinate), ByteView(bytes + cipher_blob::kY, kSm2Coordinate),
        ByteView(bytes + cipher_blob::kCipher, cipherLength), ByteView(bytes + cipher_blob::kHash, kSm2Coordinate));
}

// The class byte of the import commands names the session key's cipher; the SKF layer names it by its GM/T 0006
// identifier, the key objects by their PKCS#11 key type.
struct ImportCipher {
    uint32_t algorithmId;
    CK_KEY_TYPE keyType;
    uint8_t cla;
};
constexpr ImportCipher kImportCiphers[] = {
    {0x101, CKK_SCB2, 0x00},  // SM1
    {0x201, CKK_SSF33, 0x80}, // SSF33
    {0x401, CKK_SMS4, 0xC0},  // SMS4
};

template <auto Field>
std::optional<uint8_t> ImportClassOf(uint32_t value) {
    for (const ImportCipher& cipher : kImportCiphers)
        if (cipher.*Field == value)
            return cipher.cla;
    return std::nullopt;
}

} // namespace

CK_RV CToken6kMQ::RSAGenerateKeyPair(uint8_t keyIndex, uint8_t, uint32_t modulusBits, const uint8_t*, uint32_t,
                                     uint8_t* out, uint32_t* outLength) {
    TRACE_SCOPE("RSAGenerateKeyPair");
    uint8_t keyId;
    RETURN_IF_FAILED(RsaKeyId(keyIndex, &keyId));
    if (modulusBits > 0xFFFF)
        return CKR_ARGUMENTS_BAD;
    if (!SendPlain(*this,
                   SetEnvironment(P1_MSE_KEY_PAIR, P2_MSE_CONFIDENTIALITY, Environment(keyId, KEY_TYPE_RSA_PAIR)))
             .Ok())
        return CKR_DEVICE_ERROR;
    // The card chooses the public exponent.
    const CardAnswer generated = SendPlain(*this, GenerateKeyPair(P2_GENERATE_RSA, modulusBits), kRsaAnswerRoom);
    if (!generated.Ok())
        return CKR_DEVICE_ERROR;
    return PutAnswer(generated.data, out, outLength);
}

// The card answers tag, exponent length, exponent, tag, modulus length, modulus, both numbers least significant byte
// first; they are handed out most significant first.
CK_RV CToken6kMQ::RSAReadPubKey(uint8_t keyIndex, uint8_t* modulus, uint32_t* modulusLength, uint8_t* exponent,
                                uint32_t* exponentLength, uint32_t) {
    TRACE_SCOPE("RSAReadPubKey");
    uint8_t keyId;
    RETURN_IF_FAILED(RsaKeyId(keyIndex, &keyId));
    if (!modulusLength || (exponent && !exponentLength))
        return CKR_ARGUMENTS_BAD;
    const CardAnswer answer = SendPlain(*this, ReadPublicKey(KEY_TYPE_RSA_PAIR, keyId), MaxApduDataSize());
    if (!answer.Ok())
        return CKR_DEVICE_ERROR;

    ByteReader reader(answer.data);
    reader.Read<uint8_t>();
    const ByteView exponentBytes = reader.Take(reader.Read<uint8_t>());
    reader.Read<uint8_t>();
    const std::optional<size_t> modulusSize = ReadCardLength(reader);
    const ByteView modulusBytes = reader.Take(modulusSize.value_or(0));
    if (!reader.Ok() || !modulusSize || exponentBytes.empty() || modulusBytes.empty())
        return CKR_DEVICE_ERROR;

    CK_RV result = CKR_OK;
    if (exponentLength) {
        if (exponent && *exponentLength < exponentBytes.size())
            result = CKR_BUFFER_TOO_SMALL;
        else if (exponent)
            std::ranges::reverse_copy(exponentBytes, exponent);
        *exponentLength = static_cast<uint32_t>(exponentBytes.size());
    }
    if (*modulusLength < modulusBytes.size())
        result = CKR_BUFFER_TOO_SMALL;
    else if (modulus)
        std::ranges::reverse_copy(modulusBytes, modulus);
    *modulusLength = static_cast<uint32_t>(modulusBytes.size());
    return result;
}

// The input is a whole modulus-length block, padded by the key object; the answer is the raw private-key result.
CK_RV CToken6kMQ::RSAPrvRawCipher(uint8_t keyIndex, const uint8_t* in, uint32_t length, uint8_t* out,
                                  uint32_t* outLength) {
    TRACE_SCOPE("RSAPrvRawCipher");
    uint8_t keyId;
    if (keyIndex > GetMaxRSAKeyIndex() || RsaKeyId(keyIndex, &keyId) != CKR_OK || !in || length == 0)
        return CKR_ARGUMENTS_BAD;
    if (!SendPlain(*this, SetEnvironment(P1_MSE_COMPUTE, P2_MSE_CONFIDENTIALITY,
                                         Environment(keyId, KEY_TYPE_RSA_PRIVATE, ALG_RSA_RAW)))
             .Ok())
        return CKR_DEVICE_ERROR;
    const CardAnswer result =
        SendPlain(*this, PerformSecurityOperation(kPsoRsaDecipher, ByteView(in, length)), kRsaAnswerRoom);
    // The result of a private-key operation is a whole block, as long as the input.
    if (!result.Ok() || result.data.size() != length)
        return CKR_DEVICE_ERROR;
    return PutAnswer(result.data, out, outLength);
}

// The card key id of an SM2 pair is the key index itself.
CK_RV CToken6kMQ::ECCGenerateKeyPair(uint8_t keyIndex, uint8_t, uint8_t, uint32_t keyBits) {
    TRACE_SCOPE("RSAGenerateKeyPair");
    if (keyBits > 0xFFFF)
        return CKR_ARGUMENTS_BAD;
    if (!SendPlain(*this,
                   SetEnvironment(P1_MSE_KEY_PAIR, P2_MSE_CONFIDENTIALITY, Environment(keyIndex, KEY_TYPE_SM2_PAIR)))
             .Ok() ||
        !SendPlain(*this, GenerateKeyPair(P2_GENERATE_SM2, keyBits)).Ok())
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

// X || Y, 64 bytes; any other answer is not an SM2 public key.
CK_RV CToken6kMQ::ECCReadPubKey(uint8_t keyIndex, uint8_t* out, uint32_t* length) {
    if (!out || !length)
        return CKR_ARGUMENTS_BAD;
    const CardAnswer answer = SendPlain(*this, ReadPublicKey(KEY_TYPE_SM2_PAIR, keyIndex), MaxApduDataSize());
    if (!answer.Ok() || answer.data.size() != kSm2PublicKey)
        return CKR_DEVICE_ERROR;
    return PutAnswer(answer.data, out, length);
}

// r and s right-aligned in two 64-byte halves, the layout of the standard's signature blob.
CK_RV CToken6kMQ::ECCSign(uint8_t keyIndex, const uint8_t* digest, uint32_t digestLength, uint8_t* out128,
                          uint32_t* outLength) {
    TRACE_SCOPE("ECCSign");
    if (!digest || digestLength == 0 || !out128 || !outLength)
        return CKR_ARGUMENTS_BAD;
    if (*outLength < kSm2SignatureOut) {
        *outLength = kSm2SignatureOut;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!SendPlain(*this, SetEnvironment(P1_MSE_COMPUTE, P2_MSE_SIGNATURE,
                                         Environment(keyIndex, KEY_TYPE_SM2_PAIR, ALG_SM2_SIGN)))
             .Ok() ||
        !SendPlain(*this, PerformSecurityOperation(kPsoHashToSign, ByteView(digest, digestLength))).Ok())
        return CKR_DEVICE_ERROR;
    const CardAnswer signature = SendPlain(*this, PerformSecurityOperation(kPsoSignature), MaxApduDataSize());
    if (!signature.Ok() || signature.data.size() != kSm2SignatureAnswer)
        return CKR_DEVICE_ERROR;
    const ByteView rs(signature.data);
    std::fill_n(out128, kSm2SignatureOut, 0);
    std::ranges::copy(rs.first(kSm2Coordinate), out128 + 32);
    std::ranges::copy(rs.last(kSm2Coordinate), out128 + 96);
    *outLength = kSm2SignatureOut;
    return CKR_OK;
}

CK_RV CToken6kMQ::SM2Decrypt(uint8_t keyIndex, const Struct_ECCCIPHERBLOB* blob, uint8_t* out, uint32_t* length) {
    TRACE_SCOPE("SM2Decrypt");
    if (!blob)
        return CKR_ARGUMENTS_BAD;
    const std::optional<SecureBytes> ciphertext = CardCiphertext(blob, kSm2MaxDecipherLength);
    if (!ciphertext)
        return CKR_ARGUMENTS_BAD;
    const size_t plaintextSize = ciphertext->size() - kSm2CipherOverhead;

    uint16_t status = SendDirect(*this, SetEnvironment(P1_MSE_SM2_DECIPHER, P2_MSE_CONFIDENTIALITY,
                                                       Environment(keyIndex, KEY_TYPE_SM2_DECRYPT, ALG_SM2_DECIPHER)))
                          .status;
    if (status != kSwSuccess) {
        TRACE("the wRet 1 is %0x", static_cast<unsigned>(status));
        return CKR_DEVICE_ERROR;
    }
    const CardAnswer plaintext =
        SendDirect(*this, PerformSecurityOperation(kPsoSm2Decipher, *ciphertext), kSm2PlaintextRoom);
    status = plaintext.status;
    if (status != kSwSuccess) {
        TRACE("the wRet 1 is %0x", static_cast<unsigned>(status));
        return CKR_DEVICE_ERROR;
    }
    // SM2 gives back exactly as many bytes as C2 holds.
    if (plaintext.data.size() != plaintextSize)
        return CKR_DEVICE_ERROR;
    return PutAnswer(plaintext.data, out, length);
}

// The card deciphers the session key with its SM2 key and keeps it for the key-pair import that follows.
CK_RV CToken6kMQ::ImportSM1Key(uint8_t keyIndex, uint32_t algorithmId, const Struct_ECCCIPHERBLOB* blob) {
    if (!blob)
        return kSarInvalidParam;
    const std::optional<uint8_t> cla = ImportClassOf<&ImportCipher::algorithmId>(algorithmId);
    if (!cla)
        return CKR_MECHANISM_INVALID;
    uint32_t cipherLength;
    std::memcpy(&cipherLength, reinterpret_cast<const uint8_t*>(blob) + cipher_blob::kCipherLen, sizeof cipherLength);
    TRACE("the ciplen is %d", static_cast<int>(cipherLength));
    const std::optional<SecureBytes> ciphertext = CardCiphertext(blob, kSm2MaxImportedKeyLength);
    if (!ciphertext)
        return kSarInvalidParam;

    const uint16_t status =
        SendDirect(*this, MakeCommand(*cla, INS_IMPORT_SESSION_KEY, keyIndex, KEY_TYPE_SM2_PAIR, *ciphertext)).status;
    if (status != kSwSuccess) {
        TRACE("Import sm1 faled %0x", static_cast<unsigned>(status));
        return CKR_DEVICE_ERROR;
    }
    TRACE("import sm1 succed *****************");
    return CKR_OK;
}

// The private key is enciphered under the session key that ImportSM1Key has just given the card.
CK_RV CToken6kMQ::ImportECCKeyPair(uint8_t keyIndex, const uint8_t* encryptedPrivateKey64, uint32_t,
                                   const Struct_ECCPUBLICKEYBLOB* publicKey) {
    if (!encryptedPrivateKey64 || !publicKey)
        return kSarInvalidParam;
    const auto* pub = reinterpret_cast<const uint8_t*>(publicKey);
    const SecureBytes data =
        Join<SecureBytes>(ByteView(encryptedPrivateKey64, 64), ByteView(pub + public_key_blob::kX, kSm2Coordinate),
                          ByteView(pub + public_key_blob::kY, kSm2Coordinate));
    const uint16_t status =
        SendDirect(*this, MakeCommand(CLA_ISO, INS_IMPORT_ECC_KEY_PAIR, keyIndex, KEY_TYPE_SM2_IMPORT, data)).status;
    return status == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

// A session key wrapped under the RSA key of the index; the card keeps it for the ImportSelf that follows.
CK_RV CToken6kMQ::ImportSecretKey(uint8_t keyIndex, uint32_t keyType, const uint8_t* wrappedKey, uint32_t length) {
    TRACE_SCOPE("ImportSecretKey");
    const std::optional<uint8_t> cla = ImportClassOf<&ImportCipher::keyType>(keyType);
    uint8_t keyId;
    if (!cla || !wrappedKey || (length != 128 && length != 256) || RsaKeyId(keyIndex, &keyId) != CKR_OK)
        return CKR_ARGUMENTS_BAD;
    const uint16_t status = SendDirect(*this, MakeCommand(*cla, INS_IMPORT_SESSION_KEY, keyId, KEY_TYPE_RSA_PRIVATE,
                                                          ByteView(wrappedKey, length)))
                                .status;
    return status == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

// An RSA private key enciphered under the session key of ImportSecretKey; the card installs it in the key slot and
// answers the new modulus, least significant byte first. The length always goes as 00 hi lo.
CK_RV CToken6kMQ::ImportSelf(uint8_t keyIndex, uint8_t instruction, const uint8_t* data, uint32_t length, uint8_t* out,
                             uint32_t* outLength) {
    TRACE_SCOPE("ImportSelf");
    uint8_t keyId;
    if (!data || length == 0 || length > MaxApduDataSize() || RsaKeyId(keyIndex, &keyId) != CKR_OK)
        return CKR_ARGUMENTS_BAD;
    const SecureBytes command =
        Join<SecureBytes>(std::array<uint8_t, 7>{CLA_PROPRIETARY, instruction, keyId, KEY_TYPE_RSA_PRIVATE, 0x00,
                                                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)},
                          ByteView(data, length));
    CardAnswer modulus = SendDirect(*this, command, static_cast<uint32_t>(command.size()));
    if (!modulus.Ok() || modulus.data.empty())
        return CKR_DEVICE_ERROR;
    std::ranges::reverse(modulus.data);
    return PutAnswer(modulus.data, out, outLength);
}

CK_RV CToken6kMQ::SM2GenerateKeyPair(uint8_t keyId, uint8_t, uint8_t, uint8_t keyType) {
    TRACE_SCOPE("SM2GenerateKeyPair");
    if (!SendDirect(*this, SetEnvironment(P1_MSE_KEY_PAIR, P2_MSE_CONFIDENTIALITY, Environment(keyId, keyType))).Ok() ||
        !SendDirect(*this, GenerateKeyPair(P2_GENERATE_SM2, 256)).Ok())
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

// This card takes no key components in clear: a key reaches it only wrapped, through the imports above.
CK_RV CToken6kMQ::RSAWritePubKey(uint8_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
    TRACE_SCOPE("RSAWritePubKey");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken6kMQ::RSAWritePrvKey(uint8_t, const uint8_t*, uint32_t, uint32_t, const uint8_t*, const uint8_t*,
                                 const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*) {
    TRACE_SCOPE("RSAWritePrvKey");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken6kMQ::ECCWritePrvKey(uint8_t, const uint8_t*, uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken6kMQ::ECCWritePubKey(uint8_t, const uint8_t*, uint32_t) {
    TRACE_SCOPE("ECCWritePubKey");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The card has no PKCS#1 signature of its own; RSA signatures go through RSAPrvRawCipher with a padded block.
CK_RV CToken6kMQ::RSASignPkcs(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

} // namespace useal
