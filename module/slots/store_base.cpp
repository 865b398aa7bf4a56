#include "slots/store_base.h"

#include "foundation/text.h"
#include "slots/slot.h"

#include <cstring>

namespace useal {

namespace {

constexpr uint32_t kUtf8CodePage = 65001;
constexpr uint32_t kAnsiCodePage = 0;

// A text field of the token information: up to its first zero, and never past the field, since a field that its
// text fills has none.
std::string FieldText(const CK_UTF8CHAR* field, size_t size) {
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, size));
}

} // namespace

CStoreBase::CStoreBase(CSlot* slot) : m_pToken(slot ? slot->GetToken() : nullptr), m_pSlot(slot) {}

CStoreBase::~CStoreBase() = default;

std::wstring CStoreBase::GetTokenLabel() {
    if (!m_cachedLabel.empty())
        return m_cachedLabel;
    CK_TOKEN_INFO info{};
    if (GetTokenInfo(&info) != CKR_OK)
        return {};
    // The card keeps the label blank-padded to its 32 bytes.
    std::string label = FieldText(info.label, sizeof info.label);
    label.erase(label.find_last_not_of(' ') + 1);
    m_cachedLabel = StringToWString(label, kUtf8CodePage);
    return m_cachedLabel;
}

std::wstring CStoreBase::GetTokenSerial() {
    if (!m_cachedSerial.empty())
        return m_cachedSerial;
    CK_TOKEN_INFO info{};
    if (GetTokenInfo(&info) != CKR_OK)
        return {};
    m_cachedSerial = StringToWString(FieldText(info.serialNumber, sizeof info.serialNumber), kAnsiCodePage);
    return m_cachedSerial;
}

} // namespace useal
