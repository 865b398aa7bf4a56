// The provider's contexts of an environment. The manager's lock is the innermost of the module: it is held for the
// map operation alone, never while a slot lock is taken, since a slot's refresh calls in here under its own lock.
#include "csp/context.h"

#include "p11/environment.h"

#include <atomic>

namespace useal {
namespace {

// Shared by every environment of the process: a handle is never given out twice until the counter wraps.
std::atomic<uint32_t> g_providerHandles = 0;

} // namespace

CCspContext::CCspContext(uint32_t providerHandle) : CSession(0), m_providerHandle(providerHandle) {}

CCspContext::~CCspContext() = default;

CP11Obj_Container* CCspContext::_LoadContainerObj() {
    if (m_containerName.empty())
        return nullptr;
    KSCSP11Env* env = FindKSCSP11Env();
    CSlot* slot = env ? env->m_slotMgr.GetSlot(m_slotId) : nullptr;
    if (!slot)
        return nullptr;
    m_containerObject = slot->GetContainer_strName(m_containerName);
    return m_containerObject;
}

CCspContextManager::~CCspContextManager() = default;

uint32_t CCspContextManager::Initialize() {
    return 0;
}

CCspContext* CCspContextManager::CreateContext() {
    const uint32_t handle = ++g_providerHandles;
    if (handle == 0)
        return nullptr;
    auto context = std::make_unique<CCspContext>(handle);
    CCspContext* created = context.get();
    const ThreadMutexHolder hold(m_lock);
    m_contexts.emplace(handle, std::move(context));
    return created;
}

CCspContext* CCspContextManager::Find(uint32_t handle) {
    const ThreadMutexHolder hold(m_lock);
    const auto found = m_contexts.find(handle);
    return found == m_contexts.end() ? nullptr : found->second.get();
}

uint32_t CCspContextManager::ReleaseContext(uint32_t handle) {
    std::unique_ptr<CCspContext> released;
    {
        const ThreadMutexHolder hold(m_lock);
        const auto found = handle == 0 ? m_contexts.end() : m_contexts.find(handle);
        if (found == m_contexts.end())
            return static_cast<uint32_t>(NTE_BAD_UID);
        released = std::move(found->second);
        m_contexts.erase(found);
    }
    return 0;
}

uint32_t CCspContextManager::RefreshContainers() {
    // The lookups take no slot lock, so the manager's lock may stay held through the walk: no context is released
    // under it.
    const ThreadMutexHolder hold(m_lock);
    for (const auto& [handle, context] : m_contexts)
        context->_LoadContainerObj();
    return 0;
}

std::unique_ptr<IProviderContexts> NewProviderContexts() {
    return std::make_unique<CCspContextManager>();
}

CCspContextManager& GetCspContextManager(KSCSP11Env& env) {
    return static_cast<CCspContextManager&>(*env.m_cspContexts);
}

} // namespace useal
