// The object, key, search and random calls of the shipped DLL on a ready simulated token, as a host program makes
// them: the read-only session rules, what a search sees of another process's changes, what it costs the card, and
// the arguments that every call refuses.
#include "foundation/trace_file.h"
#include "host_program.h"
#include "pkcs11_fixture.h"
#include "simulator/control/control.h"
#include "support/peer.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace useal::test {
namespace {

namespace sim = simulator;

constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;
CK_BBOOL kYes = CK_TRUE;
CK_BBOOL kNo = CK_FALSE;
CK_OBJECT_CLASS kDataClass = CKO_DATA;

// A data object with a label, on the token or in the session.
CK_RV CreateData(CK_SESSION_HANDLE session, const std::string& label, bool onToken, CK_OBJECT_HANDLE& object,
                 bool isPrivate = false) {
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &kDataClass, sizeof kDataClass},
                           {CKA_TOKEN, onToken ? &kYes : &kNo, 1},
                           {CKA_PRIVATE, isPrivate ? &kYes : &kNo, 1},
                           {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())}};
    return FunctionList().C_CreateObject(session, data, 4, &object);
}

std::string Label(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_RV* result = nullptr) {
    char text[64] = {};
    CK_ATTRIBUTE label{CKA_LABEL, text, sizeof text};
    const CK_RV read = FunctionList().C_GetAttributeValue(session, object, &label, 1);
    if (result)
        *result = read;
    return read == CKR_OK ? std::string(text, label.ulValueLen) : std::string();
}

CK_RV SetLabel(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::string& text) {
    CK_ATTRIBUTE label{CKA_LABEL, const_cast<char*>(text.data()), static_cast<CK_ULONG>(text.size())};
    return FunctionList().C_SetAttributeValue(session, object, &label, 1);
}

std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> pattern = {}) {
    const CK_FUNCTION_LIST& p11 = FunctionList();
    std::vector<CK_OBJECT_HANDLE> found(64);
    CK_ULONG count = 0;
    EXPECT_EQ(p11.C_FindObjectsInit(session, pattern.empty() ? nullptr : pattern.data(),
                                    static_cast<CK_ULONG>(pattern.size())),
              CKR_OK);
    EXPECT_EQ(p11.C_FindObjects(session, found.data(), static_cast<CK_ULONG>(found.size()), &count), CKR_OK);
    EXPECT_EQ(p11.C_FindObjectsFinal(session), CKR_OK);
    found.resize(count);
    return found;
}

bool Has(const std::vector<CK_OBJECT_HANDLE>& handles, CK_OBJECT_HANDLE handle) {
    return std::ranges::find(handles, handle) != handles.end();
}

class ObjectCalls : public ReadyTokenTest {};

TEST_F(ObjectCalls, ReadOnlySessionsChangeSessionObjectsButNoTokenObject) {
    SessionOn readOnly(m_slot, kReadOnly);
    SessionOn readWrite(m_slot, kReadWrite);
    ASSERT_EQ(readOnly.Opened(), CKR_OK);
    ASSERT_EQ(readWrite.Opened(), CKR_OK);
    CK_OBJECT_HANDLE refused = 0;
    EXPECT_EQ(CreateData(readOnly.Handle(), "token", true, refused), CKR_SESSION_READ_ONLY);

    CK_OBJECT_HANDLE sessionObject = 0;
    ASSERT_EQ(CreateData(readOnly.Handle(), "session", false, sessionObject), CKR_OK);
    sim::ClearCommandLog(0);
    EXPECT_EQ(SetLabel(readOnly.Handle(), sessionObject, "renamed"), CKR_OK);
    EXPECT_TRUE(sim::CommandLog(0).empty()) << "a session object's change reached the card";
    EXPECT_EQ(Label(readWrite.Handle(), sessionObject), "renamed") << "session objects are the application's";

    CK_OBJECT_HANDLE tokenObject = 0;
    ASSERT_EQ(CreateData(readWrite.Handle(), "token", true, tokenObject), CKR_OK);
    EXPECT_EQ(SetLabel(readOnly.Handle(), tokenObject, "refused"), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(FunctionList().C_DestroyObject(readOnly.Handle(), tokenObject), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(Label(readOnly.Handle(), tokenObject), "token");
    sim::ClearCommandLog(0);
    EXPECT_EQ(SetLabel(readWrite.Handle(), tokenObject, "kept"), CKR_OK);
    EXPECT_FALSE(sim::CommandLog(0).empty()) << "a token object's change did not reach the card";
    EXPECT_EQ(Label(readOnly.Handle(), tokenObject), "kept");

    EXPECT_EQ(FunctionList().C_DestroyObject(readWrite.Handle(), tokenObject), CKR_OK);
    EXPECT_EQ(FunctionList().C_DestroyObject(readOnly.Handle(), sessionObject), CKR_OK);
    for (const CK_OBJECT_HANDLE gone : {tokenObject, sessionObject}) {
        CK_RV read = CKR_OK;
        Label(readWrite.Handle(), gone, &read);
        EXPECT_EQ(read, CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(FunctionList().C_DestroyObject(readWrite.Handle(), gone), CKR_OBJECT_HANDLE_INVALID);
    }
}

TEST_F(ObjectCalls, SearchAndAttributeReadsOnAnUnchangedTokenCostNoCardCommand) {
    SessionOn session(m_slot, kReadWrite);
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(CreateData(session.Handle(), "cheap", true, object), CKR_OK);
    sim::ClearCommandLog(0);
    CK_ATTRIBUTE pattern{CKA_CLASS, &kDataClass, sizeof kDataClass};
    const auto found = FindAll(session.Handle(), {pattern});
    EXPECT_TRUE(Has(found, object));
    for (const CK_OBJECT_HANDLE each : found)
        Label(session.Handle(), each);
    EXPECT_EQ(Label(session.Handle(), object), "cheap");
    EXPECT_TRUE(sim::CommandLog(0).empty()) << sim::CommandLog(0).size() << " commands";
}

TEST_F(ObjectCalls, SearchHidesPrivateObjectsAfterALogoutAndPagesThroughTheRest) {
    SessionOn session(m_slot, kReadWrite);
    ASSERT_EQ(Login(session.Handle(), CKU_USER, settings::kDefaultUserPin), CKR_OK);
    CK_OBJECT_HANDLE secret = 0;
    ASSERT_EQ(CreateData(session.Handle(), "secret", true, secret, true), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> open(3);
    for (CK_OBJECT_HANDLE& object : open)
        ASSERT_EQ(CreateData(session.Handle(), "open", true, object), CKR_OK);
    EXPECT_TRUE(Has(FindAll(session.Handle()), secret));
    ASSERT_EQ(FunctionList().C_Logout(session.Handle()), CKR_OK);

    const auto visible = FindAll(session.Handle());
    EXPECT_FALSE(Has(visible, secret));
    for (const CK_OBJECT_HANDLE object : open)
        EXPECT_TRUE(Has(visible, object));
    CK_RV read = CKR_OK;
    Label(session.Handle(), secret, &read);
    EXPECT_EQ(read, CKR_OBJECT_HANDLE_INVALID);

    const CK_FUNCTION_LIST& p11 = FunctionList();
    const std::string label = "open";
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &kDataClass, sizeof kDataClass},
                              {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())}};
    ASSERT_EQ(p11.C_FindObjectsInit(session.Handle(), pattern, 2), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> pages;
    for (const CK_ULONG expected : {2u, 1u, 0u}) {
        CK_OBJECT_HANDLE page[2] = {};
        CK_ULONG count = 99;
        EXPECT_EQ(p11.C_FindObjects(session.Handle(), page, 2, &count), CKR_OK);
        EXPECT_EQ(count, expected);
        pages.insert(pages.end(), page, page + std::min<CK_ULONG>(count, 2));
    }
    EXPECT_EQ(p11.C_FindObjectsFinal(session.Handle()), CKR_OK);
    std::ranges::sort(pages);
    std::ranges::sort(open);
    EXPECT_EQ(pages, open);
}

PEER_ROLE(DestroysATokenObject) {
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    SessionOn session(TokenSlot(), kReadWrite);
    ASSERT_EQ(session.Opened(), CKR_OK);
    const CK_OBJECT_HANDLE object = std::stoul(parent.Receive());
    parent.Send(std::to_string(FunctionList().C_DestroyObject(session.Handle(), object)));
    parent.Receive();
    P11().C_Finalize(nullptr);
}

TEST_F(ObjectCalls, AnObjectDestroyedByAnotherProcessDuringASearchIsSkipped) {
    SessionOn session(m_slot, kReadWrite);
    std::vector<CK_OBJECT_HANDLE> objects(3);
    for (CK_OBJECT_HANDLE& object : objects)
        ASSERT_EQ(CreateData(session.Handle(), "shared", true, object), CKR_OK);
    const std::string label = "shared";
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &kDataClass, sizeof kDataClass},
                              {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())}};
    const CK_FUNCTION_LIST& p11 = FunctionList();
    ASSERT_EQ(p11.C_FindObjectsInit(session.Handle(), pattern, 2), CKR_OK);
    CK_OBJECT_HANDLE first = 0;
    CK_ULONG count = 0;
    ASSERT_EQ(p11.C_FindObjects(session.Handle(), &first, 1, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    std::erase(objects, first);

    Peer other("DestroysATokenObject");
    other.Send(std::to_string(objects[0]));
    EXPECT_EQ(other.Receive(), "0");
    CK_OBJECT_HANDLE rest[4] = {};
    EXPECT_EQ(p11.C_FindObjects(session.Handle(), rest, 4, &count), CKR_OK);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(rest, rest + count), std::vector<CK_OBJECT_HANDLE>{objects[1]});
    EXPECT_EQ(p11.C_FindObjectsFinal(session.Handle()), CKR_OK);
    other.Send("done");
    EXPECT_EQ(other.Wait(), 0u);
}

TEST_F(ObjectCalls, GeneratedSecretKeysHaveTheLengthAskedAndDifferentValues) {
    SessionOn session(m_slot, kReadOnly);
    ASSERT_EQ(session.Opened(), CKR_OK);
    const CK_FUNCTION_LIST& p11 = FunctionList();
    CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ULONG length = 32;
    CK_ATTRIBUTE open[] = {{CKA_VALUE_LEN, &length, sizeof length}, {CKA_SENSITIVE, &kNo, 1}, {CKA_PRIVATE, &kNo, 1}};
    std::vector<std::vector<uint8_t>> values;
    for (int i = 0; i < 2; ++i) {
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(p11.C_GenerateKey(session.Handle(), &aes, open, 3, &key), CKR_OK);
        std::vector<uint8_t> value(64);
        CK_ATTRIBUTE read{CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())};
        ASSERT_EQ(p11.C_GetAttributeValue(session.Handle(), key, &read, 1), CKR_OK);
        value.resize(read.ulValueLen);
        EXPECT_EQ(value.size(), 32u);
        values.push_back(value);
    }
    EXPECT_NE(values[0], values[1]);

    CK_ATTRIBUTE onToken[] = {{CKA_TOKEN, &kYes, 1}, {CKA_PRIVATE, &kNo, 1}};
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(p11.C_GenerateKey(session.Handle(), &aes, onToken, 2, &key), CKR_SESSION_READ_ONLY);
    CK_MECHANISM unknown{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(p11.C_GenerateKey(session.Handle(), &unknown, nullptr, 0, &key), CKR_MECHANISM_INVALID);
}

TEST_F(ObjectCalls, EveryCallRefusesMissingArguments) {
    SessionOn session(m_slot, kReadWrite);
    ASSERT_EQ(session.Opened(), CKR_OK);
    const CK_SESSION_HANDLE s = session.Handle();
    const CK_FUNCTION_LIST& p11 = FunctionList();
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(CreateData(s, "target", false, object), CKR_OK);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ATTRIBUTE entry{CKA_CLASS, &kDataClass, sizeof kDataClass};
    CK_OBJECT_HANDLE out = 0;
    CK_ULONG length = 0;
    uint8_t bytes[16] = {};
    struct Call {
        const char* what;
        std::function<CK_RV()> call;
    };
    const Call calls[] = {
        {"create without template", [&] { return p11.C_CreateObject(s, nullptr, 1, &out); }},
        {"create without handle", [&] { return p11.C_CreateObject(s, &entry, 1, nullptr); }},
        {"read without template", [&] { return p11.C_GetAttributeValue(s, object, nullptr, 1); }},
        {"change without template", [&] { return p11.C_SetAttributeValue(s, object, nullptr, 1); }},
        {"generate without mechanism", [&] { return p11.C_GenerateKey(s, nullptr, nullptr, 0, &out); }},
        {"generate without handle", [&] { return p11.C_GenerateKey(s, &aes, nullptr, 0, nullptr); }},
        {"pair without mechanism",
         [&] { return p11.C_GenerateKeyPair(s, nullptr, nullptr, 0, nullptr, 0, &out, &out); }},
        {"wrap without mechanism", [&] { return p11.C_WrapKey(s, nullptr, object, object, nullptr, &length); }},
        {"wrap without length", [&] { return p11.C_WrapKey(s, &rsa, object, object, bytes, nullptr); }},
        {"unwrap without mechanism",
         [&] { return p11.C_UnwrapKey(s, nullptr, object, bytes, sizeof bytes, &entry, 1, &out); }},
        {"unwrap without the data of a length",
         [&] { return p11.C_UnwrapKey(s, &rsa, object, nullptr, sizeof bytes, &entry, 1, &out); }},
        {"unwrap without template",
         [&] { return p11.C_UnwrapKey(s, &rsa, object, bytes, sizeof bytes, nullptr, 1, &out); }},
        {"derive without template", [&] { return p11.C_DeriveKey(s, &rsa, object, nullptr, 1, &out); }},
        {"unwrap without handle",
         [&] { return p11.C_UnwrapKey(s, &rsa, object, bytes, sizeof bytes, &entry, 1, nullptr); }},
        {"derive without mechanism", [&] { return p11.C_DeriveKey(s, nullptr, object, &entry, 1, &out); }},
        {"random without buffer", [&] { return p11.C_GenerateRandom(s, nullptr, 8); }},
        {"random of nothing", [&] { return p11.C_GenerateRandom(s, bytes, 0); }},
    };
    for (const Call& c : calls)
        EXPECT_EQ(c.call(), CKR_ARGUMENTS_BAD) << c.what;

    CK_MECHANISM aesCbc{CKM_AES_CBC, nullptr, 0};
    EXPECT_EQ(p11.C_WrapKey(s, &aesCbc, object, object, nullptr, &length), CKR_MECHANISM_INVALID);
    EXPECT_EQ(p11.C_UnwrapKey(s, &aesCbc, object, bytes, sizeof bytes, &entry, 1, &out), CKR_MECHANISM_INVALID);
    EXPECT_EQ(p11.C_GetAttributeValue(s, 0x7FFF1234, &entry, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p11.C_FindObjects(s, nullptr, 0, nullptr), CKR_OK) << "a maximum of 0 asks for nothing";
}

// A value that cannot be given comes back with the unavailable length beside the caller's buffer, whose bytes stay
// the caller's: the call's trace must not take that length for the buffer's.
TEST_F(ObjectCalls, AValueThatCannotBeGivenLeavesTheBufferAndCrashesNothing) {
    SessionOn session(m_slot, kReadWrite);
    ASSERT_EQ(session.Opened(), CKR_OK);
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(CreateData(session.Handle(), "a label longer than the room for it", false, object), CKR_OK);
    const CK_FUNCTION_LIST& p11 = FunctionList();
    struct Case {
        CK_ATTRIBUTE_TYPE type;
        CK_RV expected;
    };
    for (const Case c : {Case{CKA_LABEL, CKR_BUFFER_TOO_SMALL}, Case{CKA_MODULUS, CKR_ATTRIBUTE_TYPE_INVALID}}) {
        char room[4] = {'k', 'e', 'e', 'p'};
        CK_ATTRIBUTE entry{c.type, room, sizeof room};
        EXPECT_EQ(p11.C_GetAttributeValue(session.Handle(), object, &entry, 1), c.expected);
        EXPECT_EQ(entry.ulValueLen, CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(std::string(room, sizeof room), "keep");
    }
}

TEST_F(ObjectCalls, UnsupportedCallsAnswerSoEvenBeforeInitialize) {
    P11().C_Finalize(nullptr);
    CK_OBJECT_HANDLE out = 0;
    CK_ULONG size = 0;
    EXPECT_EQ(FunctionList().C_CopyObject(1, 1, nullptr, 0, &out), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(FunctionList().C_GetObjectSize(1, 1, &size), CKR_FUNCTION_NOT_SUPPORTED);
    CK_ATTRIBUTE entry{CKA_CLASS, &kDataClass, sizeof kDataClass};
    EXPECT_EQ(FunctionList().C_FindObjectsInit(1, &entry, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(FunctionList().C_CreateObject(1, &entry, 1, &out), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
}

TEST_F(ObjectCalls, RandomBytesComeFromTheCardAndOnlyItsFailuresAreTraced) {
    SessionOn session(m_slot, kReadOnly);
    ASSERT_EQ(session.Opened(), CKR_OK);
    const CK_FUNCTION_LIST& p11 = FunctionList();
    const TraceTail trace;
    uint8_t bytes[8] = {};
    EXPECT_EQ(p11.C_GenerateRandom(session.Handle(), bytes, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11.C_GenerateRandom(session.Handle() ^ 0x5555, bytes, sizeof bytes), CKR_SESSION_HANDLE_INVALID);
    EXPECT_FALSE(trace.Contains("C_GenerateRandom() return")) << "a refusal was traced as a failure";

    sim::ClearCommandLog(0);
    uint8_t first[40] = {};
    uint8_t second[40] = {};
    ASSERT_EQ(p11.C_GenerateRandom(session.Handle(), first, sizeof first), CKR_OK);
    ASSERT_EQ(p11.C_GenerateRandom(session.Handle(), second, sizeof second), CKR_OK);
    EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
    EXPECT_FALSE(sim::CommandLog(0).empty()) << "the bytes did not come from the card";
    sim::CutNextAnswer(0, 1);
    EXPECT_NE(p11.C_GenerateRandom(session.Handle(), first, sizeof first), CKR_OK);
    EXPECT_TRUE(trace.Contains("C_GenerateRandom() return")) << "the card's failure was not traced";
    EXPECT_EQ(p11.C_SeedRandom(session.Handle() ^ 0x5555, nullptr, 0), CKR_OK);
}

} // namespace
} // namespace useal::test
