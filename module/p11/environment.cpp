// The module shell: the application object that loading and unloading run through, and the environments of the
// terminal sessions of the host process, created on first use and deleted once their session has ended.
#include "p11/environment.h"

#include "foundation/branding.h"
#include "foundation/csp_error.h"
#include "foundation/multi_language.h"
#include "foundation/os_info.h"
#include "foundation/procedure.h"
#include "foundation/trace.h"
#include "objects/object_slot.h"
#include "share/source/kernel_owners.h"

#include <windows.h>
#include <wtsapi32.h>

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace useal {

uint8_t g_processExiting = 0;

// Constructed first of the module's shell objects and destroyed last.
CKscsp11App theApp;

namespace {

using HolderPtr = std::unique_ptr<KSCSP11EnvHolder>;

ThreadMutex g_envMapLock;
std::map<uint32_t, HolderPtr> g_envMap;

// The environment whose initialisation this thread runs: its own calls during it neither wait for it nor start its
// monitor.
thread_local KSCSP11EnvHolder* t_initialising = nullptr;
// The environment on whose behalf this thread runs a refresh: a slot's monitor or receiver thread may belong to
// another session's environment than its token would name.
thread_local KSCSP11Env* t_acting = nullptr;

uint32_t CallerSessionId() {
    uint32_t id = 0;
    return GetTokenSessionId(&id) ? id : kUnknownSessionId;
}

// The terminal sessions of the local server; none when they cannot be listed.
std::optional<std::set<uint32_t>> ExistingSessions() {
    using Enumerate = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, WTS_SESSION_INFOW**, DWORD*);
    using FreeMemory = void(WINAPI*)(void*);
    const OwnedLibrary library(LoadSystemLibrary(L"wtsapi32.dll"));
    const auto enumerate = GetProcedure<Enumerate>(library.get(), "WTSEnumerateSessionsW");
    const auto freeMemory = GetProcedure<FreeMemory>(library.get(), "WTSFreeMemory");
    WTS_SESSION_INFOW* list = nullptr;
    DWORD count = 0;
    if (!enumerate || !freeMemory || !enumerate(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count))
        return std::nullopt;
    std::set<uint32_t> sessions;
    for (DWORD i = 0; i < count && list; ++i)
        sessions.insert(list[i].SessionId);
    freeMemory(list);
    return sessions;
}

// No thread initialises the environment at the moment.
bool IsSettled(const KSCSP11EnvHolder& holder) {
    return WaitForSingleObject(holder.initialisedEvent.get(), 0) == WAIT_OBJECT_0;
}

// Takes the environments out of the map that `ends` names; the caller destroys them after releasing the map's
// lock, since an environment's destruction waits for its monitor's callback, which may look the map up.
template <class Ends>
std::vector<HolderPtr> TakeEnvironments(Ends ends) {
    std::vector<HolderPtr> taken;
    for (auto entry = g_envMap.begin(); entry != g_envMap.end();) {
        if (entry->first == kUnknownSessionId || !ends(entry->first, *entry->second)) {
            ++entry;
            continue;
        }
        taken.push_back(std::move(entry->second));
        entry = g_envMap.erase(entry);
    }
    return taken;
}

// What the slots ask of the environment when no environment of the calling thread's session exists.
class DetachedEnvironment final : public ISlotEnvironment {
public:
    void NotifySlotEvent(uint32_t, uint32_t, uint32_t, const std::wstring&, const std::wstring&, uint32_t) override {}
    uint32_t CountSessions(uint32_t) override { return 0; }
    void CloseEverySession() override {}
    CK_RV RefreshContainers(uint32_t) override { return CKR_OK; }
};

// How the objects find their slot: in the environment of the calling thread's session.
class EnvironmentObjectSlots final : public IObjectSlots {
public:
    IObjectSlot* GetSlot(uint32_t slotId) override {
        KSCSP11Env* env = FindKSCSP11Env();
        return env ? env->m_slotMgr.GetSlot(slotId) : nullptr;
    }

    CP11ObjBase* GetSessionObject(uint32_t sessionHandle, uint32_t objectHandle) override {
        KSCSP11Env* env = FindKSCSP11Env();
        CP11Session* session = env ? env->m_sessionMgr.Find(sessionHandle) : nullptr;
        CSlot* slot = session ? env->m_slotMgr.GetSlot(session->m_slotId) : nullptr;
        return slot ? slot->GetObject(objectHandle) : nullptr;
    }
};

EnvironmentObjectSlots g_objectSlots;

} // namespace

KSCSP11Env::KSCSP11Env() : m_cspContexts(NewProviderContexts()) {}

KSCSP11Env::~KSCSP11Env() {
    {
        TRACE_SCOPE("Rlease_KSCSP11Env");
        m_slotMgr.CancelWaitForSlotEvent();
        m_slotMgr.StopMonitor();
    }
}

bool KSCSP11Env::Initialize() {
    if (m_p11Env.Initialize() != CKR_OK)
        return false;
    LoadDefaultConfig();
    if (m_slotMgr.Initialize() != kIpcOk)
        return false;
    TRACE("m_slotMgr.Initialize() end......");
    if (m_sessionMgr.Initialize() != CKR_OK)
        return false;
    return m_cspContexts && m_cspContexts->Initialize() == 0;
}

void KSCSP11Env::LoadDefaultConfig() {
    switch (GetUserDefaultUILanguage()) {
    case 1028:
    case 3076:
    case 4100:
    case 5124:
        m_ConfigCentre.lang_id = 1028;
        break;
    case 2052:
        m_ConfigCentre.lang_id = 2052;
        break;
    default:
        m_ConfigCentre.lang_id = 1033;
        break;
    }
    MultiLanguage::SetLanguageId(m_ConfigCentre.lang_id);
    m_ConfigCentre.key_extension_sig = 1;
    m_ConfigCentre.soft_keyboard_mdwr = 0;
}

void KSCSP11Env::NotifySlotEvent(uint32_t slotId, uint32_t event, uint32_t param, const std::wstring& accessPath,
                                 const std::wstring& slotName, uint32_t value) {
    m_slotMgr.NotifySlotEvent(slotId, event, param, accessPath, slotName, value);
}

uint32_t KSCSP11Env::CountSessions(uint32_t slotId) {
    return m_sessionMgr.CountSessions(slotId);
}

void KSCSP11Env::CloseEverySession() {
    m_sessionMgr.CloseEverySession();
}

CK_RV KSCSP11Env::RefreshContainers(uint32_t slotId) {
    KSCSP11Env* const outer = std::exchange(t_acting, this);
    const ScopeExit restore([outer] { t_acting = outer; });
    return m_cspContexts ? m_cspContexts->RefreshContainers(slotId) : CKR_OK;
}

void CleanupNoneExistSessions() {
    TRACE_SCOPE("CleanupNoneExistSessions");
    const std::optional<std::set<uint32_t>> sessions = ExistingSessions();
    if (!sessions)
        return;
    std::vector<HolderPtr> ended;
    {
        const ThreadMutexHolder hold(g_envMapLock);
        ended = TakeEnvironments([&](uint32_t id, const KSCSP11EnvHolder& holder) {
            // An environment whose initialisation still runs on another thread is left to the next call.
            if (sessions->contains(id) || !IsSettled(holder))
                return false;
            TRACE("delete not exit session");
            return true;
        });
    }
}

void CleanupExistSessions() {
    std::vector<HolderPtr> ended;
    {
        const ThreadMutexHolder hold(g_envMapLock);
        TRACE_SCOPE("CleanupExistSessions");
        if (!ExistingSessions())
            return;
        ended = TakeEnvironments([](uint32_t, const KSCSP11EnvHolder&) { return true; });
    }
}

KSCSP11Env* GetKSCSP11Env() {
    CleanupNoneExistSessions();
    KSCSP11EnvHolder* holder = nullptr;
    bool initialise = false;
    {
        const ThreadMutexHolder hold(g_envMapLock);
        const uint32_t id = CallerSessionId();
        TRACE("session_id[%d]", static_cast<int>(id));
        auto entry = g_envMap.find(id);
        if (entry == g_envMap.end()) {
            // Made before it enters the map: when memory runs out, no entry without an environment is left behind
            // for the next lookup or cleanup.
            auto made = std::make_unique<KSCSP11EnvHolder>();
            made->initialisedEvent.reset(CreateEventW(nullptr, TRUE, TRUE, nullptr));
            entry = g_envMap.emplace(id, std::move(made)).first;
        }
        holder = entry->second.get();
        if (holder->initialised == 0) {
            holder->initialised = 1;
            ResetEvent(holder->initialisedEvent.get());
            initialise = true;
        }
    }
    if (initialise) {
        t_initialising = holder;
        bool initialised = false;
        const ScopeExit ended([&] {
            t_initialising = nullptr;
            if (!initialised) {
                const ThreadMutexHolder hold(g_envMapLock);
                holder->initialised = 0;
            }
            SetEvent(holder->initialisedEvent.get());
        });
        initialised = holder->env.Initialize();
    } else if (t_initialising == holder) {
        return &holder->env;
    } else {
        // Another thread initialises the environment: its slots and managers are not ready before it is done.
        WaitForSingleObject(holder->initialisedEvent.get(), INFINITE);
    }
    holder->env.m_slotMgr.StartMonitor();
    return &holder->env;
}

KSCSP11Env* FindKSCSP11Env() {
    if (t_acting)
        return t_acting;
    const ThreadMutexHolder hold(g_envMapLock);
    const auto found = g_envMap.find(CallerSessionId());
    return found == g_envMap.end() ? nullptr : &found->second->env;
}

ISlotEnvironment& GetSlotEnvironment() {
    static DetachedEnvironment detached;
    KSCSP11Env* env = FindKSCSP11Env();
    return env ? static_cast<ISlotEnvironment&>(*env) : detached;
}

BOOL CKscsp11App::InitInstance() {
    TRACE_SCOPE("InitInstance");
    g_processExiting = 0;
    // The provider's exports keep their last error there; without it they could not report a failure.
    if (!AllocateCspErrorSlot())
        return FALSE;
    MultiLanguage::SetPathFromRegistry(branding::RegistryKey(), branding::LanguageFileStem());
    char fileName[1024] = {};
    GetModuleFileNameA(nullptr, fileName, sizeof fileName - 1);
    TRACE("szFileName:%s", fileName);
    SetObjectSlots(&g_objectSlots);
    return CWinApp::InitInstance();
}

int CKscsp11App::ExitInstance() {
    if (CWinApp::IsProcessExiting()) {
        // The system has ended the other threads already, whatever locks they held, the trace's among them: an
        // environment's teardown, even a trace line, could wait for ever. The process's end releases what the
        // environments hold, and the other processes drop its registration when they find it gone.
        for (auto& [id, holder] : g_envMap)
            static_cast<void>(holder.release());
    } else {
        TRACE_SCOPE("ExitInstance");
        CleanupExistSessions();
        // What stays (the environment of an unknown session, or all of them when the sessions cannot be listed)
        // is left to the process's end as it is, but its threads run the module's code, which goes now. They are
        // stopped outside the map's lock, which a running monitor callback may wait for.
        std::vector<KSCSP11Env*> kept;
        {
            const ThreadMutexHolder hold(g_envMapLock);
            for (auto& [id, holder] : g_envMap)
                kept.push_back(&holder.release()->env);
            g_envMap.clear();
        }
        for (KSCSP11Env* env : kept) {
            env->m_slotMgr.CancelWaitForSlotEvent();
            env->m_slotMgr.StopThreads();
        }
    }
    g_processExiting = 1;
    SetObjectSlots(nullptr);
    FreeCspErrorSlot();
    return CWinApp::ExitInstance();
}

} // namespace useal
