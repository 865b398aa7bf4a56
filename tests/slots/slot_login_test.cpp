// Logging in, out and changing PINs through the slot, on the simulated card: the PIN-state flags that every process
// reads from the store, the PIN cache of silent logins, and the session states that the login state gives.
#include "crypto/des.h"
#include "ready_slot.h"
#include "slots/buddy_store.h"
#include "slots/slot_manager.h"

#include <openssl/md5.h>

#include <algorithm>
#include <string>

namespace useal::test {
namespace {

namespace sim = simulator;

// Logs in and out and changes PINs on the fixture's slot, then reads the effects back from the
// slot's login state, from the store's flags and cached PIN, and from the shared slot table, which
// SharedTablePin fills and reads. Two tests let the card leave within an operation: a good run is
// logged, the PIN verification is looked up in that log, and a second run is cut at this position.
// Both runs must therefore send the same commands up to there. These tests give the slot's lock
// back before the card is plugged in and take it again afterwards.
const std::string kUserPin = settings::kDefaultUserPin;
const std::string kSoPin = settings::kDefaultSoPin;
const std::string kWrongPin = "000000";
// The instruction byte of the user PIN's verification.
constexpr uint8_t kInsVerify = 0x20;

// The pointer borrows the string's own buffer, so the string must outlive the call that gets it.
const uint8_t* Bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

uint32_t Length(const std::string& text) {
    return static_cast<uint32_t>(text.size());
}

class SlotLogin : public ReadySlotTest {
protected:
    CK_RV Login(uint32_t userType, const std::string& pin) {
        return m_slot->LoginToToken(userType, Bytes(pin), Length(pin));
    }

    // The token flags as the token-information record keeps them for every process.
    uint32_t TokenFlags() {
        // The record is read through CBuddyStore, hence the cast. With no store, or one of another
        // kind, the result is 0, which reads like a record without flags.
        const auto* store = dynamic_cast<const CBuddyStore*>(m_slot->GetStore());
        return store ? store->Record().flags : 0;
    }

    // The PIN that the store caches for silent logins; empty when it caches none.
    std::string CachedPin() {
        useal::CachedPin cached;
        if (m_slot->GetStore()->GetGlobalCache(cached) != CKR_OK)
            return {};
        // The text ends at the first zero byte, so whatever pads the cached PIN takes no part in
        // the comparisons. A cache that cannot be read gives the same empty string as one without
        // a PIN.
        return std::string(reinterpret_cast<const char*>(cached.data()));
    }
};

TEST_F(SlotLogin, LengthIsTestedBeforeTheUserType) {
    // Type 7 stands here twice: with five characters the length is refused, with a PIN of fitting
    // length the type is, and so the length test must come first. The PINs of 5 and 17 characters
    // lie outside the accepted range.
    const struct {
        uint32_t userType;
        std::string pin;
        CK_RV result;
    } cases[] = {
        {CKU_SO, "12345", CKR_PIN_LEN_RANGE},
        {CKU_USER, "12345", CKR_PIN_LEN_RANGE},
        {CKU_CONTEXT_SPECIFIC, "12345", CKR_PIN_LEN_RANGE},
        {7, "12345", CKR_PIN_LEN_RANGE},
        {CKU_USER, std::string(17, '1'), CKR_PIN_LEN_RANGE},
        {7, kUserPin, CKR_ARGUMENTS_BAD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.userType << " " << c.pin);
        EXPECT_EQ(Login(c.userType, c.pin), c.result);
    }
    EXPECT_EQ(TokenFlags() & (CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW), 0u) << "no PIN try is spent";
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_GUEST);
}

TEST_F(SlotLogin, UserTypesEndInTheirLoginStates) {
    const struct {
        uint32_t userType;
        std::string pin;
        uint32_t state;
    } cases[] = {
        {CKU_CONTEXT_SPECIFIC, kUserPin, LOGIN_GUEST}, // changes no state
        {CKU_USER, kUserPin, LOGIN_USER},
        {CKU_SO, kSoPin, LOGIN_SO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userType);
        EXPECT_EQ(Login(c.userType, c.pin), CKR_OK);
        EXPECT_EQ(m_slot->GetLoginState(), c.state);
        m_slot->Logoff();
    }
}

TEST_F(SlotLogin, ContextSpecificLoginFillsTheCacheWithExactlyThePinsLength) {
    const std::string longer = kUserPin + "789";
    // The buffer holds three more digits than the length tells. Were the length ignored on the
    // way, the cache would end in 789 or the card would refuse the PIN.
    ASSERT_EQ(m_slot->LoginToToken(CKU_CONTEXT_SPECIFIC, Bytes(longer), Length(kUserPin)), CKR_OK);
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_GUEST);
    EXPECT_EQ(CachedPin(), kUserPin);
}

TEST_F(SlotLogin, WrongUserPinSetsCountLowAndTheRightOneClearsIt) {
    ASSERT_EQ(TokenFlags() & CKF_USER_PIN_COUNT_LOW, 0u);
    EXPECT_EQ(Login(CKU_USER, kWrongPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_GUEST);
    EXPECT_NE(TokenFlags() & CKF_USER_PIN_COUNT_LOW, 0u);
    EXPECT_EQ(CachedPin(), "");

    EXPECT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(TokenFlags() & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), 0u);
    EXPECT_EQ(CachedPin(), kUserPin);
}

TEST_F(SlotLogin, CachedPinThatTheCardRefusesIsDropped) {
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    // A wrong PIN that is not the cached one leaves the cache.
    EXPECT_EQ(Login(CKU_USER, kWrongPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(CachedPin(), kUserPin);

    // The PIN changes behind the slot's back, as another program would change it.
    const std::string changed = "654321";
    // Going to the token's driver directly leaves out the slot's own ChangePIN, which would have
    // replaced the cached PIN. The card now knows 654321 while the store still caches the default
    // PIN.
    ASSERT_EQ(
        m_slot->GetToken()->ChangePIN(CKU_USER, Bytes(kUserPin), Length(kUserPin), Bytes(changed), Length(changed)),
        CKR_OK);
    EXPECT_EQ(Login(CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(CachedPin(), "") << "a silent login would spend one more try";
}

// The user PIN that the shared slot table keeps for the silent logins of the SKF layer, as its writers keep it.
class SharedTablePin {
public:
    SharedTablePin() { EXPECT_EQ(m_table.Create(SharedSlotTableName(), kSharedSlotTablePayload, false, {}), kIpcOk); }

    // The PIN is padded with zeros to kPinCacheSize and encrypted in that size; the length field
    // then holds kPinCacheSize and not the PIN's own length. The copy has no bound of its own, so
    // a PIN may be at most kPinCacheSize bytes long.
    void Cache(uint32_t slotId, const std::string& pin) {
        Locked([&](SharedSlotItem& item) {
            item.slotId = slotId;
            item.userPinLen = kPinCacheSize;
            uint8_t plain[kPinCacheSize] = {};
            std::copy(pin.begin(), pin.end(), plain);
            DesEcbEncrypt(item.userPin, plain, kPinCacheSize, settings::kPinCacheKey.data());
        });
    }
    uint8_t CachedLength() {
        // Stays 0xFF when the lock or the payload is not to be had, so that a failed read is not
        // taken for an emptied cache, whose length is 0.
        uint8_t length = 0xFF;
        Locked([&](SharedSlotItem& item) { length = item.userPinLen; });
        return length;
    }

private:
    template <class Work>
    void Locked(Work work) {
        // A failed ASSERT_EQ returns from this function alone, which must therefore return void;
        // the work and the unlock are then left out, and the caller runs on.
        ASSERT_EQ(m_table.Lock(), kIpcOk);
        if (auto* table = m_table.PayloadAs<SharedSlotTable>())
            work(table->items[0]);
        m_table.Unlock();
    }

    CShareMemory m_table;
};

TEST_F(SlotLogin, SharedTablePinThatTheCardRefusesOrAChangeReplacesIsDropped) {
    SharedTablePin table;
    // The table starts with a PIN that the card refuses, so the slot must tell two wrong PINs
    // apart: 111111 leaves the entry, while 000000, the cached one, empties it.
    table.Cache(m_slot->GetSlotID(), kWrongPin);
    EXPECT_EQ(Login(CKU_USER, "111111"), CKR_PIN_INCORRECT);
    EXPECT_EQ(table.CachedLength(), kPinCacheSize) << "another wrong PIN is not the cached one";
    EXPECT_EQ(Login(CKU_USER, kWrongPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(table.CachedLength(), 0) << "a silent login would spend one more try";

    table.Cache(m_slot->GetSlotID(), kUserPin);
    const std::string newPin = "24681357";
    ASSERT_EQ(m_slot->ChangePIN(CKU_USER, Bytes(kUserPin), Length(kUserPin), Bytes(newPin), Length(newPin)), CKR_OK);
    EXPECT_EQ(table.CachedLength(), 0) << "the old PIN no longer opens the token";
}

TEST_F(SlotLogin, ForgettingTheUserPinEmptiesBothCachesAndKeepsTheLogin) {
    SharedTablePin table;
    table.Cache(m_slot->GetSlotID(), kUserPin);
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(CachedPin(), kUserPin);
    m_slot->ForgetUserPin();
    EXPECT_EQ(CachedPin(), "");
    EXPECT_EQ(table.CachedLength(), 0);
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_USER);
}

TEST_F(SlotLogin, SoPinDigestComesOnlyFromALoginThatTheCardTookAndGoesWithTheLogout) {
    EXPECT_EQ(Login(CKU_SO, kWrongPin), CKR_PIN_INCORRECT);
    EXPECT_TRUE(m_slot->GetSoPinDigest().empty());
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_GUEST);

    ASSERT_EQ(Login(CKU_SO, kSoPin), CKR_OK);
    uint8_t expected[MD5_DIGEST_LENGTH];
    MD5(Bytes(kSoPin), kSoPin.size(), expected);
    const SecureBytes& digest = m_slot->GetSoPinDigest();
    EXPECT_EQ(SecureBytes(expected, expected + sizeof expected), digest);

    ASSERT_EQ(m_slot->Logoff(), CKR_OK);
    EXPECT_TRUE(m_slot->GetSoPinDigest().empty());
}

TEST_F(SlotLogin, ChangingTheSoPinLeavesTheUserPinFlags) {
    // Another process has seen the user PIN run low, which this process's driver has not; the SO PIN is due.
    ASSERT_EQ(m_slot->GetStore()->SetTokenInfoFlag(TokenFlags() | CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_TO_BE_CHANGED),
              CKR_OK);
    Environment().Take();

    const std::string newSoPin = "87654321";
    ASSERT_EQ(m_slot->ChangePIN(CKU_SO, Bytes(kSoPin), Length(kSoPin), Bytes(newSoPin), Length(newSoPin)), CKR_OK);
    // No login came before: the change itself logs the SO in with the new PIN.
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_SO);
    // The user's flag must outlive the change of the SO's PIN; rebuilding the flags from this
    // process's driver would lose what the other process saw.
    EXPECT_NE(TokenFlags() & CKF_USER_PIN_COUNT_LOW, 0u);
    EXPECT_EQ(TokenFlags() & (CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_TO_BE_CHANGED), 0u);
    EXPECT_EQ(Environment().TakeEvents(), std::vector<uint32_t>{KS_EVENT_PIN_CHANGED});
    EXPECT_EQ(Login(CKU_SO, newSoPin), CKR_OK);
}

TEST_F(SlotLogin, ChangingTheUserPinLogsInWithTheNewOne) {
    ASSERT_EQ(Login(CKU_USER, kWrongPin), CKR_PIN_INCORRECT);
    const std::string newPin = "24681357";
    EXPECT_EQ(m_slot->ChangePIN(CKU_USER, Bytes(kWrongPin), Length(kWrongPin), Bytes(newPin), Length(newPin)),
              CKR_PIN_INCORRECT);
    Environment().Take();
    ASSERT_EQ(m_slot->ChangePIN(CKU_USER, Bytes(kUserPin), Length(kUserPin), Bytes(newPin), Length(newPin)), CKR_OK);
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_USER);
    EXPECT_EQ(CachedPin(), newPin);
    EXPECT_EQ(TokenFlags() & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_TO_BE_CHANGED), 0u);
    EXPECT_EQ(Environment().TakeEvents(), std::vector<uint32_t>{KS_EVENT_PIN_CHANGED});

    // The PINs of the first row are good, so the type alone is refused there; the other two rows
    // shorten the old PIN and then the new one, since both lengths are tested.
    const struct {
        uint32_t userType;
        std::string oldPin;
        std::string newPin;
        CK_RV result;
    } refused[] = {
        {9, newPin, kUserPin, CKR_ARGUMENTS_BAD},
        {CKU_USER, "12345", kUserPin, CKR_PIN_LEN_RANGE},
        {CKU_USER, newPin, "12345", CKR_PIN_LEN_RANGE},
    };
    for (const auto& c : refused)
        EXPECT_EQ(m_slot->ChangePIN(c.userType, Bytes(c.oldPin), Length(c.oldPin), Bytes(c.newPin), Length(c.newPin)),
                  c.result);
    EXPECT_TRUE(Environment().Take().empty());
}

TEST_F(SlotLogin, ChangedUserPinWhoseNewLoginFailsLeavesTheOldOneUncached) {
    const std::string first = "24681357", second = "86421357", third = "97531864";
    const auto change = [this](const std::string& from, const std::string& to) {
        return m_slot->ChangePIN(CKU_USER, Bytes(from), Length(from), Bytes(to), Length(to));
    };
    // Where in a change the login with the new PIN verifies it; the first change also writes the token flags, which
    // the next ones leave as they are.
    ASSERT_EQ(change(kUserPin, first), CKR_OK);
    sim::ClearCommandLog(0);
    ASSERT_EQ(change(first, second), CKR_OK);
    ASSERT_EQ(CachedPin(), second);
    const auto log = sim::CommandLog(0);
    // The second byte of a command APDU is its instruction, and the size test keeps the read
    // inside shorter entries. The first match is taken, so this relies on the change sending no
    // such command before its login.
    const auto verify = std::ranges::find_if(log, [](const sim::Exchange& exchange) {
        return exchange.command.size() > 1 && exchange.command[1] == kInsVerify;
    });
    ASSERT_NE(verify, log.end());

    // The card takes the next change and leaves before it answers that verification.
    sim::PullAfter(0, static_cast<uint32_t>(verify - log.begin()));
    // The index of the verification is also the number of commands before it: at index 5, five are
    // answered and the sixth is not. The change reports a failure, yet the card already holds the
    // third PIN, as the last login shows.
    EXPECT_NE(change(second, third), CKR_OK);

    m_slot->Unlock();
    sim::Plug(0);
    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    EXPECT_EQ(CachedPin(), "") << "a silent login with the old PIN would spend a try";
    EXPECT_EQ(Login(CKU_USER, third), CKR_OK);
}

TEST_F(SlotLogin, LoginWhosePrivateFileCannotBeReadLeavesTheSlotLoggedOut) {
    // A slot brought up anew knows nothing of the private file: its login reads it from the card after the
    // verification. Where in such a login the card verifies the PIN:
    const auto bringUpAnew = [this] {
        // The log is cleared last, so that it holds the login's commands without those of the
        // reload. The same three steps before both logins make their positions comparable.
        m_slot->Logoff();
        m_slot->ReloadToken();
        sim::ClearCommandLog(0);
    };
    bringUpAnew();
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    const auto log = sim::CommandLog(0);
    const auto verify = std::ranges::find_if(log, [](const sim::Exchange& exchange) {
        return exchange.command.size() > 1 && exchange.command[1] == kInsVerify;
    });
    ASSERT_NE(verify, log.end());

    // The card takes the PIN and leaves before the private file is read, as in a restart of the card service.
    bringUpAnew();
    // One more than in the test of the changed PIN: with the verification at index 4, five
    // commands are answered, the verification among them, and the next one fails.
    sim::PullAfter(0, static_cast<uint32_t>(verify - log.begin()) + 1);
    EXPECT_NE(Login(CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_GUEST) << "a logged-in slot would never take in its private objects";

    m_slot->Unlock();
    sim::Plug(0);
    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    EXPECT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_USER);
}

TEST_F(SlotLogin, ContextSpecificChangeIsTheUsersPin) {
    const std::string newPin = "13572468";
    ASSERT_EQ(m_slot->ChangePIN(CKU_CONTEXT_SPECIFIC, Bytes(kUserPin), Length(kUserPin), Bytes(newPin), Length(newPin)),
              CKR_OK);
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_GUEST) << "a context-specific login changes no state";
    EXPECT_EQ(Login(CKU_USER, newPin), CKR_OK);
    EXPECT_EQ(Login(CKU_SO, kSoPin), CKR_OK) << "the SO PIN stays";
}

TEST_F(SlotLogin, LogoffSendsNothingToTheCard) {
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    sim::ClearCommandLog(0);
    EXPECT_EQ(m_slot->Logoff(), CKR_OK);
    EXPECT_EQ(m_slot->GetLoginState(), LOGIN_GUEST);
    EXPECT_TRUE(sim::CommandLog(0).empty());
}

TEST_F(SlotLogin, SessionStateFollowsTheLoginAndTheSessionsKind) {
    // An SO login changes nothing for a read-only session, which stays public, because PKCS #11
    // knows no read-only SO state.
    const struct {
        uint32_t userType; // 99: no login
        bool readWrite;
        CK_STATE state;
    } cases[] = {
        {99, false, CKS_RO_PUBLIC_SESSION},       {99, true, CKS_RW_PUBLIC_SESSION},
        {CKU_USER, false, CKS_RO_USER_FUNCTIONS}, {CKU_USER, true, CKS_RW_USER_FUNCTIONS},
        {CKU_SO, false, CKS_RO_PUBLIC_SESSION},   {CKU_SO, true, CKS_RW_SO_FUNCTIONS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.userType << (c.readWrite ? " rw" : " ro"));
        m_slot->Logoff();
        if (c.userType != 99) {
            ASSERT_EQ(LoginAs(*m_slot, c.userType), CKR_OK);
        }
        CK_SESSION_INFO info{};
        // Set beforehand to show that GetSessionState leaves the slot id to its caller.
        info.slotID = 42;
        EXPECT_EQ(m_slot->GetSessionState(TestSession(5, c.readWrite), &info), CKR_OK);
        EXPECT_EQ(info.state, c.state);
        // The whole field is compared, so no further flag, such as CKF_SERIAL_SESSION, may be set
        // here.
        EXPECT_EQ(info.flags, c.readWrite ? CKF_RW_SESSION : 0u);
        EXPECT_EQ(info.slotID, 42u);
    }
}

} // namespace
} // namespace useal::test
