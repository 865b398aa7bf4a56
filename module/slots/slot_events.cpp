// Slot events: what the own monitor and the other processes of the session report, applied to the slots and queued
// for the two waits; and the announcement of this process's own token changes to the others.
#include "foundation/byte_reader.h"
#include "foundation/trace.h"
#include "slots/slot_manager.h"

#include <algorithm>

namespace useal {
namespace {

// The texts of a message: UTF-16 up to a terminator that must lie within the message.
bool ReadMessageText(ByteReader& reader, std::wstring& text) {
    while (reader.Remaining() >= sizeof(uint16_t)) {
        const auto unit = reader.Read<uint16_t>();
        if (unit == 0)
            return true;
        text.push_back(static_cast<wchar_t>(unit));
    }
    return false;
}

void AppendText(Bytes& message, const std::wstring& text, size_t units) {
    for (size_t i = 0; i < units; ++i) {
        const auto unit = static_cast<uint16_t>(text[i]);
        message.push_back(static_cast<uint8_t>(unit));
        message.push_back(static_cast<uint8_t>(unit >> 8));
    }
    message.insert(message.end(), 2, 0);
}

void AppendU32(Bytes& message, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        message.push_back(static_cast<uint8_t>(value >> shift));
}

} // namespace

void CSlotManager::NotifySlotEvent(uint32_t slotId, uint32_t event, uint32_t param, const std::wstring& accessPath,
                                   const std::wstring& slotName, uint32_t value) {
    // Both texts share what the message leaves after its fixed fields and their terminators.
    constexpr size_t kTextUnits = (kSlotEventMessageMax - kSlotEventHeadSize - kSlotEventBodyFixed - 4) / 2;
    const size_t pathUnits = std::min(accessPath.size(), kTextUnits);
    const size_t nameUnits = std::min(slotName.size(), kTextUnits - pathUnits);
    const auto bodyLength = static_cast<uint32_t>(kSlotEventBodyFixed + 4 + 2 * (pathUnits + nameUnits));
    Bytes message;
    message.reserve(kSlotEventHeadSize + bodyLength);
    AppendU32(message, event);
    AppendU32(message, bodyLength);
    AppendU32(message, slotId);
    AppendU32(message, event);
    AppendU32(message, param);
    AppendU32(message, value);
    AppendText(message, accessPath, pathUnits);
    AppendText(message, slotName, nameUnits);
    // Best effort: nobody is told when another process misses the announcement.
    m_notify.proc_send(0, message);
}

uint32_t CSlotManager::_SlotEventTokenChangeCallback(void* context, const SlotEventRecord* record) {
    TRACE_SCOPE("_SlotEventTokenChangeCallback");
    if (!context || !record)
        return CKR_ARGUMENTS_BAD;
    CSlotManager& self = *static_cast<CSlotManager*>(context);
    self.m_firstProcess = false;
    CSlot* slot = self.GetSlot(record->slotId);
    if (record->event == KS_EVENT_TOKEN_INSERTED) {
        if (slot && slot->IsTokenPresent()) {
            TRACE("_SlotEventTokenChangeCallback,pSlot->IsTokenPresent() SlotID[0x%08X]", record->slotId);
            return CKR_OK;
        }
        if (slot) {
            slot->ResetInfo(record->slotId, record->slotName, self.m_firstProcess);
            const CK_RV initialised = slot->Initialize(record->accessPath, record->value);
            if (initialised != CKR_OK && !(slot->IsLowLevelInitPending() && slot->IsTokenRecognized())) {
                // Cleared as a slot whose token left: the monitor reports a token that did not come up again, and
                // a slot that still read as holding one would take that report for a token that is up already.
                slot->_Clear(true);
                return initialised;
            }
        } else {
            TRACE("sloteventtokenchangecall back new slot, slot name is %ls", record->slotName.c_str());
            auto created = std::make_unique<CSlot>(record->slotId, record->slotName, self.m_firstProcess);
            const CK_RV initialised = created->Initialize(record->accessPath, record->value);
            if (initialised != CKR_OK && !(created->IsLowLevelInitPending() && created->IsTokenRecognized())) {
                created->_Clear(false);
                return initialised;
            }
            if (!self._InsertSlot(created)) {
                TRACE_ERROR("new slot insert map error");
                created->_Clear(false);
                return CKR_HOST_MEMORY;
            }
        }
    } else if (slot) {
        slot->OnSlotEvent(*record);
        if (record->event == KS_EVENT_TOKEN_REMOVED)
            slot->_Clear(true);
    }
    self._Queue(*record, false);
    return CKR_OK;
}

void CSlotManager::NotifyCallback(void* context, std::span<const uint8_t, kNotifyMessageSize> message) {
    TRACE_SCOPE("NotifyCallback");
    if (!context)
        return;
    CSlotManager& self = *static_cast<CSlotManager*>(context);
    ByteReader reader{ByteView(message)};
    reader.Read<uint32_t>(); // the head's copy of the event code
    const auto bodyLength = reader.Read<uint32_t>();
    if (bodyLength < kSlotEventBodyMin)
        return;
    SlotEventRecord record;
    record.slotId = reader.Read<uint32_t>();
    record.event = reader.Read<uint32_t>();
    record.param = reader.Read<uint32_t>();
    record.value = reader.Read<uint32_t>();
    if (!ReadMessageText(reader, record.accessPath) || !ReadMessageText(reader, record.slotName))
        return;
    TRACE("slotEvent type = %x", record.event);

    CSlot* slot = self.GetSlot(record.slotId);
    if (slot && record.event == KS_EVENT_TOKEN_INSERTED) {
        if (slot->IsTokenPresent())
            return;
        slot->ResetInfo(record.slotId, record.slotName, self.m_firstProcess);
        if (slot->Initialize(record.accessPath, record.value) != CKR_OK) {
            if (!slot->IsLowLevelInitPending())
                slot->_Clear(false);
            return;
        }
    } else if (!slot) {
        if (record.event != KS_EVENT_TOKEN_INSERTED) {
            TRACE("NotifyCallback return 1");
            const ThreadMutexHolder hold(self.m_queueLock);
            if (self.m_extendedEvent && self.m_extendedCollecting)
                self.m_extendedEvent->Set();
            return;
        }
        if (record.accessPath.empty())
            return;
        TRACE("notify call back new slot, slot name is %ls", record.slotName.c_str());
        auto created = std::make_unique<CSlot>(record.slotId, record.slotName, self.m_firstProcess);
        const CK_RV initialised = created->Initialize(record.accessPath, record.value);
        if (initialised != CKR_OK && !(created->IsLowLevelInitPending() && created->IsTokenRecognized())) {
            created->_Clear(false);
            return;
        }
        slot = created.get();
        if (!self._InsertSlot(created)) {
            // Another thread entered a slot for this id meanwhile.
            TRACE_ERROR("new slot insert map error");
            created->_Clear(false);
            return;
        }
    }
    slot->OnSlotEvent(record);
    if (record.event == KS_EVENT_TOKEN_LOWINIT_BEGIN_QUIET)
        return;
    self._Queue(record, true);
    if (record.event == KS_EVENT_TOKEN_REMOVED) {
        slot->_Clear(true);
        TRACE("NotifyCallback return 2");
    }
}

void CSlotManager::_Queue(const SlotEventRecord& record, bool received) {
    const ThreadMutexHolder hold(m_queueLock);
    if (m_extendedEvent && m_extendedCollecting) {
        m_extendedQueue.push_back(record);
        // Another process can announce far faster than anyone here takes events: past the limit, nobody is
        // waiting, and collecting stops until the next extended wait.
        if (received && m_extendedQueue.size() > kExtendedQueueLimit) {
            m_extendedQueue.clear();
            m_extendedCollecting = false;
        } else {
            m_extendedEvent->Set();
        }
    }
    const bool tokenChange = record.event == KS_EVENT_TOKEN_INSERTED || record.event == KS_EVENT_TOKEN_REMOVED;
    if (!received || tokenChange) {
        m_standardQueue[record.slotId] = record.slotId;
        if (m_standardEvent)
            m_standardEvent->Set();
    }
}

CK_RV CSlotManager::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slotId) {
    if (m_cancelled)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!slotId)
        return CKR_ARGUMENTS_BAD;
    return _Wait(flags, [&](HANDLE& wakeUp) {
        if (!m_standardEvent) {
            m_standardEvent = std::make_unique<ThreadEvent>();
            m_standardEvent->Create();
        }
        wakeUp = m_standardEvent->Handle();
        if (m_standardQueue.empty())
            return false;
        *slotId = m_standardQueue.begin()->first;
        m_standardQueue.erase(m_standardQueue.begin());
        // Two signals that come before a waiter wakes make one: a waiter that leaves entries behind wakes the next
        // one, which would otherwise sleep on a pending event.
        if (!m_standardQueue.empty())
            m_standardEvent->Set();
        return true;
    });
}

CK_RV CSlotManager::WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID* slotId, uint32_t* event, uint32_t* param) {
    if (m_cancelled)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!slotId || !event || !param)
        return CKR_ARGUMENTS_BAD;
    bool blocked = false;
    const CK_RV answer = _Wait(flags, [&](HANDLE& wakeUp) {
        blocked = wakeUp != nullptr;
        if (!m_extendedEvent) {
            m_extendedEvent = std::make_unique<ThreadEvent>();
            m_extendedEvent->Create();
        }
        m_extendedCollecting = true;
        wakeUp = m_extendedEvent->Handle();
        if (m_extendedQueue.empty())
            return false;
        const SlotEventRecord& oldest = m_extendedQueue.front();
        *slotId = oldest.slotId;
        *event = oldest.event;
        *param = oldest.param;
        m_extendedQueue.pop_front();
        if (!m_extendedQueue.empty())
            m_extendedEvent->Set();
        return true;
    });
    if (answer == CKR_OK)
        TRACE_WARN(blocked ? "CSlotManager::WaitForSlotEventEx() 2 returned."
                           : "CSlotManager::WaitForSlotEventEx() 1 returned.");
    return answer;
}

template <class Take>
CK_RV CSlotManager::_Wait(CK_FLAGS flags, Take take) {
    // `take` runs under the queue lock: it makes the wake-up event when there is none yet, gives its handle and
    // takes an entry out when there is one.
    HANDLE wakeUp = nullptr;
    const auto taken = [&] {
        const ThreadMutexHolder hold(m_queueLock);
        return take(wakeUp);
    };
    if (taken())
        return CKR_OK;
    if (flags == CKF_DONT_BLOCK)
        return CKR_NO_EVENT;
    // Without its event a wait would never block, only spin.
    if (!wakeUp)
        return CKR_GENERAL_ERROR;
    for (;;) {
        // The wake-up event and the cancel event at once: one cancel wakes every waiter.
        const HANDLE handles[] = {wakeUp, m_cancelEvent.get()};
        WaitForMultipleObjects(handles[1] ? 2 : 1, handles, FALSE, INFINITE);
        if (m_cancelled)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (taken())
            return CKR_OK;
    }
}

void CSlotManager::CancelWaitForSlotEvent() {
    TRACE_SCOPE("CSlotManager_CancelWaitForSlotEvent");
    m_cancelled = true;
    SetEvent(m_cancelEvent.get());
}

void CSlotManager::ResumeWaitForSlotEvent() {
    m_cancelled = false;
    ResetEvent(m_cancelEvent.get());
}

} // namespace useal
