#include "pkcs11_fixture.h"

#include "simulator/control/control.h"
#include "support/shipped_dll.h"

#include <gtest/gtest.h>

#include <string>

namespace useal::test {
namespace {

Cryptoki Load() {
    Cryptoki functions;
    const HMODULE dll = LoadShippedDll();
    if (!dll)
        return functions;
#define USEAL_P11_LOOKUP(name)                                                                                         \
    functions.name = ShippedExport<CK_##name>(dll, #name);                                                             \
    if (!functions.name)                                                                                               \
        ADD_FAILURE() << "the DLL does not export " #name;
    USEAL_P11_EXPORTS(USEAL_P11_LOOKUP)
#undef USEAL_P11_LOOKUP
    return functions;
}

} // namespace

const Cryptoki& P11() {
    static const Cryptoki functions = Load();
    return functions;
}

void StartReadyToken() {
    simulator::StartCardService({.tokens = 1});
    RunReadyTokenProgram();
}

CK_SLOT_ID TokenSlot() {
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    EXPECT_EQ(P11().C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    return slot;
}

void ReadyTokenTest::SetUp() {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    m_slot = TokenSlot();
}

void ReadyTokenTest::TearDown() {
    P11().C_Finalize(nullptr);
}

SessionOn::SessionOn(CK_SLOT_ID slot, CK_FLAGS flags)
    : m_opened(P11().C_OpenSession(slot, flags, nullptr, nullptr, &m_handle)) {}

SessionOn::~SessionOn() {
    if (m_opened == CKR_OK)
        P11().C_CloseSession(m_handle);
}

} // namespace useal::test
