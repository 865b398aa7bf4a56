// The SKF session keys and the encryption and decryption with them. A session key is a session secret-key object of
// the slot whose cipher runs on the card; its label keeps the algorithm identifier that set it, which fixes the mode
// of every later operation with it. The operations run in the slot's device session.
#include "foundation/result.h"
#include "foundation/trace.h"
#include "objects/object_base.h"
#include "p11/session.h"
#include "skf/skf_session_keys.h"
#include "slots/slot.h"

#include <algorithm>
#include <functional>

namespace useal {
namespace {

constexpr SessionKeyMode kModes[] = {
    {SGD_SM1_ECB, CKM_SCB2_ECB, CKM_SCB2_ECB_PAD, false, CKM_SCB2_CBC},
    {SGD_SM1_CBC, CKM_SCB2_CBC, CKM_SCB2_CBC_PAD, true, CKM_SCB2_CBC},
    {SGD_SM1_MAC, CKM_SCB2_CBC, CKM_SCB2_CBC_PAD, true, CKM_SCB2_CBC},
    {SGD_SSF33_ECB, CKM_SSF33_ECB, CKM_SSF33_ECB_PAD, false, CKM_SSF33_CBC},
    {SGD_SSF33_CBC, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD, true, CKM_SSF33_CBC},
    {SGD_SSF33_MAC, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD, true, CKM_SSF33_CBC},
    {SGD_SMS4_ECB, CKM_SMS4_ECB, CKM_SMS4_ECB_PAD, false, CKM_SMS4_CBC},
    {SGD_SMS4_CBC, CKM_SMS4_CBC, CKM_SMS4_CBC_PAD, true, CKM_SMS4_CBC},
    {SGD_SMS4_MAC, CKM_SMS4_CBC, CKM_SMS4_CBC_PAD, true, CKM_SMS4_CBC},
};

// Encryption runs in the device session, or without one in the slot's first session; decryption only in the
// device session.
CP11Session* CipherSession(const SessionKeyCall& call, KeyOperation operation) {
    if (CP11Session* session = DeviceSession(call.env, call.slot))
        return session;
    if (operation != KeyOperation::Encrypt)
        return nullptr;
    return call.env.m_sessionMgr.FirstSession(call.slot.GetSlotID());
}

// The work of a cipher call that goes on with a running operation: its session, and the key that started it.
ULONG OnRunningCipher(HANDLE key, KeyOperation operation, const std::function<CK_RV(CP11Session&)>& work) {
    return OnSessionKey(key, LoginNeed::kNone, [&](SessionKeyCall& call) -> ULONG {
        CP11Session* session = CipherSession(call, operation);
        if (!session)
            return SAR_INVALIDHANDLEERR;
        RETURN_IF_FAILED(JoinOperation(*session, call.key.GetObjID(), operation));
        return work(*session) == CKR_OK ? SAR_OK : SAR_FAIL;
    });
}

ULONG CipherInit(HANDLE key, const BLOCKCIPHERPARAM& parameter, KeyOperation operation) {
    if (!key)
        return SAR_INVALIDPARAMERR;
    return OnSessionKey(key, LoginNeed::kNone, [&](SessionKeyCall& call) -> ULONG {
        CP11Session* session = CipherSession(call, operation);
        if (!session)
            return SAR_INVALIDHANDLEERR;
        const uint32_t objectHandle = call.key.GetObjID();
        const uint32_t slotId = call.slot.GetSlotID();
        const SessionKeyMode* mode = FindSessionKeyMode(SessionKeyAlgorithm(call.key));
        if (!mode)
            return SAR_NOTSUPPORTYETERR;
        if (parameter.PaddingType > 1)
            return SAR_INVALIDPARAMERR;
        CK_MECHANISM mechanism{};
        if (!ParameterOf(parameter, parameter.PaddingType == 0 ? mode->plain : mode->padded, mode->chained, mechanism))
            return SAR_INVALIDPARAMERR;
        const CK_RV started = operation == KeyOperation::Encrypt
                                  ? session->EncryptInit(slotId, &mechanism, objectHandle)
                                  : session->DecryptInit(slotId, &mechanism, objectHandle);
        if (started != CKR_OK)
            return SAR_FAIL;
        // Whatever MAC ran as the session's encryption has ended with it.
        session->m_macKey = 0;
        return SAR_OK;
    });
}

// The calls that take data and give data; the session answers the size query and the padding.
constexpr bool kOnePart = true; // SKF_Encrypt, SKF_Decrypt: the whole data in one call
constexpr bool kPart = false;   // the Update calls
ULONG CipherData(HANDLE key, KeyOperation operation, const BYTE* in, ULONG inLength, BYTE* out, ULONG* outLength,
                 bool onePart) {
    if (!key || !in || !outLength)
        return SAR_INVALIDPARAMERR;
    return OnRunningCipher(key, operation, [&](CP11Session& session) {
        CK_ULONG length = *outLength;
        const uint32_t slotId = session.m_slotId;
        CK_RV rv = CKR_OK;
        if (operation == KeyOperation::Encrypt)
            rv = onePart ? session.Encrypt(slotId, in, inLength, out, &length)
                         : session.EncryptUpdate(in, inLength, out, &length);
        else
            rv = onePart ? session.Decrypt(slotId, in, inLength, out, &length)
                         : session.DecryptUpdate(in, inLength, out, &length);
        *outLength = static_cast<ULONG>(length);
        return rv;
    });
}

ULONG CipherFinal(HANDLE key, KeyOperation operation, BYTE* out, ULONG* outLength) {
    if (!key || !outLength)
        return SAR_INVALIDPARAMERR;
    return OnRunningCipher(key, operation, [&](CP11Session& session) {
        CK_ULONG length = *outLength;
        const CK_RV rv = operation == KeyOperation::Encrypt ? session.EncryptFinal(out, &length)
                                                            : session.DecryptFinal(out, &length);
        *outLength = static_cast<ULONG>(length);
        return rv;
    });
}

} // namespace

const SessionKeyMode* FindSessionKeyMode(uint32_t algId) {
    const auto* row = std::ranges::find(kModes, algId, &SessionKeyMode::algId);
    return row == std::end(kModes) ? nullptr : row;
}

uint32_t SessionKeyAlgorithm(const CP11ObjBase& key) {
    const CP11ObjAttr* label = key.GetAttr(CKA_LABEL);
    if (!label || label->Length() < sizeof(uint32_t))
        return 0;
    const uint8_t* bytes = label->Value();
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool ParameterOf(const BLOCKCIPHERPARAM& parameter, CK_MECHANISM_TYPE type, bool chained, CK_MECHANISM& mechanism) {
    mechanism = {type, nullptr, 0};
    if (!chained)
        return true;
    if (parameter.IVLen > sizeof parameter.IV)
        return false;
    mechanism.pParameter = const_cast<BLOCKCIPHERPARAM*>(&parameter);
    mechanism.ulParameterLen = parameter.IVLen;
    return true;
}

ULONG JoinOperation(const CP11Session& session, uint32_t objectHandle, KeyOperation operation) {
    const uint32_t flag = operation == KeyOperation::Decrypt ? OP_DECRYPT : OP_ENCRYPT;
    if ((session.m_opFlags & flag) == 0 || session.m_cipherKey == 0)
        return SAR_FAIL;
    if (session.m_cipherKey != objectHandle)
        return SAR_INVALIDHANDLEERR;
    // A MAC is an encryption of the session: neither kind of call continues the other.
    if (operation == KeyOperation::Mac && session.m_macKey != objectHandle)
        return SAR_FAIL;
    if (operation == KeyOperation::Encrypt && session.m_macKey != 0)
        return SAR_FAIL;
    return SAR_OK;
}

namespace {

ULONG _SKF_SetSymmKey(DEVHANDLE device, BYTE* key, ULONG algId, HANDLE* keyHandle) {
    TRACE("hDev is %0x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(device)));
    if (!device || !keyHandle || !key)
        return SAR_INVALIDPARAMERR;
    TRACE("Lock the slot!");
    return OnDevice(device, [&](DeviceCall& call) -> ULONG {
        if (!IsSessionKeyAlgorithm(algId))
            return SAR_INVALIDPARAMERR;
        CP11Session* session = call.env.m_sessionMgr.FirstSession(call.slot.GetSlotID());
        if (!session)
            return SAR_INVALIDHANDLEERR;
        return ReplaceSessionKey(call.slot, session, {algId, false}, SessionKeyValue(key, kSessionKeySize), keyHandle);
    });
}

} // namespace
} // namespace useal

using namespace useal;

extern "C" {

ULONG WINAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    return SkfExportScoped("SKF_SetSymmKey", [&] { return _SKF_SetSymmKey(hDev, pbKey, ulAlgID, phKey); });
}

// Both directions run the same three calls on the key's session; only the operation differs.
ULONG WINAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    return SkfExport("SKF_EncryptInit", [&] { return CipherInit(hKey, EncryptParam, KeyOperation::Encrypt); });
}

ULONG WINAPI SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    return SkfExport("SKF_Encrypt", [&] {
        return CipherData(hKey, KeyOperation::Encrypt, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen, kOnePart);
    });
}

ULONG WINAPI SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                               ULONG* pulEncryptedLen) {
    return SkfExport("SKF_EncryptUpdate", [&] {
        return CipherData(hKey, KeyOperation::Encrypt, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen, kPart);
    });
}

ULONG WINAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
    return SkfExport("SKF_EncryptFinal",
                     [&] { return CipherFinal(hKey, KeyOperation::Encrypt, pbEncryptedData, pulEncryptedDataLen); });
}

ULONG WINAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    return SkfExport("SKF_DecryptInit", [&] { return CipherInit(hKey, DecryptParam, KeyOperation::Decrypt); });
}

ULONG WINAPI SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
    return SkfExport("SKF_Decrypt", [&] {
        return CipherData(hKey, KeyOperation::Decrypt, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen, kOnePart);
    });
}

ULONG WINAPI SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                               ULONG* pulDataLen) {
    return SkfExport("SKF_DecryptUpdate", [&] {
        return CipherData(hKey, KeyOperation::Decrypt, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen, kPart);
    });
}

ULONG WINAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
    return SkfExport("SKF_DecryptFinal",
                     [&] { return CipherFinal(hKey, KeyOperation::Decrypt, pbDecryptedData, pulDecryptedDataLen); });
}

} // extern "C"
