// The one place where a slot makes the driver of its token, apart from the store's view of the card files, whose
// file indexes carry the same names as the driver's file identifiers.
#pragma once

#include "token/token_base.h"

#include <memory>
#include <string>

namespace useal {

// The driver for a device of the token reader type, connecting through `accessPath`; it touches no card yet.
std::unique_ptr<CTokenBase> NewTokenDriver(ITokenOwner* owner, const std::wstring& accessPath);

} // namespace useal
