// A host program that has used the token may unload the library and go on, and end, without calling into it again.
#include "host_program.h"
#include "pkcs11_fixture.h"
#include "support/peer.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <cstring>

namespace useal::test {
namespace {

// Logs in, which puts the library's cryptography to work, then lets the library go; the process's end is the test.
PEER_ROLE(LogsInAndUnloadsTheLibrary) {
    const HMODULE dll = LoadLibraryW(L"PXTrambleCsp_6200MQ.dll");
    ASSERT_NE(dll, nullptr);
    const auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(reinterpret_cast<void*>(GetProcAddress(dll, "C_GetFunctionList")));
    ASSERT_NE(getFunctionList, nullptr);
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    ASSERT_EQ(getFunctionList(&p11), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_EQ(p11->C_Login(session, CKU_USER, Utf8(settings::kDefaultUserPin),
                           static_cast<CK_ULONG>(std::strlen(settings::kDefaultUserPin))),
              CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(session), CKR_OK);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_TRUE(FreeLibrary(dll));
    parent.Send("unloaded");
}

TEST(Unloading, AHostThatLoggedInUnloadsTheLibraryAndEndsCleanly) {
    StartReadyToken();
    Peer host("LogsInAndUnloadsTheLibrary");
    EXPECT_EQ(host.Receive(), "unloaded");
    EXPECT_EQ(host.Wait(), 0u);
}

} // namespace
} // namespace useal::test
