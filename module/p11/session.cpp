// The session's identity (its slot, its read-write flag and the handle under which the callers know it), the rules
// that admit a new operation beside the active ones, the private-key login rule and the session information.
#include "p11/session.h"

#include "crypto/random.h"
#include "crypto/sm3.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "p11/environment.h"

namespace useal {
namespace {

// Mixed into every handle, so that a handle does not show where the session lives.
constexpr uint32_t kHandleMask = 0x5A3C96E1;
constexpr uint32_t kHandleTags = 100;

uint32_t DrawTag() {
    uint32_t value = 0;
    GenerateRandomBytes(reinterpret_cast<uint8_t*>(&value), sizeof value);
    return value % kHandleTags;
}

// The operations beside which a new one may start while others are active. An encryption starts at any time,
// replacing whatever cipher ran; a search starts only alone.
struct Admission {
    uint32_t operation;
    uint32_t besides;
};

constexpr Admission kAdmissions[] = {
    {OP_DECRYPT, OP_DIGEST | OP_VERIFY},
    {OP_DIGEST, OP_ENCRYPT | OP_DECRYPT},
    {OP_SIGN, OP_ENCRYPT},
    {OP_VERIFY, OP_DECRYPT},
};

} // namespace

void SessionMechanism::Set(const CK_MECHANISM& mechanism) {
    type = mechanism.mechanism;
    const auto* bytes = static_cast<const uint8_t*>(mechanism.pParameter);
    parameter.assign(bytes, bytes ? bytes + mechanism.ulParameterLen : bytes);
}

// The search template belongs to no slot: its slot id is one that no slot uses.
constexpr uint32_t kFindTemplateSlot = 0x60000001;

CSession::CSession(uint32_t slotId) : m_handleTag(DrawTag()), m_slotId(slotId), m_findTemplate(kFindTemplateSlot) {}

CSession::~CSession() = default;

uint32_t CSession::GetHandle() const {
    return (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)) ^ kHandleMask) + m_handleTag;
}

void CSession::RedrawHandleTag() {
    // Always another tag, so that a collision cannot come back with the same handle.
    m_handleTag = (m_handleTag + 1 + DrawTag() % (kHandleTags - 1)) % kHandleTags;
}

CSlot* CSession::_Slot(uint32_t slotId) {
    KSCSP11Env* env = FindKSCSP11Env();
    return env ? env->m_slotMgr.GetSlot(slotId) : nullptr;
}

CTokenBase* CSession::GetToken() const {
    CSlot* slot = _Slot(m_slotId);
    return slot ? slot->GetToken() : nullptr;
}

CK_RV CSession::GetSessionInfo(CK_SESSION_INFO* info) const {
    if (!info)
        return CKR_ARGUMENTS_BAD;
    const CSlot* slot = _Slot(m_slotId);
    if (!slot)
        return CKR_TOKEN_NOT_PRESENT;
    *info = CK_SESSION_INFO{};
    info->slotID = m_slotId;
    info->flags = CKF_SERIAL_SESSION;
    RETURN_IF_FAILED(slot->GetSessionState(*this, info));
    TRACE("session info state = %x ,info flag = %x\n", static_cast<uint32_t>(info->state),
          static_cast<uint32_t>(info->flags));
    return CKR_OK;
}

bool CSession::_Admits(uint32_t operation) const {
    if (operation == OP_ENCRYPT || m_opFlags == 0)
        return true;
    // The search's caller ends an active search first.
    if (operation == OP_FIND)
        return (m_opFlags & ~OP_FIND) == 0;
    for (const Admission& rule : kAdmissions)
        if (rule.operation == operation)
            return (m_opFlags & rule.besides) != 0;
    return false;
}

uint32_t CSession::ContextLoginOperation() const {
    return m_opFlags == OP_ENCRYPT || m_opFlags == OP_DECRYPT || m_opFlags == OP_SIGN ? m_opFlags : 0;
}

uint32_t CSession::OperationKeyHandle(uint32_t operation) const {
    if ((m_opFlags & operation) == 0)
        return 0;
    if (operation == OP_ENCRYPT || operation == OP_DECRYPT)
        return m_cipherKey;
    return operation == OP_SIGN ? m_signKey : 0;
}

void CSession::SetContextLogin(uint32_t operation) {
    m_contextLogin = 1;
    m_contextLoginOperation = operation;
    m_contextLoginKey = OperationKeyHandle(operation);
}

void CSession::_ClearContextLogin(uint32_t operation) {
    // A cipher's mark is for the shared cipher key, whichever of encryption and decryption it was given for.
    const uint32_t cipher = OP_ENCRYPT | OP_DECRYPT;
    const bool same =
        m_contextLoginOperation == operation || ((m_contextLoginOperation & cipher) != 0 && (operation & cipher) != 0);
    if (!same)
        return;
    m_contextLogin = 0;
    m_contextLoginOperation = 0;
    m_contextLoginKey = 0;
}

CK_RV CSession::_CheckLogin(CSlot& slot, uint32_t operation, uint32_t keyHandle, bool privateKey) const {
    if (!privateKey || slot.GetLoginState() == LOGIN_USER)
        return CKR_OK;
    const bool marked =
        m_contextLogin != 0 && m_contextLoginOperation == operation && m_contextLoginKey == keyHandle && keyHandle;
    return marked ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

CSession::KeyPrint CSession::_KeyPrint(const CP11ObjBase& key) {
    SM3_CTX context;
    SM3_Init(&context, 256);
    for (const CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE, CKA_MODULUS, CKA_PUBLIC_EXPONENT}) {
        const CP11ObjAttr* attribute = key.GetAttr(type);
        // The length before the bytes, and none for an absent attribute, keeps two keys' fields apart.
        const uint32_t field[2] = {static_cast<uint32_t>(type), attribute ? attribute->Length() : UINT32_MAX};
        SM3_Update(&context, reinterpret_cast<const uint8_t*>(field), sizeof field);
        if (attribute)
            SM3_Update(&context, attribute->Value(), attribute->Length());
    }
    KeyPrint print;
    SM3_Final(print.data(), &context);
    Wipe(&context, sizeof context);
    return print;
}

} // namespace useal
