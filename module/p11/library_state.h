// The PKCS#11 library state of one environment: how often C_Initialize has been called without its C_Finalize, the
// lock that guards that count, and the inner functions of C_Initialize, C_Finalize and C_GetInfo.
#pragma once

#include "foundation/cryptoki.h"
#include "foundation/threads.h"

#include <cstdint>
#include <memory>

namespace useal {

// The environment's in-process lock. The module uses its own locks whatever mutex functions a caller offers.
class P11Mutex {
public:
    P11Mutex() = default;
    virtual ~P11Mutex() = default;
    P11Mutex(const P11Mutex&) = delete;
    P11Mutex& operator=(const P11Mutex&) = delete;

    // Each answers CKR_OK. Creating it again keeps the lock that exists, so that a holder is never left with a lock
    // that went away under it.
    CK_RV _CreateNative();
    CK_RV Lock();
    CK_RV Unlock();
    CK_RV Destroy();

private:
    std::unique_ptr<ThreadMutex> m_mutex;
};

class CP11Env {
public:
    CP11Env() = default;
    virtual ~CP11Env() = default;
    CP11Env(const CP11Env&) = delete;
    CP11Env& operator=(const CP11Env&) = delete;

    // Creates the lock; run by the environment's initialisation, before any C_Initialize.
    CK_RV Initialize();
    // The callers hold a LockP11EnvHolder. AddRef raises the count also when it answers
    // CKR_CRYPTOKI_ALREADY_INITIALIZED, so every C_Initialize needs its C_Finalize.
    CK_RV AddRef();
    CK_RV ReleaseRef();
    static CK_RV CheckInitArgs(const CK_C_INITIALIZE_ARGS* args);

    // The test that most functions apply first.
    bool IsInitialized() const { return m_initCount > 0; }

    int32_t m_initCount = 0;
    P11Mutex m_mutex;
};

class LockP11EnvHolder {
public:
    explicit LockP11EnvHolder(CP11Env& env) : m_env(env) { m_env.m_mutex.Lock(); }
    virtual ~LockP11EnvHolder() { m_env.m_mutex.Unlock(); }
    LockP11EnvHolder(const LockP11EnvHolder&) = delete;
    LockP11EnvHolder& operator=(const LockP11EnvHolder&) = delete;

private:
    CP11Env& m_env;
};

CK_RV _C_Initialize(CK_VOID_PTR initArgs);
CK_RV _C_Finalize(CK_VOID_PTR reserved);
CK_RV _C_GetInfo(CK_INFO_PTR info);

} // namespace useal
