// Login, logout and the PIN calls on the simulated token, through the exports; the announcement of a wrong PIN to
// another process of the terminal session.
#include "foundation/trace_file.h"
#include "pkcs11_fixture.h"
#include "simulator/control/control.h"
#include "support/card_commands.h"
#include "support/peer.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace useal::test {
namespace {

// Cryptoki requires CKF_SERIAL_SESSION on every C_OpenSession, so a read-only session is one that
// merely lacks CKF_RW_SESSION.
constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr std::string_view kUserPin = settings::kDefaultUserPin;
constexpr std::string_view kSoPin = settings::kDefaultSoPin;
// Outside the CKS_ values, which run from 0 to 4.
constexpr CK_ULONG kUnknownState = 99;

// The PIN's bytes, handed over as a caller hands them; a null view passes a null pointer with its length.
CK_UTF8CHAR_PTR PinBytes(std::string_view pin) {
    // Cryptoki declares its input PINs as non-const pointers, hence the cast. The view need not
    // end in a zero, because the length always travels beside it.
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
}
CK_ULONG Length(std::string_view pin) {
    return static_cast<CK_ULONG>(pin.size());
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE type, std::string_view pin) {
    return P11().C_Login(session, type, PinBytes(pin), Length(pin));
}
CK_RV SetPin(CK_SESSION_HANDLE session, std::string_view oldPin, std::string_view newPin) {
    return P11().C_SetPIN(session, PinBytes(oldPin), Length(oldPin), PinBytes(newPin), Length(newPin));
}
CK_RV InitPin(CK_SESSION_HANDLE session, std::string_view pin) {
    return P11().C_InitPIN(session, PinBytes(pin), Length(pin));
}

// A failed query must not look like a state. CKS_RO_PUBLIC_SESSION is 0, so returning the zeroed
// field would read as a logged-out read-only session.
CK_ULONG State(CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info{};
    return P11().C_GetSessionInfo(session, &info) == CKR_OK ? info.state : kUnknownState;
}

// Asks the token on each call, so the tests can watch the PIN flags change between two logins.
CK_FLAGS TokenFlags(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(P11().C_GetTokenInfo(slot, &info), CKR_OK);
    return info.flags;
}

class LoginAndPins : public ReadyTokenTest {};

TEST_F(LoginAndPins, TheRulesFollowTheUserTypeAndTheSlotsLoginState) {
    SessionOn readWrite(m_slot, kReadWrite);
    // Held by pointer so that a step in the middle of the table can close it.
    auto readOnly = std::make_unique<SessionOn>(m_slot, kReadOnly);
    ASSERT_EQ(readWrite.Opened(), CKR_OK);
    ASSERT_EQ(readOnly->Opened(), CKR_OK);
    const CK_SESSION_HANDLE rw = readWrite.Handle();
    // The number outlives the session: the last step uses it as the handle of a session that is
    // closed.
    const CK_SESSION_HANDLE ro = readOnly->Handle();
    const auto& x = P11();

    // The steps form one sequence, not independent cases. Each starts from the login state that
    // the one before it left, so moving or removing a row changes what the later rows must expect.
    struct Step {
        const char* what;
        std::function<CK_RV()> call;
        CK_RV expected;
        CK_ULONG stateAfter; // of the read-write session
    };
    // The table goes from public to user, back to public, then to SO and back. The SO is refused
    // while the read-only session is open and accepted once it is closed. The unknown handle is rw
    // + ro + 1, larger than either real one: with 1 and 2 it would be 4.
    const Step steps[] = {
        {"SO while a read-only session is open", [&] { return Login(rw, CKU_SO, kSoPin); },
         CKR_SESSION_READ_ONLY_EXISTS, CKS_RW_PUBLIC_SESSION},
        {"user type 3", [&] { return Login(rw, 3, kUserPin); }, CKR_ARGUMENTS_BAD, CKS_RW_PUBLIC_SESSION},
        {"context-specific without an operation", [&] { return Login(rw, CKU_CONTEXT_SPECIFIC, kUserPin); },
         CKR_OPERATION_NOT_INITIALIZED, CKS_RW_PUBLIC_SESSION},
        {"a PIN shorter than any", [&] { return Login(rw, CKU_USER, "12345"); }, CKR_PIN_INCORRECT,
         CKS_RW_PUBLIC_SESSION},
        {"a null PIN with a length", [&] { return x.C_Login(rw, CKU_USER, nullptr, 6); }, CKR_ARGUMENTS_BAD,
         CKS_RW_PUBLIC_SESSION},
        {"an unknown session", [&] { return Login(rw + ro + 1, CKU_USER, kUserPin); }, CKR_SESSION_HANDLE_INVALID,
         CKS_RW_PUBLIC_SESSION},
        {"logout with nobody logged in", [&] { return x.C_Logout(rw); }, CKR_USER_NOT_LOGGED_IN, CKS_RW_PUBLIC_SESSION},
        {"user through the read-only session", [&] { return Login(ro, CKU_USER, kUserPin); }, CKR_OK,
         CKS_RW_USER_FUNCTIONS},
        {"user again through the other session", [&] { return Login(rw, CKU_USER, kUserPin); },
         CKR_USER_ALREADY_LOGGED_IN, CKS_RW_USER_FUNCTIONS},
        {"closing one of two sessions keeps the login",
         [&] {
             // The user logged in through this session, yet the state of the other one must stay
             // CKS_RW_USER_FUNCTIONS: the login belongs to the slot, not to the session that made
             // it.
             readOnly.reset();
             return CKR_OK;
         },
         CKR_OK, CKS_RW_USER_FUNCTIONS},
        {"SO while the user is logged in", [&] { return Login(rw, CKU_SO, kSoPin); },
         CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKS_RW_USER_FUNCTIONS},
        {"logout", [&] { return x.C_Logout(rw); }, CKR_OK, CKS_RW_PUBLIC_SESSION},
        {"SO with read-write sessions only", [&] { return Login(rw, CKU_SO, kSoPin); }, CKR_OK, CKS_RW_SO_FUNCTIONS},
        {"SO again", [&] { return Login(rw, CKU_SO, kSoPin); }, CKR_USER_ALREADY_LOGGED_IN, CKS_RW_SO_FUNCTIONS},
        {"user while the SO is logged in", [&] { return Login(rw, CKU_USER, kUserPin); },
         CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKS_RW_SO_FUNCTIONS},
        {"logout of the SO", [&] { return x.C_Logout(rw); }, CKR_OK, CKS_RW_PUBLIC_SESSION},
        {"logout of a closed session", [&] { return x.C_Logout(ro); }, CKR_SESSION_HANDLE_INVALID,
         CKS_RW_PUBLIC_SESSION},
    };
    // The state is read after refusals as well, since a refused call must not change who is logged
    // in.
    for (const Step& step : steps) {
        EXPECT_EQ(step.call(), step.expected) << step.what;
        EXPECT_EQ(State(rw), step.stateAfter) << step.what;
    }
    // The short PIN cost no try.
    EXPECT_EQ(TokenFlags(m_slot) & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED), 0u);
}

// The second process of the tests below. It reports "in" after its login, then "out" or "still
// in", and stays until the parent sends a last message. The parent must read and write in that
// order, or both sides wait for each other.
PEER_ROLE(StaysLoggedInUntilLoggedOut) {
    EXPECT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    SessionOn session(TokenSlot(), kReadOnly);
    EXPECT_EQ(Login(session.Handle(), CKU_USER, kUserPin), CKR_OK);
    parent.Send(State(session.Handle()) == CKS_RO_USER_FUNCTIONS ? "in" : "not in");
    // The other process's announcement arrives on this one's receiver thread.
    const ULONGLONG deadline = GetTickCount64() + 20000;
    // Polls every 20 ms for at most 20 seconds. A logout that never comes ends in "still in",
    // which fails the parent's comparison instead of hanging the test.
    while (State(session.Handle()) != CKS_RO_PUBLIC_SESSION && GetTickCount64() < deadline)
        Sleep(20);
    parent.Send(State(session.Handle()) == CKS_RO_PUBLIC_SESSION ? "out" : "still in");
    // Blocks until the parent has read the answer; the library is finalized only after that.
    parent.Receive();
    P11().C_Finalize(nullptr);
}

// Spends all ten tries of the user PIN, then has the SO restore them. The first wrong PIN is also
// the one that the other process must notice.
TEST_F(LoginAndPins, WrongPinCountsDownLogsTheOtherProcessOutAndLocks) {
    SessionOn session(m_slot, kReadWrite);
    ASSERT_EQ(session.Opened(), CKR_OK);
    {
        Peer other("StaysLoggedInUntilLoggedOut");
        // Waiting for "in" comes before the wrong PIN, for otherwise the other process might have
        // no login to lose.
        ASSERT_EQ(other.Receive(), "in");
        EXPECT_EQ(Login(session.Handle(), CKU_USER, "654321"), CKR_PIN_INCORRECT);
        EXPECT_EQ(other.Receive(), "out");
        other.Send("done");
        EXPECT_EQ(other.Wait(), 0u);
    }
    EXPECT_EQ(TokenFlags(m_slot) & CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_COUNT_LOW);

    // Ten tries in all, the ready token's count.
    for (int tried = 2; tried <= 9; ++tried)
        ASSERT_EQ(Login(session.Handle(), CKU_USER, "654321"), CKR_PIN_INCORRECT) << tried;
    // One wrong PIN above and eight in the loop make nine, so one try is left. Masking with both
    // flags checks that the final-try flag is set and that the locked flag is still clear.
    EXPECT_EQ(TokenFlags(m_slot) & (CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), CKF_USER_PIN_FINAL_TRY);
    // The tenth wrong PIN still answers CKR_PIN_INCORRECT. The lock shows first in the token
    // flags, and then in CKR_PIN_LOCKED even for the right PIN.
    EXPECT_EQ(Login(session.Handle(), CKU_USER, "654321"), CKR_PIN_INCORRECT);
    EXPECT_EQ(TokenFlags(m_slot) & CKF_USER_PIN_LOCKED, CKF_USER_PIN_LOCKED);
    EXPECT_EQ(Login(session.Handle(), CKU_USER, kUserPin), CKR_PIN_LOCKED);
    EXPECT_EQ(State(session.Handle()), CKS_RW_PUBLIC_SESSION);

    // The SO sets a new user PIN, which the user must change, and the tries are back.
    ASSERT_EQ(Login(session.Handle(), CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(InitPin(session.Handle(), "24680135"), CKR_OK);
    EXPECT_EQ(TokenFlags(m_slot) & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED), CKF_USER_PIN_TO_BE_CHANGED);
    ASSERT_EQ(P11().C_Logout(session.Handle()), CKR_OK);
    // The change request is only a flag on the token: the PIN that the SO set logs in all the
    // same.
    EXPECT_EQ(Login(session.Handle(), CKU_USER, "24680135"), CKR_OK);
    EXPECT_EQ(State(session.Handle()), CKS_RW_USER_FUNCTIONS);
}

// The other process logged in with a PIN that the change replaced: it is told, and logs the slot out.
TEST_F(LoginAndPins, APinSetOrChangedLogsTheOtherProcessOut) {
    SessionOn session(m_slot, kReadWrite);
    ASSERT_EQ(session.Opened(), CKR_OK);
    const CK_SESSION_HANDLE handle = session.Handle();
    // The order matters. The other process always logs in with kUserPin, so the change that
    // replaces this PIN for good has to be the last.
    const struct {
        const char* what;
        std::function<CK_RV()> change;
    } changes[] = {
        // The SO sets the PIN that the other process knows, so that it can log in again for the next change.
        {"C_InitPIN",
         [&] {
             // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda
             // returns a CK_RV. The SO login succeeds although the other process has a read-only
             // session open, so that rule looks at this process's sessions only.
             EXPECT_EQ(Login(handle, CKU_SO, kSoPin), CKR_OK);
             // The result is kept until after the logout, so that the SO does not stay logged in
             // for the next change.
             const CK_RV set = InitPin(handle, kUserPin);
             EXPECT_EQ(P11().C_Logout(handle), CKR_OK);
             return set;
         }},
        {"C_SetPIN of the user PIN", [&] { return SetPin(handle, kUserPin, "13572468"); }},
    };
    for (const auto& c : changes) {
        // A new process for each change, since the one before has been logged out and has ended.
        Peer other("StaysLoggedInUntilLoggedOut");
        ASSERT_EQ(other.Receive(), "in") << c.what;
        EXPECT_EQ(c.change(), CKR_OK) << c.what;
        EXPECT_EQ(other.Receive(), "out") << c.what;
        other.Send("done");
        EXPECT_EQ(other.Wait(), 0u);
    }
}

TEST_F(LoginAndPins, InitPinNeedsTheSoAndAPinThatALoginAccepts) {
    SessionOn session(m_slot, kReadWrite);
    ASSERT_EQ(session.Opened(), CKR_OK);
    const CK_SESSION_HANDLE handle = session.Handle();
    ASSERT_EQ(Login(handle, CKU_USER, kUserPin), CKR_OK);
    // Being logged in is not enough: for C_InitPIN the user counts as not logged in, since only
    // the SO may set the PIN.
    EXPECT_EQ(InitPin(handle, "24680135"), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(P11().C_Logout(handle), CKR_OK);

    ASSERT_EQ(Login(handle, CKU_SO, kSoPin), CKR_OK);
    // A null pointer with a length is a bad argument, while the empty view in the loop below, with
    // length 0, is a PIN of the wrong length.
    EXPECT_EQ(P11().C_InitPIN(handle, nullptr, 6), CKR_ARGUMENTS_BAD);
    // Cleared after the SO login, so that the count below covers only the refused calls.
    simulator::ClearCommandLog(0);
    for (const std::string_view pin :
         {std::string_view("12345"), std::string_view("12345678901234567"), std::string_view()})
        EXPECT_EQ(InitPin(handle, pin), CKR_PIN_LEN_RANGE) << pin.size();
    // Lengths 5, 17 and 0 must be turned down by the library itself, before any PIN command is
    // sent to the card.
    EXPECT_EQ(PinCommands(), 0u) << "a PIN reached the token";
    EXPECT_EQ(InitPin(handle, "1234567890123456"), CKR_OK) << "the longest PIN";
    EXPECT_EQ(P11().C_Logout(handle), CKR_OK);
    // Logging in with all 16 characters shows that the longest PIN was stored whole.
    EXPECT_EQ(Login(handle, CKU_USER, "1234567890123456"), CKR_OK);
}

// Follows one user PIN through a change without a login, refused changes, a wrong old PIN and a
// change by the logged-in user.
TEST_F(LoginAndPins, SetPinChangesThePinOfTheSessionsState) {
    // Texts that nothing but a PIN would put into the trace.
    constexpr std::string_view kFirstPin = "Kx4mQ7pZ";
    constexpr std::string_view kSecondPin = "Wd8rTj2L";
    // Made before the first PIN is handed over and searched at the very end, when both texts have
    // served as old and as new PIN.
    const TraceTail trace;
    SessionOn readOnly(m_slot, kReadOnly);
    ASSERT_EQ(readOnly.Opened(), CKR_OK);
    EXPECT_EQ(SetPin(readOnly.Handle(), kUserPin, kFirstPin), CKR_SESSION_READ_ONLY);

    SessionOn session(m_slot, kReadWrite);
    ASSERT_EQ(session.Opened(), CKR_OK);
    const CK_SESSION_HANDLE handle = session.Handle();
    const auto& x = P11();
    // The null pointer is tried once as the old PIN and once as the new one, each beside a valid
    // partner, so each check is seen alone.
    EXPECT_EQ(x.C_SetPIN(handle, nullptr, 6, PinBytes(kFirstPin), Length(kFirstPin)), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(x.C_SetPIN(handle, PinBytes(kUserPin), Length(kUserPin), nullptr, 8), CKR_ARGUMENTS_BAD);

    // Nobody logged in: the user PIN changes when the old one is right, and nobody is logged in after.
    ASSERT_EQ(SetPin(handle, kUserPin, kFirstPin), CKR_OK);
    EXPECT_EQ(State(handle), CKS_RW_PUBLIC_SESSION);
    // The replaced PIN must fail. The correct login that follows succeeds before the next part
    // begins.
    EXPECT_EQ(Login(handle, CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    ASSERT_EQ(Login(handle, CKU_USER, kFirstPin), CKR_OK);

    // A PIN outside the limits leaves the token untouched and the user logged in.
    simulator::ClearCommandLog(0);
    EXPECT_EQ(SetPin(handle, kFirstPin, "12345678901234567"), CKR_PIN_LEN_RANGE);
    // The old PIN's length is checked too. Here a five-character PIN gives CKR_PIN_LEN_RANGE,
    // whereas C_Login answers CKR_PIN_INCORRECT for the same text.
    EXPECT_EQ(SetPin(handle, "12345", kSecondPin), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(PinCommands(), 0u) << "a PIN reached the token";
    EXPECT_EQ(State(handle), CKS_RW_USER_FUNCTIONS);

    // A wrong old PIN is the card's answer: it counts a try and ends the login.
    EXPECT_EQ(SetPin(handle, "97531864", kSecondPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(State(handle), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(TokenFlags(m_slot) & CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_COUNT_LOW);

    // The user's own change clears the count and the change request.
    ASSERT_EQ(Login(handle, CKU_USER, kFirstPin), CKR_OK);
    // Changed from within a login, the PIN leaves the user logged in, unlike the wrong old PIN
    // above, which ended the login.
    ASSERT_EQ(SetPin(handle, kFirstPin, kSecondPin), CKR_OK);
    EXPECT_EQ(State(handle), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(TokenFlags(m_slot) & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_TO_BE_CHANGED), 0u);
    for (const std::string_view pin : {kFirstPin, kSecondPin})
        EXPECT_FALSE(trace.Contains(std::string(pin))) << "a PIN in the trace";
}

TEST_F(LoginAndPins, AnSoPinChangeIsWhatInitPinUsesAfterIt) {
    SessionOn session(m_slot, kReadWrite);
    ASSERT_EQ(session.Opened(), CKR_OK);
    const CK_SESSION_HANDLE handle = session.Handle();
    ASSERT_EQ(Login(handle, CKU_SO, kSoPin), CKR_OK);
    EXPECT_EQ(SetPin(handle, kSoPin, "12345678901234567"), CKR_PIN_LEN_RANGE);
    // With the SO logged in, C_SetPIN changes the SO's PIN and not the user's, and the SO stays
    // logged in.
    ASSERT_EQ(SetPin(handle, kSoPin, "87654321"), CKR_OK);
    EXPECT_EQ(State(handle), CKS_RW_SO_FUNCTIONS);

    // Proved with the old SO PIN the card would refuse it, and count an SO try.
    ASSERT_EQ(InitPin(handle, "11223344"), CKR_OK);
    // Read before the deliberate wrong SO login below, which would spend a try itself and hide
    // where the count came from.
    EXPECT_EQ(TokenFlags(m_slot) & CKF_SO_PIN_COUNT_LOW, 0u);
    ASSERT_EQ(P11().C_Logout(handle), CKR_OK);
    // The old SO PIN has to fail and the new one to work, or the change would have reached only
    // the library and not the token.
    EXPECT_EQ(Login(handle, CKU_SO, kSoPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(handle, CKU_SO, "87654321"), CKR_OK);
    ASSERT_EQ(P11().C_Logout(handle), CKR_OK);
    // Completes the proof: the user PIN that was set after the SO's change is the one the card now
    // accepts.
    EXPECT_EQ(Login(handle, CKU_USER, "11223344"), CKR_OK);
}

} // namespace
} // namespace useal::test
