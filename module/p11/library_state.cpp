// C_Initialize counts its callers per environment; C_Finalize lowers the count and wakes the slot-event waiters.
// Neither creates nor deletes anything else: sessions, logins and objects outlive a C_Finalize.
#include "p11/library_state.h"

#include "foundation/branding.h"
#include "foundation/os_info.h"
#include "foundation/padded_field.h"
#include "foundation/trace.h"
#include "p11/environment.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace useal {
namespace {

// CK_C_INITIALIZE_ARGS as a caller lays it out; read through this record so that the platform's CreateMutex macro
// cannot rename a field.
#pragma pack(push, 1)
struct InitArgsRecord {
    void* createMutex;
    void* destroyMutex;
    void* lockMutex;
    void* unlockMutex;
    uint32_t flags;
    void* reserved;
};
#pragma pack(pop)
static_assert(sizeof(InitArgsRecord) == 44 && offsetof(InitArgsRecord, flags) == 32 &&
              offsetof(InitArgsRecord, reserved) == 36);
static_assert(sizeof(CK_C_INITIALIZE_ARGS) == sizeof(InitArgsRecord));
static_assert(sizeof(CK_INFO) == 72);

constexpr CK_VERSION kCryptokiVersion = {2, 20};
constexpr CK_VERSION kLibraryVersion = {1, 20};

// Set by the first C_Initialize whose arguments pass; later calls do not look at theirs.
uint8_t g_initArgsAccepted = 0;

void PutPadded(CK_UTF8CHAR (&field)[32], const std::wstring& text) {
    std::fill(std::begin(field), std::end(field), ' ');
    WideToPaddedUtf8(field, text.c_str(), sizeof field);
}

} // namespace

CK_RV P11Mutex::_CreateNative() {
    if (!m_mutex)
        m_mutex = std::make_unique<ThreadMutex>();
    return CKR_OK;
}

CK_RV P11Mutex::Lock() {
    if (m_mutex)
        m_mutex->Lock();
    return CKR_OK;
}

CK_RV P11Mutex::Unlock() {
    if (m_mutex)
        m_mutex->Unlock();
    return CKR_OK;
}

CK_RV P11Mutex::Destroy() {
    m_mutex.reset();
    return CKR_OK;
}

CK_RV CP11Env::Initialize() {
    return m_mutex._CreateNative();
}

CK_RV CP11Env::AddRef() {
    TRACE_SCOPE("CP11Env_AddRef");
    ++m_initCount;
    return m_initCount > 1 ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_OK;
}

CK_RV CP11Env::ReleaseRef() {
    TRACE_SCOPE("CP11Env_ReleaseRef");
    // Two C_Finalize calls that both passed the test before the lock must not leave the count below 0: the next
    // C_Initialize would then answer CKR_OK and leave the library uninitialised.
    if (m_initCount <= 0)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    --m_initCount;
    return CKR_OK;
}

CK_RV CP11Env::CheckInitArgs(const CK_C_INITIALIZE_ARGS* args) {
    static constexpr InitArgsRecord kNone = {};
    InitArgsRecord record{};
    if (args)
        std::memcpy(&record, args, sizeof record);
    if (!args || std::memcmp(&record, &kNone, sizeof record) == 0) {
        TRACE("applications want to access library without multi-thread!");
        return CKR_OK;
    }
    if (record.reserved) {
        TRACE_WARN("'pReserved' of the initialize args should be NULL.");
        return CKR_ARGUMENTS_BAD;
    }
    if (record.flags != 0 && !(record.flags & (CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK))) {
        TRACE_WARN("'flags' of the initialize args invalid.");
        return CKR_ARGUMENTS_BAD;
    }
    const int functions = (record.createMutex ? 1 : 0) + (record.destroyMutex ? 1 : 0) + (record.lockMutex ? 1 : 0) +
                          (record.unlockMutex ? 1 : 0);
    if (functions != 0 && functions != 4) {
        TRACE_ERROR("number of mutex functions of the initialize args invalid.");
        return CKR_ARGUMENTS_BAD;
    }
    if (record.flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS)
        TRACE("app want to not create thread.");
    if (!(record.flags & CKF_OS_LOCKING_OK) && record.createMutex)
        TRACE("use the application supplied mutex functions.");
    else
        TRACE("use the native OS mutex functions.");
    return CKR_OK;
}

CK_RV _C_Initialize(CK_VOID_PTR initArgs) {
    KSCSP11Env* env = GetKSCSP11Env();
    if (!g_initArgsAccepted) {
        if (const CK_RV checked = CP11Env::CheckInitArgs(static_cast<const CK_C_INITIALIZE_ARGS*>(initArgs));
            checked != CKR_OK)
            return checked;
        g_initArgsAccepted = 1;
    }
    const LockP11EnvHolder hold(env->m_p11Env);
    const CK_RV added = env->m_p11Env.AddRef();
    // The first caller after a C_Finalize may wait for slot events again; the waiters that the C_Finalize released
    // have gone.
    if (added == CKR_OK)
        env->m_slotMgr.ResumeWaitForSlotEvent();
    return added;
}

CK_RV _C_Finalize(CK_VOID_PTR reserved) {
    TRACE_SCOPE("_C_Finalize");
    if (reserved)
        return CKR_ARGUMENTS_BAD;
    if (g_processExiting)
        return CKR_OK;
    KSCSP11Env* env = GetKSCSP11Env();
    if (!env->m_p11Env.IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Before the lock: a waiter holds no lock of ours, and must not keep this call waiting.
    env->m_slotMgr.CancelWaitForSlotEvent();
    if (COSInfo().IsWin10())
        env->m_slotMgr.StopMonitor();
    const LockP11EnvHolder hold(env->m_p11Env);
    return env->m_p11Env.ReleaseRef();
}

CK_RV _C_GetInfo(CK_INFO_PTR info) {
    if (!GetKSCSP11Env()->m_p11Env.IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    info->cryptokiVersion = kCryptokiVersion;
    info->flags = 0;
    info->libraryVersion = kLibraryVersion;
    PutPadded(info->libraryDescription, branding::LibraryDescription());
    PutPadded(info->manufacturerID, branding::LibraryManufacturer());
    return CKR_OK;
}

} // namespace useal
