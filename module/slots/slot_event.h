// One slot event: what happened to the token of a slot. The reader monitor reports insertions and removals; the
// other processes of the terminal session announce what they did to a token through the notification channel, in
// the message below; the slot manager queues both for its waits.
#pragma once

#include <cstdint>
#include <string>

namespace useal {

enum SlotEventCode : uint32_t {
    KS_EVENT_TOKEN_INSERTED = 1,
    KS_EVENT_TOKEN_REMOVED = 2,
    KS_EVENT_OBJECT_CREATED = 3,   // param: the object's handle
    KS_EVENT_OBJECT_DESTROYED = 4, // param: the object's handle
    KS_EVENT_PIN_CHANGED = 6,
    KS_EVENT_PIN_LOCKED = 7,
    KS_EVENT_LOGIN_FAILED = 9,
    KS_EVENT_OBJECT_CREATE_BEGIN = 259, // param of 259 to 261: the object's class
    KS_EVENT_OBJECT_CREATE_END = 260,
    KS_EVENT_OBJECT_CREATE_FAILED = 261,
    KS_EVENT_KEYPAIR_GEN_BEGIN = 262,
    KS_EVENT_KEYPAIR_GEN_END = 263,
    KS_EVENT_KEYPAIR_GEN_FAILED = 264,
    KS_EVENT_TOKEN_LOWINIT_BEGIN = 265,
    KS_EVENT_TOKEN_LOWINIT_END = 266,
    KS_EVENT_TOKEN_LOWINIT_FAILED = 267,
    KS_EVENT_TOKEN_INIT_BEGIN = 268,
    KS_EVENT_TOKEN_INIT_END = 269,
    KS_EVENT_TOKEN_INIT_FAILED = 270,
    KS_EVENT_TOKEN_BLANK_BEGIN = 271,
    KS_EVENT_TOKEN_BLANK_END = 272,
    KS_EVENT_TOKEN_BLANK_FAILED = 273,
    KS_EVENT_TOKEN_LOWINIT_BEGIN_QUIET = 274, // accepted from the channel, never sent; acts as 265, is not queued
};

struct SlotEventRecord {
    uint32_t slotId = 0;
    uint32_t event = 0;
    uint32_t param = 0;
    uint32_t value = 0;      // the reader type for insertions; 0 otherwise
    std::wstring accessPath; // the reader through which the token is reached
    std::wstring slotName;   // the reader name that the slot id is bound to
};

// Runs on the monitor's thread; its answer is traced when it is not zero and otherwise ignored.
using SlotEventCallback = uint32_t (*)(void* context, const SlotEventRecord* record);

// The cross-process message, little-endian: u32 event code, u32 body length L, then the body: u32 slot id, event,
// param and value, then accessPath and slotName in UTF-16, each followed by a 0x0000 terminator. L = 20 + 2(a + b).
inline constexpr uint32_t kSlotEventMessageMax = 2048;
inline constexpr uint32_t kSlotEventHeadSize = 8;
inline constexpr uint32_t kSlotEventBodyFixed = 16;
// A body shorter than this carries no event and is ignored.
inline constexpr uint32_t kSlotEventBodyMin = 12;

} // namespace useal
