// The inner functions of the object and key calls, and C_GenerateRandom. The slot creates, destroys and generates;
// the object model holds the attribute rules; this layer adds the library, session and login tests, the slot lock
// and the refresh of the slot's objects, and builds wrapping, unwrapping and derivation from the session's ciphers.
#include "p11/object_functions.h"

#include "foundation/bytes.h"
#include "foundation/p11_names.h"
#include "foundation/result.h"
#include "foundation/text.h"
#include "foundation/trace.h"
#include "objects/obj_dh_key.h"
#include "objects/object_base.h"
#include "objects/wrap_template.h"
#include "p11/environment.h"
#include "p11/export_frame.h"
#include "p11/session.h"
#include "p11/session_functions.h"
#include "slots/slot_event.h"
#include "slots/slot_event_notifier.h"
#include "slots/store_base.h"

#include <cstring>
#include <span>

namespace useal {
namespace {

bool Initialized() {
    return GetKSCSP11Env()->m_p11Env.IsInitialized();
}

// The frame of the object calls: an initialised library, the session and its slot, the slot lock and the slot's
// objects brought up to date before the work.
template <class Work>
CK_RV InObjectFrame(CK_SESSION_HANDLE handle, Work work) {
    if (!Initialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return InLockedSession(handle, [&](CP11Session& session, CSlot& slot) -> CK_RV {
        RETURN_IF_FAILED(slot.CheckUpdate());
        return work(session, slot);
    });
}

// A template that names entries it does not hold.
bool BadTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    return !attributes && count != 0;
}

// Whether a flag is present and true; a value of one or more bytes whose first byte is not zero.
bool FirstByteSet(const CP11ObjAttr* attribute) {
    return attribute && !attribute->IsEmpty() && attribute->Bytes()[0] != 0;
}

bool IsRsaWrapMechanism(const CK_MECHANISM& mechanism) {
    return mechanism.mechanism == CKM_RSA_PKCS || mechanism.mechanism == CKM_RSA_X_509;
}

// Takes a key that this call has just made away again with the slot's own rights, where the caller's do not reach.
void TakeAwayNewKey(CSlot& slot, uint32_t handle) {
    CP11ObjBase* key = slot.GetObject(handle);
    if (key && key->IsToken()) {
        CStoreBase* store = slot.GetStore();
        if (!store || store->DestroyObject(key, true) != CKR_OK)
            return;
        const CSlotEventNotifier destroyed(slot.GetSlotID(), KS_EVENT_OBJECT_DESTROYED, handle);
        // As at every destruction of a token key: an RSA private key gives its key slot on the card back.
        key->GenerateOnToken();
    }
    slot.RemoveObject(handle);
}

// Makes the new key of an unwrap or a derivation in the caller's session, so that a read-only session cannot put a
// token key on the card. The slot refuses a private object to a caller without a user login only when the template
// asks for one; a key that is private by its class's default would leave that caller a key that it can neither give
// its value nor take away, so it goes again at once.
CK_RV CreateNewKey(CP11Session& session, CSlot& slot, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                   uint32_t& handle) {
    RETURN_IF_FAILED(slot.CreateObject(attributes, count, &handle, &session));
    const CP11ObjBase* created = slot.GetObject(handle);
    if (!created || !created->IsPrivate() || slot.GetLoginState() == LOGIN_USER)
        return CKR_OK;
    TakeAwayNewKey(slot, handle);
    handle = 0;
    return CKR_USER_NOT_LOGGED_IN;
}

// Gives the caller's template a key value, or takes the new object away again: a key created for an unwrap or a
// derivation never stays behind without its value.
CK_RV SetNewKeyValue(CP11Session& session, CSlot& slot, uint32_t handle, ByteView value) {
    CK_ATTRIBUTE entry{CKA_VALUE, const_cast<uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())};
    const CK_RV set = session.SetAttributeValue(handle, &entry, 1);
    if (set != CKR_OK)
        static_cast<void>(slot.DestroyObject(handle, nullptr, true));
    return set;
}

// The checks of C_WrapKey on its two keys, before anything is read.
CK_RV CheckWrapKeys(CSlot& slot, uint32_t wrappingKey, uint32_t key) {
    const CP11ObjBase* wrapping = FindVisibleObject(slot, wrappingKey);
    if (!wrapping || !wrapping->GetAttr(CKA_WRAP))
        return CKR_OBJECT_HANDLE_INVALID;
    if (!FirstByteSet(wrapping->GetAttr(CKA_WRAP)))
        return CKR_KEY_NOT_WRAPPABLE;
    const CP11ObjBase* wrapped = FindVisibleObject(slot, key);
    if (!wrapped || !wrapped->GetAttr(CKA_EXTRACTABLE))
        return CKR_OBJECT_HANDLE_INVALID;
    if (!FirstByteSet(wrapped->GetAttr(CKA_EXTRACTABLE)))
        return CKR_KEY_NOT_WRAPPABLE;
    // Only secret keys carry this flag, so only they can be wrapped.
    const CP11ObjAttr* trustedOnly = wrapped->GetAttr(CKA_WRAP_WITH_TRUSTED);
    if (!trustedOnly)
        return CKR_OBJECT_HANDLE_INVALID;
    if (FirstByteSet(trustedOnly) && !FirstByteSet(wrapping->GetAttr(CKA_TRUSTED)))
        return CKR_OBJECT_HANDLE_INVALID;
    return CheckKeyTemplate(slot, wrappingKey, CKA_WRAP_TEMPLATE, key);
}

} // namespace

CP11ObjBase* FindVisibleObject(CSlot& slot, uint32_t handle) {
    CP11ObjBase* object = slot.GetObject(handle);
    if (!object || (object->IsPrivate() && slot.GetLoginState() != LOGIN_USER))
        return nullptr;
    return object;
}

CK_RV FindAttributeInTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                              const CK_ATTRIBUTE** entry) {
    if (!entry)
        return CKR_ARGUMENTS_BAD;
    *entry = nullptr;
    if (!attributes || count == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    for (const CK_ATTRIBUTE& attribute : std::span(attributes, count)) {
        if (attribute.type == type) {
            *entry = &attribute;
            return CKR_OK;
        }
    }
    return CKR_TEMPLATE_INCOMPLETE;
}

CK_RV CheckKeyTemplate(CSlot& slot, uint32_t holderKey, CK_ATTRIBUTE_TYPE which, uint32_t key) {
    const CP11ObjBase* holder = slot.GetObject(holderKey);
    const CP11ObjBase* checked = slot.GetObject(key);
    if (!holder || !checked)
        return CKR_OBJECT_HANDLE_INVALID;
    return CheckWrapTemplate(*holder, which, *checked);
}

CK_RV _C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                      CK_OBJECT_HANDLE_PTR object) {
    if (!object || BadTemplate(attributes, count))
        return CKR_ARGUMENTS_BAD;
    CGenUtil::DumpTemplate(attributes, count);
    return InObjectFrame(session, [&](CP11Session& s, CSlot& slot) {
        uint32_t created = 0;
        const CK_RV result = slot.CreateObject(attributes, count, &created, &s);
        if (result == CKR_OK)
            *object = created;
        return result;
    });
}

CK_RV _C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    return InObjectFrame(session, [&](CP11Session& s, CSlot& slot) {
        return slot.DestroyObject(static_cast<uint32_t>(object), &s, true);
    });
}

CK_RV _C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV _C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                           CK_ULONG count) {
    if (BadTemplate(attributes, count))
        return CKR_ARGUMENTS_BAD;
    TRACE("C_GetAttributeValue(), the template is:");
    TRACE(" hObject = %x", static_cast<unsigned>(object));
    for (const CK_ATTRIBUTE& entry : std::span(attributes, attributes ? count : 0))
        TRACE("0x%08X: %s", static_cast<unsigned>(entry.type), P11_CKATypeToStr(entry.type));
    return InObjectFrame(session, [&](CP11Session& s, CSlot&) {
        return s.GetAttributeValue(static_cast<uint32_t>(object), attributes, count);
    });
}

CK_RV _C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                           CK_ULONG count) {
    if (BadTemplate(attributes, count))
        return CKR_ARGUMENTS_BAD;
    return InObjectFrame(session, [&](CP11Session& s, CSlot&) {
        return s.SetAttributeValue(static_cast<uint32_t>(object), attributes, count);
    });
}

CK_RV _C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR key) {
    if (!mechanism || !key || BadTemplate(attributes, count))
        return CKR_ARGUMENTS_BAD;
    // Key generation makes no initialisation test and does not refresh the slot's objects.
    return InLockedSession(session, [&](CP11Session& s, CSlot& slot) {
        uint32_t generated = 0;
        const CK_RV result = slot.GenerateKey(mechanism, attributes, count, &generated, &s);
        if (result == CKR_OK) {
            *key = generated;
            TRACE("Generated key handle 0x%08X", generated);
        }
        return result;
    });
}

CK_RV _C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                         CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                         CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
    if (!mechanism || !publicKey || !privateKey || BadTemplate(publicTemplate, publicCount) ||
        BadTemplate(privateTemplate, privateCount))
        return CKR_ARGUMENTS_BAD;
    TRACE("********pPublicKeyTemplate ********");
    CGenUtil::DumpTemplate(publicTemplate, publicCount);
    TRACE("********pPrivateKeyTemplate ********");
    CGenUtil::DumpTemplate(privateTemplate, privateCount);
    uint8_t publicToken = 0;
    uint8_t privateToken = 0;
    GetObjAttrBool(publicTemplate, publicCount, CKA_TOKEN, &publicToken);
    GetObjAttrBool(privateTemplate, privateCount, CKA_TOKEN, &privateToken);
    // The session is read only under the slot lock: another thread's C_CloseSession may free it until then.
    return InObjectFrame(session, [&](CP11Session& s, CSlot& locked) -> CK_RV {
        if ((publicToken || privateToken) && !s.IsReadWrite()) {
            TRACE("_C_GenerateKeyPair hSession = 0x%08X", static_cast<unsigned>(session));
            return CKR_SESSION_READ_ONLY;
        }
        if (locked.GetLoginState() != LOGIN_USER)
            return CKR_USER_NOT_LOGGED_IN;
        uint32_t publicHandle = 0;
        uint32_t privateHandle = 0;
        const CK_RV result = locked.GenerateKeyPair(mechanism, publicTemplate, publicCount, privateTemplate,
                                                    privateCount, &publicHandle, &privateHandle, &s);
        if (result == CKR_OK) {
            *publicKey = publicHandle;
            *privateKey = privateHandle;
        }
        return result;
    });
}

CK_RV _C_WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrappingKey,
                 CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped, CK_ULONG_PTR wrappedLength) {
    if (!mechanism || !wrappedLength)
        return CKR_ARGUMENTS_BAD;
    return InObjectFrame(session, [&](CP11Session& s, CSlot& slot) -> CK_RV {
        if (!IsRsaWrapMechanism(*mechanism))
            return CKR_MECHANISM_INVALID;
        const auto wrappingHandle = static_cast<uint32_t>(wrappingKey);
        const auto keyHandle = static_cast<uint32_t>(key);
        RETURN_IF_FAILED(CheckWrapKeys(slot, wrappingHandle, keyHandle));
        // The key's own read, past the rule that keeps a sensitive value from C_GetAttributeValue: a sensitive key
        // that is extractable leaves the token only wrapped, which is what this is.
        const CP11ObjBase* object = slot.GetObject(keyHandle);
        if (object->GetUlong(CKA_CLASS) != CKO_SECRET_KEY)
            return CKR_ARGUMENTS_BAD;
        const CP11ObjAttr* value = object->GetAttr(CKA_VALUE);
        if (!value)
            return CKR_ATTRIBUTE_TYPE_INVALID;
        const SecureBytes plain = ToSecureBytes(value->Bytes());
        const CK_RV started = s.EncryptInit(s.m_slotId, mechanism, wrappingHandle);
        if (started != CKR_OK && started != CKR_OPERATION_ACTIVE)
            return started;
        return s.Encrypt(s.m_slotId, plain.data(), static_cast<CK_ULONG>(plain.size()), wrapped, wrappedLength);
    });
}

CK_RV _C_UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrappingKey,
                   CK_BYTE_PTR wrapped, CK_ULONG wrappedLength, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR key) {
    if (!mechanism || !key || (!wrapped && wrappedLength != 0) || BadTemplate(attributes, count))
        return CKR_ARGUMENTS_BAD;
    return InObjectFrame(session, [&](CP11Session& s, CSlot& slot) -> CK_RV {
        if (!IsRsaWrapMechanism(*mechanism))
            return CKR_MECHANISM_INVALID;
        const auto unwrappingHandle = static_cast<uint32_t>(unwrappingKey);
        RETURN_IF_FAILED(s.DecryptInit(s.m_slotId, mechanism, unwrappingHandle));
        CK_ULONG length = 0;
        RETURN_IF_FAILED(s.Decrypt(s.m_slotId, wrapped, wrappedLength, nullptr, &length));
        SecureBytes plain(length);
        RETURN_IF_FAILED(s.Decrypt(s.m_slotId, wrapped, wrappedLength, plain.data(), &length));
        plain.resize(length);
        // A wrapping of nothing holds no key: the key made from it would have no value.
        if (plain.empty())
            return CKR_WRAPPED_KEY_INVALID;

        const CK_ATTRIBUTE* objectClass = nullptr;
        if (FindAttributeInTemplate(attributes, count, CKA_CLASS, &objectClass) != CKR_OK || !objectClass->pValue ||
            objectClass->ulValueLen != sizeof(uint32_t))
            return CKR_TEMPLATE_INCOMPLETE;
        uint32_t classValue = 0;
        std::memcpy(&classValue, objectClass->pValue, sizeof classValue);
        if (classValue != CKO_SECRET_KEY)
            return CKR_TEMPLATE_INCOMPLETE;

        uint32_t created = 0;
        RETURN_IF_FAILED(CreateNewKey(s, slot, attributes, count, created));
        RETURN_IF_FAILED(SetNewKeyValue(s, slot, created, plain));
        if (const CK_RV allowed = CheckKeyTemplate(slot, unwrappingHandle, CKA_UNWRAP_TEMPLATE, created);
            allowed != CKR_OK) {
            static_cast<void>(slot.DestroyObject(created, nullptr, true));
            *key = 0;
            return allowed;
        }
        *key = created;
        return CKR_OK;
    });
}

CK_RV _C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE baseKey,
                   CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    if (!mechanism || !key || BadTemplate(attributes, count))
        return CKR_ARGUMENTS_BAD;
    return InObjectFrame(session, [&](CP11Session& s, CSlot& slot) -> CK_RV {
        if (mechanism->mechanism != CKM_DH_PKCS_DERIVE)
            return CKR_MECHANISM_INVALID;
        if (!mechanism->pParameter)
            return CKR_ARGUMENTS_BAD;
        const auto baseHandle = static_cast<uint32_t>(baseKey);
        // A private base key is not there for a caller without a user login, as for every other use of it.
        if (!FindVisibleObject(slot, baseHandle))
            return CKR_OBJECT_HANDLE_INVALID;
        CDHObject dh(slot.GetSlotID(), false);
        SecureBytes secret;
        if (!dh.Derive(s.GetHandle(), static_cast<const uint8_t*>(mechanism->pParameter),
                       static_cast<uint32_t>(mechanism->ulParameterLen), baseHandle, secret))
            return CKR_GENERAL_ERROR;
        uint32_t created = 0;
        RETURN_IF_FAILED(CreateNewKey(s, slot, attributes, count, created));
        RETURN_IF_FAILED(SetNewKeyValue(s, slot, created, secret));
        *key = created;
        return CKR_OK;
    });
}

namespace {

// C_GenerateRandom's work. `tokenAsked` tells the export whether the answer is the token's or a refusal before it.
CK_RV GenerateRandomOnToken(CK_SESSION_HANDLE session, CK_BYTE_PTR buffer, CK_ULONG length, bool& tokenAsked) {
    if (!buffer || length == 0)
        return CKR_ARGUMENTS_BAD;
    return InObjectFrame(session, [&](CP11Session&, CSlot& slot) -> CK_RV {
        CTokenBase* token = slot.GetToken();
        if (!slot.IsTokenPresent() || !slot.IsTokenRecognized() || !token)
            return CKR_GENERAL_ERROR;
        tokenAsked = true;
        return token->GenerateRandom(buffer, static_cast<uint32_t>(length));
    });
}

} // namespace

} // namespace useal

using namespace useal;

// The frame's failure line is for the token's failures and exceptions only; the refusals before the token is asked
// are answered quietly.
CK_RV C_GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR buffer, CK_ULONG length) {
    CK_RV refusal = CKR_OK;
    const CK_RV result = P11Export("C_GenerateRandom", [&] {
        bool tokenAsked = false;
        const CK_RV answer = GenerateRandomOnToken(session, buffer, length, tokenAsked);
        if (tokenAsked)
            return answer;
        refusal = answer;
        return static_cast<CK_RV>(CKR_OK);
    });
    return refusal != CKR_OK ? refusal : result;
}
