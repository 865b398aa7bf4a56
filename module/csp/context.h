// The provider's state for one provider handle, bound to a slot and at most one key container on its token, and the
// manager that owns the contexts of an environment and maps handles to them.
#pragma once

#include "foundation/threads.h"
#include "p11/provider_contexts.h"
#include "p11/session.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace useal {

class CP11Obj_Container;
class KSCSP11Env;

class CCspContext final : public CSession {
public:
    explicit CCspContext(uint32_t providerHandle);
    ~CCspContext() override;

    // The container of the context's name in its slot, or null; see the source for what stays unchanged.
    CP11Obj_Container* _LoadContainerObj();

    uint32_t m_providerHandle;
    std::wstring m_containerName;
    uint32_t m_enumAlgsIndex = 0;
    uint32_t m_enumAlgsExIndex = 0;
    uint32_t m_keyEncrypt = 0x80000000;
    uint32_t m_keyDecrypt = 0x80000000;
    uint32_t m_encryptKeyHandle = 0;
    uint32_t m_decryptKeyHandle = 0;
    uint32_t m_cipherMode = 1; // CRYPT_MODE_CBC
    CP11Obj_Container* m_containerObject = nullptr;
    uint8_t m_acquireFlags[3] = {}; // verify context, silent, needs a token
    uint32_t m_rc2EffectiveKeyLength = 0;
    uint8_t m_bAlreadyShowUI = 0;
};

class CCspContextManager final : public IProviderContexts {
public:
    CCspContextManager() = default;
    ~CCspContextManager() override;

    uint32_t Initialize() override;
    // A new context under a new handle; null when the process-wide counter gives 0.
    CCspContext* CreateContext();
    CCspContext* Find(uint32_t handle);
    // 0, or NTE_BAD_UID.
    uint32_t ReleaseContext(uint32_t handle);
    uint32_t RefreshContainers() override;

private:
    ThreadMutex m_lock; // the innermost lock: held only for the map operation itself
    std::map<uint32_t, std::unique_ptr<CCspContext>> m_contexts;
};

// The context manager of an environment.
CCspContextManager& GetCspContextManager(KSCSP11Env& env);

} // namespace useal
