// Session keys that travel between parties wrapped under an asymmetric key: an import unwraps one with the
// container's exchange private key on the card; the exports make a new session key, or take an existing one, and
// wrap it under a public key that the caller passes (RSA with PKCS#1 v1.5 block type 2, or SM2). The wrapping runs
// in software through the interface's own external-key calls.
#include "foundation/bytes.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "objects/object_base.h"
#include "skf/skf_container_keys.h"
#include "skf/skf_frame.h"
#include "skf/skf_key_blobs.h"
#include "skf/skf_session_keys.h"
#include "slots/slot.h"
#include "token/token_base.h"

#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace useal {
namespace {

// The wrapped key of an import is deciphered with the exchange private key.
const KeyNeeds kExchangePrivateKey = [] {
    KeyNeeds needs{};
    needs.index = RSA_EXCHANGE_PRVKEY_INDEX;
    needs.noKeyIndex = SAR_KEYNOTFOUNTERR;
    return needs;
}();

// The Ex forms wrap the value of any secret key of the slot, so they bound it: the module's session keys have 16
// bytes, and a longer value is refused rather than cut.
constexpr size_t kLongestExportedValue = 32;

// The RSA unwrap: the card's raw private-key operation on a whole block, then the PKCS#1 v1.5 type-2 check.
ULONG UnwrapUnderRsa(CTokenBase* token, const ContainerKey& key, ByteView wrapped, SecureBytes& unwrapped) {
    if (!token)
        return SAR_INVALIDHANDLEERR;
    // The card takes exactly one block of its key's modulus length; the card itself says what that is, since an
    // imported pair may have replaced the key that the object was made for.
    const std::optional<RSAPUBLICKEYBLOB> publicKey = ReadRsaPublicBlob(*token, key.keyIndex);
    if (!publicKey || publicKey->BitLen == 0)
        return SAR_KEYNOTFOUNTERR;
    if (wrapped.size() != publicKey->BitLen / 8)
        return SAR_INDATALENERR;
    SecureBytes block(wrapped.size());
    auto length = static_cast<uint32_t>(block.size());
    if (token->RSAPrvRawCipher(key.keyIndex, wrapped.data(), static_cast<uint32_t>(wrapped.size()), block.data(),
                               &length) != CKR_OK ||
        length != block.size())
        return SAR_FAIL;
    // The whole block is checked, its leading zero byte with the rest.
    SecureBytes message(length);
    const int size = RSA_padding_check_PKCS1_type_2(message.data(), static_cast<int>(message.size()), block.data(),
                                                    static_cast<int>(length), static_cast<int>(length));
    if (size <= 0)
        return SAR_FAIL;
    message.resize(static_cast<size_t>(size));
    unwrapped = std::move(message);
    return SAR_OK;
}

// The SM2 unwrap on the card. The blob comes with the caller's length, which must hold its C2, and C2 must fit the
// card's command.
ULONG UnwrapUnderSm2(CTokenBase* token, const ContainerKey& key, ByteView wrapped, SecureBytes& unwrapped) {
    if (wrapped.size() < kEccCipherBlobHeader)
        return SAR_INDATALENERR;
    uint32_t cipherLength = 0;
    std::memcpy(&cipherLength, wrapped.data() + offsetof(ECCCIPHERBLOB, CipherLen), sizeof cipherLength);
    if (cipherLength == 0 || cipherLength > kSm2MaxDecipherLength ||
        cipherLength > wrapped.size() - kEccCipherBlobHeader)
        return SAR_INDATALENERR;
    if (!token)
        return SAR_INVALIDHANDLEERR;
    // Only what the blob declares is read, into a copy of the structure's own size at least, so that the card's
    // reader of the declared structure stays inside it.
    const ByteView declared = wrapped.first(kEccCipherBlobHeader + cipherLength);
    SecureBytes blob(std::max(declared.size(), sizeof(ECCCIPHERBLOB)));
    std::ranges::copy(declared, blob.begin());
    SecureBytes plain(cipherLength);
    auto length = static_cast<uint32_t>(plain.size());
    if (token->SM2Decrypt(key.keyIndex, reinterpret_cast<const ECCCIPHERBLOB*>(blob.data()), plain.data(), &length) !=
            CKR_OK ||
        length > plain.size())
        return SAR_UNKNOWNERR;
    plain.resize(length);
    unwrapped = std::move(plain);
    return SAR_OK;
}

ULONG _SKF_ImportSessionKey(HCONTAINER container, ULONG algId, const BYTE* wrapped, ULONG wrappedLength,
                            HANDLE* keyHandle) {
    if (!container || !keyHandle || !wrapped)
        return SAR_INVALIDPARAMERR;
    return OnContainerKeys(container, ContainerSteps{}, [&](ContainerKeys& call) -> ULONG {
        ContainerKey exchange;
        RETURN_IF_FAILED(FindContainerKey(call, kExchangePrivateKey, exchange));
        const std::optional<uint32_t> type = exchange.object->GetUlong(CKA_KEY_TYPE);
        const ByteView data(wrapped, wrappedLength);
        SecureBytes unwrapped;
        if (type == CKK_RSA) {
            RETURN_IF_FAILED(UnwrapUnderRsa(call.slot.GetToken(), exchange, data, unwrapped));
        } else if (type == CKK_EC) {
            RETURN_IF_FAILED(UnwrapUnderSm2(call.slot.GetToken(), exchange, data, unwrapped));
        } else {
            // No key of this container can unwrap: what came is no key to be taken as it stands.
            TRACE_ERROR("The exchange key can not unwrap a session key.");
            return SAR_KEYNOTFOUNTERR;
        }
        if (!IsSessionKeyAlgorithm(algId))
            return SAR_INVALIDPARAMERR;
        // The first 16 bytes, zero-filled when the key is shorter.
        SecureArray<kSessionKeySize> value{};
        std::copy_n(unwrapped.begin(), std::min(unwrapped.size(), value.size()), value.begin());
        return ReplaceSessionKey(call.slot, call.session, {algId, true}, SessionKeyValue(value), keyHandle);
    });
}

// A new session key needs no login: its container only names the slot and its application.
const ContainerSteps kSessionKeyMaking = [] {
    ContainerSteps steps;
    steps.login = LoginNeed::kNone;
    steps.application = ApplicationStep::kFindOnly;
    return steps;
}();

ULONG _SKF_RSAExportSessionKey(HCONTAINER container, ULONG algId, RSAPUBLICKEYBLOB* publicKey, BYTE* data,
                               ULONG* dataLength, HANDLE* keyHandle) {
    if (!container || !keyHandle || !publicKey || !dataLength)
        return SAR_INVALIDPARAMERR;
    SecureBytes value;
    RETURN_IF_FAILED(OnContainerKeys(container, kSessionKeyMaking, [&](ContainerKeys& call) -> ULONG {
        if (!IsSessionKeyAlgorithm(algId))
            return SAR_INVALIDPARAMERR;
        RETURN_IF_FAILED(ReplaceSessionKey(call.slot, call.session, {algId, false}, std::nullopt, keyHandle));
        const CP11ObjBase* key = call.slot.GetObject(SplitObjectHandle(*keyHandle).object);
        if (!key)
            return SAR_OBJERR;
        const CP11ObjAttr* made = key->GetAttr(CKA_VALUE);
        if (!made)
            return SAR_NOTEXPORTERR;
        value = ToSecureBytes(made->Bytes());
        return SAR_OK;
    }));
    // The key stays, with its handle, whatever the wrapping answers.
    return SKF_ExtRSAPubKeyOperation(nullptr, publicKey, value.data(), static_cast<ULONG>(value.size()), data,
                                     dataLength);
}

// The value of an existing secret key for the Ex forms, and its slot. The forms need no login for the interface's
// own session keys, which are not private; a private key shows its value only to the user, and a key that its maker
// marked unextractable does not leave at all.
ULONG ExportableValue(HANDLE key, SecureBytes& value, CSlot*& slot) {
    return OnSessionKey(key, LoginNeed::kNone, [&](SessionKeyCall& call) -> ULONG {
        if (call.key.IsPrivate() && call.slot.GetLoginState() != LOGIN_USER)
            return SAR_USER_NOT_LOGGED_IN;
        if (call.key.GetFlag(CKA_EXTRACTABLE) != true)
            return SAR_NOTEXPORTERR;
        const CP11ObjAttr* own = call.key.GetAttr(CKA_VALUE);
        if (!own || own->Length() == 0)
            return SAR_INVALIDHANDLEERR;
        if (own->Length() > kLongestExportedValue)
            return SAR_INDATALENERR;
        value = ToSecureBytes(own->Bytes());
        slot = &call.slot;
        return SAR_OK;
    });
}

ULONG _SKF_RSAExportSessionKeyEx(HANDLE key, RSAPUBLICKEYBLOB* publicKey, BYTE* data, ULONG* dataLength) {
    if (!key || !publicKey || !dataLength)
        return SAR_INVALIDPARAMERR;
    SecureBytes value;
    CSlot* slot = nullptr;
    RETURN_IF_FAILED(ExportableValue(key, value, slot));
    // The wrapping itself says how long its block is, and refuses a key length that it cannot wrap under, so that a
    // size query does not promise a length that the call would then refuse.
    ULONG size = 0;
    RETURN_IF_FAILED(
        SKF_ExtRSAPubKeyOperation(nullptr, publicKey, value.data(), static_cast<ULONG>(value.size()), nullptr, &size));
    if (data && *dataLength < size) {
        *dataLength = size;
        return SAR_BUFFER_TOO_SMALL;
    }
    *dataLength = size;
    if (!data)
        return SAR_OK;
    return SKF_ExtRSAPubKeyOperation(nullptr, publicKey, value.data(), static_cast<ULONG>(value.size()), data,
                                     dataLength);
}

ULONG _SKF_ECCExportSessionKey(HCONTAINER container, ULONG algId, ECCPUBLICKEYBLOB* publicKey, ECCCIPHERBLOB* out,
                               HANDLE* keyHandle) {
    if (!container || !publicKey || !out || !keyHandle)
        return SAR_INVALIDPARAMERR;
    // Three calls of the interface, each under the slot lock of its own: the container only names the device.
    CSlot* slot = GetKSCSP11Env()->m_slotMgr.GetSlot(SplitObjectHandle(container).slotId);
    const DEVHANDLE device = slot ? DeviceHandleOf(*slot) : nullptr;
    SecureArray<kSessionKeySize> value{};
    RETURN_IF_FAILED(SKF_GenRandom(device, value.data(), static_cast<ULONG>(value.size())));
    HANDLE made = nullptr;
    RETURN_IF_FAILED(SKF_SetSymmKey(device, value.data(), algId, &made));
    RETURN_IF_FAILED(SKF_ExtECCEncrypt(device, publicKey, value.data(), static_cast<ULONG>(value.size()), out));
    *keyHandle = made;
    return SAR_OK;
}

ULONG _SKF_ECCExportSessionKeyEx(HANDLE key, ECCPUBLICKEYBLOB* publicKey, BYTE* data, ULONG* dataLength) {
    if (!key || !dataLength)
        return SAR_INVALIDPARAMERR;
    SecureBytes value;
    CSlot* slot = nullptr;
    RETURN_IF_FAILED(ExportableValue(key, value, slot));
    const size_t size = kEccCipherBlobHeader + value.size();
    if (data && *dataLength < size) {
        *dataLength = static_cast<ULONG>(size);
        return SAR_BUFFER_TOO_SMALL;
    }
    *dataLength = static_cast<ULONG>(size);
    if (!data)
        return SAR_OK;
    // The blob is written whole into a buffer of its own size, which the caller's length has been found to hold.
    Bytes blob(std::max(size, sizeof(ECCCIPHERBLOB)));
    RETURN_IF_FAILED(SKF_ExtECCEncrypt(DeviceHandleOf(*slot), publicKey, value.data(), static_cast<ULONG>(value.size()),
                                       reinterpret_cast<ECCCIPHERBLOB*>(blob.data())));
    std::copy_n(blob.begin(), size, data);
    return SAR_OK;
}

} // namespace
} // namespace useal

using namespace useal;

extern "C" {

ULONG WINAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                                  HANDLE* phKey) {
    return SkfExport("SKF_ImportSessionKey",
                     [&] { return _SKF_ImportSessionKey(hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey); });
}

ULONG WINAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                     ULONG* pulDataLen, HANDLE* phSessionKey) {
    return SkfExport("SKF_RSAExportSessionKey", [&] {
        return _SKF_RSAExportSessionKey(hContainer, ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey);
    });
}

ULONG WINAPI SKF_RSAExportSessionKeyEx(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen) {
    return SkfExport("SKF_RSAExportSessionKeyEx",
                     [&] { return _SKF_RSAExportSessionKeyEx(hSessionKey, pPubKey, pbData, pulDataLen); });
}

ULONG WINAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                     ECCCIPHERBLOB* pData, HANDLE* phSessionKey) {
    return SkfExportScoped("SKF_ECCExportSessionKey",
                           [&] { return _SKF_ECCExportSessionKey(hContainer, ulAlgId, pPubKey, pData, phSessionKey); });
}

ULONG WINAPI SKF_ECCExportSessionKeyEx(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen) {
    return SkfExportScoped("SKF_ECCExportSessionKeyEx",
                           [&] { return _SKF_ECCExportSessionKeyEx(hSessionKey, pPubKey, pbData, pulDataLen); });
}

} // extern "C"
