#include "objects/key_object.h"

#include <array>

namespace useal {

namespace {

constexpr std::array kSecretKeyExtras{
    FlagAttr(CKA_WRAP_WITH_TRUSTED, false),
    EmptyAttr(CKA_UNWRAP_TEMPLATE),
    EmptyAttr(CKA_WRAP_TEMPLATE),
    EmptyAttr(CKA_CHECK_VALUE),
};

} // namespace

CK_RV CKeyObject::SetDefaultAttrs() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CSecretKeyObj::CSecretKeyObj(uint32_t slotId) : CKeyObject(slotId) {
    (void)AddDefaultsExV220(kSecretKeyExtras);
}

CK_RV CSecretKeyObj::SetDefaultAttrs() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CP11AsymKeyObj::CP11AsymKeyObj(uint32_t slotId, uint8_t keyIndex) : CKeyObject(slotId), m_keyIndex(keyIndex) {}

CK_RV CP11AsymKeyObj::SetDefaultAttrs() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

void CP11AsymKeyObj::SetKeyIndex(uint8_t keyIndex, bool writeAttribute) {
    m_keyIndex = keyIndex;
    if (!writeAttribute || keyIndex == kNoKeyIndex)
        return;
    CP11ObjAttr* stored = GetAttr(CKA_REAL_KEY_INDEX);
    if (stored && !stored->IsEmpty() && stored->Bytes()[0] == kNoKeyIndex)
        (void)stored->SetByte(keyIndex);
}

} // namespace useal
