// The frame that every GM/T 0016 export stands on: exceptions and failures in the trace, the results of the lower
// layers, the handle encodings, and what the prologues answer before any work runs.
#include "foundation/trace_file.h"
#include "objects/container.h"
#include "p11_fixture.h"
#include "simulator/control/control.h"
#include "skf/skf_frame.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace useal::test {
namespace {

TEST(SkfFrame, AnExceptionBecomesUnknownErrorInEveryKindOfExport) {
    const TraceTail trace;
    const auto throwing = []() -> ULONG { throw std::runtime_error("lost"); };
    EXPECT_EQ(SkfExport("SKF_Thrower", throwing), SAR_UNKNOWNERR);
    EXPECT_TRUE(trace.Contains("SKF_Thrower() got an exception."));
    EXPECT_TRUE(trace.Contains("SKF_Thrower() return 0x0A000002 [N/A (Unknown PKCS#11 error code)]"));

    EXPECT_EQ(SkfExportScoped("SKF_QuietThrower", throwing), SAR_UNKNOWNERR);
    EXPECT_TRUE(trace.Contains("SKF_QuietThrower() got an exception."));
    EXPECT_FALSE(trace.Contains("SKF_QuietThrower() return")) << "the scope-only kind writes no failure line";

    EXPECT_EQ(SkfExport("SKF_Fine", [] { return SAR_OK; }), SAR_OK);
    EXPECT_FALSE(trace.Contains("SKF_Fine() return"));
}

TEST(SkfFrame, NoPkcs11ResultReachesTheCaller) {
    struct Case {
        CK_RV lower;
        std::span<const CkrToSar> particular;
        ULONG expected;
    };
    const Case cases[] = {
        {CKR_OK, {}, SAR_OK},
        {SAR_NO_ROOM, {}, SAR_NO_ROOM}, // a code that the token's file commands answer themselves
        {CKR_PIN_INCORRECT, kPinChangeResults, SAR_PIN_INCORRECT},
        {CKR_PIN_LOCKED, kPinChangeResults, SAR_PIN_LOCKED},
        {CKR_PIN_INVALID, kPinChangeResults, SAR_PIN_INVALID},
        {CKR_PIN_INCORRECT, {}, SAR_FAIL},
        {CKR_CRYPTOKI_NOT_INITIALIZED, kEventWaitResults, SAR_NOTINITIALIZEERR},
        {CKR_DEVICE_ERROR, kPinChangeResults, SAR_FAIL},
        {CKR_VENDOR_DEFINED | 0x0A000001, {}, SAR_FAIL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SarFrom(c.lower, c.particular), c.expected) << std::hex << c.lower;
}

TEST(SkfFrame, ObjectHandlesCarryTheSlotAboveTheObject) {
    const HANDLE key = EncodeObjectHandle(3, 0x60000001);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(key), 0x60030001u);
    EXPECT_EQ(SplitObjectHandle(key).slotId, 3u);
    EXPECT_EQ(SplitObjectHandle(key).object, 0x60000001u);
    EXPECT_EQ(EncodeObjectHandle(0, 0x0012), reinterpret_cast<HANDLE>(0x12));
    // What the encoding cannot hold is no handle at all.
    EXPECT_EQ(EncodeObjectHandle(256, 0x0012), nullptr);
    EXPECT_EQ(EncodeObjectHandle(1, 0x00010000), nullptr);
    EXPECT_EQ(EncodeObjectHandle(1, 0), nullptr);
    EXPECT_EQ(SplitObjectHandle(reinterpret_cast<HANDLE>(0x100030012)).object, 0u) << "wider than 32 bits";
    EXPECT_EQ(SessionHandleOf(reinterpret_cast<HAPPLICATION>(0x100000001)), std::nullopt);
    EXPECT_EQ(SessionHandleOf(ApplicationHandleOf(0x1234)), 0x1234u);
}

TEST(SkfFrame, ProloguesAnswerWhatIsMissingBeforeTheWorkRuns) {
    simulator::StartCardService({.tokens = 1});
    KSCSP11Env& env = *GetKSCSP11Env();
    CSlot* slot = ReadySlot(env);
    ASSERT_NE(slot, nullptr);
    const uint32_t id = slot->GetSlotID();
    bool ran = false;
    const auto device = [&](DeviceCall&) { return ran = true, SAR_OK; };
    const auto container = [&](ContainerCall&) { return ran = true, SAR_OK; };
    const auto key = [&](SessionKeyCall&) { return ran = true, SAR_OK; };
    const auto application = [&](ApplicationCall&) { return ran = true, SAR_OK; };

    char callerMemory[64] = {};
    EXPECT_EQ(OnDevice(nullptr, device), SAR_INVALIDPARAMERR);
    EXPECT_EQ(OnDevice(callerMemory, device), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(OnContainer(nullptr, LoginNeed::kNone, container), SAR_INVALIDPARAMERR);
    EXPECT_EQ(OnContainer(EncodeObjectHandle(id + 9, 0x1234), LoginNeed::kNone, container), SAR_DEVICE_REMOVED);
    EXPECT_EQ(OnContainer(EncodeObjectHandle(id, 0x7777), LoginNeed::kNone, container), SAR_OBJERR);
    EXPECT_EQ(OnContainer(EncodeObjectHandle(id, 0x7777), LoginNeed::kUser, container), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(OnSessionKey(EncodeObjectHandle(id, 0x60000001), LoginNeed::kNone, key), SAR_INVALIDHANDLEERR);
    uint32_t closed = 0;
    ASSERT_EQ(env.m_sessionMgr.OpenSession(id, CKF_SERIAL_SESSION | CKF_RW_SESSION, &closed), CKR_OK);
    ASSERT_EQ(env.m_sessionMgr.CloseSession(closed), CKR_OK);
    EXPECT_EQ(OnApplication(ApplicationHandleOf(closed), application), SAR_OBJERR);
    EXPECT_FALSE(ran);

    EXPECT_EQ(
        OnDevice(DeviceHandleOf(*slot),
                 [&](DeviceCall& call) { return &call.slot == slot && call.slot.GetToken() ? SAR_OK : SAR_FAIL; }),
        SAR_OK);
}

TEST(SkfFrame, AContainerHandleReachesItsContainerInItsApplication) {
    simulator::StartCardService({.tokens = 1});
    KSCSP11Env& env = *GetKSCSP11Env();
    CSlot* slot = ReadySlot(env);
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(LoginUser(*slot), CKR_OK);
    CP11Obj_Container* made = nullptr;
    {
        ASSERT_EQ(slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(slot);
        ASSERT_EQ(slot->CreateContainer(L"Frame", &made), CKR_OK);
    }
    ASSERT_NE(made, nullptr);
    const uint32_t object = made->GetObjID();
    const HCONTAINER handle = EncodeObjectHandle(slot->GetSlotID(), object);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(OnContainer(handle, LoginNeed::kUser,
                          [&](ContainerCall& call) {
                              return call.container.GetObjID() == object &&
                                             call.application.slotId == call.slot.GetSlotID()
                                         ? SAR_OK
                                         : SAR_FAIL;
                          }),
              SAR_OK);
    EXPECT_EQ(OnSessionKey(handle, LoginNeed::kNone, [](SessionKeyCall&) { return SAR_OK; }), SAR_INVALIDHANDLEERR)
        << "a container is no session key";
}

TEST(SkfFrame, TheDeviceSessionIsOpenedAgainAfterItWasClosed) {
    simulator::StartCardService({.tokens = 1});
    KSCSP11Env& env = *GetKSCSP11Env();
    CSlot* slot = ReadySlot(env);
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(EnsureDeviceSession(env, *slot));
    CP11Session* first = DeviceSession(env, *slot);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(EnsureDeviceSession(env, *slot));
    EXPECT_EQ(DeviceSession(env, *slot), first) << "one device session per slot";
    ASSERT_EQ(env.m_sessionMgr.CloseAllSessions(slot->GetSlotID()), CKR_OK);
    EXPECT_EQ(DeviceSession(env, *slot), nullptr);
    // The slot forgets the closed handle, so that a later session that draws it is no device session.
    EXPECT_EQ(slot->GetSkfDeviceSession(), 0u);
    ASSERT_TRUE(EnsureDeviceSession(env, *slot));
    EXPECT_NE(DeviceSession(env, *slot), nullptr);
    ASSERT_EQ(env.m_sessionMgr.CloseSession(slot->GetSkfDeviceSession()), CKR_OK);
    EXPECT_EQ(slot->GetSkfDeviceSession(), 0u);
}

} // namespace
} // namespace useal::test
