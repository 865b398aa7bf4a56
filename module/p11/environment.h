// All state of the module for one terminal session of the host process: its slots, PKCS#11 sessions, provider
// contexts and settings. Every entry point of every interface reaches the managers through GetKSCSP11Env.
#pragma once

#include "foundation/threads.h"
#include "foundation/win_app.h"
#include "p11/library_state.h"
#include "p11/provider_contexts.h"
#include "p11/session_manager.h"
#include "slots/slot_environment.h"
#include "slots/slot_manager.h"

#include <cstdint>
#include <memory>

namespace useal {

// The environment's settings; built-in values only.
struct ConfigCentre {
    uint32_t lang_id = 1033;
    uint8_t key_extension_sig = 1;  // the provider may decrypt with the signature pair when there is no exchange pair
    uint8_t soft_keyboard_mdwr = 0; // the PIN change dialog's soft keyboard
};

// The key of the environment of a terminal session whose id cannot be read.
inline constexpr uint32_t kUnknownSessionId = 0xFFFFFFFF;

class KSCSP11Env final : public ISlotEnvironment {
public:
    KSCSP11Env();
    virtual ~KSCSP11Env();
    KSCSP11Env(const KSCSP11Env&) = delete;
    KSCSP11Env& operator=(const KSCSP11Env&) = delete;

    bool Initialize();
    void LoadDefaultConfig();

    void NotifySlotEvent(uint32_t slotId, uint32_t event, uint32_t param, const std::wstring& accessPath,
                         const std::wstring& slotName, uint32_t value) override;
    uint32_t CountSessions(uint32_t slotId) override;
    void CloseEverySession() override;
    CK_RV RefreshContainers(uint32_t slotId) override;

    CP11Env m_p11Env;
    CSlotManager m_slotMgr;
    CP11SessionManager m_sessionMgr;
    std::unique_ptr<IProviderContexts> m_cspContexts;
    ConfigCentre m_ConfigCentre;
};

struct KSCSP11EnvHolder {
    // 0: not initialised (new, or the last initialisation failed); 1: initialised or being initialised.
    uint8_t initialised = 0;
    KSCSP11Env env;
    // Set when the initialisation that the mark announces has ended, so that other threads of the session wait for it.
    OwnedHandle initialisedEvent;
};

// The environment of the calling thread's terminal session, created and initialised on first use. Never null.
KSCSP11Env* GetKSCSP11Env();
// The environment of the calling thread's terminal session when it exists, or null. It creates nothing, waits for
// nothing and starts no thread: for the paths that run under a slot lock or on the module's own threads.
KSCSP11Env* FindKSCSP11Env();
void CleanupNoneExistSessions();
void CleanupExistSessions();

// 0 from InitInstance on, 1 from ExitInstance on.
extern uint8_t g_processExiting;

class CKscsp11App final : public CWinApp {
public:
    BOOL InitInstance() override;
    int ExitInstance() override;
};

// The module's application; DllMain refers to it, so that it is linked.
extern CKscsp11App theApp;

} // namespace useal
