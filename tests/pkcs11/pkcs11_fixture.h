// What the tests of the PKCS#11 exports share: the shipped DLL, loaded by its name as a host program loads it, with
// its functions looked up by name; a token made ready in a process of its own; a session on it.
#pragma once

#include "foundation/cryptoki.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace useal::test {

#define USEAL_P11_EXPORTS(X)                                                                                           \
    X(C_Initialize)                                                                                                    \
    X(C_Finalize)                                                                                                      \
    X(C_GetInfo)                                                                                                       \
    X(C_GetSlotList)                                                                                                   \
    X(C_GetSlotInfo)                                                                                                   \
    X(C_GetTokenInfo)                                                                                                  \
    X(C_WaitForSlotEvent)                                                                                              \
    X(C_GetMechanismList)                                                                                              \
    X(C_GetMechanismInfo)                                                                                              \
    X(C_InitToken)                                                                                                     \
    X(C_OpenSession)                                                                                                   \
    X(C_CloseSession)                                                                                                  \
    X(C_CloseAllSessions)                                                                                              \
    X(C_GetSessionInfo)                                                                                                \
    X(C_Login)                                                                                                         \
    X(C_Logout)                                                                                                        \
    X(C_InitPIN)                                                                                                       \
    X(C_SetPIN)                                                                                                        \
    X(C_DigestKey)                                                                                                     \
    X(C_GetFunctionStatus)                                                                                             \
    X(C_SeedRandom)

// The exports of the loaded DLL. A name that the DLL does not export stays null and fails the test that loads it.
struct Cryptoki {
#define USEAL_P11_MEMBER(name) CK_##name name = nullptr;
    USEAL_P11_EXPORTS(USEAL_P11_MEMBER)
#undef USEAL_P11_MEMBER
};

// Loaded on first use, for the rest of the process.
const Cryptoki& P11();

// A started smart-card service with one token, initialised at low level with the build's defaults by another
// process before this one calls the DLL. Fails the test when it cannot.
void StartReadyToken();
// The id of the first slot that holds a token; the library is initialised.
CK_SLOT_ID TokenSlot();

// A ready token, the library initialised for each test and finalised after it, and the token's slot.
class ReadyTokenTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    CK_SLOT_ID m_slot = 0;
};

// A session that closes itself.
class SessionOn {
public:
    SessionOn(CK_SLOT_ID slot, CK_FLAGS flags);
    ~SessionOn();
    SessionOn(const SessionOn&) = delete;
    SessionOn& operator=(const SessionOn&) = delete;

    CK_RV Opened() const { return m_opened; }
    CK_SESSION_HANDLE Handle() const { return m_handle; }

private:
    // Before the result, which the opening writes it beside.
    CK_SESSION_HANDLE m_handle = CK_INVALID_HANDLE;
    CK_RV m_opened;
};

} // namespace useal::test
