// The inner functions of the object and key calls. Each tests the initialisation, finds the session and its slot,
// locks the slot and refreshes its objects before the work, as the entries of object_functions.cpp say.
// C_GenerateRandom has no inner function: its body runs in its export, beside them.
#pragma once

#include "foundation/cryptoki.h"

#include <cstdint>

namespace useal {

class CP11ObjBase;
class CSlot;

CK_RV _C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                      CK_OBJECT_HANDLE_PTR object);
CK_RV _C_CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                    CK_OBJECT_HANDLE_PTR newObject);
CK_RV _C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
CK_RV _C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size);
CK_RV _C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                           CK_ULONG count);
CK_RV _C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                           CK_ULONG count);
CK_RV _C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR key);
CK_RV _C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                         CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                         CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey);
CK_RV _C_WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrappingKey,
                 CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped, CK_ULONG_PTR wrappedLength);
CK_RV _C_UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrappingKey,
                   CK_BYTE_PTR wrapped, CK_ULONG wrappedLength, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR key);
CK_RV _C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE baseKey,
                   CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key);

// The first entry of `type` in a caller's template; CKR_TEMPLATE_INCOMPLETE when there is none.
CK_RV FindAttributeInTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                              const CK_ATTRIBUTE** entry);

// The object of `handle` in the slot as a caller may see it: null when there is none, and null for a private object
// while no user is logged in, which stays in the slot's map after a logout but must not be read, changed, wrapped or
// derived from. The search hides the same objects.
CP11ObjBase* FindVisibleObject(CSlot& slot, uint32_t handle);

// The template `which` of the holder key (a wrapping key's CKA_WRAP_TEMPLATE, an unwrapping key's
// CKA_UNWRAP_TEMPLATE) against the key that is wrapped or was unwrapped: CKR_OBJECT_HANDLE_INVALID when either
// object is missing or the key differs from the template.
CK_RV CheckKeyTemplate(CSlot& slot, uint32_t holderKey, CK_ATTRIBUTE_TYPE which, uint32_t key);

} // namespace useal
