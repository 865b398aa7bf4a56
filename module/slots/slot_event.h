// One slot event as the reader monitor reports it to the slot manager, and as the slot manager queues it and sends it
// to the other processes.
#pragma once

#include <cstdint>
#include <string>

namespace useal {

enum SlotEventCode : uint32_t {
    kSlotEventTokenInserted = 1,
    kSlotEventTokenRemoved = 2,
};

struct SlotEventRecord {
    uint32_t slotId = 0;
    uint32_t event = 0;
    uint32_t param = 0;
    uint32_t value = 0;      // the reader type of the slot
    std::wstring accessPath; // the reader through which the token is reached
    std::wstring slotName;   // the reader name that the slot id is bound to
};

// Runs on the monitor's thread; its answer is traced when it is not zero and otherwise ignored.
using SlotEventCallback = uint32_t (*)(void* context, const SlotEventRecord* record);

} // namespace useal
