// The extension list through the shipped DLL: the table that E_GetAuxFunctionList hands out and its functions on the
// simulated token.
#include "host_program.h"
#include "pkcs11_fixture.h"
#include "simulator/control/control.h"
#include "support/peer.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace useal::test {
namespace {

// The tests fetch the extension list from the loaded DLL once and call its entries on a simulated
// token, next to the standard functions that show the effect. Tables of named calls check the
// refusals, and where a refusal must come before the card is touched, the simulator's command log
// is cleared first and has to stay empty. Event tests must start the queue with
// StartCollectingEvents before they cause an event. The transaction tests read holder and depth
// from the simulator, while threads and peer processes compete for the card.
constexpr CK_SLOT_ID kUnknownSlot = 77;
constexpr char kWrongSoPin[] = "87654321";
// GET CHALLENGE for eight bytes, written as the raw-command function reads a command: CLA INS P1 P2, Lc (0 here,
// without data), Le.
constexpr uint8_t kGetChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x00, 0x08};

// One row of a refusal table: the call with its arguments bound, and the name that a failed check
// prints.
struct Call {
    const char* what;
    std::function<CK_RV()> call;
};

// GetModuleHandleW finds only a module that is already loaded, so P11() has to run first. The cast
// goes by way of void*, because the two function pointer types are unrelated.
CK_E_GetAuxFunctionList AuxListExport() {
    P11();
    const HMODULE dll = GetModuleHandleW(L"PXTrambleCsp_6200MQ.dll");
    return reinterpret_cast<CK_E_GetAuxFunctionList>(
        reinterpret_cast<void*>(GetProcAddress(dll, "E_GetAuxFunctionList")));
}

const AUX_FUNCTION_LIST& Aux() {
    // Fetched at the first use and kept for the whole run, which relies on the list staying at one
    // address.
    static const AUX_FUNCTION_LIST* list = [] {
        AUX_FUNCTION_LIST* got = nullptr;
        const CK_E_GetAuxFunctionList getList = AuxListExport();
        if (!getList || getList(&got) != CKR_OK || !got)
            ADD_FAILURE() << "no extension list";
        return got;
    }();
    return *list;
}

// The user's login through the DLL's C_Login.
CK_RV LogIn(CK_SESSION_HANDLE session, const char* pin) {
    P11();
    const auto login = reinterpret_cast<CK_C_Login>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"PXTrambleCsp_6200MQ.dll"), "C_Login")));
    if (!login) {
        ADD_FAILURE() << "the DLL does not export C_Login";
        return CKR_GENERAL_ERROR;
    }
    return login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                 static_cast<CK_ULONG>(std::strlen(pin)));
}

// A user login in a session of its own, which ends with it: its result.
CK_RV LogInAsUser(CK_SLOT_ID slot, const char* pin) {
    // Without CKF_RW_SESSION the session is read-only, which is enough for a user login.
    SessionOn session(slot, CKF_SERIAL_SESSION);
    EXPECT_EQ(session.Opened(), CKR_OK);
    return LogIn(session.Handle(), pin);
}

// Only a view of the text, without a copy: the text must outlive the call that gets it.
const uint8_t* Bytes(const char* text) {
    return reinterpret_cast<const uint8_t*>(text);
}
uint32_t Length(const char* text) {
    return static_cast<uint32_t>(std::strlen(text));
}

std::string Label(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(P11().C_GetTokenInfo(slot, &info), CKR_OK);
    // The label is a fixed field without a closing zero, so the string is built from its bounds
    // and keeps the padding blanks.
    return std::string(info.label, info.label + sizeof info.label);
}

AUX_PIN_INFO PinInfo(CK_SLOT_ID slot) {
    AUX_PIN_INFO info{};
    EXPECT_EQ(Aux().E_GetPinInfo(slot, &info), CKR_OK);
    return info;
}

struct SlotEvent {
    uint32_t slot = 0;
    uint32_t event = 0;
    uint32_t param = 0;
};

// The extended queue collects from the first wait on.
void StartCollectingEvents() {
    SlotEvent none;
    ASSERT_EQ(Aux().E_WaitForSlotEvent(CKF_DONT_BLOCK, &none.slot, &none.event, &none.param, nullptr), CKR_NO_EVENT);
}

TEST(ExtensionList, HasItsShapeAndStaysWhereItIs) {
    const CK_E_GetAuxFunctionList getList = AuxListExport();
    ASSERT_NE(getList, nullptr);
    EXPECT_EQ(getList(nullptr), CKR_ARGUMENTS_BAD);
    AUX_FUNCTION_LIST* first = nullptr;
    AUX_FUNCTION_LIST* second = nullptr;
    ASSERT_EQ(getList(&first), CKR_OK);
    ASSERT_EQ(getList(&second), CKR_OK);
    // Both calls hand out the same table, not a copy for each caller.
    EXPECT_EQ(first, second);

    uint8_t raw[sizeof(AUX_FUNCTION_LIST)];
    // Two version bytes and twenty pointers of eight bytes, packed without a gap: 2 + 20 * 8 =
    // 162.
    static_assert(sizeof raw == 162);
    std::memcpy(raw, first, sizeof raw);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1], 0);
    for (int entry = 0; entry < 20; ++entry) {
        void* address = nullptr;
        // Entry 0 starts at byte 2 and entry 19 at byte 154. The addresses are not aligned, so
        // they are copied out instead of being read through a pointer.
        std::memcpy(&address, raw + 2 + 8 * entry, sizeof address);
        // Entries 10 to 13, 18 and 19 must be null and the other fourteen filled.
        const bool unused = (entry >= 10 && entry <= 13) || entry >= 18;
        EXPECT_EQ(address == nullptr, unused) << "entry " << entry;
    }
    const HMODULE dll = GetModuleHandleW(L"PXTrambleCsp_6200MQ.dll");
    // The table holds the exported function itself, so both ways lead to the same code.
    EXPECT_EQ(reinterpret_cast<void*>(first->E_SetTokenLabel),
              reinterpret_cast<void*>(GetProcAddress(dll, "E_SetTokenLabel")));
    // A filled entry does not mean an offered function: this one can be called but only says that
    // it is not supported.
    EXPECT_EQ(first->E_ParseComboCertificate(), CKR_FUNCTION_NOT_SUPPORTED);

    // A caller that wrote into the table finds it whole again at the next call.
    const CK_E_GetPinInfo getPinInfo = first->E_GetPinInfo;
    first->E_GetPinInfo = nullptr;
    ASSERT_EQ(getList(&second), CKR_OK);
    const CK_E_GetPinInfo again = second->E_GetPinInfo; // by value: the packed field is not aligned
    EXPECT_EQ(again, getPinInfo);
}

TEST(ExtensionList, RefusesNullPointersAndUnknownSlots) {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    const AUX_FUNCTION_LIST& aux = Aux();
    AUX_PIN_INFO pins{};
    AUX_DEV_INFO dev{};
    // The version is valid, so that the unknown slot is the only reason to refuse the device info
    // call further down.
    dev.version = 1;
    uint32_t value = 0;
    uint32_t length = 4;
    uint8_t answer[16];
    // Only its address is used: the reserved argument must be null, whatever a pointer there leads
    // to.
    int reserved = 0;
    const uint8_t* so = Bytes(settings::kDefaultSoPin);
    const uint8_t* user = Bytes(settings::kDefaultUserPin);
    // Apart from the row for selector 0, these calls use the real slot or wait for any slot, so
    // the refusal is due to the one bad argument. The selector row names an unknown slot as well
    // and shows that the selector is checked before the slot.
    const Call bad[] = {
        {"label", [&] { return aux.E_SetTokenLabel(slot, nullptr, nullptr, nullptr, nullptr); }},
        {"PIN info", [&] { return aux.E_GetPinInfo(slot, nullptr); }},
        {"device info", [&] { return aux.E_GetDevInfo(slot, nullptr); }},
        {"time-out", [&] { return aux.E_GetTokenTimeout(slot, nullptr); }},
        {"stat length", [&] { return aux.E_GetTokenStat(slot, 1, &value, nullptr); }},
        {"stat selector 0", [&] { return aux.E_GetTokenStat(kUnknownSlot, 0, &value, &length); }},
        {"wait slot", [&] { return aux.E_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, &value, &value, nullptr); }},
        {"wait event", [&] { return aux.E_WaitForSlotEvent(CKF_DONT_BLOCK, &value, nullptr, &value, nullptr); }},
        {"wait reserved", [&] { return aux.E_WaitForSlotEvent(CKF_DONT_BLOCK, &value, &value, &value, &reserved); }},
        {"wait flags 2", [&] { return aux.E_WaitForSlotEvent(2, &value, &value, &value, nullptr); }},
        {"blank PIN", [&] { return aux.E_BlankToken(slot, nullptr, 8); }},
        {"blank empty PIN", [&] { return aux.E_BlankToken(slot, so, 0); }},
        {"command", [&] { return aux.E_TransmitAPDU(slot, nullptr, 6, answer, &length, 0, nullptr, 0); }},
        {"answer length",
         [&] { return aux.E_TransmitAPDU(slot, kGetChallenge, sizeof kGetChallenge, answer, nullptr, 0, nullptr, 0); }},
        {"unblock SO PIN", [&] { return aux.E_UnblockPin(slot, nullptr, 8, user, 6); }},
        {"unblock new PIN", [&] { return aux.E_UnblockPin(slot, so, 8, nullptr, 6); }},
        {"low-level record", [&] { return aux.E_LowLevelPKIInitToken(slot, nullptr); }},
    };
    for (const Call& c : bad)
        EXPECT_EQ(c.call(), CKR_ARGUMENTS_BAD) << c.what;

    // The arguments are sound here, and just the slot number is wrong.
    const Call invalid[] = {
        {"label", [&] { return aux.E_SetTokenLabel(kUnknownSlot, nullptr, nullptr, nullptr, "x"); }},
        {"PIN info", [&] { return aux.E_GetPinInfo(kUnknownSlot, &pins); }},
        {"device info", [&] { return aux.E_GetDevInfo(kUnknownSlot, &dev); }},
        {"set time-out", [&] { return aux.E_SetTokenTimeout(kUnknownSlot, 1000); }},
        {"get time-out", [&] { return aux.E_GetTokenTimeout(kUnknownSlot, &value); }},
        {"stat", [&] { return aux.E_GetTokenStat(kUnknownSlot, 1, &value, &length); }},
        {"blank", [&] { return aux.E_BlankToken(kUnknownSlot, so, 8); }},
        {"unblock", [&] { return aux.E_UnblockPin(kUnknownSlot, so, 8, user, 6); }},
    };
    for (const Call& c : invalid)
        EXPECT_EQ(c.call(), CKR_SLOT_ID_INVALID) << c.what;

    LOWLEVEL_INIT_PARAM record = DefaultInitRecord("x");
    // The transaction calls, the raw command and the low-level initialisation answer the same
    // unknown slot with another result than the functions above.
    const Call absent[] = {
        {"begin", [&] { return aux.E_BeginTransaction(kUnknownSlot); }},
        {"end", [&] { return aux.E_EndTransaction(kUnknownSlot); }},
        {"transmit",
         [&] {
             return aux.E_TransmitAPDU(kUnknownSlot, kGetChallenge, sizeof kGetChallenge, answer, &length, 0, nullptr,
                                       0);
         }},
        {"low-level", [&] { return aux.E_LowLevelPKIInitToken(kUnknownSlot, &record); }},
    };
    for (const Call& c : absent)
        EXPECT_EQ(c.call(), CKR_TOKEN_NOT_PRESENT) << c.what;
}

TEST(ExtensionList, SetsTheLabelAsThirtyTwoBlankPaddedBytes) {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    // "Token" is 5 bytes and gets 27 blanks, the long text is cut after 32 bytes, and an empty
    // label is allowed and stored as 32 blanks.
    const struct {
        const char* label;
        std::string stored;
    } cases[] = {
        {"Token", "Token" + std::string(27, ' ')},
        {"A label of forty characters, far too long", "A label of forty characters, far"},
        {"", std::string(32, ' ')},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Aux().E_SetTokenLabel(slot, nullptr, nullptr, nullptr, c.label), CKR_OK) << c.label;
        EXPECT_EQ(Label(slot), c.stored);
    }
}

TEST(ExtensionList, KeepsTheTimeoutAndAnswersTheTokenStatBySize) {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    const AUX_FUNCTION_LIST& aux = Aux();
    ASSERT_EQ(aux.E_SetTokenTimeout(slot, 90000), CKR_OK);
    uint32_t timeout = 0;
    ASSERT_EQ(aux.E_GetTokenTimeout(slot, &timeout), CKR_OK);
    EXPECT_EQ(timeout, 90000u);

    uint32_t length = 0;
    // A null buffer asks for the size, which comes back in the length.
    EXPECT_EQ(aux.E_GetTokenStat(slot, 1, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 4u);
    // The buffer is twice as long as the answer and filled with a marker, so that any byte written
    // too far or too early can be seen.
    uint8_t stat[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    length = 2;
    // The refusal replaces the 2 with the 4 bytes that are needed, so the caller can try again
    // with the right size.
    EXPECT_EQ(aux.E_GetTokenStat(slot, 1, stat, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(stat[0], 0xEE) << "a short buffer is not written";
    length = sizeof stat;
    ASSERT_EQ(aux.E_GetTokenStat(slot, 1, stat, &length), CKR_OK);
    EXPECT_EQ(length, sizeof stat) << "the length stays as it was";
    uint32_t state = 0;
    std::memcpy(&state, stat, sizeof state);
    EXPECT_EQ(state, AUX_STAT_NO_TIMEOUT) << "nobody has logged in, so no timer runs";
    // The byte after the four of the answer still holds the marker, although the length allowed
    // eight.
    EXPECT_EQ(stat[4], 0xEE);

    // The session stays open to the end of the test, so that the login still stands when the state
    // is read again.
    SessionOn session(slot, CKF_SERIAL_SESSION);
    ASSERT_EQ(session.Opened(), CKR_OK);
    ASSERT_EQ(LogIn(session.Handle(), settings::kDefaultUserPin), CKR_OK);
    ASSERT_EQ(aux.E_GetTokenStat(slot, 1, stat, &length), CKR_OK);
    std::memcpy(&state, stat, sizeof state);
    EXPECT_EQ(state, AUX_STAT_RUNNING) << "the user's ninety seconds have begun";
}

TEST(ExtensionList, TellsThePinTriesAndTheTokenFlags) {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    AUX_PIN_INFO pins = PinInfo(slot);
    EXPECT_EQ(pins.bSOPinMaxRetries, 10);
    EXPECT_EQ(pins.bSOPinCurCounter, 10);
    EXPECT_EQ(pins.bUserPinMaxRetries, 10);
    EXPECT_EQ(pins.bUserPinCurCounter, 10);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(P11().C_GetTokenInfo(slot, &info), CKR_OK);
    // Both functions must tell the same flags, as a host program may ask either of them.
    EXPECT_EQ(pins.flags, info.flags);
    EXPECT_TRUE(pins.flags & CKF_TOKEN_INITIALIZED);

    ASSERT_EQ(LogInAsUser(slot, "000000"), CKR_PIN_INCORRECT);
    pins = PinInfo(slot);
    EXPECT_EQ(pins.bUserPinCurCounter, 9);
    EXPECT_EQ(pins.bSOPinCurCounter, 10);
    // PKCS #11 sets this flag once a wrong user PIN has been entered since the last good login, so
    // a single failure is enough.
    EXPECT_TRUE(pins.flags & CKF_USER_PIN_COUNT_LOW);
}

TEST(ExtensionList, DescribesTheDevice) {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    AUX_DEV_INFO info{};
    // The record is all zero, and its version has to be filled in by the caller before the call.
    EXPECT_EQ(Aux().E_GetDevInfo(slot, &info), CKR_ARGUMENTS_BAD) << "version 0";
    info.version = 1;
    info.request = 1;
    ASSERT_EQ(Aux().E_GetDevInfo(slot, &info), CKR_OK);
    const std::vector<simulator::TokenInfo> tokens = simulator::Tokens();
    ASSERT_EQ(tokens.size(), 1u);
    ASSERT_EQ(info.serialNumberLength, 8u);
    EXPECT_EQ(simulator::Bytes(info.serialNumber, info.serialNumber + 8), tokens[0].serialNumber);
    ASSERT_GT(info.atrLength, 0u);
    // Checked before the bytes are used: the length must fit the array that it describes.
    ASSERT_LE(info.atrLength, sizeof info.atr);
    EXPECT_EQ(info.atr[0], 0x3B) << "a direct-convention answer to reset";
    EXPECT_EQ(info.fileSystemKind, 1);
    EXPECT_EQ(info.storeType, 0x20001u);

    AUX_DEV_INFO storeOnly{};
    // The marker fills the whole record, so that fields the call sets to zero can be told from
    // fields it leaves alone.
    std::memset(&storeOnly, 0xEE, sizeof storeOnly);
    storeOnly.version = 1;
    // Request 1 above brought serial number, answer to reset and store type. Request 2 brings the
    // store type and reports an answer to reset of length 0.
    storeOnly.request = 2;
    ASSERT_EQ(Aux().E_GetDevInfo(slot, &storeOnly), CKR_OK);
    EXPECT_EQ(storeOnly.storeType, 0x20001u);
    EXPECT_EQ(storeOnly.atrLength, 0u);
    EXPECT_EQ(storeOnly.reserved2[0], 0xEE) << "the caller's bytes past the record stay";
}

TEST(ExtendedWait, ReportsRemovalAndInsertionAndEndsWithFinalize) {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    // Has to come before the token is pulled, or the removal would not be in the queue.
    StartCollectingEvents();
    simulator::Pull(0);
    SlotEvent got;
    // With flags 0 the call waits until an event arrives, so the test needs no delay after the
    // pull.
    ASSERT_EQ(Aux().E_WaitForSlotEvent(0, &got.slot, &got.event, &got.param, nullptr), CKR_OK);
    EXPECT_EQ(got.slot, slot);
    EXPECT_EQ(got.event, AUX_EVENT_TOKEN_REMOVED);
    simulator::Plug(0);
    ASSERT_EQ(Aux().E_WaitForSlotEvent(0, &got.slot, &got.event, &got.param, nullptr), CKR_OK);
    EXPECT_EQ(got.slot, slot);
    EXPECT_EQ(got.event, AUX_EVENT_TOKEN_INSERTED);
    // One pull and one plug gave one event each, and nothing is left over.
    EXPECT_EQ(Aux().E_WaitForSlotEvent(CKF_DONT_BLOCK, &got.slot, &got.event, &got.param, nullptr), CKR_NO_EVENT);

    ASSERT_EQ(P11().C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(Aux().E_WaitForSlotEvent(CKF_DONT_BLOCK, &got.slot, &got.event, &got.param, nullptr),
              CKR_CRYPTOKI_NOT_INITIALIZED);
}

// Tells the test of every extended event that this process sees, as "kind".
// Tells each event; after an erasure also what the token looks like here then.
PEER_ROLE(WatchesTokenEvents) {
    P11().C_Initialize(nullptr);
    StartCollectingEvents();
    // Sent only once the queue collects, so the parent cannot start an erasure that this process
    // would miss.
    parent.Send("watching");
    for (;;) {
        SlotEvent got;
        // The one way out of the loop: a wait that fails, whatever the reason.
        if (Aux().E_WaitForSlotEvent(0, &got.slot, &got.event, &got.param, nullptr) != CKR_OK)
            return;
        std::string line = std::to_string(got.event);
        if (got.event == AUX_EVENT_BLANK_END) {
            CK_TOKEN_INFO info{};
            line += " " + std::to_string(P11().C_GetTokenInfo(got.slot, &info));
        }
        parent.Send(line);
    }
}

TEST(BlankToken, ErasesTheTokenAndTellsTheOtherProcesses) {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    StartCollectingEvents();
    Peer watcher("WatchesTokenEvents");
    ASSERT_EQ(watcher.Receive(), "watching");

    const AUX_FUNCTION_LIST& aux = Aux();
    EXPECT_EQ(aux.E_BlankToken(slot, Bytes(settings::kDefaultSoPin), 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(aux.E_BlankToken(slot, Bytes(kWrongSoPin), Length(kWrongSoPin)), CKR_PIN_INCORRECT);
    // The empty PIN was refused without an event, so the first line belongs to the wrong PIN.
    // Event 271 comes ahead of both outcomes: 273 follows the erasure that was refused, and 272,
    // which is AUX_EVENT_BLANK_END, the one that succeeded.
    EXPECT_EQ(watcher.Receive(), "271") << "the refused call announced nothing";
    EXPECT_EQ(watcher.Receive(), "273");
    EXPECT_EQ(Label(slot), "uSeal Token" + std::string(21, ' ')) << "a wrong SO PIN erases nothing";

    ASSERT_EQ(aux.E_BlankToken(slot, Bytes(settings::kDefaultSoPin), Length(settings::kDefaultSoPin)), CKR_OK);
    EXPECT_EQ(watcher.Receive(), "271");
    EXPECT_EQ(watcher.Receive(), "272 " + std::to_string(CKR_TOKEN_NOT_RECOGNIZED))
        << "the other process keeps no label or object of the erased store";

    // Here too the erased token waits for its low-level initialisation at once, not from its next plugging.
    CK_TOKEN_INFO info{};
    EXPECT_EQ(P11().C_GetTokenInfo(slot, &info), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(aux.E_SetTokenLabel(slot, nullptr, nullptr, nullptr, "x"), CKR_TOKEN_NOT_RECOGNIZED);
}

TEST(LowLevelInit, BringsABlankTokenUpFromTheFieldsOfItsVersion) {
    // The service starts without the step that readies the token, so the token is still blank and
    // its info is not recognised below.
    simulator::StartCardService();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    CK_TOKEN_INFO info{};
    ASSERT_EQ(P11().C_GetTokenInfo(slot, &info), CKR_TOKEN_NOT_RECOGNIZED);

    // Refused before the card is touched. The texts lack their zero within what is read of them.
    char unterminated[40];
    // Forty bytes without a zero are longer than the longest label and the longest PIN, so a
    // search for the end within either limit finds none.
    std::memset(unterminated, '7', sizeof unterminated);
    // Each row spoils one thing in a record that is otherwise valid, and names the result for it:
    // a wrong length of a PIN has its own code.
    const struct {
        const char* what;
        std::function<void(LOWLEVEL_INIT_PARAM&)> change;
        CK_RV answer;
    } refused[] = {
        {"no label", [](LOWLEVEL_INIT_PARAM& r) { r.label = nullptr; }, CKR_ARGUMENTS_BAD},
        {"no SO PIN", [](LOWLEVEL_INIT_PARAM& r) { r.soPin = nullptr; }, CKR_ARGUMENTS_BAD},
        {"no user PIN", [](LOWLEVEL_INIT_PARAM& r) { r.userPin = nullptr; }, CKR_ARGUMENTS_BAD},
        {"label of 33", [](LOWLEVEL_INIT_PARAM& r) { r.label = "A label of thirty-three character"; },
         CKR_ARGUMENTS_BAD},
        {"unterminated label", [&](LOWLEVEL_INIT_PARAM& r) { r.label = unterminated; }, CKR_ARGUMENTS_BAD},
        {"user PIN of 17", [](LOWLEVEL_INIT_PARAM& r) { r.userPin = "12345678901234567"; }, CKR_PIN_LEN_RANGE},
        {"unterminated SO PIN", [&](LOWLEVEL_INIT_PARAM& r) { r.soPin = unterminated; }, CKR_PIN_LEN_RANGE},
        {"version 0.9",
         [](LOWLEVEL_INIT_PARAM& r) {
             // Version 0.9 lies just below 1.0, which the successful call further down uses.
             r.versionMajor = 0;
             r.versionMinor = 9;
         },
         CKR_ARGUMENTS_BAD},
        {"public file of 65536", [](LOWLEVEL_INIT_PARAM& r) { r.publicSize = 65536; }, CKR_ARGUMENTS_BAD},
    };
    for (const auto& c : refused) {
        LOWLEVEL_INIT_PARAM bad = DefaultInitRecord("Fresh token");
        c.change(bad);
        // Cleared for each row, so that an empty log afterwards proves that this refusal sent
        // nothing to the card.
        simulator::ClearCommandLog(0);
        EXPECT_EQ(Aux().E_LowLevelPKIInitToken(slot, &bad), c.answer) << c.what;
        EXPECT_TRUE(simulator::CommandLog(0).empty()) << c.what;
    }
    // After all the refusals the token is still as blank as before.
    ASSERT_EQ(P11().C_GetTokenInfo(slot, &info), CKR_TOKEN_NOT_RECOGNIZED);

    LOWLEVEL_INIT_PARAM record;

    // A version 1.0 record ends before these: a store type that would be refused is not read.
    record = DefaultInitRecord("Fresh token");
    record.versionMinor = 0;
    // Two different numbers, both unlike the usual 10, so that exchanged or ignored fields would
    // show in the PIN info.
    record.soPinRetries = 5;
    record.userPinRetries = 7;
    record.storeType = 0xDEADBEEF;
    // Had the call read this field, the time-out below could not come back as 0.
    record.timeoutMs = 0xDEADBEEF;
    ASSERT_EQ(Aux().E_LowLevelPKIInitToken(slot, &record), CKR_OK);
    EXPECT_EQ(Label(slot), "Fresh token" + std::string(21, ' '));
    const AUX_PIN_INFO pins = PinInfo(slot);
    EXPECT_EQ(pins.bSOPinMaxRetries, 5);
    EXPECT_EQ(pins.bUserPinMaxRetries, 7);
    EXPECT_EQ(pins.bUserPinCurCounter, 7);
    // Starts at 1, so that the 0 checked below must have been written by the call.
    uint32_t timeout = 1;
    ASSERT_EQ(Aux().E_GetTokenTimeout(slot, &timeout), CKR_OK);
    EXPECT_EQ(timeout, 0u);
    SessionOn session(slot, CKF_SERIAL_SESSION);
    EXPECT_EQ(session.Opened(), CKR_OK);
}

TEST(Transaction, KeepsAnotherThreadsCallWaitingUntilItEnds) {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    const AUX_FUNCTION_LIST& aux = Aux();
    ASSERT_EQ(aux.E_BeginTransaction(slot), CKR_OK);
    EXPECT_EQ(simulator::Transaction(0).holderProcess, GetCurrentProcessId());

    std::atomic<bool> calling = false;
    std::atomic<bool> ended = false;
    bool endedFirst = false;
    // Preset to an error, so that a thread that never made its call cannot pass for a success.
    CK_RV other = CKR_GENERAL_ERROR;
    const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread caller([&] {
        calling = true;
        CK_TOKEN_INFO info{};
        other = P11().C_GetTokenInfo(slot, &info);
        // Read right after the call returns: it is true only if the call was held back until the
        // main thread had set the flag.
        endedFirst = ended;
        SetEvent(done);
    });
    // Makes sure that the thread is running before the wait below begins to count. Otherwise a
    // slow start could look like a blocked call.
    while (!calling)
        std::this_thread::yield();

    uint8_t first[8] = {};
    uint8_t second[8] = {};
    uint32_t length = sizeof first;
    // The thread that holds the transaction can still use the card while the other one waits.
    EXPECT_EQ(aux.E_TransmitAPDU(slot, kGetChallenge, sizeof kGetChallenge, first, &length, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(length, 8u);
    // The length goes in as the room and comes out as the size of the answer, so it is set anew
    // before each call.
    length = sizeof second;
    EXPECT_EQ(aux.E_TransmitAPDU(slot, kGetChallenge, sizeof kGetChallenge, second, &length, 0, nullptr, 0), CKR_OK);
    EXPECT_NE(std::memcmp(first, second, sizeof first), 0) << "two challenges of the card";
    // A time-out is the result wanted here: the other thread has not finished within 300 ms.
    EXPECT_EQ(WaitForSingleObject(done, 300), static_cast<DWORD>(WAIT_TIMEOUT)) << "the other call went through";

    // Set before the transaction ends. The other way round, the waiting call could return and read
    // the flag while it is still false.
    ended = true;
    EXPECT_EQ(aux.E_EndTransaction(slot), CKR_OK);
    // The results are plain variables, so they may be read only after the join, and the event may
    // be closed only then.
    caller.join();
    CloseHandle(done);
    EXPECT_EQ(other, CKR_OK);
    EXPECT_TRUE(endedFirst);
    EXPECT_EQ(simulator::Transaction(0).depth, 0u);
}

TEST(Transaction, EndWithoutItsBeginReleasesNothing) {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    const AUX_FUNCTION_LIST& aux = Aux();
    const HANDLE begun = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Preset to failures, as is the depth below, so that the values checked later must come from
    // the holder thread.
    CK_RV ends[2] = {CKR_GENERAL_ERROR, CKR_GENERAL_ERROR};
    uint32_t depthAfterEnd = 1;
    std::thread holder([&] {
        EXPECT_EQ(aux.E_BeginTransaction(slot), CKR_OK);
        SetEvent(begun);
        // Keeps the transaction open while the main thread tries to end it.
        WaitForSingleObject(release, INFINITE);
        ends[0] = aux.E_EndTransaction(slot);
        // Taken between the two ends, so it shows that the first one alone gave the card back.
        depthAfterEnd = simulator::Transaction(0).depth;
        ends[1] = aux.E_EndTransaction(slot);
    });
    WaitForSingleObject(begun, INFINITE);
    // The answer is CKR_OK although this thread has begun nothing, so the result does not tell
    // whether a transaction was ended. The simulator's depth of 1 does.
    EXPECT_EQ(aux.E_EndTransaction(slot), CKR_OK);
    const simulator::TransactionInfo held = simulator::Transaction(0);
    EXPECT_EQ(held.holderProcess, GetCurrentProcessId()) << "another thread's end released the card";
    EXPECT_EQ(held.depth, 1u);
    SetEvent(release);
    holder.join();
    CloseHandle(begun);
    CloseHandle(release);
    EXPECT_EQ(ends[0], CKR_OK);
    EXPECT_EQ(ends[1], CKR_OK);
    EXPECT_EQ(depthAfterEnd, 0u);

    // The lock is free for this thread, and a second end here releases nothing either.
    ASSERT_EQ(aux.E_BeginTransaction(slot), CKR_OK);
    EXPECT_EQ(simulator::Transaction(0).depth, 1u);
    EXPECT_EQ(aux.E_EndTransaction(slot), CKR_OK);
    EXPECT_EQ(simulator::Transaction(0).depth, 0u);
}

TEST(Transaction, AThreadThatEndsInsideOneGivesTheCardBack) {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    std::thread forgetful([&] {
        // Begun twice and never ended, so the clean-up at the thread's end has to undo both
        // levels, not just one.
        ASSERT_EQ(Aux().E_BeginTransaction(slot), CKR_OK);
        ASSERT_EQ(Aux().E_BeginTransaction(slot), CKR_OK);
    });
    forgetful.join();
    EXPECT_EQ(simulator::Transaction(0).depth, 0u) << "the other processes would wait for the card for ever";
    CK_TOKEN_INFO info{};
    // Called from another thread than the one that held the transaction, so it also shows that no
    // lock was left behind.
    EXPECT_EQ(P11().C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ(simulator::Transaction(0).depth, 0u);
}

TEST(Transaction, RefusesAMalformedCommandBeforeItReachesTheCard) {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    // SELECT by name whose Lc promises sixteen bytes of name and brings two.
    constexpr uint8_t kLyingLc[] = {0x00, 0xA4, 0x04, 0x00, 0x10, 0xA0, 0x00};
    constexpr uint8_t kKey[16] = {1, 2, 3};
    // One thing is wrong in each row: the first command claims 16 bytes of data and has 2, the
    // second is one byte short of the four-byte header, the third has a mode that does not exist,
    // and the last two ask for a protected mode without a usable key.
    const struct {
        const char* what;
        const uint8_t* command;
        uint32_t length;
        uint32_t mode;
        const uint8_t* key;
        uint32_t keyLength;
    } cases[] = {
        {"Lc beyond the command", kLyingLc, sizeof kLyingLc, AUX_SM_PLAIN, nullptr, 0},
        {"shorter than a header", kGetChallenge, 3, AUX_SM_PLAIN, nullptr, 0},
        {"unknown mode", kGetChallenge, sizeof kGetChallenge, 3, kKey, sizeof kKey},
        {"MAC without a key", kGetChallenge, sizeof kGetChallenge, AUX_SM_MAC, nullptr, 16},
        {"enciphered, key of length 0", kGetChallenge, sizeof kGetChallenge, AUX_SM_ENC_MAC, kKey, 0},
    };
    for (const auto& c : cases) {
        simulator::ClearCommandLog(0);
        uint8_t answer[16];
        uint32_t length = sizeof answer;
        EXPECT_EQ(Aux().E_TransmitAPDU(slot, c.command, c.length, answer, &length, c.mode, c.key, c.keyLength),
                  CKR_ARGUMENTS_BAD)
            << c.what;
        EXPECT_TRUE(simulator::CommandLog(0).empty()) << c.what;
    }
    // The refused commands have not left a transaction open either.
    EXPECT_EQ(simulator::Transaction(0).depth, 0u);
}

PEER_ROLE(EndsInsideATransaction) {
    P11().C_Initialize(nullptr);
    // The role returns without an end or a C_Finalize, so the process goes away in the middle of
    // its transaction.
    EXPECT_EQ(Aux().E_BeginTransaction(TokenSlot()), CKR_OK);
    parent.Send("begun");
}

TEST(Transaction, AProcessThatEndsInsideOneLeavesTheCardToTheOthers) {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    Peer peer("EndsInsideATransaction");
    ASSERT_EQ(peer.Receive(), "begun");
    // Waits until the process is gone, as the card is to be free only after that.
    EXPECT_EQ(peer.Wait(), 0u);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(P11().C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ(simulator::Transaction(0).depth, 0u);
}

TEST(UnblockPin, RefusesPinsOfLengthsThatNoneCanHaveBeforeTouchingTheCard) {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    const uint8_t* so = Bytes(settings::kDefaultSoPin);
    const uint32_t soLength = Length(settings::kDefaultSoPin);
    const uint8_t* user = Bytes(settings::kDefaultUserPin);
    const uint32_t userLength = Length(settings::kDefaultUserPin);
    const Call calls[] = {
        {"new PIN of 5", [&] { return Aux().E_UnblockPin(slot, so, soLength, Bytes("12345"), 5); }},
        {"new PIN of 17", [&] { return Aux().E_UnblockPin(slot, so, soLength, Bytes("12345678901234567"), 17); }},
        {"SO PIN of 5", [&] { return Aux().E_UnblockPin(slot, Bytes("12345"), 5, user, userLength); }},
        {"SO PIN of 17", [&] { return Aux().E_UnblockPin(slot, Bytes("12345678901234567"), 17, user, userLength); }},
        // Lengths that lie: the PIN behind them is eight bytes long.
        {"unblock, lying SO PIN length", [&] { return Aux().E_UnblockPin(slot, so, 0xFFFFFFFF, user, userLength); }},
        {"blank, lying SO PIN length", [&] { return Aux().E_BlankToken(slot, so, 0xFFFFFFFF); }},
    };
    // Started before the calls, so that an event sent by the refused E_BlankToken would be waiting
    // in the queue at the end.
    StartCollectingEvents();
    for (const Call& c : calls) {
        simulator::ClearCommandLog(0);
        EXPECT_EQ(c.call(), CKR_PIN_LEN_RANGE) << c.what;
        EXPECT_TRUE(simulator::CommandLog(0).empty()) << c.what;
    }
    SlotEvent none;
    EXPECT_EQ(Aux().E_WaitForSlotEvent(CKF_DONT_BLOCK, &none.slot, &none.event, &none.param, nullptr), CKR_NO_EVENT)
        << "no erasure was announced";
    // The counter is still full, so none of the refused calls has used up a try of the SO PIN.
    EXPECT_EQ(PinInfo(slot).bSOPinCurCounter, 10);
}

TEST(UnblockPin, GivesALockedUserANewPin) {
    StartReadyToken();
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    CK_RV login = CKR_PIN_INCORRECT;
    // The loop ends at the first answer that is not CKR_PIN_INCORRECT. The token allows 10 tries,
    // so 16 rounds are enough to lock it, and the limit only stops a token that never locks.
    for (int tries = 0; tries < 16 && login == CKR_PIN_INCORRECT; ++tries)
        login = LogInAsUser(slot, "000000");
    ASSERT_EQ(login, CKR_PIN_LOCKED);
    AUX_PIN_INFO pins = PinInfo(slot);
    EXPECT_EQ(pins.bUserPinCurCounter, 0);
    EXPECT_TRUE(pins.flags & CKF_USER_PIN_LOCKED);

    constexpr char kNewPin[] = "654321";
    const AUX_FUNCTION_LIST& aux = Aux();
    // A wrong SO PIN must leave the user locked out, which the flag read after it confirms.
    EXPECT_EQ(aux.E_UnblockPin(slot, Bytes(kWrongSoPin), Length(kWrongSoPin), Bytes(kNewPin), Length(kNewPin)),
              CKR_PIN_INCORRECT);
    EXPECT_TRUE(PinInfo(slot).flags & CKF_USER_PIN_LOCKED);
    ASSERT_EQ(aux.E_UnblockPin(slot, Bytes(settings::kDefaultSoPin), Length(settings::kDefaultSoPin), Bytes(kNewPin),
                               Length(kNewPin)),
              CKR_OK);
    pins = PinInfo(slot);
    // Unblocking also fills the counter up again, from 0 to its maximum.
    EXPECT_EQ(pins.bUserPinCurCounter, pins.bUserPinMaxRetries);
    // The three warnings are checked together, as each of them could have been left over from the
    // failed logins.
    EXPECT_EQ(pins.flags & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW), 0u);
    // The old PIN fails first, which shows that it was replaced and not merely unlocked. That uses
    // up one try, and the new PIN must still work after it.
    EXPECT_EQ(LogInAsUser(slot, settings::kDefaultUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(LogInAsUser(slot, kNewPin), CKR_OK);
}

} // namespace
} // namespace useal::test
