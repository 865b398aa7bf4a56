// Token initialisation through the slot on the simulated card: the low-level initialisation refuses its parameters
// before anything reaches the card and leaves a ready, empty token; C_InitToken's re-initialisation changes nothing
// while sessions are open or the SO PIN is wrong.
#include "simulator/control/control.h"
#include "slot_fixture.h"
#include "support/hex.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

namespace useal::test {
namespace {

namespace sim = simulator;

class SlotInit : public testing::Test {
protected:
    void SetUp() override { sim::StartCardService(); }

    // The slot brought up on the blank token, waiting for its low-level initialisation.
    std::unique_ptr<CSlot> BlankSlot() {
        auto slot = std::make_unique<CSlot>(1, sim::ReaderName(0), true);
        static_cast<void>(slot->Initialize(sim::ReaderName(0), kTokenReaderType));
        EXPECT_TRUE(slot->IsLowLevelInitPending());
        m_slots.Add(1, *slot);
        return slot;
    }

    // The low-level initialisation under the slot lock, with the card's log emptied before it.
    CK_RV LowLevelInit(CSlot& slot, const LowLevelInitParams* params) {
        EXPECT_EQ(slot.Lock(), CKR_OK);
        const LockSlotHolder unlock(&slot);
        sim::ClearCommandLog(0);
        return slot.LowLevelPKIInitToken(params);
    }

    // A public token data object; its handle.
    static uint32_t StoreDataObject(CSlot& slot) {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_PRIVATE, &no, 1},
                               {CKA_VALUE, const_cast<char*>("kept"), 4}};
        uint32_t handle = 0;
        EXPECT_EQ(slot.CreateObject(data, 4, &handle, nullptr), CKR_OK);
        return handle;
    }

    static std::string Label(CSlot& slot) {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(slot.GetStore()->GetTokenInfo(&info), CKR_OK);
        return std::string(reinterpret_cast<const char*>(info.label), sizeof info.label);
    }

    TestObjectSlots m_slots;
};

TEST_F(SlotInit, LowLevelInitialisationLeavesTheSlotReadyAndEmpty) {
    const uint32_t closedBefore = Environment().closeEverySessionCalls;
    auto slot = MakeReadySlot();
    m_slots.Add(1, *slot);
    EXPECT_EQ(Environment().closeEverySessionCalls, closedBefore + 1);
    EXPECT_TRUE(slot->IsTokenRecognized());
    EXPECT_FALSE(slot->IsLowLevelInitPending());
    EXPECT_EQ(slot->GetLoginState(), LOGIN_GUEST);
    EXPECT_STREQ(slot->GetSkfApplicationName(), "KEYSTRAND-KSPK");

    ASSERT_EQ(slot->Lock(), CKR_OK);
    {
        const LockSlotHolder unlock(slot.get());
        ASSERT_EQ(slot->CheckUpdate(), CKR_OK);
        EXPECT_TRUE(slot->GetObjects().empty());
        EXPECT_EQ(Label(*slot), std::string(kReadyTokenLabel).append(32 - std::strlen(kReadyTokenLabel), ' '));
        ASSERT_EQ(LoginUser(*slot), CKR_OK);
        const uint32_t handle = StoreDataObject(*slot);
        ASSERT_NE(slot->GetObject(handle), nullptr);

        // Initialised again, the token forgets its objects and the slot its login at once.
        const LowLevelInitParams params = DefaultInitParams();
        ASSERT_EQ(slot->LowLevelPKIInitToken(&params), CKR_OK);
        EXPECT_EQ(slot->GetLoginState(), LOGIN_GUEST);
        EXPECT_EQ(slot->GetObject(handle), nullptr);
        ASSERT_EQ(slot->CheckUpdate(), CKR_OK);
        EXPECT_TRUE(slot->GetObjects().empty());
    }
}

TEST_F(SlotInit, RefusedParametersNeverReachTheCard) {
    const std::string shortPin(5, '1');
    const std::string longPin(17, '1');
    const struct {
        const char* what;
        std::function<void(LowLevelInitParams&)> change;
        CK_RV expected;
    } cases[] = {
        {"version 0.9", [](LowLevelInitParams& p) { p.versionMajor = 0, p.versionMinor = 9; }, CKR_ARGUMENTS_BAD},
        {"public file of 64 KB", [](LowLevelInitParams& p) { p.publicSize = 0x10000; }, CKR_ARGUMENTS_BAD},
        {"private file of 64 KB", [](LowLevelInitParams& p) { p.privateSize = 0x10000; }, CKR_ARGUMENTS_BAD},
        {"SO PIN of 5", [&](LowLevelInitParams& p) { p.soPin = shortPin.c_str(); }, CKR_PIN_LEN_RANGE},
        {"user PIN of 17", [&](LowLevelInitParams& p) { p.userPin = longPin.c_str(); }, CKR_PIN_LEN_RANGE},
        {"no SO PIN", [](LowLevelInitParams& p) { p.soPin = nullptr; }, CKR_PIN_LEN_RANGE},
        {"no user PIN", [](LowLevelInitParams& p) { p.userPin = nullptr; }, CKR_PIN_LEN_RANGE},
        {"no label", [](LowLevelInitParams& p) { p.label = nullptr; }, CKR_ARGUMENTS_BAD},
        {"label of 33", [](LowLevelInitParams& p) { p.label = "123456789012345678901234567890123"; },
         CKR_ARGUMENTS_BAD},
        {"16 SO PIN tries", [](LowLevelInitParams& p) { p.soPinRetries = 16; }, CKR_ARGUMENTS_BAD},
        {"no user PIN tries", [](LowLevelInitParams& p) { p.userPinRetries = 0; }, CKR_ARGUMENTS_BAD},
        {"another store kind", [](LowLevelInitParams& p) { p.storeType = 0x30001; }, CKR_ARGUMENTS_BAD},
        {"the slot kind at version 1.2", [](LowLevelInitParams& p) { p.storeType = 0x20000; }, CKR_ARGUMENTS_BAD},
    };
    auto slot = BlankSlot();
    EXPECT_EQ(LowLevelInit(*slot, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(sim::CommandLog(0).empty());
    for (const auto& test : cases) {
        LowLevelInitParams params = DefaultInitParams();
        test.change(params);
        EXPECT_EQ(LowLevelInit(*slot, &params), test.expected) << test.what;
        EXPECT_TRUE(sim::CommandLog(0).empty()) << test.what;
        EXPECT_TRUE(slot->IsLowLevelInitPending()) << test.what;
    }
}

TEST_F(SlotInit, ATokenWithoutADriverIsNotInitialised) {
    // A device of a kind that gets no driver: the token is there, but nothing can reach it.
    CSlot slot(1, sim::ReaderName(0), true);
    EXPECT_NE(slot.Initialize(sim::ReaderName(0), 8), CKR_OK);
    ASSERT_TRUE(slot.IsTokenPresent());
    const LowLevelInitParams params = DefaultInitParams();
    EXPECT_EQ(LowLevelInit(slot, &params), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_TRUE(sim::CommandLog(0).empty());
}

TEST_F(SlotInit, VersionDecidesWhichFieldsAreRead) {
    auto slot = BlankSlot();
    // A version 1.0 record ends before these: they are not the caller's.
    LowLevelInitParams params = DefaultInitParams();
    params.versionMinor = 0;
    params.devIdCheckMode = 7;
    params.timeoutMs = 1234;
    params.storeType = 0x12345;
    params.publicSize = 0xFFFF;
    ASSERT_EQ(LowLevelInit(*slot, &params), CKR_OK);
    ASSERT_EQ(slot->Lock(), CKR_OK);
    const LockSlotHolder unlock(slot.get());
    uint32_t timeout = 99;
    EXPECT_EQ(slot->GetStore()->GetTokenTimeout(&timeout), CKR_OK);
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(slot->GetStore()->GetStoreType(), kBuddyStoreType);
}

TEST_F(SlotInit, AStoreOfTheSlotKindIsMadeAnewOnlyWhileTheTokenWaits) {
    auto slot = BlankSlot();
    LowLevelInitParams params = DefaultInitParams();
    params.versionMinor = 1;
    params.storeType = 0x20000;
    ASSERT_EQ(LowLevelInit(*slot, &params), CKR_OK);
    EXPECT_FALSE(slot->IsLowLevelInitPending());

    // The ready slot keeps the store it has: a store that asks for no other kind stays, one that does cannot be
    // made in its place.
    const CStoreBase* store = slot->GetStore();
    params.storeType = kBuddyStoreType;
    ASSERT_EQ(LowLevelInit(*slot, &params), CKR_OK);
    EXPECT_EQ(slot->GetStore(), store);
    params.storeType = 0x20000;
    EXPECT_EQ(LowLevelInit(*slot, &params), CKR_HOST_MEMORY);
    EXPECT_EQ(slot->GetStore(), store);
    EXPECT_TRUE(sim::CommandLog(0).empty());
}

TEST_F(SlotInit, AForeignTokenIsPersonalisedOnlyWhenItsDeviceIdentificationIsNotChecked) {
    // A card that carries another device identification comes up without a store, waiting for its initialisation.
    const uint8_t foreign[4] = {0x01, 0x02, 0x03, 0x04};
    {
        auto blank = BlankSlot();
        // What the driver sends to set the card's value: PUT DATA with the secure-messaging MAC.
        const Bytes command = Join(FromHex("84 EC 02 00 04"), Bytes(std::begin(foreign), std::end(foreign)));
        ASSERT_EQ(blank->GetToken()->TransmitAPDU(command.data(), static_cast<uint32_t>(command.size()), nullptr,
                                                  nullptr, 1, settings::kSecureMessagingKey.data(), 8),
                  CKR_OK);
    }
    CSlot slot(1, sim::ReaderName(0), true);
    m_slots.Add(1, slot);
    EXPECT_EQ(slot.Initialize(sim::ReaderName(0), kTokenReaderType), CKR_TOKEN_NOT_RECOGNIZED);
    ASSERT_NE(slot.GetToken(), nullptr);
    ASSERT_EQ(slot.GetStore(), nullptr);
    const auto deviceId = [&] {
        std::array<uint8_t, 4> id{};
        EXPECT_EQ(slot.GetToken()->GetOEM_ID(id.data()), CKR_OK);
        return ToHex(id);
    };

    // The check that the parameters ask for refuses the card before anything is written to it.
    LowLevelInitParams params = DefaultInitParams();
    params.devIdCheckMode = 0;
    EXPECT_EQ(LowLevelInit(slot, &params), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(deviceId(), "01020304");
    EXPECT_FALSE(slot.IsTokenRecognized());

    // Without the check, the card becomes this module's token.
    params = DefaultInitParams();
    ASSERT_EQ(LowLevelInit(slot, &params), CKR_OK);
    EXPECT_EQ(deviceId(), ToHex(settings::kDeviceId));
    EXPECT_TRUE(slot.IsTokenRecognized());
    ASSERT_EQ(slot.Lock(), CKR_OK);
    const LockSlotHolder unlock(&slot);
    ASSERT_EQ(slot.CheckUpdate(), CKR_OK);
    EXPECT_EQ(LoginUser(slot), CKR_OK);
}

TEST_F(SlotInit, ReinitialisationChangesNothingWithSessionsOrAWrongSoPin) {
    auto slot = MakeReadySlot();
    m_slots.Add(1, *slot);
    ASSERT_EQ(slot->Lock(), CKR_OK);
    const LockSlotHolder unlock(slot.get());
    ASSERT_EQ(slot->CheckUpdate(), CKR_OK);
    ASSERT_EQ(LoginUser(*slot), CKR_OK);
    const uint32_t handle = StoreDataObject(*slot);
    char label[33] = "Relabelled                      ";
    const auto* soPin = reinterpret_cast<const uint8_t*>(settings::kDefaultSoPin);
    const auto soPinLength = static_cast<uint32_t>(std::strlen(settings::kDefaultSoPin));

    Environment().sessions = 1;
    EXPECT_EQ(slot->PKIInitToken(soPin, soPinLength, reinterpret_cast<uint8_t*>(label)), CKR_SESSION_EXISTS);
    Environment().sessions = 0;
    const std::string wrongPin = "87654321";
    EXPECT_EQ(slot->PKIInitToken(reinterpret_cast<const uint8_t*>(wrongPin.data()),
                                 static_cast<uint32_t>(wrongPin.size()), reinterpret_cast<uint8_t*>(label)),
              CKR_PIN_INCORRECT);
    ASSERT_EQ(slot->CheckUpdate(), CKR_OK);
    EXPECT_NE(slot->GetObject(handle), nullptr);
    EXPECT_EQ(Label(*slot).substr(0, std::strlen(kReadyTokenLabel)), kReadyTokenLabel);

    EXPECT_EQ(slot->PKIInitToken(soPin, soPinLength, reinterpret_cast<uint8_t*>(label)), CKR_OK);
    EXPECT_EQ(slot->GetLoginState(), LOGIN_GUEST);
    EXPECT_TRUE(slot->GetObjects().empty());
    ASSERT_EQ(slot->CheckUpdate(), CKR_OK);
    EXPECT_TRUE(slot->GetObjects().empty());
    EXPECT_EQ(Label(*slot), std::string(label, 32));
}

} // namespace
} // namespace useal::test
