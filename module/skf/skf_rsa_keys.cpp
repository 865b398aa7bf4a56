// The RSA key pairs of a container: generation of the signature pair on the token, the import of an exchange pair
// that arrives enciphered, signing and decryption with a container's private key on the token, and verification with
// a caller's public key in software. The module pads and unpads with PKCS#1 v1.5 itself; the card only runs the raw
// private-key operation.
#include "skf/skf_container_keys.h"
#include "skf/skf_frame.h"
#include "skf/skf_key_blobs.h"

#include "foundation/result.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "slots/slot.h"
#include "slots/store_base.h"

#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace useal {
namespace {

// The largest modulus that the blobs carry, in bytes.
constexpr size_t kMaxModulus = kRsaBlobMaxBits / 8;
// PKCS#1 v1.5 takes 11 bytes of every block: 00, the block type, at least eight padding bytes and 00.
constexpr size_t kPkcs1Overhead = 11;
// The answer buffer of the raw private-key operation of a decryption.
constexpr uint32_t kDecryptAnswerRoom = 512;
// What the card answers to the key-pair import: the modulus of the imported key.
constexpr uint32_t kImportAnswerRoom = 280;
// The card's command of the enciphered RSA key-pair import.
constexpr uint8_t kImportRsaPairInstruction = 0xD5;
// The exchange pair that an import fills is made at this length; the card then installs the imported key in its slot.
constexpr CK_ULONG kImportedPairBits = 1024;

constexpr uint8_t kKeySpecExchange = 1;

// The session key of an import, by the algorithm of the envelope.
struct ImportAlgorithm {
    ULONG algorithmId;
    CK_KEY_TYPE keyType;
};
constexpr ImportAlgorithm kImportAlgorithms[] = {
    {SGD_SM1_ECB, CKK_SCB2},
    {SGD_SSF33_ECB, CKK_SSF33},
    {SGD_SMS4_ECB, CKK_SMS4},
};

std::optional<CK_KEY_TYPE> SessionKeyTypeOf(ULONG algorithmId) {
    for (const ImportAlgorithm& row : kImportAlgorithms)
        if (row.algorithmId == algorithmId)
            return row.keyType;
    return std::nullopt;
}

// What each call needs of the key that it uses; a test that is not named is not made.
KeyNeeds Needs(ContainerIndex index, ULONG noHandle = SAR_OBJERR, ULONG noObject = SAR_OBJERR,
               ULONG noKeyIndex = SAR_OBJERR) {
    KeyNeeds needs{};
    needs.index = index;
    needs.noHandle = noHandle;
    needs.noObject = noObject;
    needs.noKeyIndex = noKeyIndex;
    return needs;
}

KeyNeeds DecryptingKey(uint32_t keySpec) {
    KeyNeeds needs =
        Needs(keySpec == kKeySpecExchange ? RSA_EXCHANGE_PRVKEY_INDEX : RSA_SIGNATURE_PRVKEY_INDEX, SAR_KEYNOTFOUNTERR);
    needs.keyType = CKK_RSA;
    return needs;
}

constexpr CK_BBOOL kYes = CK_TRUE;
constexpr CK_BBOOL kNo = CK_FALSE;
constexpr CK_OBJECT_CLASS kPublicClass = CKO_PUBLIC_KEY;
constexpr CK_OBJECT_CLASS kPrivateClass = CKO_PRIVATE_KEY;
constexpr CK_KEY_TYPE kRsaType = CKK_RSA;
constexpr uint8_t kExponent65537[] = {0x01, 0x00, 0x01};

CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
    return {type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}
template <class T>
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const T& value) {
    return Entry(type, &value, sizeof value);
}

CK_RV GenerateRsaPair(ContainerKeys& call, std::span<CK_ATTRIBUTE> publicTemplate,
                      std::span<CK_ATTRIBUTE> privateTemplate, uint32_t& publicKey, uint32_t& privateKey) {
    const CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    return call.slot.GenerateKeyPair(&mechanism, publicTemplate.data(), publicTemplate.size(), privateTemplate.data(),
                                     privateTemplate.size(), &publicKey, &privateKey, call.session);
}

// The signature pair of the container, in the templates' order.
CK_RV GenerateSignaturePair(ContainerKeys& call, CK_ULONG bits, uint32_t& publicKey) {
    const std::string name = ContainerNameValue(call);
    CK_ATTRIBUTE publicTemplate[] = {
        Entry(CKA_CLASS, kPublicClass),
        Entry(CKA_KEY_TYPE, kRsaType),
        Entry(CKA_TOKEN, kYes),
        Entry(CKA_PRIVATE, kNo),
        Entry(CKA_ENCRYPT, kNo),
        Entry(CKA_VERIFY, kYes),
        Entry(CKA_VERIFY_RECOVER, kYes),
        Entry(CKA_WRAP, kNo),
        Entry(CKA_CONTAINER_NAME, name.data(), name.size()),
        Entry(CKA_MODULUS_BITS, bits),
        Entry(CKA_PUBLIC_EXPONENT, kExponent65537),
    };
    CK_ATTRIBUTE privateTemplate[] = {
        Entry(CKA_CLASS, kPrivateClass),
        Entry(CKA_KEY_TYPE, kRsaType),
        Entry(CKA_TOKEN, kYes),
        Entry(CKA_PRIVATE, kYes),
        Entry(CKA_DECRYPT, kNo),
        Entry(CKA_SIGN, kYes),
        Entry(CKA_SIGN_RECOVER, kYes),
        Entry(CKA_UNWRAP, kNo),
        Entry(CKA_CONTAINER_NAME, name.data(), name.size()),
    };
    uint32_t privateKey = 0;
    return GenerateRsaPair(call, publicTemplate, privateTemplate, publicKey, privateKey);
}

// The exchange pair whose key slot an import fills.
CK_RV GenerateExchangePair(ContainerKeys& call, uint32_t& publicKey, uint32_t& privateKey) {
    const std::string name = ContainerNameValue(call);
    const CK_ULONG bits = kImportedPairBits;
    CK_ATTRIBUTE publicTemplate[] = {
        Entry(CKA_TOKEN, kYes),
        Entry(CKA_ENCRYPT, kYes),
        Entry(CKA_VERIFY, kNo),
        Entry(CKA_VERIFY_RECOVER, kNo),
        Entry(CKA_WRAP, kYes),
        Entry(CKA_MODULUS_BITS, bits),
        Entry(CKA_CONTAINER_NAME, name.data(), name.size()),
    };
    CK_ATTRIBUTE privateTemplate[] = {
        Entry(CKA_TOKEN, kYes),     Entry(CKA_PRIVATE, kYes),
        Entry(CKA_SENSITIVE, kYes), Entry(CKA_DECRYPT, kYes),
        Entry(CKA_SIGN, kNo),       Entry(CKA_SIGN_RECOVER, kNo),
        Entry(CKA_UNWRAP, kYes),    Entry(CKA_CONTAINER_NAME, name.data(), name.size()),
    };
    return GenerateRsaPair(call, publicTemplate, privateTemplate, publicKey, privateKey);
}

// An RSA container, or one without keys: an SM2 container takes no RSA pair.
ULONG RequireRsaContainer(ContainerKeys& call) {
    uint32_t keyType = 0;
    if (const CK_RV rv = call.slot.GetContainerKeyType(&call.container, &keyType); rv != CKR_OK)
        return SarFrom(rv);
    return keyType == CKK_EC ? SAR_OBJERR : SAR_OK;
}

// ---- Generation

// A length outside the range that the token reports for its RSA pairs is refused before anything changes: where the
// card has no room for a second pair the old one goes first, and a length that the card then refused would lose it.
bool TokenMakesPairOf(CSlot& slot, ULONG bits) {
    CTokenBase* token = slot.GetToken();
    CK_MECHANISM_INFO info{};
    return token && token->GetMechanismInfo(CKM_RSA_PKCS_KEY_PAIR_GEN, &info) == CKR_OK && bits >= info.ulMinKeySize &&
           bits <= info.ulMaxKeySize;
}

ULONG _SKF_GenRSAKeyPair(HCONTAINER container, ULONG bits, uint32_t& publicKey) {
    if (!container)
        return SAR_INVALIDPARAMERR;
    return OnContainerKeys(container, {}, [&](ContainerKeys& call) -> ULONG {
        RETURN_IF_FAILED(RequireRsaContainer(call));
        if (!TokenMakesPairOf(call.slot, bits))
            return SAR_FAIL;
        // The card decides which lengths it makes; a length that it refuses leaves the pair that was there.
        return ReplaceKeyPair(call, RSA_SIGNATURE_PUBKEY_INDEX, RSA_SIGNATURE_PRVKEY_INDEX,
                              [&] { return GenerateSignaturePair(call, bits, publicKey); });
    });
}

// The public key that the generation made, read back from the card: the key must still be one of the container's,
// since another caller may have replaced it while the lock was given up.
ULONG _SKF_ReadRSAPublicKey(HCONTAINER container, uint32_t publicKey, RSAPUBLICKEYBLOB& blob) {
    if (!container)
        return SAR_INVALIDHANDLEERR;
    if (publicKey == 0)
        return SAR_INVALIDPARAMERR;
    return OnContainerKeys(container, {}, [&](ContainerKeys& call) -> ULONG {
        if (publicKey != call.container.GetHandle(RSA_EXCHANGE_PUBKEY_INDEX) &&
            publicKey != call.container.GetHandle(RSA_SIGNATURE_PUBKEY_INDEX))
            return SAR_INVALIDHANDLEERR;
        const CP11ObjBase* key = call.slot.GetObject(publicKey);
        if (!key)
            return SAR_INVALIDPARAMERR;
        const std::optional<uint8_t> keyIndex = TokenKeyIndexOf(*key);
        if (!keyIndex)
            return SAR_INVALIDHANDLEERR;
        CTokenBase* token = call.slot.GetToken();
        const std::optional<RSAPUBLICKEYBLOB> read = token ? ReadRsaPublicBlob(*token, *keyIndex) : std::nullopt;
        if (!read)
            return SAR_KEYNOTFOUNTERR;
        blob = *read;
        return SAR_OK;
    });
}

ULONG GenRSAKeyPair(HCONTAINER container, ULONG bits, RSAPUBLICKEYBLOB* blob) {
    uint32_t publicKey = 0;
    RETURN_IF_FAILED(_SKF_GenRSAKeyPair(container, bits, publicKey));
    if (!blob)
        return SAR_OK;
    // The caller's blob comes without a length: it is written whole, and only once it has been read.
    RSAPUBLICKEYBLOB read{};
    RETURN_IF_FAILED(_SKF_ReadRSAPublicKey(container, publicKey, read));
    std::memcpy(blob, &read, sizeof read);
    return SAR_OK;
}

// ---- Import

// The container's places of its exchange pair, each where it names an object.
struct ExchangePair {
    uint32_t publicKey = 0;
    uint32_t privateKey = 0;
};

ExchangePair LiveExchangePair(ContainerKeys& call) {
    ExchangePair pair;
    for (auto [index, handle] : {std::pair{RSA_EXCHANGE_PUBKEY_INDEX, &pair.publicKey},
                                 std::pair{RSA_EXCHANGE_PRVKEY_INDEX, &pair.privateKey}})
        if (const uint32_t found = call.container.GetHandle(index); found != 0 && call.slot.GetObject(found))
            *handle = found;
    return pair;
}

void DropKeys(ContainerKeys& call, const ExchangePair& pair) {
    for (const uint32_t handle : {pair.publicKey, pair.privateKey})
        if (handle != 0 && call.slot.GetObject(handle) &&
            call.slot.DestroyObject(handle, call.session, false) != CKR_OK)
            // Nothing names the key any more; it only takes room.
            TRACE_ERROR("Can not destroy the key 0x%08X.", static_cast<unsigned>(handle));
}

// After a refused import: the container names its earlier exchange pair (or none) again, and the pair that was made
// for the import goes.
void WithdrawPair(ContainerKeys& call, const ExchangePair& made, const ExchangePair& earlier) {
    bool changed = false;
    for (auto [index, madeHandle, earlierHandle] :
         {std::tuple{RSA_EXCHANGE_PUBKEY_INDEX, made.publicKey, earlier.publicKey},
          std::tuple{RSA_EXCHANGE_PRVKEY_INDEX, made.privateKey, earlier.privateKey}})
        if (call.container.GetHandle(index) == madeHandle && call.container.SetHandle(index, earlierHandle) == CKR_OK)
            changed = true;
    if (changed && (call.slot.UpdateObject(&call.container) != CKR_OK || !call.slot.GetStore() ||
                    call.slot.GetStore()->FlushDirtyMemToToken() != CKR_OK))
        TRACE_ERROR("Can not give the container its exchange pair back.");
    DropKeys(call, made);
}

CK_RV SetModulus(CP11ObjBase& key, ByteView modulus) {
    return key.SetAttrValue(CKA_MODULUS, modulus.data(), static_cast<uint32_t>(modulus.size()));
}

// The card deciphers the key pair with the session key that it holds and installs it in the key slot of the
// container's exchange private key; both key objects then carry the modulus that the card answers.
ULONG InstallImportedPair(ContainerKeys& call, CTokenBase& token, ByteView enciphered) {
    ContainerKey privateKey;
    RETURN_IF_FAILED(FindContainerKey(call, Needs(RSA_EXCHANGE_PRVKEY_INDEX), privateKey));
    std::array<uint8_t, kImportAnswerRoom> modulus{};
    uint32_t modulusLength = kImportAnswerRoom;
    if (token.ImportSelf(privateKey.keyIndex, kImportRsaPairInstruction, enciphered.data(),
                         static_cast<uint32_t>(enciphered.size()), modulus.data(), &modulusLength) != CKR_OK ||
        modulusLength == 0 || modulusLength > modulus.size())
        return SAR_UNKNOWNERR;
    const ByteView imported = ByteView(modulus).first(modulusLength);

    ContainerKey publicKey;
    RETURN_IF_FAILED(FindContainerKey(call, Needs(RSA_EXCHANGE_PUBKEY_INDEX), publicKey));
    const auto bits = LittleEndian<uint32_t>(8 * modulusLength);
    if (SetModulus(*publicKey.object, imported) != CKR_OK ||
        publicKey.object->SetAttrValue(CKA_MODULUS_BITS, bits.data(), bits.size()) != CKR_OK ||
        SetModulus(*privateKey.object, imported) != CKR_OK || call.slot.UpdateObject(publicKey.object) != CKR_OK ||
        call.slot.UpdateObject(privateKey.object) != CKR_OK || !call.slot.GetStore() ||
        call.slot.GetStore()->FlushDirtyMemToToken() != CKR_OK)
        return SAR_OBJERR;
    return call.container.GetHandle(RSA_EXCHANGE_PRVKEY_INDEX) != 0 ? SAR_OK : SAR_OBJERR;
}

ULONG _SKF_ImportRSAKeyPair(HCONTAINER container, ULONG algorithmId, const BYTE* wrappedKey, ULONG wrappedKeyLength,
                            const BYTE* enciphered, ULONG encipheredLength) {
    if (!container || !wrappedKey || !enciphered)
        return SAR_INVALIDPARAMERR;
    const std::optional<CK_KEY_TYPE> sessionKeyType = SessionKeyTypeOf(algorithmId);
    if (!sessionKeyType)
        return SAR_INVALIDPARAMERR;
    return OnContainerKeys(container, {}, [&](ContainerKeys& call) -> ULONG {
        RETURN_IF_FAILED(RequireRsaContainer(call));
        ContainerKey unwrapping;
        RETURN_IF_FAILED(FindContainerKey(
            call, Needs(RSA_SIGNATURE_PRVKEY_INDEX, SAR_KEYNOTFOUNTERR, SAR_KEYNOTFOUNTERR, SAR_KEYNOTFOUNTERR),
            unwrapping));
        CTokenBase* token = call.slot.GetToken();
        // The card unwraps the session key with the signature private key and keeps it for the import.
        if (!token ||
            token->ImportSecretKey(unwrapping.keyIndex, *sessionKeyType, wrappedKey, wrappedKeyLength) != CKR_OK)
            return SAR_UNKNOWNERR;
        if (call.name.empty())
            return SAR_UNKNOWNERR;
        const ByteView data(enciphered, encipheredLength);

        // The imported key goes into the slot of a new exchange pair, so that the earlier pair stays until the card
        // has taken the import.
        const ExchangePair earlier = LiveExchangePair(call);
        ExchangePair made;
        const CK_RV generated = GenerateExchangePair(call, made.publicKey, made.privateKey);
        if (generated == CKR_DEVICE_MEMORY && earlier.privateKey != 0) {
            // No room for a second pair: the earlier pair's slot takes the import. The card replaces the key there
            // only once it has deciphered and checked the new one, so a refused import still leaves the old.
            TRACE_WARN("No room for two exchange pairs, the import goes into the earlier one.");
            return InstallImportedPair(call, *token, data);
        }
        if (generated != CKR_OK)
            return SAR_UNKNOWNERR;
        if (const ULONG installed = InstallImportedPair(call, *token, data); installed != SAR_OK) {
            WithdrawPair(call, made, earlier);
            return installed;
        }
        DropKeys(call, earlier);
        return SAR_OK;
    });
}

// ---- Signing and decryption

// The modulus length of the key: nothing without a CKA_MODULUS, or for one that no key of the card has.
std::optional<size_t> ModulusLengthOf(const CP11ObjBase& key) {
    const CP11ObjAttr* modulus = key.GetAttr(CKA_MODULUS);
    if (!modulus || modulus->Length() < kPkcs1Overhead || modulus->Length() > kMaxModulus)
        return std::nullopt;
    return modulus->Length();
}

// The block that the card signs: the caller's own block when it has the modulus length, else the data under
// PKCS#1 v1.5 block type 1. The data is signed as it comes; the caller brings the DigestInfo.
ULONG SigningBlock(ByteView data, size_t size, SecureBytes& block) {
    block.assign(size, 0);
    if (data.size() == size) {
        std::ranges::copy(data, block.begin());
        return SAR_OK;
    }
    if (data.size() + kPkcs1Overhead > size)
        return SAR_INDATALENERR;
    const uint8_t none = 0; // OpenSSL reads from the data pointer even for no data
    if (RSA_padding_add_PKCS1_type_1(block.data(), static_cast<int>(size), data.empty() ? &none : data.data(),
                                     static_cast<int>(data.size())) != 1)
        return SAR_INDATALENERR;
    return SAR_OK;
}

ULONG _SKF_RSASignData(HCONTAINER container, const BYTE* data, ULONG dataLength, BYTE* signature, ULONG* length) {
    if (!container || !data || !length)
        return SAR_INVALIDPARAMERR;
    return OnContainerKeys(container, {}, [&](ContainerKeys& call) -> ULONG {
        ContainerKey key;
        RETURN_IF_FAILED(FindContainerKey(call, Needs(RSA_SIGNATURE_PRVKEY_INDEX), key));
        CTokenBase* token = call.slot.GetToken();
        const std::optional<size_t> size = ModulusLengthOf(*key.object);
        if (!token || !size)
            return SAR_UNKNOWNERR;
        // Only data that fits the block is read.
        if (dataLength != *size && dataLength + kPkcs1Overhead > *size)
            return SAR_INDATALENERR;
        SecureBytes block;
        RETURN_IF_FAILED(SigningBlock(ByteView(data, dataLength), *size, block));
        // The length is told without the card's work; a short buffer fails as the card's answer would.
        if (!signature || *length < *size) {
            const ULONG result = signature ? SAR_UNKNOWNERR : SAR_OK;
            *length = static_cast<ULONG>(*size);
            return result;
        }
        Bytes out(*size);
        uint32_t outLength = static_cast<uint32_t>(out.size());
        if (token->RSAPrvRawCipher(key.keyIndex, block.data(), static_cast<uint32_t>(block.size()), out.data(),
                                   &outLength) != CKR_OK ||
            outLength != out.size())
            return SAR_UNKNOWNERR;
        std::ranges::copy(out, signature);
        *length = outLength;
        return SAR_OK;
    });
}

ULONG _SKF_RSADecrypt(HCONTAINER container, const BYTE* in, ULONG inLength, BYTE* out, ULONG* outLength,
                      uint32_t keySpec) {
    if (!container || !in || !outLength)
        return SAR_INVALIDPARAMERR;
    // A ciphertext is one block of the modulus length; nothing longer is handed to the card.
    if (inLength == 0 || inLength > kMaxModulus)
        return SAR_INDATALENERR;
    ContainerSteps steps;
    steps.deviceSession = false;
    return OnContainerKeys(container, steps, [&](ContainerKeys& call) -> ULONG {
        ContainerKey key;
        RETURN_IF_FAILED(FindContainerKey(call, DecryptingKey(keySpec), key));
        CTokenBase* token = call.slot.GetToken();
        if (!token)
            return SAR_UNKNOWNERR;
        SecureBytes answer(kDecryptAnswerRoom, 0);
        uint32_t answerLength = kDecryptAnswerRoom;
        if (token->RSAPrvRawCipher(key.keyIndex, in, inLength, answer.data(), &answerLength) != CKR_OK ||
            answerLength == 0 || answerLength > answer.size())
            return SAR_UNKNOWNERR;
        // The block without its leading zero byte, checked against the ciphertext's length as the modulus length.
        SecureBytes message(answerLength);
        const int size =
            RSA_padding_check_PKCS1_type_2(message.data(), static_cast<int>(message.size()), answer.data() + 1,
                                           static_cast<int>(answerLength - 1), static_cast<int>(inLength));
        if (size < 1)
            return SAR_DECRYPTPADERR;
        // A size query too must offer room for the message: the decryption is not run twice for nothing.
        if (*outLength < static_cast<ULONG>(size)) {
            *outLength = static_cast<ULONG>(size);
            return SAR_BUFFER_TOO_SMALL;
        }
        if (out)
            std::copy_n(message.begin(), size, out);
        *outLength = static_cast<ULONG>(size);
        return SAR_OK;
    });
}

// ---- Verification in software

ULONG _SKF_RSAVerify(const RSAPUBLICKEYBLOB* blob, const BYTE* data, ULONG dataLength, const BYTE* signature,
                     ULONG signatureLength) {
    if (!blob || !data || !signature)
        return SAR_INVALIDPARAMERR;
    const size_t size = blob->BitLen / 8;
    if (blob->BitLen > kRsaBlobMaxBits || size != signatureLength ||
        static_cast<uint64_t>(dataLength) + kPkcs1Overhead > size)
        return SAR_INVALIDPARAMERR;
    const OwnedRsa key = RsaPublicKeyOf(*blob);
    if (!key)
        return SAR_INDATAERR;
    std::array<uint8_t, kMaxModulus> recovered{};
    // OpenSSL writes at most the key's size, which the modulus of at most BitLen bits bounds.
    if (static_cast<size_t>(RSA_size(key.get())) > recovered.size())
        return SAR_INDATAERR;
    const int length = RSA_public_decrypt(static_cast<int>(signatureLength), signature, recovered.data(), key.get(),
                                          RSA_PKCS1_PADDING);
    if (length < 0)
        return SAR_INDATAERR;
    if (static_cast<ULONG>(length) != dataLength)
        return SAR_INDATALENERR;
    return std::equal(data, data + dataLength, recovered.begin()) ? SAR_OK : SAR_INDATAERR;
}

} // namespace
} // namespace useal

using namespace useal;

extern "C" {

ULONG __stdcall SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    return SkfExport("SKF_GenRSAKeyPair", [&] { return GenRSAKeyPair(hContainer, ulBitsLen, pBlob); });
}

ULONG __stdcall SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                     BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
    return SkfExport("SKF_ImportRSAKeyPair", [&] {
        return _SKF_ImportRSAKeyPair(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                                     ulEncryptedDataLen);
    });
}

ULONG __stdcall SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                ULONG* pulSignLen) {
    return SkfExport("SKF_RSASignData",
                     [&] { return _SKF_RSASignData(hContainer, pbData, ulDataLen, pbSignature, pulSignLen); });
}

ULONG __stdcall SKF_RSAVerify(DEVHANDLE, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                              BYTE* pbSignature, ULONG ulSignLen) {
    return SkfExportScoped("SKF_RSAVerify",
                           [&] { return _SKF_RSAVerify(pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen); });
}

ULONG __stdcall SKF_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen,
                               BYTE keySpec) {
    return SkfExport("SKF_RSADecrypt",
                     [&] { return _SKF_RSADecrypt(hContainer, pbIn, ulInLen, pbOut, pulOutLen, keySpec); });
}

ULONG __stdcall SKFEX_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen,
                                 ULONG dwKeySpec) {
    return SkfExport("SKFEX_RSADecrypt",
                     [&] { return _SKF_RSADecrypt(hContainer, pbIn, ulInLen, pbOut, pulOutLen, dwKeySpec); });
}

} // extern "C"
