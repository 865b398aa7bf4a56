// The slot's life cycle on the simulated card: bringing a token up, the slot lock and its card transaction, the
// automatic logoff, and what events from the monitor and from other processes do to the slot.
#include "ready_slot.h"
#include "simulator/card/test_card.h"
#include "slots/slot_clock.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace useal::test {
namespace {

namespace sim = simulator;

using ReadySlot = UnlockedReadySlot;

SlotEventRecord Event(uint32_t code) {
    SlotEventRecord record;
    record.event = code;
    return record;
}

// A session data object; its handle.
uint32_t NewSessionObject(CSlot& slot) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
    uint32_t handle = 0;
    EXPECT_EQ(slot.CreateObject(attributes, 1, &handle, nullptr), CKR_OK);
    return handle;
}

TEST(SlotBringUp, DevicesThatAreNoTokenGetNoDriver) {
    sim::StartCardService();
    const struct {
        std::wstring accessPath;
        uint32_t readerType;
        CK_RV result;
        bool present;
    } cases[] = {
        {L"", kTokenReaderType, CKR_TOKEN_NOT_PRESENT, false},
        {sim::ReaderName(0), 8, CKR_HOST_MEMORY, true},
        {sim::ReaderName(0), 48, CKR_HOST_MEMORY, true},
    };
    CSlot slot(1, sim::ReaderName(0), true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.readerType);
        EXPECT_EQ(slot.Initialize(c.accessPath, c.readerType), c.result);
        EXPECT_EQ(slot.IsTokenPresent(), c.present);
        EXPECT_FALSE(slot.IsTokenRecognized());
        EXPECT_EQ(slot.GetToken(), nullptr);
        EXPECT_EQ(slot.GetStore(), nullptr);
        // The slot mutex is there all the same, and the lock leaves the card alone.
        EXPECT_EQ(slot.Lock(), CKR_OK);
        slot.Unlock();
    }
    EXPECT_TRUE(sim::CommandLog(0).empty());
}

TEST(SlotBringUp, UnreachableOrForeignCardsAreNotBroughtUp) {
    sim::StartCardService({.tokens = 1, .card = std::string(sim::TestCard::kKind)});
    CSlot slot(1, sim::ReaderName(0), true);
    EXPECT_EQ(slot.Initialize(L"no such reader", kTokenReaderType), CKR_DEVICE_ERROR);
    EXPECT_TRUE(slot.IsTokenPresent());
    EXPECT_EQ(slot.GetToken(), nullptr);

    // A card without this module's device identification keeps its connection for the caller to clear.
    EXPECT_EQ(slot.Initialize(sim::ReaderName(0), kTokenReaderType), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_FALSE(slot.IsTokenRecognized());
    EXPECT_NE(slot.GetToken(), nullptr);
    EXPECT_EQ(slot.GetStore(), nullptr);
    EXPECT_EQ(sim::Transaction(0).holderProcess, 0u);
    slot._Clear(false);
    EXPECT_EQ(slot.GetToken(), nullptr);
}

TEST(SlotBringUp, BlankTokenKeepsItsDriverUntilItsLowLevelInitialisation) {
    sim::StartCardService();
    CSlot slot(1, sim::ReaderName(0), true);
    EXPECT_NE(slot.Initialize(sim::ReaderName(0), kTokenReaderType), CKR_OK);
    EXPECT_TRUE(slot.IsTokenPresent());
    EXPECT_TRUE(slot.IsTokenRecognized());
    EXPECT_TRUE(slot.IsLowLevelInitPending());
    EXPECT_NE(slot.GetToken(), nullptr);
    EXPECT_EQ(slot.GetStore(), nullptr);
    EXPECT_EQ(sim::Transaction(0).holderProcess, 0u) << "the bring-up ends its card transaction";

    ASSERT_EQ(slot.Lock(), CKR_OK);
    const LowLevelInitParams params = DefaultInitParams();
    EXPECT_EQ(slot.LowLevelPKIInitToken(&params), CKR_OK);
    slot.Unlock();
    EXPECT_NE(slot.GetStore(), nullptr);
    EXPECT_EQ(sim::Transaction(0).holderProcess, 0u);
}

// A token pulled at any command of its bring-up fails it, and is never left waiting for a low-level initialisation as a
// blank one is: that slot would be kept without a store until the token is plugged anew.
TEST(SlotBringUp, ATokenPulledPartWayThroughItsBringUpIsNotTakenForABlankOne) {
    sim::StartCardService();
    MakeReadySlot()->_Clear(false);
    size_t commands = 0;
    {
        CSlot slot(1, sim::ReaderName(0), true);
        sim::ClearCommandLog(0);
        ASSERT_EQ(slot.Initialize(sim::ReaderName(0), kTokenReaderType), CKR_OK);
        commands = sim::CommandLog(0).size();
        slot._Clear(false);
    }
    ASSERT_GT(commands, 10u);
    for (uint32_t after = 0; after < commands; ++after) {
        SCOPED_TRACE(after);
        CSlot slot(1, sim::ReaderName(0), true);
        sim::PullAfter(0, after);
        EXPECT_NE(slot.Initialize(sim::ReaderName(0), kTokenReaderType), CKR_OK);
        EXPECT_FALSE(slot.IsTokenRecognized() && slot.IsLowLevelInitPending());
        slot._Clear(false);
        sim::Plug(0);
    }
    CSlot slot(1, sim::ReaderName(0), true);
    EXPECT_EQ(slot.Initialize(sim::ReaderName(0), kTokenReaderType), CKR_OK);
}

// A reset at any command of the bring-up leaves the token up with its store or unrecognised, to be taken in again,
// never waiting as a blank one; from the store's first command on, the store is read once more and the token comes
// up at once.
TEST(SlotBringUp, ATokenResetPartWayThroughItsBringUpComesUpOrIsTakenInAgain) {
    sim::StartCardService();
    MakeReadySlot()->_Clear(false);
    std::vector<sim::Exchange> log;
    {
        CSlot slot(1, sim::ReaderName(0), true);
        sim::ClearCommandLog(0);
        ASSERT_EQ(slot.Initialize(sim::ReaderName(0), kTokenReaderType), CKR_OK);
        log = sim::CommandLog(0);
        slot._Clear(false);
    }
    // GET DATA of the serial number, which the store reads first.
    const auto storeFirst = std::find_if(log.begin(), log.end(), [](const sim::Exchange& exchange) {
        return exchange.command.size() >= 4 && exchange.command[1] == 0xCA && exchange.command[2] == 0x01 &&
               exchange.command[3] == 0x80;
    });
    ASSERT_NE(storeFirst, log.end());
    const auto storeFrom = static_cast<uint32_t>(storeFirst - log.begin());
    for (uint32_t after = 0; after < log.size(); ++after) {
        SCOPED_TRACE(after);
        CSlot slot(1, sim::ReaderName(0), true);
        sim::ResetAfter(0, after);
        const CK_RV initialised = slot.Initialize(sim::ReaderName(0), kTokenReaderType);
        if (after >= storeFrom) {
            EXPECT_EQ(initialised, CKR_OK);
        }
        if (initialised == CKR_OK) {
            EXPECT_NE(slot.GetStore(), nullptr);
        } else {
            EXPECT_FALSE(slot.IsTokenRecognized() && slot.IsLowLevelInitPending());
        }
        slot._Clear(false);
        sim::ResetAfter(0, UINT32_MAX);
    }
}

// A token pulled during its personalisation, before or after any of the files it creates, comes up when plugged
// again or waits for another personalisation, which then succeeds; it is never left unrecognised, which would give
// it no slot to be personalised in. A card that holds the store's first file and lacks the others is the case to watch.
TEST(SlotBringUp, ATokenPulledDuringItsPersonalisationWaitsForAnother) {
    sim::StartCardService();
    const LowLevelInitParams params = DefaultInitParams();
    const auto personalise = [&](CSlot& slot) {
        EXPECT_EQ(slot.Lock(), CKR_OK);
        const CK_RV personalised = slot.LowLevelPKIInitToken(&params);
        slot.Unlock();
        return personalised;
    };
    auto slot = std::make_unique<CSlot>(1, sim::ReaderName(0), true);
    static_cast<void>(slot->Initialize(sim::ReaderName(0), kTokenReaderType));
    ASSERT_TRUE(slot->IsLowLevelInitPending());
    sim::ClearCommandLog(0);
    ASSERT_EQ(personalise(*slot), CKR_OK);
    // The pull points: just before and just after each CREATE FILE.
    std::vector<uint32_t> pulls;
    const auto log = sim::CommandLog(0);
    for (uint32_t at = 0; at < log.size(); ++at) {
        if (log[at].command.size() >= 2 && log[at].command[1] == 0xE0)
            pulls.insert(pulls.end(), {at, at + 1});
    }
    ASSERT_GE(pulls.size(), 6u);
    for (const uint32_t after : pulls) {
        SCOPED_TRACE(after);
        sim::PullAfter(0, after);
        if (personalise(*slot) == CKR_OK) {
            // A personalisation over a store takes fewer commands than the first one: this pull came at its end or
            // too late.
            slot->_Clear(false);
            if (sim::Tokens()[0].presence == sim::Presence::Present)
                sim::PullAfter(0, UINT32_MAX);
            else
                sim::Plug(0);
            slot = std::make_unique<CSlot>(1, sim::ReaderName(0), true);
            ASSERT_EQ(slot->Initialize(sim::ReaderName(0), kTokenReaderType), CKR_OK);
            continue;
        }
        slot->_Clear(false);
        sim::Plug(0);
        slot = std::make_unique<CSlot>(1, sim::ReaderName(0), true);
        if (slot->Initialize(sim::ReaderName(0), kTokenReaderType) == CKR_OK)
            continue;
        EXPECT_TRUE(slot->IsTokenRecognized());
        EXPECT_TRUE(slot->IsLowLevelInitPending());
        ASSERT_EQ(personalise(*slot), CKR_OK);
    }
    slot->_Clear(false);
}

TEST_F(ReadySlot, LockHoldsTheCardUntilTheOutermostUnlock) {
    EXPECT_EQ(sim::Transaction(0).holderProcess, 0u);
    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    EXPECT_NE(sim::Transaction(0).holderProcess, 0u);
    EXPECT_EQ(m_slot->Unlock(), 0u);
    EXPECT_NE(sim::Transaction(0).holderProcess, 0u) << "the outer lock still holds the card";
    EXPECT_EQ(m_slot->Unlock(), 0u);
    EXPECT_EQ(sim::Transaction(0).holderProcess, 0u);
}

TEST_F(ReadySlot, SlotInfoShowsWhetherTheTokenIsPresent) {
    SlotInfo info{};
    ASSERT_EQ(m_slot->GetSlotInfo(&info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    const std::wstring name = sim::ReaderName(0);
    const std::string reader(name.begin(), name.end());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.slotDescription), reader.size()), reader);
    EXPECT_EQ(info.slotDescription[sizeof info.slotDescription - 1], ' ');
    EXPECT_EQ(info.hardwareVersion.major, 1);

    m_slot->OnSlotEvent(Event(KS_EVENT_TOKEN_REMOVED));
    ASSERT_EQ(m_slot->GetSlotInfo(&info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    EXPECT_EQ(m_slot->GetSlotInfo(nullptr), CKR_ARGUMENTS_BAD);
}

// A top-level window of the test's thread, counting the removal message that reaches it.
class RemovalWatcher {
public:
    RemovalWatcher() {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"RemovalWatcher";
        RegisterClassW(&windowClass);
        m_window = CreateWindowExW(0, windowClass.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                   windowClass.hInstance, nullptr);
        m_message = RegisterWindowMessageW(L"rurozavivuzo-token-removed");
    }
    ~RemovalWatcher() { DestroyWindow(m_window); }

    bool Ready() const { return m_window && m_message; }

    // The removal messages waiting for the window, with their parameters.
    std::vector<std::pair<WPARAM, LPARAM>> Take() {
        std::vector<std::pair<WPARAM, LPARAM>> taken;
        MSG message;
        while (PeekMessageW(&message, m_window, m_message, m_message, PM_REMOVE))
            taken.emplace_back(message.wParam, message.lParam);
        return taken;
    }

private:
    HWND m_window = nullptr;
    UINT m_message = 0;
};

TEST_F(ReadySlot, RemovalTellsTheTopLevelWindowsOnceAndTheLockThenLeavesTheCardAlone) {
    RemovalWatcher watcher;
    ASSERT_TRUE(watcher.Ready());
    ASSERT_EQ(LoginAs(*m_slot, CKU_USER), CKR_OK);
    NewSessionObject(*m_slot);

    m_slot->OnSlotEvent(Event(KS_EVENT_TOKEN_REMOVED));
    EXPECT_FALSE(m_slot->IsTokenPresent());
    const auto posted = watcher.Take();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], (std::pair<WPARAM, LPARAM>(0, 0)));

    sim::ClearCommandLog(0);
    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    EXPECT_EQ(sim::Transaction(0).holderProcess, 0u);
    EXPECT_EQ(m_slot->Unlock(), 0u);
    EXPECT_TRUE(sim::CommandLog(0).empty());

    m_slot->_Clear(true);
    EXPECT_EQ(m_slot->GetToken(), nullptr);
    EXPECT_EQ(m_slot->GetStore(), nullptr);
    EXPECT_TRUE(m_slot->GetObjects().empty());
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_GUEST);
    EXPECT_FALSE(m_slot->IsTokenRecognized());
    EXPECT_TRUE(watcher.Take().empty());
    const uint8_t getChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint8_t answer[16];
    uint32_t length = sizeof answer;
    EXPECT_EQ(m_slot->TransmitAPDU(getChallenge, sizeof getChallenge, answer, &length, 0, nullptr, 0),
              CKR_TOKEN_NOT_PRESENT);
}

std::atomic<time_t> g_now = 1'000'000;

time_t TestClock() {
    return g_now;
}

class AutoLogoff : public ReadySlot {
protected:
    void SetUp() override {
        ReadySlot::SetUp();
        SetSlotClock(&TestClock);
    }
    void TearDown() override { SetSlotClock(nullptr); }
};

TEST_F(AutoLogoff, LockAfterTheIdleTimeInWholeSecondsLogsOffAndGoesOnAsGuest) {
    const struct {
        uint32_t timeoutMs;
        time_t idleSeconds;
        bool loggedOff;
    } cases[] = {
        {30000, 30, false},                                       // not more than the time-out
        {30000, 31, true},     {1500, 1, false}, {1500, 2, true}, // 1500 ms counts as one second
        {0, 1'000'000, false},                                    // no time-out
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.timeoutMs << " ms, idle " << c.idleSeconds << " s");
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        ASSERT_EQ(LoginAs(*m_slot, CKU_USER), CKR_OK);
        ASSERT_EQ(m_slot->GetStore()->SetTokenTimeout(c.timeoutMs), CKR_OK);
        m_slot->Unlock(); // the timer starts again here
        EXPECT_EQ(m_slot->CheckTimeout(), c.timeoutMs ? kTimeoutRunning : kTimeoutNone);

        g_now += c.idleSeconds;
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        EXPECT_EQ(m_slot->GetLoginState(), c.loggedOff ? LOGIN_GUEST : LOGIN_USER);
        m_slot->Unlock();
    }
}

TEST_F(AutoLogoff, LoggedOffSlotHasNoTimer) {
    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    ASSERT_EQ(m_slot->GetStore()->SetTokenTimeout(5000), CKR_OK);
    EXPECT_EQ(m_slot->CheckTimeout(), kTimeoutNone);
    ASSERT_EQ(LoginAs(*m_slot, CKU_USER), CKR_OK);
    EXPECT_EQ(m_slot->CheckTimeout(), kTimeoutRunning);
    m_slot->Logoff();
    EXPECT_EQ(m_slot->CheckTimeout(), kTimeoutNone);
    m_slot->Unlock();
}

TEST_F(ReadySlot, AnotherProcessesPinEventsLogTheSlotOff) {
    for (const uint32_t event : {KS_EVENT_PIN_CHANGED, KS_EVENT_PIN_LOCKED, KS_EVENT_LOGIN_FAILED}) {
        SCOPED_TRACE(event);
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        ASSERT_EQ(LoginAs(*m_slot, CKU_USER), CKR_OK);
        m_slot->Unlock();
        EXPECT_EQ(m_slot->OnSlotEvent(Event(event)), CKR_OK);
        EXPECT_EQ(m_slot->GetLoginState(), LOGIN_GUEST);
        EXPECT_NE(m_slot->GetStore(), nullptr);
    }
}

TEST_F(ReadySlot, PinEventWhileAThreadHoldsTheSlotLogsOffAtOnceAndALoginSinceStands) {
    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    ASSERT_EQ(LoginAs(*m_slot, CKU_USER), CKR_OK);
    ASSERT_EQ(m_slot->GetStore()->SetTokenTimeout(30000), CKR_OK);
    // As the notification receiver gets it, while this thread holds the slot lock.
    const auto receive = [this](uint32_t event) { std::thread([&] { m_slot->OnSlotEvent(Event(event)); }).join(); };
    receive(KS_EVENT_PIN_CHANGED);
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_GUEST);
    ASSERT_EQ(LoginAs(*m_slot, CKU_USER), CKR_OK);
    m_slot->Unlock();
    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_USER) << "the login came after the event";

    receive(KS_EVENT_LOGIN_FAILED);
    m_slot->Unlock();
    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_GUEST);
    EXPECT_EQ(m_slot->CheckTimeout(), kTimeoutNone) << "the logoff has stopped the timer";
    m_slot->Unlock();
}

TEST_F(ReadySlot, LowLevelInitialisationElsewhereDropsTheObjectsAndBringsTheTokenUpAgain) {
    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    ASSERT_EQ(LoginAs(*m_slot, CKU_USER), CKR_OK);
    EXPECT_EQ(NewSessionObject(*m_slot), kFirstSessionObjectHandle);
    m_slot->Unlock();

    m_slot->OnSlotEvent(Event(KS_EVENT_TOKEN_LOWINIT_BEGIN));
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_GUEST);
    EXPECT_TRUE(m_slot->IsLowLevelInitPending());

    m_slot->OnSlotEvent(Event(KS_EVENT_TOKEN_LOWINIT_END));
    EXPECT_FALSE(m_slot->IsLowLevelInitPending());
    EXPECT_TRUE(m_slot->IsTokenRecognized());
    ASSERT_NE(m_slot->GetStore(), nullptr);
    EXPECT_TRUE(m_slot->GetObjects().empty());
    EXPECT_EQ(sim::Transaction(0).holderProcess, 0u);

    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    EXPECT_EQ(m_slot->CheckUpdate(), CKR_OK);
    // Only a new token starts the session handles again.
    EXPECT_EQ(NewSessionObject(*m_slot), kFirstSessionObjectHandle + 1);
    EXPECT_EQ(LoginAs(*m_slot, CKU_USER), CKR_OK);
    m_slot->Unlock();
}

} // namespace
} // namespace useal::test
