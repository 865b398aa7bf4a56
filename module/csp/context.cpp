// The provider's contexts of an environment. The manager's lock is the innermost of the module: it is held for the
// map operation alone, never while a slot lock is taken, since a slot's refresh calls in here under its own lock.
#include "csp/context.h"

#include "foundation/text.h"
#include "objects/container.h"
#include "p11/environment.h"
#include "slots/slot.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace useal {
namespace {

// Shared by every environment of the process: a handle is never given out twice until the counter wraps.
std::atomic<uint32_t> g_providerHandles = 0;

} // namespace

CCspContext::CCspContext(uint32_t providerHandle) : CSession(0), m_providerHandle(providerHandle) {}

// The session keys were destroyed by OnReleaseContext; hashes that the host never destroyed go with the context.
CCspContext::~CCspContext() = default;

CSlot* CCspContext::_GetSlot() const {
    KSCSP11Env* env = FindKSCSP11Env();
    return env && m_slotId != 0 ? env->m_slotMgr.GetSlot(m_slotId) : nullptr;
}

CP11Obj_Container* CCspContext::_LoadContainerObj() {
    if (m_containerName.empty())
        return nullptr;
    CSlot* slot = _GetSlot();
    if (!slot)
        return nullptr;
    m_containerObject = slot->GetContainer_strName(m_containerName);
    return m_containerObject;
}

CP11ObjBase* CCspContext::_GetContainerObject(uint32_t position) const {
    return m_containerObject ? m_containerObject->GetObjectAt(static_cast<int32_t>(position)) : nullptr;
}

std::string CCspContext::_ContainerNameA() const {
    return m_containerObject ? WStringToString(m_containerObject->GetName(), CP_ACP) : std::string();
}

std::shared_ptr<CCspHash> CCspContext::_FindHash(HCRYPTHASH handle) {
    if (handle == 0)
        return nullptr;
    const ThreadMutexHolder hold(m_hashLock);
    const auto found = std::find_if(m_hashes.begin(), m_hashes.end(), [&](const std::shared_ptr<CCspHash>& hash) {
        return reinterpret_cast<HCRYPTHASH>(hash.get()) == handle;
    });
    return found == m_hashes.end() ? nullptr : *found;
}

CspKeyRecord* CCspContext::_FindKeyRecord(uint32_t handle) {
    const auto found = m_sessionKeys.find(handle);
    return found == m_sessionKeys.end() ? nullptr : &found->second;
}

BOOL CspPutAnswer(ByteView answer, BYTE* pbData, DWORD* pcbData) {
    const auto size = static_cast<DWORD>(answer.size());
    if (!pbData) {
        *pcbData = size;
        return TRUE;
    }
    if (*pcbData < size) {
        *pcbData = size;
        return CspFail(ERROR_MORE_DATA);
    }
    if (!answer.empty())
        std::memcpy(pbData, answer.data(), answer.size());
    *pcbData = size;
    return TRUE;
}

CCspContextManager::~CCspContextManager() {
    // No context runs OnReleaseContext here: the environment is going, and with it the slots.
    std::map<uint32_t, std::shared_ptr<CCspContext>> contexts;
    {
        const ThreadMutexHolder hold(m_lock);
        contexts.swap(m_contexts);
    }
}

uint32_t CCspContextManager::Initialize() {
    return 0;
}

std::shared_ptr<CCspContext> CCspContextManager::CreateContext() {
    const uint32_t handle = ++g_providerHandles;
    if (handle == 0)
        return nullptr;
    auto context = std::make_shared<CCspContext>(handle);
    const ThreadMutexHolder hold(m_lock);
    m_contexts.emplace(handle, context);
    return context;
}

std::shared_ptr<CCspContext> CCspContextManager::Find(uint32_t handle) {
    const ThreadMutexHolder hold(m_lock);
    const auto found = m_contexts.find(handle);
    return found == m_contexts.end() ? nullptr : found->second;
}

uint32_t CCspContextManager::ReleaseContext(uint32_t handle) {
    // The context itself goes when the last call that found it ends, outside the manager's lock.
    std::shared_ptr<CCspContext> released;
    const ThreadMutexHolder hold(m_lock);
    const auto found = handle == 0 ? m_contexts.end() : m_contexts.find(handle);
    if (found == m_contexts.end())
        return static_cast<uint32_t>(NTE_BAD_UID);
    released = std::move(found->second);
    m_contexts.erase(found);
    return 0;
}

uint32_t CCspContextManager::RefreshContainers(uint32_t slotId) {
    // The lookups take no slot lock, so the manager's lock may stay held through the walk.
    const ThreadMutexHolder hold(m_lock);
    for (const auto& [handle, context] : m_contexts)
        if (context->m_slotId == slotId)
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
