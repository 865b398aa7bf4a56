// Apart from the slot's own definitions: the driver's header brings the platform's, whose GetObject macro would
// rename the slot's operation of that name.
#include "key_slot.h"
#include "token/token6kmq.h"

namespace useal::test {

KeysInSlot::KeysInSlot() : m_token(std::make_unique<CToken6kMQ>(nullptr, L"")) {
    m_slot.SetToken(m_token.get());
}

KeysInSlot::~KeysInSlot() = default;

} // namespace useal::test
