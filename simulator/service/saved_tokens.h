// The tokens as the service leaves them when it stops, so that the next start finds each card as it was: a card
// keeps its content while the service is down, as a real token does.
#pragma once

#include "simulator/service/resource_manager.h"

#include <optional>

namespace useal::simulator {

void SaveTokens(const std::vector<SavedToken>& tokens);
// Nothing when no tokens were saved or the file does not read.
std::optional<std::vector<SavedToken>> LoadSavedTokens();
void ForgetSavedTokens();

} // namespace useal::simulator
