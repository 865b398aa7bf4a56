/*
 * Posts slot events through the calling thread's environment, looked up anew for each post. The
 * constructors fix the slot, texts and value that later posts reuse; the destructor reads the
 * watched result only at scope exit.
 */
#include "slots/slot_event_notifier.h"

#include "slots/slot_environment.h"

#include <utility>

namespace useal {

// Leaves m_withEnd false, so the destructor posts nothing.
CSlotEventNotifier::CSlotEventNotifier(uint32_t slotId, uint32_t event, uint32_t param, std::wstring accessPath,
                                       std::wstring slotName, uint32_t value)
    : m_slotId(slotId), m_beginEvent(event), m_beginParam(param), m_withEnd(false), m_accessPath(std::move(accessPath)),
      m_slotName(std::move(slotName)), m_value(value) {
    Post(m_beginEvent, m_beginParam);
}

// Keeps the pointer, not the value: with events 262, 263 and 264, 262 goes out here, and 263 or
// 264 follows by what *result holds at destruction.
CSlotEventNotifier::CSlotEventNotifier(uint32_t slotId, uint32_t beginEvent, uint32_t beginParam, const CK_RV* result,
                                       uint32_t successEvent, uint32_t successParam, uint32_t failureEvent,
                                       uint32_t failureParam, std::wstring accessPath, std::wstring slotName,
                                       uint32_t value)
    : m_slotId(slotId), m_beginEvent(beginEvent), m_beginParam(beginParam), m_withEnd(true),
      m_successEvent(successEvent), m_successParam(successParam), m_result(result), m_failureEvent(failureEvent),
      m_failureParam(failureParam), m_accessPath(std::move(accessPath)), m_slotName(std::move(slotName)),
      m_value(value) {
    Post(m_beginEvent, m_beginParam);
}

// An error returned without being stored in the watched variable goes unseen here: if that still
// holds CKR_OK, success is posted.
CSlotEventNotifier::~CSlotEventNotifier() {
    if (!m_withEnd)
        return;
    // A notifier whose result cannot be read reports the failure: nobody may take an unknown end for success.
    if (m_result && *m_result == CKR_OK)
        Post(m_successEvent, m_successParam);
    else
        Post(m_failureEvent, m_failureParam);
}

void CSlotEventNotifier::Post(uint32_t event, uint32_t param) {
    GetSlotEnvironment().NotifySlotEvent(m_slotId, event, param, m_accessPath, m_slotName, m_value);
}

} // namespace useal
