#include "slots/store_base.h"

#include "slots/slot.h"

namespace useal {

CStoreBase::CStoreBase(CSlot* slot) : m_pToken(slot ? slot->GetToken() : nullptr), m_pSlot(slot) {}

CStoreBase::~CStoreBase() = default;

} // namespace useal
