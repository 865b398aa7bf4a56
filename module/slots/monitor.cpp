// The reader monitor's polling thread, the classification of devices and the binding of slot ids to reader names.
#include "slots/monitor.h"

#include "foundation/branding.h"
#include "foundation/procedure.h"
#include "foundation/text.h"
#include "foundation/trace.h"

#include <algorithm>
#include <array>
#include <cwchar>
#include <iterator>

namespace useal {
namespace {

constexpr wchar_t kPlugAndPlayReader[] = L"\\\\?PNP?\\NOTIFICATION";
constexpr wchar_t kStartMutexSuffix[] = L"ks_scard_monitor_start_mtx";
// A slot whose name carries this text hands its id to the next reader of any name.
constexpr wchar_t kVirtualReaderMark[] = L"HVSC VCR";
constexpr wchar_t kPlaceholderName[] = L"HVqel VCR %d";

constexpr DWORD kStartedWaitMs = 5000;
constexpr DWORD kStatusChangeTimeoutMs = 1000;
constexpr DWORD kStopWaitMs = 5000;
constexpr uint32_t kLastSlotId = 255;
// How often one insertion is handled before a token that cannot be brought up is left as it is, until its reader next
// reads absent or goes.
constexpr uint32_t kInsertTries = 3;

// The one command with which a token of ours tells its device-identification value.
constexpr std::array<uint8_t, 5> kDeviceIdProbe = {0x80, 0xFC, 0x02, 0x00, 0x04};

struct AtrReference {
    std::array<uint8_t, 23> bytes;
    size_t length;
    uint8_t readerType;
};
constexpr std::array<uint8_t, 23> kTokenAtrMask = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                   0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x00,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 23> kShortAtrMask = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Tried in this order; the token's two references differ in byte 14 only.
constexpr std::array<AtrReference, 3> kAtrReferences = {{
    {{0x3B, 0x07, 'H', 'V', 'U', 'S', 'B', '1', 'K'}, 9, kReaderShortAtr},
    {{0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x66, 0x46, 0x53, 0x05,
      0x10, 0x03, 0x05, 0x71, 0xDF, 0x00, 0x00, 0xFF, 0x6A, 0x82, 0x23},
     23,
     kReaderToken},
    {{0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x66, 0x46, 0x53, 0x05,
      0x10, 0x03, 0x24, 0x71, 0xDF, 0x00, 0x00, 0xFF, 0x6A, 0x82, 0x23},
     23,
     kReaderToken},
}};

// A PC/SC context of its own, released at the end of the scope.
class ScopedContext {
public:
    ScopedContext() {
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context) != SCARD_S_SUCCESS)
            m_context = 0;
    }
    ~ScopedContext() {
        if (m_context)
            SCardReleaseContext(m_context);
    }
    ScopedContext(const ScopedContext&) = delete;
    ScopedContext& operator=(const ScopedContext&) = delete;
    SCARDCONTEXT get() const { return m_context; }

private:
    SCARDCONTEXT m_context = 0;
};

class ScopedCard {
public:
    explicit ScopedCard(SCARDHANDLE card) : m_card(card) {}
    ~ScopedCard() { SCardDisconnect(m_card, SCARD_LEAVE_CARD); }
    ScopedCard(const ScopedCard&) = delete;
    ScopedCard& operator=(const ScopedCard&) = delete;

private:
    SCARDHANDLE m_card;
};

wchar_t AsciiLower(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool SameNameIgnoringAsciiCase(const std::wstring& a, const std::wstring& b) {
    return std::ranges::equal(a, b, [](wchar_t x, wchar_t y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string Narrow(const std::wstring& text) {
    return WStringToString(text, CP_ACP);
}

bool _CompareAtr(const uint8_t* reference, const uint8_t* atr, size_t length, const uint8_t* mask) {
    for (size_t i = 0; i < length; ++i)
        if ((reference[i] & mask[i]) != (atr[i] & mask[i]))
            return false;
    return true;
}

uint8_t ClassifyAtr(const uint8_t* atr, size_t length) {
    for (const AtrReference& reference : kAtrReferences) {
        const uint8_t* mask = reference.length == 9 ? kShortAtrMask.data() : kTokenAtrMask.data();
        if (length == reference.length && _CompareAtr(reference.bytes.data(), atr, length, mask))
            return reference.readerType;
    }
    return kReaderUnsupported;
}

SCARD_READERSTATEW PlugAndPlayEntry() {
    SCARD_READERSTATEW entry{};
    entry.szReader = kPlugAndPlayReader;
    return entry;
}

} // namespace

CMonitor::CMonitor() {
    m_completed.Create();
    m_readerStates.push_back(PlugAndPlayEntry());
}

CMonitor::~CMonitor() {
    TRACE_SCOPE("_Release_CMonitor");
    Stop();
    m_startMutex.Close();
    m_completed.Close();
    _ReleaseContext();
    if (m_startedEvent && m_releaseStartedEvent)
        m_releaseStartedEvent();
}

IpcResult CMonitor::Init(SlotEventCallback callback, void* context) {
    m_callback = callback;
    m_callbackContext = context;
    const std::wstring name = branding::InstanceId() + kStartMutexSuffix;
    if (m_startMutex.Open(name) != kIpcOk && m_startMutex.Create(name) != kIpcOk)
        return kIpcFailed;
    if (!_StartSCardService()) {
        TRACE_ERROR("PCSC Service is not running!");
        return kIpcFailed;
    }
    const ThreadMutexHolder hold(m_tableLock);
    if (m_slotTable.empty()) {
        MonitorSlotRecord placeholder;
        placeholder.slotId = AllocFreeSlotId(L"", kReaderToken);
        placeholder.readerType = kReaderToken;
        wchar_t slotName[32];
        swprintf(slotName, std::size(slotName), kPlaceholderName, static_cast<int>(placeholder.slotId));
        placeholder.slotName = slotName;
        m_slotTable[placeholder.slotId] = placeholder;
    }
    return kIpcOk;
}

IpcResult CMonitor::Start() {
    TRACE_SCOPE("CMonitor_Start");
    const ThreadMutexHolder serialise(m_startLock);
    if (m_thread && m_thread->IsRunning()) {
        if (SCardIsValidContext(m_context) != SCARD_S_SUCCESS)
            Sleep(100);
        return kIpcOk;
    }
    m_thread.reset();
    // A new thread finds every reader anew, each insertion with its tries.
    m_insertTries.clear();
    _InitSmartCardEnv();
    if (!m_completed.Handle())
        return kIpcFailed;
    m_completed.Reset();

    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &token)) {
        TRACE("OpenThreadToken success");
    } else {
        TRACE("OpenThreadToken failed with error 0x%08x", static_cast<unsigned>(GetLastError()));
        token = nullptr;
    }
    m_threadToken.reset(token);

    {
        const ThreadMutexHolder gate(m_callbackGate);
        m_callbacksClosed = false;
    }
    m_thread = std::make_unique<Thread>();
    if (m_thread->Start(_SmartCardMonitorProc, _CloseCallbacks, this) != 0) {
        TRACE_WARN("Scard monitor thread start error!");
        m_thread.reset();
        return kIpcFailed;
    }
    m_completed.WaitForEvent();
    TRACE("completed_event_.WaitForEvent() Exit!");
    return kIpcOk;
}

void CMonitor::Stop() {
    TRACE_SCOPE("CMonitor_Stop");
    const ThreadMutexHolder serialise(m_startLock);
    // The thread's cancel step waits for a running callback and closes the gate: a thread that then has to be ended
    // by force is never inside the slot manager.
    if (m_thread)
        m_thread->Stop(kStopWaitMs);
    m_thread.reset();
}

bool CMonitor::_CloseCallbacks(void* monitor) {
    CMonitor& self = *static_cast<CMonitor*>(monitor);
    const ThreadMutexHolder gate(self.m_callbackGate);
    self.m_callbacksClosed = true;
    return true;
}

void CMonitor::ReleaseStartMutex() {
    m_startMutex.Close();
}

MonitorSlotTable CMonitor::GetSlotTable() const {
    const ThreadMutexHolder hold(m_tableLock);
    return m_slotTable;
}

std::vector<MonitorReaderState> CMonitor::GetReaderStates() const {
    const ThreadMutexHolder hold(m_listLock);
    std::vector<MonitorReaderState> copy;
    for (const SCARD_READERSTATEW& entry : m_readerStates) {
        const size_t atrLength = std::min<size_t>(entry.cbAtr, sizeof(entry.rgbAtr));
        copy.push_back({entry.szReader, entry.dwCurrentState, entry.dwEventState,
                        std::vector<uint8_t>(entry.rgbAtr, entry.rgbAtr + atrLength)});
    }
    return copy;
}

bool CMonitor::IsPolling() const {
    const ThreadMutexHolder serialise(m_startLock);
    return m_thread && m_thread->IsRunning();
}

void CMonitor::_InitSmartCardEnv() {
    TRACE_SCOPE("CMonitor__InitSmartCardEnv");
    if (!m_library) {
        m_library.reset(LoadSystemLibrary(L"Winscard.dll"));
        if (!m_library)
            return;
        m_accessStartedEvent = GetProcedure<AccessStartedEvent>(m_library.get(), "SCardAccessStartedEvent");
        m_releaseStartedEvent = GetProcedure<ReleaseStartedEvent>(m_library.get(), "SCardReleaseStartedEvent");
    }
    if (m_startedEvent && m_releaseStartedEvent)
        m_releaseStartedEvent();
    m_startedEvent = m_accessStartedEvent ? m_accessStartedEvent() : nullptr;
    _PublishReaderStates({PlugAndPlayEntry()});
    {
        const ThreadMutexHolder hold(m_listLock);
        m_readerNames.clear();
    }
    _ReleaseContext();
}

void CMonitor::_ReleaseContext() {
    if (const SCARDCONTEXT context = m_context.exchange(0))
        SCardReleaseContext(context);
}

unsigned CMonitor::_SmartCardMonitorProc(ThreadStartRecord& start) {
    TRACE_SCOPE("_SmartCardMonitorProc");
    CMonitor& self = *static_cast<CMonitor*>(start.context);
    start.thread->MarkRunning();
    if (self.m_threadToken && !SetThreadToken(nullptr, self.m_threadToken.get()))
        TRACE("SetThreadToken failed with error 0x%08x", static_cast<unsigned>(GetLastError()));
    else
        TRACE("SetThreadToken success");
    while (!start.thread->StopRequested())
        if (!self._MonitorRound())
            break;
    if (self.m_threadToken)
        SetThreadToken(nullptr, nullptr);
    self._ReleaseContext();
    start.thread->MarkEnded();
    return 0;
}

bool CMonitor::_WaitServiceStarted() {
    return !m_startedEvent || WaitForSingleObject(m_startedEvent, kStartedWaitMs) == WAIT_OBJECT_0;
}

bool CMonitor::_MonitorRound() {
    _ReleaseContext();
    const auto serviceError = [this] {
        m_completed.Set();
        TRACE("SMART CARD SERVICE ERROR22222222!!!!!!");
        _RemoveAllTokens();
        return false;
    };
    if (!_WaitServiceStarted())
        return serviceError();
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS || !context)
        return serviceError();
    m_context = context;

    // Only this thread writes the list, so it may wait on a copy of it; the names stay where they are meanwhile.
    std::vector<SCARD_READERSTATEW> states = m_readerStates;
    const LONG result =
        SCardGetStatusChangeW(context, kStatusChangeTimeoutMs, states.data(), static_cast<DWORD>(states.size()));
    switch (result) {
    case SCARD_S_SUCCESS:
        TRACE("SCardGetStatusChange SCARD_S_SUCCESS Found changes");
        m_completed.Reset();
        _OnChange(states);
        // A service that stopped while the changes were handled (a token's bring-up then fails on it) and that runs
        // again by the next round reports its readers as this round last saw them: a token whose insertion failed
        // would never be reported again. The round ends as a stopped service ends it, and the monitor, started again
        // by the next call, finds every token anew.
        if (SCardIsValidContext(context) != SCARD_S_SUCCESS)
            return serviceError();
        return true;
    case static_cast<LONG>(SCARD_E_TIMEOUT):
        m_completed.Set();
        return true;
    case static_cast<LONG>(SCARD_E_SYSTEM_CANCELLED):
        TRACE("SCardGetStatusChange SCARD_E_SYSTEM_CANCELLED");
        m_completed.Set();
        return true;
    default:
        TRACE("SCardGetStatusChange returned 0x%08x,m_pSmartCardMonitorThread=0x%x", static_cast<unsigned>(result),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_thread.get())));
        m_completed.Set();
        _RemoveAllTokens();
        return false;
    }
}

void CMonitor::_PublishReaderStates(const std::vector<SCARD_READERSTATEW>& states) {
    const ThreadMutexHolder hold(m_listLock);
    m_readerStates = states;
}

void CMonitor::_OnChange(std::vector<SCARD_READERSTATEW>& states) {
    for (size_t i = 1; i < states.size(); ++i)
        TRACE("PCSCBus::OnChange() dwCurrentState=0x%08X dwEventState=0x%08X",
              static_cast<unsigned>(states[i].dwCurrentState), static_cast<unsigned>(states[i].dwEventState));
    for (size_t i = 1; i < states.size(); ++i) {
        SCARD_READERSTATEW& entry = states[i];
        const DWORD changed = (entry.dwCurrentState ^ entry.dwEventState) & 0xFFFF;
        const DWORD event = entry.dwEventState;
        // A token that could not be recognised or brought up (pulled and plugged again meanwhile, the card busy
        // elsewhere) would otherwise be lost to this process until it is plugged anew: its reader is taken as still
        // unaware of the card, so that the next round, which then returns at once, handles the insertion again.
        bool insertAgain = false;
        if ((event & changed & SCARD_STATE_PRESENT) && !(event & SCARD_STATE_MUTE)) {
            TRACE("SCARD_STATE_PRESENT begin");
            const std::wstring reader = entry.szReader;
            if (_OnTokenInsert(reader))
                m_insertTries.erase(reader);
            else
                insertAgain = ++m_insertTries[reader] < kInsertTries;
            TRACE("SCARD_STATE_PRESENT end");
        } else if (event & changed & SCARD_STATE_UNAVAILABLE) {
            TRACE("SCARD_STATE_UNAVAILABLE begin");
            m_insertTries.erase(entry.szReader);
            _OnTokenRemove(entry.szReader);
            TRACE("SCARD_STATE_UNAVAILABLE end");
        } else if ((event & changed & SCARD_STATE_EMPTY) ||
                   ((entry.dwCurrentState & SCARD_STATE_PRESENT) && !(event & SCARD_STATE_PRESENT))) {
            // A card that merely reads absent keeps its slot: removal is reported when its reader goes.
            TRACE("SCARD_STATE_EMPTY");
            m_insertTries.erase(entry.szReader);
        } else if (event & SCARD_STATE_CHANGED) {
            TRACE("SCARD_STATE_CHANGED");
        } else {
            TRACE("SCARD_S_SUCCESS but nochange! %d", static_cast<int>(i));
            m_completed.Set();
        }
        entry.dwEventState &= ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        entry.dwCurrentState = entry.dwEventState;
        if (insertAgain) {
            TRACE_WARN("the token is handled again at the next round");
            entry.dwCurrentState &= ~static_cast<DWORD>(SCARD_STATE_PRESENT);
        }
    }
    const bool listChanged = states[0].dwEventState & SCARD_STATE_CHANGED;
    states[0].dwEventState &= ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    states[0].dwCurrentState = states[0].dwEventState;
    _PublishReaderStates(states);
    if (listChanged)
        _RefreshReaderList(states);
}

void CMonitor::_RefreshReaderList(std::vector<SCARD_READERSTATEW>& states) {
    std::vector<wchar_t> names;
    DWORD length = 0;
    const LONG sized = SCardListReadersW(m_context, nullptr, nullptr, &length);
    if (sized != SCARD_S_SUCCESS) {
        // Without a service or without readers, no reader is left; any other failure changes nothing.
        if (sized != static_cast<LONG>(SCARD_E_NO_SERVICE) && sized != static_cast<LONG>(SCARD_E_SERVICE_STOPPED) &&
            sized != static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE))
            return;
    } else {
        names.resize(length);
        if (SCardListReadersW(m_context, nullptr, names.data(), &length) != SCARD_S_SUCCESS)
            return;
        names.resize(std::min<size_t>(length, names.size()));
    }

    std::vector<SCARD_READERSTATEW> fresh = {states[0]};
    for (size_t at = 0; at < names.size() && names[at] != L'\0';) {
        const wchar_t* name = &names[at];
        const size_t nameLength = wcsnlen(name, names.size() - at);
        if (at + nameLength >= names.size())
            break; // a name without its terminator is not trusted
        const auto known = std::find_if(states.begin() + 1, states.end(), [&](const SCARD_READERSTATEW& entry) {
            return std::wcscmp(entry.szReader, name) == 0;
        });
        SCARD_READERSTATEW entry{};
        if (known != states.end())
            entry = *known;
        entry.szReader = name;
        fresh.push_back(entry);
        at += nameLength + 1;
    }

    std::vector<std::wstring> gone;
    for (size_t i = 1; i < states.size(); ++i) {
        const bool kept = std::any_of(fresh.begin() + 1, fresh.end(), [&](const SCARD_READERSTATEW& entry) {
            return std::wcscmp(entry.szReader, states[i].szReader) == 0;
        });
        if (kept)
            continue;
        m_insertTries.erase(states[i].szReader);
        if ((states[i].dwEventState & SCARD_STATE_PRESENT) && !(states[i].dwEventState & SCARD_STATE_MUTE))
            gone.emplace_back(states[i].szReader);
    }
    {
        const ThreadMutexHolder hold(m_listLock);
        m_readerNames.swap(names);
        m_readerStates = fresh;
    }
    states = std::move(fresh);
    // Also when the last reader leaves and the service answers that there are none.
    for (const std::wstring& reader : gone)
        _OnTokenRemove(reader);
}

uint32_t CMonitor::_Report(const SlotEventRecord& record) {
    const ThreadMutexHolder gate(m_callbackGate);
    if (m_callbacksClosed || !m_callback)
        return 0;
    const uint32_t answer = m_callback(m_callbackContext, &record);
    if (answer != 0)
        TRACE_ERROR("slotEventCallback return [0x%08x]", static_cast<unsigned>(answer));
    return answer;
}

bool CMonitor::_OnTokenInsert(const std::wstring& reader) {
    TRACE_SCOPE("_OnTokenInsert");
    TRACE("_OnTokenInsert  strDeviceName = [%s]", Narrow(reader).c_str());
    const uint8_t readerType = _GetReaderType(reader);
    if (readerType == kReaderUnsupported) {
        TRACE("Unknown device inserted,we not support %s.", Narrow(reader).c_str());
        return false;
    }
    uint32_t slotId = 0;
    {
        const ThreadMutexHolder hold(m_tableLock);
        slotId = AllocFreeSlotId(reader, readerType);
    }
    TRACE(" new device inserted.");
    const uint32_t answer = _Report({slotId, KS_EVENT_TOKEN_INSERTED, 0, readerType, reader, reader});
    const ThreadMutexHolder hold(m_tableLock);
    m_slotTable[slotId] = {slotId, readerType, SCARD_STATE_PRESENT, SCARD_STATE_PRESENT, reader, reader};
    return answer == 0;
}

uint8_t CMonitor::_GetReaderType(const std::wstring& reader) {
    if (!_WaitServiceStarted()) {
        TRACE("SMART CARD SERVICE ERROR!!!!!!");
        return kReaderUnsupported;
    }
    const ScopedContext context;
    if (!context.get()) {
        TRACE("SMART CARD SERVICE ERROR!!!!!!");
        return kReaderUnsupported;
    }
    TRACE_WIDE(kTracePlain, L"Monitor SCardConnect Begin [%ls]", reader.c_str());
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const LONG connected = SCardConnectW(context.get(), reader.c_str(), SCARD_SHARE_SHARED,
                                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    TRACE_WIDE(kTracePlain, L"_GetReaderType Monitor SCardConnect End [%ls]", reader.c_str());
    if (connected != SCARD_S_SUCCESS) {
        TRACE_WARN("_GetReaderType Monitor SCardConnect return value [0x%08X]", static_cast<unsigned>(connected));
        return kReaderUnsupported;
    }
    const ScopedCard connection(card);

    std::array<wchar_t, 260> name{};
    std::array<uint8_t, 260> atr{};
    DWORD nameLength = 0, state = 0, atrLength = 0;
    const auto readStatus = [&] {
        nameLength = static_cast<DWORD>(name.size());
        atrLength = static_cast<DWORD>(atr.size());
        return SCardStatusW(card, name.data(), &nameLength, &state, &protocol, atr.data(), &atrLength);
    };
    if (readStatus() == static_cast<LONG>(SCARD_W_RESET_CARD)) {
        if (SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                           &protocol) != SCARD_S_SUCCESS)
            return kReaderResetMeanwhile;
        readStatus();
    }

    const SCARD_IO_REQUEST sendPci = {protocol, sizeof(SCARD_IO_REQUEST)};
    std::array<uint8_t, 6> answer{};
    DWORD answerLength = static_cast<DWORD>(answer.size());
    const LONG sent = SCardTransmit(card, &sendPci, kDeviceIdProbe.data(), static_cast<DWORD>(kDeviceIdProbe.size()),
                                    nullptr, answer.data(), &answerLength);
    const std::array<uint8_t, 4> deviceId = branding::DeviceId();
    const bool zero = std::all_of(answer.begin(), answer.begin() + 4, [](uint8_t b) { return b == 0; });
    if (!zero && !std::equal(deviceId.begin(), deviceId.end(), answer.begin()))
        return kReaderUnsupported;
    TRACE_WARN("_GetReaderType Monitor SCardStatus return value [0x%08X]", static_cast<unsigned>(sent));
    if (sent != SCARD_S_SUCCESS)
        return kReaderUnsupported;
    return ClassifyAtr(atr.data(), std::min<size_t>(atrLength, atr.size()));
}

uint32_t CMonitor::AllocFreeSlotId(const std::wstring& reader, uint8_t readerType) const {
    for (const auto& [id, record] : m_slotTable)
        if (record.slotName.find(kVirtualReaderMark) != std::wstring::npos ||
            SameNameIgnoringAsciiCase(record.slotName, reader))
            return id;
    if (m_slotTable.empty())
        return 1;
    for (const auto& [id, record] : m_slotTable)
        if (SameNameIgnoringAsciiCase(record.accessPath, reader))
            return id;
    for (const auto& [id, record] : m_slotTable)
        if (record.currentState == SCARD_STATE_EMPTY && record.readerType == readerType) {
            TRACE("AllocFreeSlotId empty slot,  %x", static_cast<unsigned>(id));
            return id;
        }
    for (uint32_t id = 1; id <= kLastSlotId; ++id)
        if (!m_slotTable.contains(id))
            return id;
    return 0;
}

void CMonitor::_OnTokenRemove(const std::wstring& reader) {
    SlotEventRecord record;
    {
        const ThreadMutexHolder hold(m_tableLock);
        const auto found = std::find_if(m_slotTable.begin(), m_slotTable.end(), [&](const auto& entry) {
            return SameNameIgnoringAsciiCase(entry.second.accessPath, reader);
        });
        if (found == m_slotTable.end())
            return;
        record = {found->first, KS_EVENT_TOKEN_REMOVED, 0, found->second.readerType, reader, found->second.slotName};
    }
    TRACE("start KS_EVENT_TOKEN_REMOVED message");
    _Report(record);
    {
        const ThreadMutexHolder hold(m_tableLock);
        MonitorSlotRecord& slot = m_slotTable[record.slotId];
        slot.accessPath.clear();
        slot.currentState = slot.eventState = SCARD_STATE_EMPTY;
    }
    TRACE("end KS_EVENT_TOKEN_REMOVED message");
}

void CMonitor::_RemoveAllTokens() {
    // The readers are seen anew once the service is back, each insertion with its tries.
    m_insertTries.clear();
    std::vector<std::wstring> present;
    {
        const ThreadMutexHolder hold(m_tableLock);
        for (const auto& [id, record] : m_slotTable)
            if (record.eventState & SCARD_STATE_PRESENT)
                present.push_back(record.accessPath);
    }
    for (const std::wstring& reader : present)
        _OnTokenRemove(reader);
}

} // namespace useal
