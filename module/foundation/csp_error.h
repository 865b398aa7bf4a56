// The CryptoAPI provider's last error: one thread-local slot for the whole module, allocated when it loads and freed
// when it unloads. A provider export stores its NTE_ or system error code there before it returns, and the failure
// trace shows it as text.
#pragma once

#include <cstdint>

namespace useal {

// At load and unload only. False when the process has no thread-local slot left.
bool AllocateCspErrorSlot();
void FreeCspErrorSlot();

// The calling thread's value; 0 until the thread sets one, and while no slot is allocated.
void SetCspLastError(uint32_t code);
uint32_t GetCspLastError();

// "[0x%08X] %s": the calling thread's value and the system's text for it, or no text when the system has none. The
// buffer is the thread's own and holds the text until the thread calls again.
const char* GetCspLastErrorText();

} // namespace useal
