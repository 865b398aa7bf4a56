/*
 * Makes each slot's token driver a CToken6kMQ, handed out as its base type.
 */
#include "slots/slot_driver.h"

#include "token/token6kmq.h"

namespace useal {

std::unique_ptr<CTokenBase> NewTokenDriver(ITokenOwner* owner, const std::wstring& accessPath) {
    return std::make_unique<CToken6kMQ>(owner, accessPath);
}

} // namespace useal
