// The SM2 keys of a container, which live on the token: generating a signature or exchange pair, importing an
// enveloped exchange pair, signing a digest and deciphering with a container key. The two calls that sign or make a
// key log the user in again with the PIN that the shared slot table caches, once the card may have forgotten the
// login (g_needReLogin).
#include "skf/skf_container_keys.h"
#include "skf/skf_frame.h"
#include "skf/skf_key_blobs.h"

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "slots/slot.h"
#include "token/application_left.h"
#include "token/token_base.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>

namespace useal {
namespace {

constexpr uint32_t kDigestSize = 32;
// The symmetric key of an envelope: SM1, SSF33 and SMS4 all take 16 bytes.
constexpr uint32_t kEnvelopeKeySize = 16;
constexpr uint32_t kExchangeKeySpec = 1;
constexpr uint32_t kSignatureKeySpec = 2;
// The token's signature answer: r and s in two 64-byte halves, in a buffer with room to spare.
constexpr uint32_t kSignatureAnswerRoom = 256;
constexpr uint32_t kPublicKeyAnswerRoom = 128;
// CKA_EC_POINT is X || Y; one byte more is offered, so that a value of another length shows.
constexpr uint32_t kEcPointRoom = kSm2PublicKeySize + 1;

// ---- Re-login with the cached PIN ----

// Runs once the container's application is selected: the card verifies the PIN of the application it is in, and
// the read of the application list that set the flag left it in the MF. A PIN that the card refuses is not
// reported: the token then refuses what needs the login, and the slot forgets the refused PIN so that it costs no
// second try.
ULONG LogInAgainIfNeeded(CSlot& slot) {
    if (!g_needReLogin)
        return SAR_OK;
    const std::optional<CachedPin> pin = slot.SharedUserPin();
    if (!pin)
        return SAR_OK;
    const auto length = static_cast<uint32_t>(std::ranges::find(*pin, uint8_t{0}) - pin->begin());
    if (length == 0)
        return SAR_OK;
    TRACE("The card may have left the application: the user logs in again.");
    if (slot.LoginToToken(CKU_USER, pin->data(), length) == CKR_OK && slot.CheckUpdate() != CKR_OK)
        return SAR_FAIL;
    return SAR_OK;
}

ContainerSteps ReLoggingSteps() {
    ContainerSteps steps;
    steps.afterSelection = &LogInAgainIfNeeded;
    return steps;
}

// ---- Key generation ----

struct EccPairKind {
    ContainerIndex publicIndex;
    ContainerIndex privateIndex;
    bool exchange;
};
constexpr EccPairKind kSignaturePair{RSA_SIGNATURE_PUBKEY_INDEX, RSA_SIGNATURE_PRVKEY_INDEX, false};
constexpr EccPairKind kExchangePair{RSA_EXCHANGE_PUBKEY_INDEX, RSA_EXCHANGE_PRVKEY_INDEX, true};

struct EccAlgorithm {
    ULONG algId;
    const EccPairKind* pair;
};
constexpr EccAlgorithm kEccAlgorithms[] = {
    {SGD_SM2_1, &kSignaturePair},
    {SGD_SM2_3, &kExchangePair},
};

const EccPairKind* PairOf(ULONG algId) {
    for (const EccAlgorithm& row : kEccAlgorithms)
        if (row.algId == algId)
            return row.pair;
    return nullptr;
}

// The new pair's handles, for the calls that go on with it.
struct MadePair {
    uint32_t publicKey = 0;
    uint32_t privateKey = 0;
};

// The token makes the pair on its SM2 curve; the slot files it in the container of the name.
CK_RV GenerateEccPair(const ContainerKeys& call, const EccPairKind& kind, MadePair& made) {
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_EC;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL exchange = kind.exchange ? CK_TRUE : CK_FALSE;
    CK_BBOOL signature = kind.exchange ? CK_FALSE : CK_TRUE;
    std::string name = ContainerNameValue(call);
    const auto nameLength = static_cast<CK_ULONG>(name.size());
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_CLASS, &publicClass, sizeof publicClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_ENCRYPT, &exchange, sizeof exchange},
        {CKA_VERIFY, &signature, sizeof signature},
        {CKA_CONTAINER_NAME, name.data(), nameLength},
    };
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_CLASS, &privateClass, sizeof privateClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_DECRYPT, &exchange, sizeof exchange},
        {CKA_SIGN, &signature, sizeof signature},
        {CKA_CONTAINER_NAME, name.data(), nameLength},
    };
    CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    return call.slot.GenerateKeyPair(&mechanism, publicTemplate, std::size(publicTemplate), privateTemplate,
                                     std::size(privateTemplate), &made.publicKey, &made.privateKey, call.session);
}

// SM2 keys go only into a container that holds none of RSA.
ULONG TestEccContainer(const ContainerKeys& call) {
    uint32_t keyType = 0;
    if (const CK_RV rv = call.slot.GetContainerKeyType(&call.container, &keyType); rv != CKR_OK)
        return SarFrom(rv);
    return keyType == CKK_RSA ? SAR_OBJERR : SAR_OK;
}

// CKA_EC_POINT of the new public key, through the device session as any caller would read it.
ULONG ReadPublicBlob(const ContainerKeys& call, uint32_t publicKey, ECCPUBLICKEYBLOB& blob) {
    std::array<uint8_t, kEcPointRoom> point{};
    CK_ATTRIBUTE read{CKA_EC_POINT, point.data(), static_cast<CK_ULONG>(point.size())};
    if (call.session->GetAttributeValue(publicKey, &read, 1) != CKR_OK || read.ulValueLen != kSm2PublicKeySize)
        return SAR_OBJERR;
    const ByteView xy = ByteView(point).first(kSm2PublicKeySize);
    TRACE_HEX(kTracePlain, "PubKey  X:", xy.data(), 32);
    TRACE_HEX(kTracePlain, "PubKey  Y:", xy.data() + 32, 32);
    const std::optional<ECCPUBLICKEYBLOB> made = EccPublicBlobOf(xy);
    if (!made)
        return SAR_OBJERR;
    blob = *made;
    return SAR_OK;
}

ULONG _SKF_GenECCKeyPair(HCONTAINER container, ULONG algId, ECCPUBLICKEYBLOB* blob) {
    if (!container)
        return SAR_INVALIDPARAMERR;
    return OnContainerKeys(container, ReLoggingSteps(), [&](ContainerKeys& call) -> ULONG {
        RETURN_IF_FAILED(TestEccContainer(call));
        const EccPairKind* kind = PairOf(algId);
        if (!kind)
            return SAR_INVALIDPARAMERR;
        MadePair made;
        RETURN_IF_FAILED(ReplaceKeyPair(call, kind->publicIndex, kind->privateIndex,
                                        [&] { return GenerateEccPair(call, *kind, made); }));
        if (!blob)
            return SAR_OK;
        ECCPUBLICKEYBLOB read{};
        RETURN_IF_FAILED(ReadPublicBlob(call, made.publicKey, read));
        *blob = read;
        return SAR_OK;
    });
}

// ---- Signature and decipherment ----

constexpr KeyNeeds kSigningKey{.index = RSA_SIGNATURE_PRVKEY_INDEX, .keyType = CKK_EC, .usage = CKA_SIGN};

ULONG _SKF_ECCSignData(HCONTAINER container, const BYTE* data, ULONG dataLength, ECCSIGNATUREBLOB* signature) {
    if (!container || !data || !signature)
        return SAR_INVALIDPARAMERR;
    if (dataLength != kDigestSize)
        return SAR_INDATALENERR;
    return OnContainerKeys(container, ReLoggingSteps(), [&](ContainerKeys& call) -> ULONG {
        ContainerKey key;
        RETURN_IF_FAILED(FindContainerKey(call, kSigningKey, key));
        CTokenBase* token = call.slot.GetToken();
        if (!token)
            return SAR_DEVICE_REMOVED;
        std::array<uint8_t, kSignatureAnswerRoom> answer{};
        uint32_t answerLength = kSignatureAnswerRoom;
        if (token->ECCSign(key.keyIndex, data, kDigestSize, answer.data(), &answerLength) != CKR_OK ||
            answerLength > answer.size())
            return SAR_FAIL;
        const std::optional<ECCSIGNATUREBLOB> blob =
            EccSignatureBlobOfTokenAnswer(ByteView(answer).first(answerLength));
        if (!blob)
            return SAR_FAIL;
        *signature = *blob;
        return SAR_OK;
    });
}

unsigned HandleTrace(const void* handle) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
}

// The C2 that the token's decipherment takes: none, or more than its command holds, is no ciphertext for it.
bool TokenTakesCipher(const ECCCIPHERBLOB& blob) {
    return blob.CipherLen != 0 && blob.CipherLen <= kSm2MaxDecipherLength;
}

ULONG _SKF_ECCDecrypt(HCONTAINER container, uint32_t keySpec, const ECCCIPHERBLOB* ciphertext, BYTE* plaintext,
                      ULONG* plaintextLength) {
    if (!container || !ciphertext || !plaintextLength)
        return SAR_INVALIDPARAMERR;
    if (!TokenTakesCipher(*ciphertext))
        return SAR_INDATALENERR;
    ContainerSteps steps;
    steps.deviceSession = false;
    steps.containerNotFound = SAR_KEYNOTFOUNTERR;
    return OnContainerKeys(container, steps, [&](ContainerKeys& call) -> ULONG {
        KeyNeeds needs{.index = RSA_SIGNATURE_PRVKEY_INDEX, .keyType = CKK_EC};
        if (keySpec == kExchangeKeySpec) {
            TRACE("AT_KEYEXCHANGE RSA_EXCHANGE_PRVKEY_INDEX");
            needs.index = RSA_EXCHANGE_PRVKEY_INDEX;
        } else {
            TRACE("AT_SIGNATURE RSA_SIGNATURE_PRVKEY_INDEX");
        }
        ContainerKey key;
        RETURN_IF_FAILED(FindContainerKey(call, needs, key));
        CTokenBase* token = call.slot.GetToken();
        if (!token)
            return SAR_DEVICE_REMOVED;
        SecureArray<kSm2MaxDecipherLength> message;
        uint32_t length = kSm2MaxDecipherLength;
        if (token->SM2Decrypt(key.keyIndex, ciphertext, message.data(), &length) != CKR_OK || length > message.size())
            return SAR_FAIL;
        return SkfOutBuffer(plaintext, *plaintextLength).Put(ByteView(message).first(length));
    });
}

// Both exports trace the key spec as they pass it on: 1 for the exchange key, 2 for the signature key.
ULONG DecryptExport(HCONTAINER container, ULONG keySpec, ECCCIPHERBLOB* ciphertext, BYTE* plaintext,
                    ULONG* plaintextLength) {
    const uint32_t spec = keySpec == kExchangeKeySpec ? kExchangeKeySpec : kSignatureKeySpec;
    TRACE("hContainer = 0x%08x", HandleTrace(container));
    TRACE("dwKeySpec = 0x%08x", static_cast<unsigned>(spec));
    return _SKF_ECCDecrypt(container, spec, ciphertext, plaintext, plaintextLength);
}

// ---- Import of an enveloped exchange pair ----

// The token's ECB cipher of each symmetric algorithm that an envelope may name: the ones whose key its import
// commands take.
using EcbCipher = CK_RV (CTokenBase::*)(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint8_t*, uint32_t, uint8_t,
                                        uint8_t);
struct EnvelopeCipher {
    ULONG algId;
    EcbCipher run;
};
constexpr EnvelopeCipher kEnvelopeCiphers[] = {
    {SGD_SM1_ECB, &CTokenBase::SCB2EcbCipher},
    {SGD_SSF33_ECB, &CTokenBase::SSF33EcbCipher},
    {SGD_SMS4_ECB, &CTokenBase::SMS4EcbCipher},
};
constexpr uint8_t kEncipher = 1;
constexpr uint8_t kDecipher = 0;

const EnvelopeCipher* EnvelopeCipherOf(ULONG algId) {
    for (const EnvelopeCipher& row : kEnvelopeCiphers)
        if (row.algId == algId)
            return &row;
    return nullptr;
}

using EnvelopedKeyForm = SecureArray<64>;
constexpr size_t kHalf = 32;

// Everything about an envelope that can be known before the token is asked: a refused envelope must cost the
// container nothing. An algorithm that the card's import does not serve answers as the card's refusal would;
// ulBits and the public key's BitLen are not read, as callers that leave them zero expect.
ULONG TestEnvelope(const ENVELOPEDKEYBLOB& envelope) {
    if (!EnvelopeCipherOf(envelope.ulSymmAlgID))
        return SAR_FAIL;
    if (envelope.ECCCipherBlob.CipherLen != kEnvelopeKeySize)
        return SAR_INDATALENERR;
    if (!CheckedEccPointOf(envelope.PubKey))
        return SAR_INVALIDPARAMERR;
    return SAR_OK;
}

// A card whose operating system is version 1.0 takes the private key only as a 32-byte ciphertext of d in the
// first half of the form. A 64-byte ciphertext of the whole field (32 zero bytes, then d) is deciphered with the
// envelope's key, on the card, and d enciphered again in that shape. A form that is already a 32-byte ciphertext
// goes as it is: deciphering its zero half would make garbage of it. A cipher that fails ends the import, so that
// nothing made of its output reaches the card.
ULONG ReformForCosV10(CTokenBase& token, uint8_t signatureKey, const EnvelopeCipher& cipher,
                      const ENVELOPEDKEYBLOB& envelope, EnvelopedKeyForm& form) {
    if (IsAllZero(ByteView(form).last(kHalf)))
        return SAR_OK;
    SecureArray<128> key;
    uint32_t keyLength = static_cast<uint32_t>(key.size());
    if (token.SM2Decrypt(signatureKey, &envelope.ECCCipherBlob, key.data(), &keyLength) != CKR_OK ||
        keyLength != kEnvelopeKeySize)
        return SAR_FAIL;
    EnvelopedKeyForm field;
    if ((token.*cipher.run)(cipher.algId, key.data(), kEnvelopeKeySize, form.data(), field.data(),
                            static_cast<uint32_t>(field.size()), kDecipher, 0) != CKR_OK)
        return SAR_FAIL;
    std::copy_n(field.begin() + kHalf, kHalf, field.begin());
    std::fill_n(field.begin() + kHalf, kHalf, 0);
    EnvelopedKeyForm reformed;
    if ((token.*cipher.run)(cipher.algId, key.data(), kEnvelopeKeySize, field.data(), reformed.data(),
                            static_cast<uint32_t>(reformed.size()), kEncipher, 0) != CKR_OK)
        return SAR_FAIL;
    std::fill_n(reformed.begin() + kHalf, kHalf, 0);
    form = reformed;
    return SAR_OK;
}

constexpr KeyNeeds kEnvelopeOpeningKey{.index = RSA_SIGNATURE_PRVKEY_INDEX, .keyType = CKK_EC, .usage = CKA_SIGN};
constexpr KeyNeeds kImportedKey{.index = RSA_EXCHANGE_PRVKEY_INDEX, .keyType = CKK_EC, .usage = CKA_DECRYPT};

// Into the new exchange pair: the card deciphers the envelope's key with the signature key, then the private key
// with it, and installs the pair; the key objects then carry the imported public key.
ULONG ImportIntoNewPair(const ContainerKeys& call, CTokenBase& token, uint8_t signatureKey,
                        const ENVELOPEDKEYBLOB& envelope, const EnvelopedKeyForm& form) {
    TRACE("_SM2_ImportSM1Key start ........");
    if (token.ImportSM1Key(signatureKey, envelope.ulSymmAlgID, &envelope.ECCCipherBlob) != CKR_OK)
        return SAR_FAIL;
    TRACE("_SM2_ImportSM1Key succed ........");
    ContainerKey exchange;
    RETURN_IF_FAILED(FindContainerKey(call, kImportedKey, exchange));
    if (token.ImportECCKeyPair(exchange.keyIndex, form.data(), 0, &envelope.PubKey) != CKR_OK)
        return SAR_FAIL;
    std::array<uint8_t, kPublicKeyAnswerRoom> point{};
    uint32_t pointLength = kPublicKeyAnswerRoom;
    if (token.ECCReadPubKey(exchange.keyIndex, point.data(), &pointLength) != CKR_OK ||
        pointLength != kSm2PublicKeySize)
        return SAR_FAIL;
    // Objects that still told of the generated key would give callers a public key that is not the card's.
    CK_ATTRIBUTE value{CKA_EC_POINT, point.data(), pointLength};
    for (const ContainerIndex index : {RSA_EXCHANGE_PRVKEY_INDEX, RSA_EXCHANGE_PUBKEY_INDEX})
        if (call.session->SetAttributeValue(call.container.GetHandle(index), &value, 1) != CKR_OK)
            return SAR_FAIL;
    return SAR_OK;
}

ULONG _SM2_ImportSM1Key(HCONTAINER container, const ENVELOPEDKEYBLOB* envelope) {
    if (!envelope)
        return SAR_INVALIDPARAMERR;
    EnvelopedKeyForm form = TokenFormOfEnvelopedKey(*envelope);
    if (!container)
        return SAR_INVALIDPARAMERR;
    RETURN_IF_FAILED(TestEnvelope(*envelope));
    const EnvelopeCipher& cipher = *EnvelopeCipherOf(envelope->ulSymmAlgID);
    // The generation of the new pair logs the user in again as SKF_GenECCKeyPair does.
    return OnContainerKeys(container, ReLoggingSteps(), [&](ContainerKeys& call) -> ULONG {
        // Whatever keeps the new exchange pair from being made answers SAR_UNKNOWNERR here, as callers of the
        // import know it.
        if (TestEccContainer(call) != SAR_OK)
            return SAR_UNKNOWNERR;
        ContainerKey signature;
        RETURN_IF_FAILED(FindContainerKey(call, kEnvelopeOpeningKey, signature));
        CTokenBase* token = call.slot.GetToken();
        if (!token)
            return SAR_DEVICE_REMOVED;
        if (call.slot.IsCosV10())
            RETURN_IF_FAILED(ReformForCosV10(*token, signature.keyIndex, cipher, *envelope, form));
        MadePair made;
        bool generated = false;
        // The earlier exchange pair stays until the imported one stands.
        const ULONG replaced = ReplaceKeyPair(
            call, kExchangePair.publicIndex, kExchangePair.privateIndex,
            [&] {
                const CK_RV rv = GenerateEccPair(call, kExchangePair, made);
                generated = rv == CKR_OK;
                return rv;
            },
            [&] { return ImportIntoNewPair(call, *token, signature.keyIndex, *envelope, form); });
        return generated ? replaced : SAR_UNKNOWNERR;
    });
}

} // namespace
} // namespace useal

using namespace useal;

extern "C" {

ULONG __stdcall SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    return SkfExportScoped("SKF_GenECCKeyPair", [&] { return _SKF_GenECCKeyPair(hContainer, ulAlgId, pBlob); });
}

ULONG __stdcall SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob) {
    return SkfExportScoped("SKF_ImportECCKeyPair", [&] { return _SM2_ImportSM1Key(hContainer, pEnvelopedKeyBlob); });
}

ULONG __stdcall SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
    return SkfExportScoped("SKF_ECCSignData",
                           [&] { return _SKF_ECCSignData(hContainer, pbData, ulDataLen, pSignature); });
}

ULONG __stdcall SKF_ECCDecrypt(HCONTAINER hContainer, ULONG dwKeySpec, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                               ULONG* pulPlainTextLen) {
    return SkfExportScoped("SKF_ECCDecrypt", [&] {
        return DecryptExport(hContainer, dwKeySpec, pCipherText, pbPlainText, pulPlainTextLen);
    });
}

ULONG __stdcall SKFEX_ECCDecrypt(HCONTAINER hContainer, ULONG dwKeySpec, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                                 ULONG* pulPlainTextLen) {
    return SkfExportScoped("SKFEX_ECCDecrypt", [&] {
        return DecryptExport(hContainer, dwKeySpec, pCipherText, pbPlainText, pulPlainTextLen);
    });
}

} // extern "C"
