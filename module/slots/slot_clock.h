// The calendar clock of the slots' auto-logoff timer, in whole seconds. The timer only compares two readings of it,
// so a clock that runs ahead stands in for an idle slot.
#pragma once

#include <ctime>

namespace useal {

using SlotClock = time_t (*)();

// The clock's reading now.
time_t SlotNow();
// Puts another clock in place; null puts the platform's calendar time back.
void SetSlotClock(SlotClock clock);

} // namespace useal
