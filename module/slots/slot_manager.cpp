// The slot list of an environment: set up under the session-wide initialisation mutex from the reader monitor's
// records, kept in the shared slot table that every process of the session reads, and looked up by every call.
#include "slots/slot_manager.h"

#include "foundation/branding.h"
#include "foundation/text.h"
#include "foundation/trace.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace useal {
namespace {

std::wstring InstanceName(const wchar_t* suffix) {
    return branding::InstanceId() + suffix;
}

// Copies the text into a fixed field of the shared table, cut so that its terminator still fits.
template <size_t N>
void WriteAnsiField(char (&field)[N], const std::wstring& text) {
    const std::string ansi = WStringToString(text, 0);
    const size_t length = std::min(ansi.size(), N - 1);
    std::memcpy(field, ansi.data(), length);
    field[length] = '\0';
}

// Another process wrote the field: it is read up to its terminator or the end of the field, whichever comes first.
template <size_t N>
std::string ReadAnsiField(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// A slot that could not bring its token up stays in the map only when its token is one of ours that still waits for
// its low-level initialisation: the caller must be able to reach it in order to initialise it.
bool KeepsSlot(const CSlot& slot, CK_RV initialised) {
    return initialised == CKR_OK || (slot.IsLowLevelInitPending() && slot.IsTokenRecognized());
}

} // namespace

std::wstring SharedSlotTableName() {
    return InstanceName(L"_slotmgr");
}

CSlotManager::CSlotManager() : m_cancelEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CSlotManager::~CSlotManager() {
    TRACE_SCOPE("Release_CSlotManager");
    // Neither the polling thread nor the receiver may reach a slot once the slots go.
    m_monitor.Stop();
    m_InitDestroyMutex.Lock();
    m_notify.proc_stop();
    uint32_t registered = 1;
    const bool last = m_notify.GetLivePeerCount(registered) == kIpcOk && registered == 0;
    SlotMap slots;
    {
        const ThreadMutexHolder hold(m_slotsLock);
        slots = std::exchange(m_slots, {});
    }
    for (const auto& [id, slot] : slots) {
        const std::unique_ptr<CSlot> owned(slot);
        // The last process of the session leaves no shared state of the token behind; an earlier one leaves it to
        // the others.
        if (last) {
            owned->_Clear(true);
            owned->_ClearNoLock();
        }
    }
    {
        const ThreadMutexHolder hold(m_queueLock);
        m_standardEvent.reset();
        m_extendedEvent.reset();
    }
    m_slotTable.Close();
    if (last)
        m_monitor.ReleaseStartMutex();
    m_InitDestroyMutex.Unlock();
}

IpcResult CSlotManager::Initialize() {
    TRACE("CSlotManager::Initialize");
    m_firstProcess = false;
    const std::wstring mutexName = InstanceName(L"_global_mtx");
    if (m_InitDestroyMutex.Open(mutexName) != kIpcOk && m_InitDestroyMutex.Create(mutexName) != kIpcOk &&
        m_InitDestroyMutex.Open(mutexName) != kIpcOk)
        return kIpcFailed;
    TRACE("strGlobalMutexName create end....");
    if (m_InitDestroyMutex.Lock() != kIpcOk)
        return kIpcFailed;
    TRACE("m_InitDestroyMutex lock end....");
    const ScopeExit release([this] { m_InitDestroyMutex.Unlock(); });

    if (m_notify.proc_init(InstanceName(L"_process_notify").c_str()) != kIpcOk)
        return kIpcFailed;
    uint32_t others = 0;
    const bool counted = m_notify.GetLivePeerCount(others) == kIpcOk;
    TRACE("CSlotManager::Initialize befor regist Current Process count %d", static_cast<int>(others));
    if (counted && others == 0)
        m_firstProcess = true;
    TRACE("CSlotManager::Initialize befor regist Process count %d", static_cast<int>(m_notify.GetRegisteredCount()));
    const IpcResult started = m_notify.proc_start();
    if (started != kIpcOk && started != kIpcExists)
        return kIpcFailed;

    const IpcResult table = m_slotTable.Create(SharedSlotTableName(), kSharedSlotTablePayload, m_firstProcess,
                                               [this](ShareMemoryHeader* header) { _DumpSlotTable(header); });
    if (table != kIpcOk && table != kIpcExists)
        return kIpcFailed;
    m_notify.SetCallback(&CSlotManager::NotifyCallback, this);
    TRACE("CSlotManager::Initialize after regist Process count %d", static_cast<int>(m_notify.GetRegisteredCount()));

    if (const IpcResult monitor = m_monitor.Init(&CSlotManager::_SlotEventTokenChangeCallback, this); monitor != kIpcOk)
        return monitor;
    TRACE("CSlotManager::before _InitSlotList");
    _InitSlotList();
    TRACE("CSlotManager::after _InitSlotList");
    return kIpcOk;
}

uint32_t CSlotManager::_InitSlotList() {
    TRACE_SCOPE("_InitSlotList");
    std::vector<SharedSlotItem> items;
    bool rewritten = false;
    {
        if (m_slotTable.Lock() != kIpcOk)
            return CKR_CANT_LOCK;
        const LockShareMemoryHolder unlock(&m_slotTable.GetMutex());
        SharedSlotTable* table = m_slotTable.PayloadAs<SharedSlotTable>();
        if (!table)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        const MonitorSlotTable records = m_monitor.GetSlotTable();
        if (records.empty())
            return CKR_OK;
        if (m_slotTable.GetVersion() == 0) {
            _WriteSlotTable(*table, records);
            m_slotTable.IncreaseVersion();
        }

        // Another process may have written any count: only the items that the table holds are read.
        const uint32_t count = std::min(table->ulTotalSlotCount, kSharedSlotItems);
        if (count == 0)
            return CKR_OK;
        if (count == records.size()) {
            for (uint32_t i = 0; i < count; ++i) {
                const SharedSlotItem& item = table->items[i];
                const std::string accessPath = ReadAnsiField(item.accessPath);
                const std::string slotName = ReadAnsiField(item.slotName);
                TRACE("_initslotlist %d  len tokenPresent = %d, accessPath = %d, slotName = %d", static_cast<int>(i),
                      item.tokenPresent, static_cast<int>(accessPath.size()), static_cast<int>(slotName.size()));
                // An item that names a slot or a token but no reader to reach it through was left by a process
                // that saw another state of the readers: this process's records replace the whole table.
                if ((item.tokenPresent == 1 || !slotName.empty()) && accessPath.empty()) {
                    rewritten = true;
                    _WriteSlotTable(*table, records);
                    m_slotTable.IncreaseVersion();
                    break;
                }
            }
        }
        TRACE("_initslotlist ulSlotCount = [%d]", static_cast<int>(count));
        items.assign(table->items, table->items + std::min(table->ulTotalSlotCount, count));
    }

    // The slots come up after the table's lock is let go: a slot writes its application name into the table under
    // its own lock, so another process may hold a slot's lock while it waits for the table's.
    for (const SharedSlotItem& item : items) {
        const std::string slotName = ReadAnsiField(item.slotName);
        TRACE("_initslotlist slot name is %s", slotName.c_str());
        auto slot = std::make_unique<CSlot>(item.slotId, StringToWString(slotName, 0), m_firstProcess);
        const CK_RV initialised =
            slot->Initialize(StringToWString(ReadAnsiField(item.accessPath), 0), item.ulReaderType);
        if (!KeepsSlot(*slot, initialised))
            continue;
        if (initialised == CKR_OK && rewritten && slot->Lock() == CKR_OK) {
            const LockSlotHolder unlockSlot(slot.get());
            slot->CheckUpdate();
        }
        _InsertSlot(slot);
    }
    return CKR_OK;
}

void CSlotManager::_WriteSlotTable(SharedSlotTable& table, const MonitorSlotTable& records) {
    std::memset(&table, 0, sizeof table);
    // The table holds 9 items; the records of a first initialisation are the placeholder alone.
    uint32_t written = 0;
    for (const auto& [id, record] : records) {
        if (written == kSharedSlotItems)
            break;
        SharedSlotItem& item = table.items[written++];
        item.slotId = record.slotId;
        WriteAnsiField(item.slotName, record.slotName);
        item.ulReaderType = record.readerType;
        if (!record.accessPath.empty()) {
            item.tokenPresent = 1;
            WriteAnsiField(item.accessPath, record.accessPath);
        }
    }
    table.ulTotalSlotCount = written;
}

void CSlotManager::_DumpSlotTable(const ShareMemoryHeader*) {
    const SharedSlotTable* table = m_slotTable.PayloadAs<SharedSlotTable>();
    if (!table)
        return;
    CGenUtil::DebugTrace(0, "m_shm name=%s", WStringToString(SharedSlotTableName(), 0).c_str());
    CGenUtil::DebugTrace(0, "ulTotalSlotCount=0x%x", table->ulTotalSlotCount);
    // The cached PIN is never written out.
    for (uint32_t i = 0; i < std::min(table->ulTotalSlotCount, kSharedSlotItems); ++i) {
        const SharedSlotItem& item = table->items[i];
        CGenUtil::DebugTrace(0, "***********************************");
        CGenUtil::DebugTrace(0, "pItems->slotId             =0x%X", item.slotId);
        CGenUtil::DebugTrace(0, "pItems->tokenPresent       =0x%X", item.tokenPresent);
        CGenUtil::DebugTrace(0, "pItems->nextPubObjId       =0x%X", item.nextPubObjId);
        CGenUtil::DebugTrace(0, "pItems->nextPrvObjId       =0x%X", item.nextPrvObjId);
        CGenUtil::DebugTrace(0, "pItems->userPinLen         =0x%X", item.userPinLen);
        CGenUtil::DebugTrace(0, "pItems->incUserPinCount    =0x%X", item.incUserPinCount);
        CGenUtil::DebugTrace(0, "pItems->lastAccess         =0x%X", item.lastAccess);
        CGenUtil::DebugTrace(0, "pItems->slotName           =%s", ReadAnsiField(item.slotName).c_str());
        CGenUtil::DebugTrace(0, "pItems->accessPath         =%s", ReadAnsiField(item.accessPath).c_str());
        CGenUtil::DebugTrace(0, "pItems->ulReaderType       =0x%X", item.ulReaderType);
    }
}

IpcResult CSlotManager::StartMonitor() {
    // A monitor started here reports the present tokens inserted before Start returns, and an insertion takes the
    // slot's mutex: a thread that holds one would wait for itself. Its interface call started the monitor on the
    // way in, before it took the lock; a monitor that ended since is started again by the next call.
    if (CSlot::LockHeldByThisThread())
        return kIpcOk;
    return m_monitor.Start();
}

void CSlotManager::StopMonitor() {
    TRACE_SCOPE("CSlotManager_StopMonitor");
    m_monitor.Stop();
}

void CSlotManager::StopThreads() {
    m_monitor.Stop();
    m_notify.proc_stop();
}

bool CSlotManager::_InsertSlot(std::unique_ptr<CSlot>& slot) {
    const ThreadMutexHolder hold(m_slotsLock);
    const uint32_t id = slot->GetSlotID();
    if (m_slots.contains(id))
        return false;
    m_slots.emplace(id, slot.release());
    return true;
}

CSlot* CSlotManager::GetSlot(uint32_t slotId) const {
    // Uncontended, the lock costs a few instructions; it keeps a lookup from seeing the map while a callback thread
    // enters a slot.
    const ThreadMutexHolder hold(m_slotsLock);
    const auto found = m_slots.find(slotId);
    return found == m_slots.end() ? nullptr : found->second;
}

CSlot* CSlotManager::GetSlotByName(const std::wstring& name) const {
    const ThreadMutexHolder hold(m_slotsLock);
    for (const auto& [id, slot] : m_slots)
        if (slot->GetSlotName() == name)
            return slot;
    return nullptr;
}

CK_RV CSlotManager::GetSlotIdList(bool tokenPresent, CK_SLOT_ID* slotList, CK_ULONG* count) {
    // The table's lock serialises slot-list reads across the session.
    if (m_slotTable.Lock() != kIpcOk)
        return CKR_CANT_LOCK;
    const LockShareMemoryHolder unlock(&m_slotTable.GetMutex());
    if (!count)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> ids;
    for (const auto& [id, slot] : GetSlotMap(false))
        if (!tokenPresent || slot->IsTokenPresent())
            ids.push_back(id);
    if (!slotList) {
        *count = static_cast<CK_ULONG>(ids.size());
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = static_cast<CK_ULONG>(ids.size());
        return CKR_BUFFER_TOO_SMALL;
    }
    std::ranges::copy(ids, slotList);
    *count = static_cast<CK_ULONG>(ids.size());
    return CKR_OK;
}

SlotMap CSlotManager::GetSlotMap(bool onlyReady) const {
    SlotMap slots;
    {
        const ThreadMutexHolder hold(m_slotsLock);
        slots = m_slots;
    }
    if (onlyReady)
        std::erase_if(slots, [](const auto& entry) {
            return !entry.second->IsTokenPresent() || !entry.second->IsTokenRecognized();
        });
    return slots;
}

SlotMap CSlotManager::GetSlotList(const std::wstring& containerName) const {
    TRACE_SCOPE("GetSlotList");
    SlotMap slots = GetSlotMap(true);
    // The containers are objects of the slot: they are looked at under its lock, which no refresh can pull from
    // under the lookup.
    std::erase_if(slots, [&](const auto& entry) {
        CSlot* slot = entry.second;
        if (slot->Lock() != CKR_OK)
            return true;
        const LockSlotHolder unlock(slot);
        return slot->GetContainer_strName(containerName) == nullptr;
    });
    return slots;
}

void CSlotManager::PreLoadAllData() {
    const SlotMap slots = GetSlotMap(false);
    TRACE("PreLoadAllData SLOT COUNT = %d", static_cast<int>(slots.size()));
    for (const auto& [id, slot] : slots) {
        if (slot->Lock() != CKR_OK) {
            TRACE("PreLoadAllData SLOT Name = %ls", slot->GetSlotName().c_str());
            continue;
        }
        const LockSlotHolder unlock(slot);
        if (slot->IsTokenPresent())
            slot->CheckUpdate();
    }
}

} // namespace useal
