// How an operation that changes a token announces itself to the other processes of the terminal session: one event
// when the notifier is made, and, for a bracketing notifier, a success or failure event when it goes out of scope,
// chosen by the result variable that it watches.
#pragma once

#include "foundation/cryptoki.h"

#include <cstdint>
#include <string>

namespace useal {

class CSlotEventNotifier {
public:
    // Posts (event, param) at once.
    CSlotEventNotifier(uint32_t slotId, uint32_t event, uint32_t param, std::wstring accessPath = {},
                       std::wstring slotName = {}, uint32_t value = 0);
    // Posts (beginEvent, beginParam) now and, when destroyed, (successEvent, successParam) if *result is CKR_OK,
    // else (failureEvent, failureParam). The result variable must outlive the notifier.
    CSlotEventNotifier(uint32_t slotId, uint32_t beginEvent, uint32_t beginParam, const CK_RV* result,
                       uint32_t successEvent, uint32_t successParam, uint32_t failureEvent, uint32_t failureParam,
                       std::wstring accessPath = {}, std::wstring slotName = {}, uint32_t value = 0);
    ~CSlotEventNotifier();
    CSlotEventNotifier(const CSlotEventNotifier&) = delete;
    CSlotEventNotifier& operator=(const CSlotEventNotifier&) = delete;

    void Post(uint32_t event, uint32_t param);

private:
    uint32_t m_slotId;
    uint32_t m_beginEvent;
    uint32_t m_beginParam;
    bool m_withEnd;
    uint32_t m_successEvent = 0;
    uint32_t m_successParam = 0;
    const CK_RV* m_result = nullptr;
    uint32_t m_failureEvent = 0;
    uint32_t m_failureParam = 0;
    std::wstring m_accessPath;
    std::wstring m_slotName;
    uint32_t m_value;
};

} // namespace useal
