// Every function of the PKCS#11 list and of the extension list, reached as a host program reaches them, with handles
// that are not the caller's to use and pointers that are null or end at the edge of what the process may touch: the
// interface's error code each time, and the token none the worse.
#include "borders_support.h"
#include "support/card_commands.h"
#include "support/peer.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

namespace useal::test {
namespace {

// Calls the functions of the PKCS#11 and extension lists with bad sessions, objects, slots and
// pointers, and checks the code that comes back. Functions that take a session stand in a table,
// and the tests call its rows with one Arguments, filled with nulls or, by GuardedArguments, with
// buffers that end at a guard page. Functions without a session are called one by one. The fixture
// initialises the library and opens a session before each test, and ExpectTokenWhole ends each
// test by logging in on a new session, since a refused call must not have harmed the token.
CK_UTF8CHAR_PTR Utf8(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

// What a row passes besides the handle under test: every pointer null, or every pointer to a buffer that ends at a
// guard page.
struct Arguments {
    // Both handles start out invalid, so a test that sets just the session passes an object handle
    // that names nothing.
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_MECHANISM_PTR mechanism = nullptr;
    CK_BYTE_PTR data = nullptr;
    CK_ULONG dataLength = 0;
    CK_BYTE_PTR out = nullptr;
    CK_ULONG_PTR outLength = nullptr;
    CK_ATTRIBUTE_PTR attributes = nullptr;
    CK_ULONG attributeCount = 0;
    CK_OBJECT_HANDLE_PTR handles = nullptr;
    CK_SESSION_INFO_PTR info = nullptr;
};

using Call = std::function<CK_RV(const CK_FUNCTION_LIST&, const Arguments&)>;
// Ties a function's name, used in the messages and for leaving rows out, to a call that draws its
// whole argument list from one Arguments, so that functions of different signatures can run in one
// loop.
struct Row {
    const char* name;
    Call call;
    // Marks the rows that the object handle test runs. C_CopyObject, for one, has an object in its
    // signature but stays unmarked, because its answer is fixed.
    bool takesObject = false;
    // The answer of a function that has no body and looks at nothing.
    std::optional<CK_RV> fixed = std::nullopt;
};

// The names p and a are the lambda's parameters, so what a row writes after the function name is
// evaluated against the Arguments of each call.
#define CALL(name, ...) [](const CK_FUNCTION_LIST& p, const Arguments& a) { return p.name(__VA_ARGS__); }
#define ROW(name, ...)                                                                                                 \
    Row {                                                                                                              \
#name, CALL(name, __VA_ARGS__)                                                                                 \
    }
#define OBJECT_ROW(name, ...)                                                                                          \
    Row {                                                                                                              \
#name, CALL(name, __VA_ARGS__), true                                                                           \
    }
// The fixed answer wins over the code that a test expects: with a closed session C_CopyObject
// still has to answer CKR_FUNCTION_NOT_SUPPORTED and not CKR_SESSION_HANDLE_INVALID.
#define UNSUPPORTED_ROW(name, ...)                                                                                     \
    Row {                                                                                                              \
#name, CALL(name, __VA_ARGS__), false, CKR_FUNCTION_NOT_SUPPORTED                                              \
    }

// Every function that takes a session.
const Row kSessionRows[] = {
    ROW(C_GetSessionInfo, a.session, a.info),
    UNSUPPORTED_ROW(C_GetOperationState, a.session, a.out, a.outLength),
    UNSUPPORTED_ROW(C_SetOperationState, a.session, a.data, a.dataLength, a.object, a.object),
    ROW(C_Login, a.session, CKU_USER, a.data, a.dataLength),
    ROW(C_Logout, a.session),
    ROW(C_InitPIN, a.session, a.data, a.dataLength),
    ROW(C_SetPIN, a.session, a.data, a.dataLength, a.data, a.dataLength),
    ROW(C_CreateObject, a.session, a.attributes, a.attributeCount, a.handles),
    UNSUPPORTED_ROW(C_CopyObject, a.session, a.object, a.attributes, a.attributeCount, a.handles),
    OBJECT_ROW(C_DestroyObject, a.session, a.object),
    UNSUPPORTED_ROW(C_GetObjectSize, a.session, a.object, a.outLength),
    OBJECT_ROW(C_GetAttributeValue, a.session, a.object, a.attributes, a.attributeCount),
    OBJECT_ROW(C_SetAttributeValue, a.session, a.object, a.attributes, a.attributeCount),
    ROW(C_FindObjectsInit, a.session, a.attributes, a.attributeCount),
    ROW(C_FindObjects, a.session, a.handles, 1, a.outLength),
    ROW(C_FindObjectsFinal, a.session),
    OBJECT_ROW(C_EncryptInit, a.session, a.mechanism, a.object),
    ROW(C_Encrypt, a.session, a.data, a.dataLength, a.out, a.outLength),
    ROW(C_EncryptUpdate, a.session, a.data, a.dataLength, a.out, a.outLength),
    ROW(C_EncryptFinal, a.session, a.out, a.outLength),
    OBJECT_ROW(C_DecryptInit, a.session, a.mechanism, a.object),
    ROW(C_Decrypt, a.session, a.data, a.dataLength, a.out, a.outLength),
    ROW(C_DecryptUpdate, a.session, a.data, a.dataLength, a.out, a.outLength),
    ROW(C_DecryptFinal, a.session, a.out, a.outLength),
    ROW(C_DigestInit, a.session, a.mechanism),
    ROW(C_Digest, a.session, a.data, a.dataLength, a.out, a.outLength),
    ROW(C_DigestUpdate, a.session, a.data, a.dataLength),
    UNSUPPORTED_ROW(C_DigestKey, a.session, a.object),
    ROW(C_DigestFinal, a.session, a.out, a.outLength),
    OBJECT_ROW(C_SignInit, a.session, a.mechanism, a.object),
    ROW(C_Sign, a.session, a.data, a.dataLength, a.out, a.outLength),
    ROW(C_SignUpdate, a.session, a.data, a.dataLength),
    ROW(C_SignFinal, a.session, a.out, a.outLength),
    OBJECT_ROW(C_SignRecoverInit, a.session, a.mechanism, a.object),
    ROW(C_SignRecover, a.session, a.data, a.dataLength, a.out, a.outLength),
    OBJECT_ROW(C_VerifyInit, a.session, a.mechanism, a.object),
    ROW(C_Verify, a.session, a.data, a.dataLength, a.data, a.dataLength),
    ROW(C_VerifyUpdate, a.session, a.data, a.dataLength),
    ROW(C_VerifyFinal, a.session, a.data, a.dataLength),
    OBJECT_ROW(C_VerifyRecoverInit, a.session, a.mechanism, a.object),
    ROW(C_VerifyRecover, a.session, a.data, a.dataLength, a.out, a.outLength),
    UNSUPPORTED_ROW(C_DigestEncryptUpdate, a.session, a.data, a.dataLength, a.out, a.outLength),
    UNSUPPORTED_ROW(C_DecryptDigestUpdate, a.session, a.data, a.dataLength, a.out, a.outLength),
    UNSUPPORTED_ROW(C_SignEncryptUpdate, a.session, a.data, a.dataLength, a.out, a.outLength),
    UNSUPPORTED_ROW(C_DecryptVerifyUpdate, a.session, a.data, a.dataLength, a.out, a.outLength),
    ROW(C_GenerateKey, a.session, a.mechanism, a.attributes, a.attributeCount, a.handles),
    ROW(C_GenerateKeyPair, a.session, a.mechanism, a.attributes, a.attributeCount, a.attributes, a.attributeCount,
        a.handles, a.handles),
    OBJECT_ROW(C_WrapKey, a.session, a.mechanism, a.object, a.object, a.out, a.outLength),
    OBJECT_ROW(C_UnwrapKey, a.session, a.mechanism, a.object, a.data, a.dataLength, a.attributes, a.attributeCount,
               a.handles),
    OBJECT_ROW(C_DeriveKey, a.session, a.mechanism, a.object, a.attributes, a.attributeCount, a.handles),
    Row{"C_SeedRandom", CALL(C_SeedRandom, a.session, a.data, a.dataLength), false, CKR_OK},
    ROW(C_GenerateRandom, a.session, a.out, a.dataLength),
    UNSUPPORTED_ROW(C_GetFunctionStatus, a.session),
    UNSUPPORTED_ROW(C_CancelFunction, a.session),
    ROW(C_CloseSession, a.session),
};

// Pointers to guarded buffers of believable sizes, the mechanism and template those of a signature key.
class GuardedArguments {
public:
    // Each buffer has pages of its own because one call may use several at once, and each ends
    // where its type or stated length ends, so a step of one byte too far faults.
    GuardedArguments() {
        m_arguments.mechanism = m_mechanism.TailOf<CK_MECHANISM>();
        *m_arguments.mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        m_arguments.data = m_data.Tail(16);
        m_arguments.dataLength = 16;
        m_arguments.out = m_out.Tail(16);
        m_arguments.outLength = m_outLength.TailOf<CK_ULONG>();
        *m_arguments.outLength = 16;
        m_arguments.attributes = m_attributes.TailOf<CK_ATTRIBUTE>();
        // The attribute points to a value that is guarded as well, so reading more than ulValueLen
        // bytes of it faults too.
        CK_OBJECT_CLASS* keyClass = m_attributeValue.TailOf<CK_OBJECT_CLASS>();
        *keyClass = CKO_SECRET_KEY;
        *m_arguments.attributes = {CKA_CLASS, keyClass, sizeof *keyClass};
        m_arguments.attributeCount = 1;
        m_arguments.handles = m_handles.TailOf<CK_OBJECT_HANDLE>();
        m_arguments.info = m_info.TailOf<CK_SESSION_INFO>();
    }
    Arguments With(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) const {
        // A shallow copy: the handles are the copy's own, but the pointers lead to the same
        // buffers for every caller. The length is therefore put back to 16, since an earlier call
        // may have replaced it by the size it wanted. This object has to outlive the arguments it
        // hands out.
        Arguments arguments = m_arguments;
        arguments.session = session;
        arguments.object = object;
        *arguments.outLength = 16;
        return arguments;
    }

private:
    GuardedPages m_mechanism, m_data, m_out, m_outLength, m_attributes, m_attributeValue, m_handles, m_info;
    Arguments m_arguments;
};

// Gives each test a newly initialised library and a read-write session. SetUp does not log in, so
// a test whose calls need the user does that itself.
class Pkcs11Borders : public ::testing::Test {
protected:
    void SetUp() override {
        StartReadyToken();
        ASSERT_EQ(P11List().C_Initialize(nullptr), CKR_OK);
        // Tells C_GetSlotList that there is room for one slot, so SetUp needs no more than one
        // token present.
        CK_ULONG count = 1;
        ASSERT_EQ(P11List().C_GetSlotList(CK_TRUE, &m_slot, &count), CKR_OK);
        ASSERT_EQ(P11List().C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_session),
                  CKR_OK);
    }
    // The result is not checked, because SetUp may have stopped before the library was
    // initialised.
    void TearDown() override { P11List().C_Finalize(nullptr); }

    // The token still takes the user's PIN and makes a key pair: nothing on it was spoilt.
    void ExpectTokenWhole() {
        // Takes just the slot from the fixture and opens its own session, because m_session may
        // date from before the library was finalised and initialised again.
        const CK_FUNCTION_LIST& p11 = P11List();
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        ASSERT_EQ(p11.C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        const CK_RV login = p11.C_Login(session, CKU_USER, Utf8(settings::kDefaultUserPin),
                                        static_cast<CK_ULONG>(std::strlen(settings::kDefaultUserPin)));
        // PKCS#11 shares the login among an application's sessions, so a test that logged in
        // earlier makes this login answer CKR_USER_ALREADY_LOGGED_IN.
        EXPECT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << std::hex << login;
        CK_SESSION_INFO info{};
        EXPECT_EQ(p11.C_GetSessionInfo(session, &info), CKR_OK);
        // This state needs both a read-write session and a logged-in user, so it confirms the
        // login whichever of the two codes came back.
        EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
        EXPECT_EQ(p11.C_CloseSession(session), CKR_OK);
        CK_TOKEN_INFO token{};
        ASSERT_EQ(p11.C_GetTokenInfo(m_slot, &token), CKR_OK);
        EXPECT_EQ(token.flags & (CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW), 0u) << "a PIN try was spent";
    }

    CK_SLOT_ID m_slot = 0;
    CK_SESSION_HANDLE m_session = CK_INVALID_HANDLE;
};

// Runs the whole table with one set of arguments. EXPECT goes on after a wrong answer, so one run
// names all the functions that disagree. C_SeedRandom is held to its fixed CKR_OK even when the
// expected code is CKR_SESSION_HANDLE_INVALID.
void ExpectEveryRow(const Arguments& arguments, CK_RV expected, const char* kind) {
    for (const Row& row : kSessionRows)
        EXPECT_EQ(row.call(P11List(), arguments), row.fixed.value_or(expected)) << row.name << " with " << kind;
}

// A session that another process opened: its number means nothing here.
PEER_ROLE(OpensSessionsAndTellsTheLast) {
    const CK_FUNCTION_LIST& p11 = P11List();
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    ASSERT_EQ(p11.C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // Five sessions make it likelier that the last number is one the parent does not hold: if
    // handles counted up from 1 in each process, the parent's first would be 1 and the number told
    // 5.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(p11.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    parent.Send(std::to_string(session));
    // The wait keeps the sessions open while the parent tries the number; finalising earlier would
    // turn another process's live session into one that is merely closed.
    parent.Receive();
    p11.C_Finalize(nullptr);
}

TEST_F(Pkcs11Borders, SessionHandlesThatAreNotTheCallersAreRefused) {
    const GuardedArguments guarded;
    // Opened beside m_session and closed again, so this number was good a moment before, unlike
    // the made-up ones.
    CK_SESSION_HANDLE closed = CK_INVALID_HANDLE;
    ASSERT_EQ(P11List().C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &closed), CKR_OK);
    ASSERT_EQ(P11List().C_CloseSession(closed), CKR_OK);
    Peer peer("OpensSessionsAndTellsTheLast");
    const CK_SESSION_HANDLE foreign = std::stoul(peer.Receive());
    // An equal number would name the caller's own open session, and the rows would then run for
    // real, a login with the wrong PIN included.
    ASSERT_NE(foreign, m_session);

    // Cleared after the setup and right before the rows, so that the PIN commands counted below
    // are theirs.
    simulator::ClearCommandLog(0);
    // Object 1 is a filler, since the session has to be refused whatever object comes with it.
    ExpectEveryRow(guarded.With(closed, 1), CKR_SESSION_HANDLE_INVALID, "a closed session");
    ExpectEveryRow(guarded.With(foreign, 1), CKR_SESSION_HANDLE_INVALID, "another process's session");
    // Zero is CK_INVALID_HANDLE and all ones is the largest value the type holds, the two ends
    // where a range check or an index would go wrong.
    for (const CK_SESSION_HANDLE madeUp : {CK_SESSION_HANDLE{0}, CK_SESSION_HANDLE{0x7FFF1234}, ~CK_SESSION_HANDLE{0}})
        ExpectEveryRow(guarded.With(madeUp, 1), CKR_SESSION_HANDLE_INVALID, "a made-up session");
    // The peer does not look at the text; the message ends its wait, so that it can finalise and
    // exit.
    peer.Send("done");
    EXPECT_EQ(peer.Wait(), 0u);
    // The rows for C_Login, C_InitPIN and C_SetPIN pass the fill as a PIN, and none of it may get
    // to the card. The count is taken before ExpectTokenWhole, whose own login would add to it.
    EXPECT_EQ(PinCommands(), 0u) << "a PIN reached the card";

    // A finalised library refuses what tests the initialisation; its sessions outlive it by design, and are not tried
    // here, since a login with the fill would spend a try.
    ASSERT_EQ(P11List().C_Finalize(nullptr), CKR_OK);
    GuardedPages page;
    EXPECT_EQ(P11List().C_GetInfo(page.TailOf<CK_INFO>()), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_SESSION_HANDLE another = CK_INVALID_HANDLE;
    EXPECT_EQ(P11List().C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &another),
              CKR_CRYPTOKI_NOT_INITIALIZED);
    // The library is already finalised here, so a second finalise has to report that and not
    // succeed quietly.
    EXPECT_EQ(P11List().C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Initialised again because ExpectTokenWhole opens a session and TearDown finalises once more.
    ASSERT_EQ(P11List().C_Initialize(nullptr), CKR_OK);
    ExpectTokenWhole();
}

TEST_F(Pkcs11Borders, ObjectHandlesThatAreNotTheSessionsAreRefused) {
    const GuardedArguments guarded;
    // The login comes first so that no row is turned away with CKR_USER_NOT_LOGGED_IN, which is
    // not among the codes accepted below.
    const CK_RV login = P11List().C_Login(m_session, CKU_USER, Utf8(settings::kDefaultUserPin),
                                          static_cast<CK_ULONG>(std::strlen(settings::kDefaultUserPin)));
    ASSERT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << std::hex << login;
    // The session's own handle is among the values as a live number of the wrong kind, which would
    // expose a lookup that mixes sessions with objects.
    for (const CK_OBJECT_HANDLE madeUp :
         {CK_OBJECT_HANDLE{0}, CK_OBJECT_HANDLE{0x7FFF1234}, ~CK_OBJECT_HANDLE{0}, CK_OBJECT_HANDLE{m_session}}) {
        for (const Row& row : kSessionRows) {
            if (!row.takesObject)
                continue;
            // The rows share one session, so a refused Init must leave no operation behind: a
            // later Init could then answer CKR_OPERATION_ACTIVE, which is not accepted below.
            const CK_RV rv = row.call(P11List(), guarded.With(m_session, madeUp));
            // The mechanism of the guarded arguments signs; a call that wraps or derives refuses it first.
            EXPECT_TRUE(rv == row.fixed || rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_KEY_HANDLE_INVALID ||
                        rv == CKR_MECHANISM_INVALID)
                << row.name << " with object " << madeUp << ": " << std::hex << rv;
        }
    }
    ExpectTokenWhole();
}

TEST_F(Pkcs11Borders, NullPointersAreRefused) {
    // A null pointer is refused, or the call stops before it would read it: no operation, no such object.
    const CK_RV refused[] = {CKR_ARGUMENTS_BAD, CKR_OPERATION_NOT_INITIALIZED, CKR_OBJECT_HANDLE_INVALID,
                             CKR_KEY_HANDLE_INVALID, CKR_USER_NOT_LOGGED_IN};
    // Lengths other than zero go with the null pointers, because a null pointer of length 0 can
    // pass for an empty input. The object handle stays invalid, so a row that takes one may stop
    // at that instead.
    Arguments nulls;
    nulls.session = m_session;
    nulls.dataLength = 16;
    nulls.attributeCount = 1;
    // Left out: the calls that take no pointer, and the search, whose null template is an empty one by design.
    constexpr std::string_view kNoPointer[] = {"C_CloseSession", "C_Logout", "C_FindObjectsInit", "C_FindObjectsFinal"};
    for (const Row& row : kSessionRows) {
        // Rows with a fixed answer are passed over, since those functions look at none of their
        // arguments.
        if (row.fixed || std::ranges::find(kNoPointer, row.name) != std::end(kNoPointer))
            continue;
        const CK_RV rv = row.call(P11List(), nulls);
        EXPECT_NE(std::ranges::find(refused, rv), std::end(refused)) << row.name << ": " << std::hex << rv;
    }

    const CK_FUNCTION_LIST& p11 = P11List();
    EXPECT_EQ(p11.C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    // The null count is what is wrong here; a null list with a good count is the regular way to
    // ask how many slots there are.
    EXPECT_EQ(p11.C_GetSlotList(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11.C_GetSlotInfo(m_slot, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11.C_GetTokenInfo(m_slot, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11.C_GetMechanismList(m_slot, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11.C_GetMechanismInfo(m_slot, CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);
    // The refusal has to come before the token is touched, for by PKCS#11 a C_InitToken that goes
    // through destroys the objects on it.
    EXPECT_EQ(p11.C_InitToken(m_slot, nullptr, 8, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11.C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // CKF_DONT_BLOCK keeps the test from hanging in wait for a slot event if the null pointer were
    // let through.
    EXPECT_EQ(p11.C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11.C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);

    // These extension functions name a slot and not a session, so they have no rows in the table.
    // The slot is a good one, which leaves the null pointers as the thing to refuse.
    const AUX_FUNCTION_LIST& aux = AuxList();
    EXPECT_EQ(aux.E_LowLevelPKIInitToken(m_slot, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(aux.E_SetTokenLabel(m_slot, nullptr, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(aux.E_GetPinInfo(m_slot, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(aux.E_GetTokenTimeout(m_slot, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(aux.E_GetTokenStat(m_slot, 1, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(aux.E_BlankToken(m_slot, nullptr, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(aux.E_GetDevInfo(m_slot, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(aux.E_TransmitAPDU(m_slot, nullptr, 5, nullptr, nullptr, AUX_SM_PLAIN, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(aux.E_UnblockPin(m_slot, nullptr, 8, nullptr, 6), CKR_ARGUMENTS_BAD);
    ExpectTokenWhole();
}

TEST_F(Pkcs11Borders, SlotsThatAreNotThereAreRefused) {
    const CK_FUNCTION_LIST& p11 = P11List();
    const AUX_FUNCTION_LIST& aux = AuxList();
    GuardedPages pages[4];
    // One number a little beyond the real slot, one far from it and the largest the type holds.
    for (const CK_SLOT_ID slot : {m_slot + 100, CK_SLOT_ID{0x7FFF1234}, ~CK_SLOT_ID{0}}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(p11.C_GetSlotInfo(slot, pages[0].TailOf<CK_SLOT_INFO>()), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(p11.C_GetTokenInfo(slot, pages[0].TailOf<CK_TOKEN_INFO>()), CKR_SLOT_ID_INVALID);
        // The list and its count are good, so the slot is the one thing left to refuse.
        CK_ULONG* count = pages[1].TailOf<CK_ULONG>();
        *count = 1;
        EXPECT_EQ(p11.C_GetMechanismList(slot, pages[0].TailOf<CK_MECHANISM_TYPE>(), count), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(p11.C_GetMechanismInfo(slot, CKM_RSA_PKCS, pages[0].TailOf<CK_MECHANISM_INFO>()),
                  CKR_SLOT_ID_INVALID);
        // A PKCS#11 token label is 32 characters padded with blanks and has no closing null, so
        // the label page holds exactly that.
        EXPECT_EQ(p11.C_InitToken(slot, pages[0].Tail(8), 8, pages[1].Tail(32, ' ')), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(p11.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, pages[0].TailOf<CK_SESSION_HANDLE>()),
                  CKR_SLOT_ID_INVALID);
        EXPECT_EQ(p11.C_CloseAllSessions(slot), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(aux.E_SetTokenLabel(slot, nullptr, nullptr, nullptr, "label"), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(aux.E_GetPinInfo(slot, pages[0].TailOf<AUX_PIN_INFO>()), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(aux.E_GetTokenTimeout(slot, pages[0].TailOf<uint32_t>()), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(aux.E_BlankToken(slot, pages[0].Tail(8, '1'), 8), CKR_SLOT_ID_INVALID);
        // The two transaction calls answer an unknown slot with a code of their own, unlike the
        // functions above.
        EXPECT_EQ(aux.E_BeginTransaction(slot), CKR_TOKEN_NOT_PRESENT);
        EXPECT_EQ(aux.E_EndTransaction(slot), CKR_TOKEN_NOT_PRESENT);
    }
    ExpectTokenWhole();
}

// Outputs whose buffer ends at a guard page and whose stated length is one short: too small, and not a byte written
// past what was stated; then the exact length fills the buffer to its last byte.
TEST_F(Pkcs11Borders, OutputsStopAtTheStatedLength) {
    const CK_FUNCTION_LIST& p11 = P11List();
    // One set of pages for what the library writes, one for the length it reads and updates, and
    // one for the inputs, because a single call needs all three.
    GuardedPages out, length, in;
    // A call may replace the length by the size it wrote or wanted, so it is stated anew each
    // time. The address is the same every time, so the next use overwrites an earlier result.
    const auto lengthOf = [&](CK_ULONG value) {
        CK_ULONG* stated = length.TailOf<CK_ULONG>();
        *stated = value;
        return stated;
    };
    // The attributes placed on these pages further down overwrite the message, so its last use has
    // to come before them.
    const uint8_t* message = in.Tail(64, 'm');

    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(p11.C_DigestInit(m_session, &sha256), CKR_OK);
    // A SHA-256 digest has 32 bytes, so a buffer of 31 is one short.
    EXPECT_EQ(p11.C_Digest(m_session, const_cast<uint8_t*>(message), 64, out.Tail(31), lengthOf(31)),
              CKR_BUFFER_TOO_SMALL);
    // There is no second C_DigestInit: by PKCS#11 a digest stays active after
    // CKR_BUFFER_TOO_SMALL, so the same operation must be able to finish here.
    EXPECT_EQ(p11.C_Digest(m_session, const_cast<uint8_t*>(message), 64, out.Tail(32), lengthOf(32)), CKR_OK);

    // A tail of no bytes begins at the guard page itself, so writing even one slot number faults.
    CK_SLOT_ID* slots = reinterpret_cast<CK_SLOT_ID*>(out.Tail(0));
    EXPECT_EQ(p11.C_GetSlotList(CK_TRUE, slots, lengthOf(0)), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(p11.C_GetSlotList(CK_TRUE, out.TailOf<CK_SLOT_ID>(), lengthOf(1)), CKR_OK);

    CK_ULONG mechanisms = 0;
    ASSERT_EQ(p11.C_GetMechanismList(m_slot, nullptr, &mechanisms), CKR_OK);
    // With a single mechanism the short list would have no entries at all, a case that the slot
    // list has already covered.
    ASSERT_GT(mechanisms, 1u);
    // The count is in entries and the tail in bytes: with ten mechanisms the list has room for
    // nine, and the stated length is 9.
    auto* list = reinterpret_cast<CK_MECHANISM_TYPE*>(out.Tail((mechanisms - 1) * sizeof(CK_MECHANISM_TYPE)));
    EXPECT_EQ(p11.C_GetMechanismList(m_slot, list, lengthOf(mechanisms - 1)), CKR_BUFFER_TOO_SMALL);
    list = reinterpret_cast<CK_MECHANISM_TYPE*>(out.Tail(mechanisms * sizeof(CK_MECHANISM_TYPE)));
    EXPECT_EQ(p11.C_GetMechanismList(m_slot, list, lengthOf(mechanisms)), CKR_OK);

    // The length goes in by value and no size comes back, so the exact fit is what can be tried
    // here.
    EXPECT_EQ(p11.C_GenerateRandom(m_session, out.Tail(16), 16), CKR_OK);
    const CK_RV seeded = p11.C_SeedRandom(m_session, const_cast<uint8_t*>(message), 64);
    EXPECT_TRUE(seeded == CKR_OK || seeded == CKR_RANDOM_SEED_NOT_SUPPORTED) << std::hex << seeded;

    // An attribute that is one byte short of its value: CKR_BUFFER_TOO_SMALL, its length set to the unavailable mark.
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    // CKA_TOKEN set to false makes a session object, so the test data is not stored on the token.
    CK_BBOOL no = CK_FALSE;
    // Twenty characters and the closing null make sizeof value 21, so sizeof value - 1 is the 20
    // bytes stored, and sizeof value - 2 is 19, one short.
    char value[] = "twenty bytes of data";
    CK_ATTRIBUTE object[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &no, sizeof no}, {CKA_VALUE, value, sizeof value - 1}};
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    ASSERT_EQ(p11.C_CreateObject(m_session, object, std::size(object), &handle), CKR_OK);
    // The attribute structure is guarded too, so a write past its end faults just as one past its
    // value does.
    auto* read = in.TailOf<CK_ATTRIBUTE>();
    *read = {CKA_VALUE, out.Tail(sizeof value - 2), sizeof value - 2};
    EXPECT_EQ(p11.C_GetAttributeValue(m_session, handle, read, 1), CKR_BUFFER_TOO_SMALL);
    // The failed read leaves this mark in the length, so the whole attribute is set again before
    // the next read; otherwise the mark would be taken for the size of the buffer.
    EXPECT_EQ(read->ulValueLen, CK_UNAVAILABLE_INFORMATION);
    *read = {CKA_VALUE, out.Tail(sizeof value - 1), sizeof value - 1};
    EXPECT_EQ(p11.C_GetAttributeValue(m_session, handle, read, 1), CKR_OK);
    EXPECT_EQ(std::memcmp(read->pValue, value, sizeof value - 1), 0);

    // The search writes at most the handles that it was given room for.
    CK_ATTRIBUTE* any = in.TailOf<CK_ATTRIBUTE>();
    *any = {CKA_CLASS, &dataClass, sizeof dataClass};
    ASSERT_EQ(p11.C_FindObjectsInit(m_session, any, 1), CKR_OK);
    // Starts at 99, so that the 1 expected below must have been written by the call and cannot be
    // left over.
    CK_ULONG* found = lengthOf(99);
    // There is room for one handle before the guard page and the limit passed is 1, so a second
    // handle would fault.
    EXPECT_EQ(p11.C_FindObjects(m_session, out.TailOf<CK_OBJECT_HANDLE>(), 1, found), CKR_OK);
    EXPECT_EQ(*found, 1u);
    EXPECT_EQ(p11.C_FindObjectsFinal(m_session), CKR_OK);
    ExpectTokenWhole();
}

} // namespace
} // namespace useal::test
