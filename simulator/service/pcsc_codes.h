// The values of the PC/SC interface that the service and its clients exchange: results, reader states, protocols,
// share modes and dispositions, as the platform defines them.
#pragma once

#include <cstdint>

namespace useal::simulator::pcsc {

// Results.
constexpr uint32_t Success = 0;
constexpr uint32_t Cancelled = 0x80100002;
constexpr uint32_t InvalidHandle = 0x80100003;
constexpr uint32_t InvalidParameter = 0x80100004;
constexpr uint32_t UnknownReader = 0x80100009;
constexpr uint32_t Timeout = 0x8010000A;
constexpr uint32_t SharingViolation = 0x8010000B;
constexpr uint32_t NoSmartcard = 0x8010000C;
constexpr uint32_t ProtoMismatch = 0x8010000F;
constexpr uint32_t InvalidValue = 0x80100011;
constexpr uint32_t NotTransacted = 0x80100016;
constexpr uint32_t ReaderUnavailable = 0x80100017;
constexpr uint32_t NoService = 0x8010001D;      // the service is not running
constexpr uint32_t ServiceStopped = 0x8010001E; // the service went away under an open context
constexpr uint32_t NoReadersAvailable = 0x8010002E;
constexpr uint32_t ResetCard = 0x80100068;   // another party reset the card; reconnect
constexpr uint32_t RemovedCard = 0x80100069; // the card this handle was connected to is gone

// Reader states, the low 16 bits of dwEventState; the high 16 bits count the card's insertions and removals.
constexpr uint32_t StateIgnore = 0x0001;
constexpr uint32_t StateChanged = 0x0002;
constexpr uint32_t StateUnknown = 0x0004;
constexpr uint32_t StateUnavailable = 0x0008;
constexpr uint32_t StateEmpty = 0x0010;
constexpr uint32_t StatePresent = 0x0020;
constexpr uint32_t StateExclusive = 0x0080;
constexpr uint32_t StateInUse = 0x0100;
constexpr uint32_t StateMute = 0x0200;
constexpr uint32_t StateUnpowered = 0x0400;

// The card's state as SCardStatus reports it: connected, with a protocol chosen.
constexpr uint32_t CardSpecific = 6;

constexpr uint32_t ProtocolT0 = 1;
constexpr uint32_t ProtocolT1 = 2;

constexpr uint32_t ShareExclusive = 1;
constexpr uint32_t ShareShared = 2;

constexpr uint32_t LeaveCard = 0;
constexpr uint32_t ResetCardOnRelease = 1;
constexpr uint32_t UnpowerCard = 2;
constexpr uint32_t EjectCard = 3;

constexpr uint32_t Infinite = 0xFFFFFFFF;

// The pseudo-reader whose state changes whenever a reader arrives or leaves.
constexpr wchar_t PlugAndPlayReader[] = L"\\\\?PnP?\\Notification";

} // namespace useal::simulator::pcsc
