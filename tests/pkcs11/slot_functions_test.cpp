// The slot, token and session functions on the simulated token, through the exports.
#include "foundation/trace_file.h"
#include "pkcs11_fixture.h"
#include "simulator/control/control.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace useal::test {
namespace {

constexpr CK_SLOT_ID kUnknownSlot = 77;
constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;

struct Call {
    const char* what;
    std::function<CK_RV()> call;
};

std::string Label(const CK_TOKEN_INFO& info) {
    return std::string(info.label, info.label + sizeof info.label);
}

CK_RV InitToken(CK_SLOT_ID slot, const char* soPin, const char* label32) {
    return P11().C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(soPin)),
                             static_cast<CK_ULONG>(std::strlen(soPin)),
                             reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(label32)));
}

TEST(SlotFunctions, RefuseCallsBeforeInitialize) {
    StartReadyToken();
    const Cryptoki& p11 = P11();
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 0;
    CK_SLOT_INFO slotInfo{};
    CK_TOKEN_INFO tokenInfo{};
    CK_SESSION_HANDLE session = 0;
    // The flags are tested before the library's state.
    EXPECT_EQ(p11.C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &session), CKR_ARGUMENTS_BAD);
    const Call calls[] = {
        {"C_GetSlotList", [&] { return p11.C_GetSlotList(CK_FALSE, nullptr, &count); }},
        {"C_GetSlotInfo", [&] { return p11.C_GetSlotInfo(0, &slotInfo); }},
        {"C_GetTokenInfo", [&] { return p11.C_GetTokenInfo(0, &tokenInfo); }},
        {"C_WaitForSlotEvent", [&] { return p11.C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr); }},
        {"C_GetMechanismList", [&] { return p11.C_GetMechanismList(0, nullptr, &count); }},
        {"C_OpenSession", [&] { return p11.C_OpenSession(0, kReadOnly, nullptr, nullptr, &session); }},
        {"C_CloseSession", [&] { return p11.C_CloseSession(1); }},
        {"C_CloseAllSessions", [&] { return p11.C_CloseAllSessions(0); }},
    };
    for (const Call& c : calls)
        EXPECT_EQ(c.call(), CKR_CRYPTOKI_NOT_INITIALIZED) << c.what;
}

TEST(SlotFunctions, RefuseNullPointersAndBadArguments) {
    StartReadyToken();
    const Cryptoki& p11 = P11();
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    SessionOn session(slot, kReadOnly);
    ASSERT_EQ(session.Opened(), CKR_OK);
    CK_SLOT_ID out = 0;
    int reserved = 0;
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    const Call calls[] = {
        {"slot list without count", [&] { return p11.C_GetSlotList(CK_TRUE, &out, nullptr); }},
        {"slot info", [&] { return p11.C_GetSlotInfo(slot, nullptr); }},
        {"token info", [&] { return p11.C_GetTokenInfo(slot, nullptr); }},
        {"wait without slot", [&] { return p11.C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr); }},
        {"wait with reserved", [&] { return p11.C_WaitForSlotEvent(CKF_DONT_BLOCK, &out, &reserved); }},
        {"wait with flags 2", [&] { return p11.C_WaitForSlotEvent(2, &out, nullptr); }},
        {"mechanism list without count", [&] { return p11.C_GetMechanismList(slot, nullptr, nullptr); }},
        {"mechanism info", [&] { return p11.C_GetMechanismInfo(slot, CKM_RSA_PKCS, nullptr); }},
        {"init token without PIN", [&] { return p11.C_InitToken(slot, nullptr, 8, label); }},
        {"init token with an empty PIN", [&] { return p11.C_InitToken(slot, label, 0, label); }},
        {"init token without label", [&] { return p11.C_InitToken(slot, label, 8, nullptr); }},
        {"open session without handle", [&] { return p11.C_OpenSession(slot, kReadOnly, nullptr, nullptr, nullptr); }},
        {"session info", [&] { return p11.C_GetSessionInfo(session.Handle(), nullptr); }},
    };
    for (const Call& c : calls)
        EXPECT_EQ(c.call(), CKR_ARGUMENTS_BAD) << c.what;
}

TEST(SlotFunctions, ListAndDescribeTheSlotOfTheToken) {
    StartReadyToken();
    const Cryptoki& p11 = P11();
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(p11.C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    CK_SLOT_ID slots[2] = {};
    count = 0;
    EXPECT_EQ(p11.C_GetSlotList(CK_TRUE, slots, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    count = 2;
    ASSERT_EQ(p11.C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);

    CK_SLOT_INFO slotInfo{};
    ASSERT_EQ(p11.C_GetSlotInfo(slots[0], &slotInfo), CKR_OK);
    EXPECT_TRUE(slotInfo.flags & CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO tokenInfo{};
    ASSERT_EQ(p11.C_GetTokenInfo(slots[0], &tokenInfo), CKR_OK);
    EXPECT_EQ(Label(tokenInfo), "uSeal Token                     ");

    CK_SESSION_HANDLE session = 0;
    const Call unknown[] = {
        {"slot info", [&] { return p11.C_GetSlotInfo(kUnknownSlot, &slotInfo); }},
        {"token info", [&] { return p11.C_GetTokenInfo(kUnknownSlot, &tokenInfo); }},
        {"mechanisms", [&] { return p11.C_GetMechanismList(kUnknownSlot, nullptr, &count); }},
        {"open session", [&] { return p11.C_OpenSession(kUnknownSlot, kReadOnly, nullptr, nullptr, &session); }},
        {"close all", [&] { return p11.C_CloseAllSessions(kUnknownSlot); }},
        {"init token", [&] { return InitToken(kUnknownSlot, settings::kDefaultSoPin, "x"); }},
    };
    for (const Call& c : unknown)
        EXPECT_EQ(c.call(), CKR_SLOT_ID_INVALID) << c.what;
}

TEST(SlotFunctions, MechanismsComeFromTheTokensTable) {
    StartReadyToken();
    const Cryptoki& p11 = P11();
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    CK_ULONG count = 0;
    ASSERT_EQ(p11.C_GetMechanismList(slot, nullptr, &count), CKR_OK);
    ASSERT_GT(count, 1u);
    std::vector<CK_MECHANISM_TYPE> list(count);
    CK_ULONG shortCount = count - 1;
    EXPECT_EQ(p11.C_GetMechanismList(slot, list.data(), &shortCount), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortCount, count);
    ASSERT_EQ(p11.C_GetMechanismList(slot, list.data(), &count), CKR_OK);
    // Each call takes the slot lock, so a few of the listed ones stand for all of them.
    for (const CK_MECHANISM_TYPE type : {list.front(), list[count / 2], list.back()}) {
        CK_MECHANISM_INFO info{};
        EXPECT_EQ(p11.C_GetMechanismInfo(slot, type, &info), CKR_OK) << std::hex << type;
    }
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(p11.C_GetMechanismInfo(slot, CKM_VENDOR_DEFINED | 0x7777, &info), CKR_MECHANISM_INVALID);
}

TEST(SlotFunctions, ABlankTokenIsNotRecognisedAndAPulledOneNotPresent) {
    simulator::StartCardService();
    const Cryptoki& p11 = P11();
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    CK_TOKEN_INFO tokenInfo{};
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(p11.C_GetTokenInfo(slot, &tokenInfo), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(p11.C_OpenSession(slot, kReadOnly, nullptr, nullptr, &session), CKR_TOKEN_NOT_RECOGNIZED);

    simulator::Pull(0);
    CK_SLOT_ID changed = 0;
    ASSERT_EQ(p11.C_WaitForSlotEvent(0, &changed, nullptr), CKR_OK);
    CK_ULONG count = 0;
    EXPECT_EQ(p11.C_GetTokenInfo(slot, &tokenInfo), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(p11.C_GetMechanismList(slot, nullptr, &count), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(p11.C_OpenSession(slot, kReadOnly, nullptr, nullptr, &session), CKR_TOKEN_NOT_PRESENT);
    CK_SLOT_INFO slotInfo{};
    ASSERT_EQ(p11.C_GetSlotInfo(slot, &slotInfo), CKR_OK);
    EXPECT_FALSE(slotInfo.flags & CKF_TOKEN_PRESENT);
}

TEST(Sessions, ShowTheirStateAndClose) {
    StartReadyToken();
    const Cryptoki& p11 = P11();
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    SessionOn readWrite(slot, kReadWrite);
    SessionOn readOnly(slot, kReadOnly);
    ASSERT_EQ(readWrite.Opened(), CKR_OK);
    ASSERT_EQ(readOnly.Opened(), CKR_OK);
    EXPECT_NE(readWrite.Handle(), readOnly.Handle());

    CK_SESSION_INFO info{};
    const TraceTail trace;
    ASSERT_EQ(p11.C_GetSessionInfo(readWrite.Handle(), &info), CKR_OK);
    EXPECT_EQ(info.slotID, slot);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(info.flags, kReadWrite);
    EXPECT_EQ(info.ulDeviceError, 0u);
    ASSERT_EQ(p11.C_GetSessionInfo(readOnly.Handle(), &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(info.flags, kReadOnly);
    // The session tells its state and flags in the trace, as every caller of it sees them.
    EXPECT_TRUE(trace.Contains("session info state = 2 ,info flag = 6"));
    EXPECT_TRUE(trace.Contains("session info state = 0 ,info flag = 4"));

    EXPECT_EQ(p11.C_CloseSession(readOnly.Handle()), CKR_OK);
    EXPECT_EQ(p11.C_CloseSession(readOnly.Handle()), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11.C_GetSessionInfo(readOnly.Handle(), &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11.C_CloseAllSessions(slot), CKR_OK);
    EXPECT_EQ(p11.C_GetSessionInfo(readWrite.Handle(), &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11.C_CloseAllSessions(slot), CKR_OK) << "a slot without sessions";
}

TEST(Sessions, OutliveFinalize) {
    StartReadyToken();
    const Cryptoki& p11 = P11();
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    SessionOn session(TokenSlot(), kReadWrite);
    ASSERT_EQ(session.Opened(), CKR_OK);
    ASSERT_EQ(p11.C_Finalize(nullptr), CKR_OK);
    CK_SESSION_INFO info{};
    EXPECT_EQ(p11.C_GetSessionInfo(session.Handle(), &info), CKR_OK) << "without the library initialised";
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11.C_GetSessionInfo(session.Handle(), &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
}

TEST(Sessions, CloseSafelyUnderAnotherThreadsCall) {
    StartReadyToken();
    const Cryptoki& p11 = P11();
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    for (int round = 0; round < 3; ++round) {
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(p11.C_OpenSession(slot, kReadWrite, nullptr, nullptr, &session), CKR_OK);
        std::atomic<bool> started = false;
        CK_RV last = CKR_OK;
        std::thread reader([&] {
            CK_SESSION_INFO info{};
            do {
                last = p11.C_GetSessionInfo(session, &info);
                started = true;
            } while (last == CKR_OK);
        });
        while (!started) {
            std::this_thread::yield();
        }
        EXPECT_EQ(p11.C_CloseSession(session), CKR_OK);
        reader.join();
        EXPECT_EQ(last, CKR_SESSION_HANDLE_INVALID);
    }
}

TEST(InitToken, RewritesTheLabelOnceNoSessionIsOpen) {
    StartReadyToken();
    const Cryptoki& p11 = P11();
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    constexpr char kLabel[] = "Signing token                   ";
    static_assert(sizeof kLabel == 33);
    {
        SessionOn session(slot, kReadOnly);
        ASSERT_EQ(session.Opened(), CKR_OK);
        EXPECT_EQ(InitToken(slot, settings::kDefaultSoPin, kLabel), CKR_SESSION_EXISTS);
    }
    EXPECT_EQ(InitToken(slot, "87654321", kLabel), CKR_PIN_INCORRECT);
    ASSERT_EQ(InitToken(slot, settings::kDefaultSoPin, kLabel), CKR_OK);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11.C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ(Label(info), std::string(kLabel, 32));
    SessionOn session(slot, kReadWrite);
    EXPECT_EQ(session.Opened(), CKR_OK) << "the token is ready after its initialisation";
}

} // namespace
} // namespace useal::test
