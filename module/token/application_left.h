// Set whenever the module selects the card's MF: the card has then forgotten the security state of the application,
// so the login paths of the provider and of the SKF layer verify the user PIN again before the next private-key
// operation, and clear it. One flag for the whole process.
#pragma once

#include <atomic>

namespace useal {

inline std::atomic<bool> g_needReLogin{false};

} // namespace useal
