// The slots of one terminal-session environment of a process: the map from slot id to slot, the reader monitor, the
// slot-event queues and waits, the process's registration on the session's notification channel, the shared slot
// table and the session-wide initialisation mutex.
//
// slot_manager.cpp builds and tears down the slot list; slot_events.cpp receives, applies, queues and sends slot
// events.
#pragma once

#include "foundation/cryptoki.h"
#include "foundation/threads.h"
#include "share/source/kernel_owners.h"
#include "share/source/process_mutex.h"
#include "share/source/process_notify.h"
#include "share/source/share_memory.h"
#include "slots/monitor.h"
#include "slots/slot.h"
#include "slots/slot_event.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace useal {

inline constexpr uint32_t kSharedSlotTablePayload = 4096;
inline constexpr uint32_t kSharedSlotItems = 9;
// Received events that may wait for the extended wait; one more empties the queue and stops collecting.
inline constexpr size_t kExtendedQueueLimit = 500;

#pragma pack(push, 1)
// One slot in the table that every process of the terminal session shares. Texts are in the ANSI code page.
struct SharedSlotItem {
    uint32_t slotId;
    uint8_t tokenPresent;
    uint8_t reserved1;
    uint16_t nextPubObjId; // written 0, not used
    uint16_t nextPrvObjId; // written 0, not used
    uint8_t userPinLen;    // 0 (none cached) or 16
    uint8_t userPin[31];   // the cached user PIN, zero-padded to 16 bytes, single DES in ECB under the PIN-cache key
    uint8_t reserved2[2];
    uint32_t incUserPinCount; // written 0, not used
    uint32_t lastAccess;      // written 0, not used
    char slotName[64];
    char accessPath[260];
    uint32_t ulReaderType;
    char applicationName[33]; // the SKF application that the slot last found
    uint8_t reserved3[31];
};

struct SharedSlotTable {
    uint32_t ulTotalSlotCount;
    SharedSlotItem items[kSharedSlotItems];
};
#pragma pack(pop)

static_assert(sizeof(SharedSlotItem) == 444);
static_assert(offsetof(SharedSlotItem, userPinLen) == 10 && offsetof(SharedSlotItem, userPin) == 11 &&
              offsetof(SharedSlotItem, incUserPinCount) == 44 && offsetof(SharedSlotItem, slotName) == 52 &&
              offsetof(SharedSlotItem, accessPath) == 116 && offsetof(SharedSlotItem, ulReaderType) == 376 &&
              offsetof(SharedSlotItem, applicationName) == 380);
static_assert(sizeof(SharedSlotTable) == 4000 && sizeof(SharedSlotTable) <= kSharedSlotTablePayload);

// The name of the shared slot table, which the slot's application list also opens.
std::wstring SharedSlotTableName();

using SlotMap = std::map<uint32_t, CSlot*>;

class CSlotManager {
public:
    CSlotManager();
    virtual ~CSlotManager();
    CSlotManager(const CSlotManager&) = delete;
    CSlotManager& operator=(const CSlotManager&) = delete;

    // Once per environment: notification channel, shared slot table, reader monitor and the slot list. kIpcOk,
    // kIpcFailed or the monitor's answer.
    IpcResult Initialize();
    IpcResult StartMonitor();
    void StopMonitor();
    // At unload, for an environment that is kept: ends the monitor's polling thread and the channel's receiver,
    // whose code goes with the module.
    void StopThreads();

    // Plain lookups: slots are only ever added while the manager lives.
    CSlot* GetSlot(uint32_t slotId) const;
    CSlot* GetSlotByName(const std::wstring& name) const;
    CK_RV GetSlotIdList(bool tokenPresent, CK_SLOT_ID* slotList, CK_ULONG* count);
    // With `onlyReady`, the slots whose token is present and recognised.
    SlotMap GetSlotMap(bool onlyReady) const;
    // The ready slots that hold a container of that name.
    SlotMap GetSlotList(const std::wstring& containerName) const;
    void PreLoadAllData();

    // Slot events (slot_events.cpp).
    void NotifySlotEvent(uint32_t slotId, uint32_t event, uint32_t param, const std::wstring& accessPath,
                         const std::wstring& slotName, uint32_t value);
    CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slotId);
    CK_RV WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID* slotId, uint32_t* event, uint32_t* param);
    // Wakes every waiter; the waits stay cancelled until ResumeWaitForSlotEvent.
    void CancelWaitForSlotEvent();
    // Clears the cancel mark: a C_Initialize that raises the library's count from 0 calls it.
    void ResumeWaitForSlotEvent();
    static uint32_t _SlotEventTokenChangeCallback(void* manager, const SlotEventRecord* record);
    static void NotifyCallback(void* manager, std::span<const uint8_t, kNotifyMessageSize> message);

    // The monitor's reader states, for the SKF device-state query.
    std::vector<MonitorReaderState> GetReaderStates() const { return m_monitor.GetReaderStates(); }

private:
    uint32_t _InitSlotList();
    void _WriteSlotTable(SharedSlotTable& table, const MonitorSlotTable& records);
    void _DumpSlotTable(const ShareMemoryHeader* header);
    // Enters a slot that is not in the map yet. False when the id is taken already: the slot stays the caller's, who
    // clears it before it goes.
    bool _InsertSlot(std::unique_ptr<CSlot>& slot);
    void _Queue(const SlotEventRecord& record, bool received);
    template <class Take>
    CK_RV _Wait(CK_FLAGS flags, Take take);

    SlotMap m_slots; // owns the slots
    mutable ThreadMutex m_slotsLock;
    CMonitor m_monitor;
    std::unique_ptr<ThreadEvent> m_standardEvent;
    std::unique_ptr<ThreadEvent> m_extendedEvent;
    // The extended queue collects from the first extended wait until an overfull queue is discarded. The event
    // itself stays, since a waiter may be blocked on it.
    bool m_extendedCollecting = false;
    // Set by a cancel; every waiter also watches this manual-reset event, so that one cancel wakes them all.
    std::atomic<bool> m_cancelled = false;
    OwnedHandle m_cancelEvent;
    std::atomic<bool> m_firstProcess = false;
    ThreadMutex m_queueLock;
    std::map<uint32_t, uint32_t> m_standardQueue;
    std::list<SlotEventRecord> m_extendedQueue;
    CShareMemory m_slotTable;
    CProcessNotify m_notify;
    CProcessMutex m_InitDestroyMutex;
};

} // namespace useal
