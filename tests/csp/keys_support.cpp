#include "keys_support.h"

#include "support/shipped_dll.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace useal::test {

TokenView::TokenView() {
    const auto getList = ShippedExport<CK_C_GetFunctionList>(LoadShippedDll(), "C_GetFunctionList");
    if (!getList || getList(&m_list) != CKR_OK || !m_list) {
        ADD_FAILURE() << "no function list";
        m_list = nullptr;
        return;
    }
    // The list is packed: its fields are copied before they are called.
    const CK_C_Initialize initialize = m_list->C_Initialize;
    const CK_C_GetSlotList getSlots = m_list->C_GetSlotList;
    const CK_C_OpenSession open = m_list->C_OpenSession;
    EXPECT_EQ(initialize(nullptr), CKR_OK);
    CK_SLOT_ID slots[8] = {};
    CK_ULONG count = std::size(slots);
    CK_SESSION_HANDLE session = 0;
    if (getSlots(CK_TRUE, slots, &count) != CKR_OK || count == 0 ||
        open(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
        ADD_FAILURE() << "no session on a token";
        return;
    }
    m_session = session;
}

TokenView::~TokenView() {
    if (!m_list)
        return;
    const CK_C_CloseSession close = m_list->C_CloseSession;
    const CK_C_Finalize finalize = m_list->C_Finalize;
    if (m_session)
        close(m_session);
    finalize(nullptr);
}

std::vector<CK_OBJECT_HANDLE> TokenView::Find(std::vector<CK_ATTRIBUTE> match) const {
    std::vector<CK_OBJECT_HANDLE> found;
    if (!m_session)
        return found;
    const CK_C_FindObjectsInit init = m_list->C_FindObjectsInit;
    const CK_C_FindObjects next = m_list->C_FindObjects;
    const CK_C_FindObjectsFinal final = m_list->C_FindObjectsFinal;
    if (init(m_session, match.data(), static_cast<CK_ULONG>(match.size())) != CKR_OK)
        return found;
    CK_OBJECT_HANDLE batch[16] = {};
    CK_ULONG count = 0;
    while (next(m_session, batch, std::size(batch), &count) == CKR_OK && count != 0)
        found.insert(found.end(), batch, batch + count);
    final(m_session);
    return found;
}

std::vector<CK_OBJECT_HANDLE> TokenView::FindById(CK_OBJECT_CLASS objectClass, const char* id) const {
    return Find({{CKA_CLASS, &objectClass, sizeof objectClass},
                 {CKA_ID, const_cast<char*>(id), static_cast<CK_ULONG>(std::strlen(id) + 1)}});
}

std::optional<Bytes> TokenView::Value(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
    if (!m_session)
        return std::nullopt;
    const CK_C_GetAttributeValue get = m_list->C_GetAttributeValue;
    CK_ATTRIBUTE entry{type, nullptr, 0};
    if (get(m_session, object, &entry, 1) != CKR_OK || entry.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return std::nullopt;
    Bytes value(entry.ulValueLen);
    entry.pValue = value.data();
    if (get(m_session, object, &entry, 1) != CKR_OK)
        return std::nullopt;
    value.resize(entry.ulValueLen);
    return value;
}

std::optional<CK_ULONG> TokenView::Ulong(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
    const std::optional<Bytes> value = Value(object, type);
    if (!value || value->size() != sizeof(CK_ULONG))
        return std::nullopt;
    CK_ULONG number = 0;
    std::memcpy(&number, value->data(), sizeof number);
    return number;
}

} // namespace useal::test
