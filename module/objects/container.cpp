#include "objects/container.h"

#include "foundation/byte_reader.h"
#include "foundation/text.h"

#include <array>

namespace useal {

namespace {

constexpr std::array kContainerDefaults{
    UlongAttr(CKA_CLASS, CKO_CONTAINER), FlagAttr(CKA_TOKEN, true),
    FlagAttr(CKA_PRIVATE, false),        EmptyAttr(CKA_VALUE),
    EmptyAttr(CKA_CONTAINER_NAME),       UlongAttr(CKA_KEY_TYPE, kContainerNoKeyType),
    UlongAttr(CKA_APP_HANDLE, 1),
};

bool IsPlace(int32_t index) {
    return index >= 1 && index <= kContainerPlaces;
}

} // namespace

uint32_t KeyObjIndexInCtn(const CP11ObjBase& key) {
    const auto objectClass = key.GetUlong(CKA_CLASS);
    const bool isPrivate = objectClass == CKO_PRIVATE_KEY;
    if (!isPrivate && objectClass != CKO_PUBLIC_KEY)
        return 0;
    const CP11ObjAttr* exchange = key.GetAttr(isPrivate ? CKA_DECRYPT : CKA_ENCRYPT);
    if (!exchange || exchange->Length() != 1)
        return 0;
    if (exchange->Bytes()[0] != 0)
        return isPrivate ? RSA_EXCHANGE_PRVKEY_INDEX : RSA_EXCHANGE_PUBKEY_INDEX;
    return isPrivate ? RSA_SIGNATURE_PRVKEY_INDEX : RSA_SIGNATURE_PUBKEY_INDEX;
}

CP11Obj_Container::CP11Obj_Container(uint32_t slotId) : CP11ObjBase(slotId) {
    SetObjName(L"Container Object");
}

CK_RV CP11Obj_Container::SetDefaultAttrs() {
    return AddDefaults(kContainerDefaults);
}

namespace {

// The table, or an empty view when it is absent or not 24 bytes.
ByteView Table(const CP11ObjAttr* value) {
    return value && value->Length() == kContainerTableSize ? value->Bytes() : ByteView{};
}

} // namespace

uint32_t CP11Obj_Container::GetHandle(int32_t index) const {
    const ByteView table = Table(GetAttr(CKA_VALUE));
    if (table.empty() || !IsPlace(index))
        return 0;
    return ByteReader(table.subspan(sizeof(uint32_t) * (index - 1))).Read<uint32_t>();
}

CK_RV CP11Obj_Container::SetHandle(int32_t index, uint32_t handle) {
    if (index == 0)
        return CKR_OK;
    CP11ObjAttr* value = GetAttr(CKA_VALUE);
    if (!value)
        return CKR_TEMPLATE_INCOMPLETE;
    if (value->Length() != kContainerTableSize)
        return CKR_TEMPLATE_INCONSISTENT;
    if (!IsPlace(index))
        return CKR_ARGUMENTS_BAD;
    std::array<uint8_t, kContainerTableSize> table{};
    std::ranges::copy(value->Bytes(), table.begin());
    std::ranges::copy(LittleEndian(handle), table.begin() + sizeof(uint32_t) * (index - 1));
    return value->SetValue(table.data(), kContainerTableSize);
}

uint32_t CP11Obj_Container::IndexOfHandle(uint32_t handle) const {
    for (int32_t index = 1; index <= kContainerPlaces; ++index) {
        if (GetHandle(index) == handle)
            return static_cast<uint32_t>(index);
    }
    return 0;
}

bool CP11Obj_Container::HasAnyHandle() const {
    const ByteView table = Table(GetAttr(CKA_VALUE));
    return !table.empty() && !IsAllZero(table);
}

CP11ObjBase* CP11Obj_Container::GetObjectAt(int32_t index) const {
    const uint32_t handle = GetHandle(index);
    if (handle == 0)
        return nullptr;
    IObjectSlot* slot = FindSlot();
    return slot ? slot->GetObject(handle) : nullptr;
}

std::wstring CP11Obj_Container::GetName() const {
    const CP11ObjAttr* name = GetAttr(CKA_CONTAINER_NAME);
    if (!name || name->Length() < 2)
        return {};
    const std::string_view text = BytesText(name->Bytes());
    return StringToWString(std::string(text.substr(0, text.find('\0'))), 0);
}

} // namespace useal
