// What the provider's tests share: the provider by its registered name, tokens made ready by another process, a
// context that owns its handle, and the platform's own software provider as the other party.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"
#include "support/shipped_dll.h"

#include <windows.h>

#include <wincrypt.h>

#include <gtest/gtest.h>

#include <string>

namespace useal::test {

// The name under which the prefix registers the provider, as its installer does.
inline constexpr char kProviderName[] = "Keystrand uSeal6200MQ CSP For PX";
inline constexpr wchar_t kProviderNameW[] = L"Keystrand uSeal6200MQ CSP For PX";

// A provider handle that is released when it goes.
class Provider {
public:
    Provider() = default;
    explicit Provider(HCRYPTPROV handle) : m_handle(handle) {}
    ~Provider() { Reset(); }
    Provider(Provider&& other) noexcept : m_handle(other.Release()) {}
    Provider& operator=(Provider&& other) noexcept {
        if (this != &other) {
            Reset();
            m_handle = other.Release();
        }
        return *this;
    }
    HCRYPTPROV get() const { return m_handle; }
    operator HCRYPTPROV() const { return m_handle; }
    explicit operator bool() const { return m_handle != 0; }
    HCRYPTPROV Release() { return std::exchange(m_handle, 0); }
    void Reset() {
        if (m_handle)
            CryptReleaseContext(m_handle, 0);
        m_handle = 0;
    }

private:
    HCRYPTPROV m_handle = 0;
};

// A key or hash handle of the platform that is destroyed when it goes.
class Key {
public:
    Key() = default;
    explicit Key(HCRYPTKEY handle) : m_handle(handle) {}
    ~Key() {
        if (m_handle)
            CryptDestroyKey(m_handle);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HCRYPTKEY* out() { return &m_handle; }
    operator HCRYPTKEY() const { return m_handle; }

private:
    HCRYPTKEY m_handle = 0;
};

class Hash {
public:
    Hash() = default;
    ~Hash() {
        if (m_handle)
            CryptDestroyHash(m_handle);
    }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    HCRYPTHASH* out() { return &m_handle; }
    operator HCRYPTHASH() const { return m_handle; }

private:
    HCRYPTHASH m_handle = 0;
};

// A started smart-card service with `tokens` tokens, each initialised at low level with the build's defaults by
// another process before this one calls the provider. Fails the test when it cannot.
void StartReadyTokens(unsigned tokens = 1);

// An export of the provider, looked up by name in the loaded DLL, for the calls that the platform's Crypt* functions
// would refuse before the provider saw them (foreign and stale handles, null pointers). Null, with a failed test, when
// the DLL does not export it.
template <class Function>
Function Export(const char* name) {
    const auto function = ShippedExport<Function>(LoadShippedDll(), name);
    EXPECT_NE(function, nullptr) << name;
    return function;
}

// CryptAcquireContext of this provider; the handle, or an empty one with GetLastError telling why.
Provider Acquire(const char* container, DWORD flags);
// CryptAcquireContext with CRYPT_DELETEKEYSET, which gives no handle back.
bool DeleteContainer(const char* container, DWORD flags = 0);
// The platform's own software provider, for a context without container: the other party of the tests.
Provider SoftwareProvider();

// Gives the build's default user PIN to the provider, which logs the user of the context's token in.
void LogIn(HCRYPTPROV provider);

// The user logged in on every present token through the PKCS#11 interface of the same DLL, which the provider's
// contexts share: the sessions stay open, and with them the login, until this goes.
class Pkcs11Login {
public:
    Pkcs11Login();
    ~Pkcs11Login();
    Pkcs11Login(const Pkcs11Login&) = delete;
    Pkcs11Login& operator=(const Pkcs11Login&) = delete;

private:
    void LogInEveryToken();

    const CK_FUNCTION_LIST* m_p11 = nullptr;
};

// The error code of a call that must fail: FALSE and GetLastError, or 0 with a failed test when it succeeded.
#define EXPECT_CSP_ERROR(call, error)                                                                                  \
    do {                                                                                                               \
        SetLastError(0);                                                                                               \
        EXPECT_FALSE(call);                                                                                            \
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(error)) << #call;                                                 \
    } while (0)

// A ready token, the user logged in through the PIN parameter, and a new container bound to `m_provider`: where
// most tests start.
class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override;

    static constexpr char kContainer[] = "csp-test";
    Provider m_provider;
};

} // namespace useal::test
