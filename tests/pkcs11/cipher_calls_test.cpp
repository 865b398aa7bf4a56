// The encryption and decryption calls of the shipped DLL on a ready simulated token, as a host program makes them:
// the card's SMS4 against OpenSSL's SM4, and what the calls refuse and never write to the trace.
#include "foundation/trace_file.h"
#include "host_program.h"
#include "pkcs11_fixture.h"
#include "support/hex.h"
#include "support/peer.h"

#include <build_settings.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

namespace useal::test {
namespace {

// The fixture readies a token, opens a read/write session and logs the user in, and the tests then
// drive SMS4 keys of known value through the function list of the DLL. One test compares the
// card's ciphertext with the result of Sm4CbcPad and searches the trace for the secrets. The
// others check which calls are refused, and whether a refusal leaves the operation running or ends
// it. In the last one a peer process swaps the key under a running operation.
CK_OBJECT_CLASS kSecretKey = CKO_SECRET_KEY;
// These four are not const because an attribute's value pointer is a plain void pointer.
CK_KEY_TYPE kSms4 = CKK_SMS4;
CK_BBOOL kYes = CK_TRUE;
CK_BBOOL kNo = CK_FALSE;

Bytes Text(std::string_view text) {
    return {text.begin(), text.end()};
}

// OpenSSL's SM4 in CBC mode with the padding whose bytes equal its length.
Bytes Sm4CbcPad(const Bytes& key, const Bytes& iv, const Bytes& data) {
    // The context is freed on each return path, including the early one after a failure.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The padding adds between 1 and 16 bytes, so 16 spare bytes are enough: 51 bytes of data
    // become 64.
    Bytes out(data.size() + 16);
    int length = 0, last = 0;
    // A failed step gives an empty result, which the caller's size check catches. Key and iv must
    // hold 16 bytes each, as their lengths are not passed on.
    if (EVP_EncryptInit_ex(context.get(), EVP_sm4_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), out.data(), &length, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out.data() + length, &last) != 1)
        return {};
    out.resize(static_cast<size_t>(length + last));
    return out;
}

class CipherCalls : public ReadyTokenTest {
protected:
    void SetUp() override {
        ReadyTokenTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so this one must
        // stop by itself before it uses a slot that may not be there.
        if (HasFatalFailure())
            return;
        m_session = std::make_unique<SessionOn>(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
        ASSERT_EQ(m_session->Opened(), CKR_OK);
        ASSERT_EQ(Login(Session(), CKU_USER, settings::kDefaultUserPin), CKR_OK);
    }
    void TearDown() override {
        // The session closes first, while the module that the base class looks after is still up.
        m_session.reset();
        ReadyTokenTest::TearDown();
    }

    CK_SESSION_HANDLE Session() const { return m_session->Handle(); }

    CK_OBJECT_HANDLE Sms4Key(Bytes& value) { return MakeSms4Key(Session(), value, false); }

public:
    // A session key, or a public key on the token.
    static CK_OBJECT_HANDLE MakeSms4Key(CK_SESSION_HANDLE session, Bytes& value, bool onToken) {
        // The order matters, because the call passes either the first three entries or all five.
        // The last two make the key a token object that a session without a login can reach too.
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &kSecretKey, sizeof kSecretKey},
                                     {CKA_KEY_TYPE, &kSms4, sizeof kSms4},
                                     {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())},
                                     {CKA_TOKEN, &kYes, 1},
                                     {CKA_PRIVATE, &kNo, 1}};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(FunctionList().C_CreateObject(session, attributes, onToken ? 5 : 3, &key), CKR_OK);
        return key;
    }

protected:
    std::unique_ptr<SessionOn> m_session;
};

TEST_F(CipherCalls, TheCardsSms4IsSm4AndNeitherDataNorKeyReachesTheTrace) {
    const CK_FUNCTION_LIST& p11 = FunctionList();
    const TraceTail trace;
    // Sixteen characters, exactly one SMS4 key.
    Bytes value = Text("Key:NobodyReads!");
    const CK_OBJECT_HANDLE key = Sms4Key(value);
    Bytes iv = Pattern(16, 5);
    CK_MECHANISM mechanism{CKM_SMS4_CBC_PAD, iv.data(), 16};
    Bytes plaintext = Text("Secret:the message that only the two ends may read.");
    const Bytes expected = Sm4CbcPad(value, iv, plaintext);
    ASSERT_EQ(expected.size(), 64u);

    ASSERT_EQ(p11.C_EncryptInit(Session(), &mechanism, key), CKR_OK);
    Bytes ciphertext(64);
    CK_ULONG length = 0;
    // A null output buffer only asks for the length. The operation stays active, so the same data
    // can be encrypted by the next call.
    EXPECT_EQ(p11.C_Encrypt(Session(), plaintext.data(), static_cast<CK_ULONG>(plaintext.size()), nullptr, &length),
              CKR_OK);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(
        p11.C_Encrypt(Session(), plaintext.data(), static_cast<CK_ULONG>(plaintext.size()), ciphertext.data(), &length),
        CKR_OK);
    EXPECT_EQ(ToHex(ciphertext), ToHex(expected));

    // Back in two uneven parts and the final call.
    ASSERT_EQ(p11.C_DecryptInit(Session(), &mechanism, key), CKR_OK);
    Bytes recovered(64);
    CK_ULONG first = 64;
    // The split at 21 falls inside the second block, so the card's side has to carry 5 bytes over
    // to the next part. Each call is told only the room that is left of the 64 bytes.
    ASSERT_EQ(p11.C_DecryptUpdate(Session(), ciphertext.data(), 21, recovered.data(), &first), CKR_OK);
    CK_ULONG second = 64 - first;
    ASSERT_EQ(p11.C_DecryptUpdate(Session(), ciphertext.data() + 21, 43, recovered.data() + first, &second), CKR_OK);
    CK_ULONG last = 64 - first - second;
    ASSERT_EQ(p11.C_DecryptFinal(Session(), recovered.data() + first + second, &last), CKR_OK);
    recovered.resize(first + second + last);
    EXPECT_EQ(recovered, plaintext);

    // The first eight bytes of each secret are looked for in three forms: as plain text, as joined
    // hex digits and as hex pairs with blanks between them.
    for (const Bytes& secret : {value, plaintext}) {
        const std::string text(secret.begin(), secret.begin() + 8);
        const std::string hex = ToHex({secret.data(), 8});
        std::string spaced;
        for (size_t i = 0; i < hex.size(); i += 2)
            spaced += hex.substr(i, 2) + " ";
        EXPECT_FALSE(trace.Contains(text)) << text;
        EXPECT_FALSE(trace.Contains(hex)) << hex;
        // The last blank is cut off, so that a dump that ends right after the eighth byte is found
        // too.
        EXPECT_FALSE(trace.Contains(spaced.substr(0, spaced.size() - 1))) << spaced;
    }
    // Shows that the trace was being written at all. With an empty trace the searches above would
    // pass without proving anything.
    EXPECT_TRUE(trace.Contains("EncryptInit->Mechanishm:")) << "the trace names the mechanism";
}

TEST_F(CipherCalls, NullArgumentsAndStaleHandlesAreRefused) {
    const CK_FUNCTION_LIST& p11 = FunctionList();
    Bytes value = Pattern(16);
    const CK_OBJECT_HANDLE key = Sms4Key(value);
    CK_MECHANISM ecb{CKM_SMS4_ECB, nullptr, 0};
    Bytes data = Pattern(16);
    Bytes out(16);
    CK_ULONG length = 16;

    EXPECT_EQ(p11.C_EncryptInit(Session(), nullptr, key), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11.C_DecryptInit(Session(), nullptr, key), CKR_ARGUMENTS_BAD);
    // The refused starts above have left no operation behind.
    EXPECT_EQ(p11.C_Encrypt(Session(), data.data(), 16, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(p11.C_EncryptInit(Session() ^ 0x5A5A, &ecb, key), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(p11.C_EncryptInit(Session(), &ecb, key), CKR_OK);
    EXPECT_EQ(p11.C_Encrypt(Session(), nullptr, 16, out.data(), &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11.C_EncryptUpdate(Session(), data.data(), 16, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11.C_EncryptFinal(Session(), out.data(), nullptr), CKR_ARGUMENTS_BAD);
    // The three refusals for null arguments did not end the operation, so the full call still
    // succeeds without a new start.
    EXPECT_EQ(p11.C_Encrypt(Session(), data.data(), 16, out.data(), &length), CKR_OK);

    // A key destroyed between the start and the data ends the operation.
    ASSERT_EQ(p11.C_DecryptInit(Session(), &ecb, key), CKR_OK);
    ASSERT_EQ(p11.C_DestroyObject(Session(), key), CKR_OK);
    length = 16;
    // The refusal also ends the operation, which is why the final call after it finds none.
    EXPECT_EQ(p11.C_Decrypt(Session(), out.data(), 16, data.data(), &length), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(p11.C_DecryptFinal(Session(), data.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
}

// The peer never logs in. It can destroy and make the key all the same, because MakeSms4Key
// creates token keys as public objects.
PEER_ROLE(MakesAnotherKeyUnderTheHandle) {
    ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
    SessionOn session(TokenSlot(), CKF_SERIAL_SESSION | CKF_RW_SESSION);
    ASSERT_EQ(session.Opened(), CKR_OK);
    const CK_OBJECT_HANDLE key = std::stoul(parent.Receive());
    const CK_RV destroyed = FunctionList().C_DestroyObject(session.Handle(), key);
    Bytes value = Pattern(16, 77);
    const CK_OBJECT_HANDLE made = CipherCalls::MakeSms4Key(session.Handle(), value, true);
    // Two numbers in one line: the result of the destruction, where "0" is CKR_OK, and the new
    // key's handle.
    parent.Send(std::to_string(destroyed) + " " + std::to_string(made));
    parent.Receive();
    P11().C_Finalize(nullptr);
}

TEST_F(CipherCalls, AnotherKeyUnderTheHandleEndsTheOperation) {
    const CK_FUNCTION_LIST& p11 = FunctionList();
    Bytes value = Pattern(16, 76);
    const CK_OBJECT_HANDLE key = MakeSms4Key(Session(), value, true);
    CK_MECHANISM ecb{CKM_SMS4_ECB, nullptr, 0};
    Bytes data = Pattern(32);
    Bytes out(32);
    CK_ULONG length = 32;
    ASSERT_EQ(p11.C_EncryptInit(Session(), &ecb, key), CKR_OK);
    // One of the two blocks is done, so the operation is under way when the key changes.
    ASSERT_EQ(p11.C_EncryptUpdate(Session(), data.data(), 16, out.data(), &length), CKR_OK);

    // Another process destroys the key and makes another, which the token's next free id gives the same handle.
    Peer other("MakesAnotherKeyUnderTheHandle");
    other.Send(std::to_string(key));
    ASSERT_EQ(other.Receive(), "0 " + std::to_string(key));
    // An object call takes in the other process's change: the handle now names the other key.
    Bytes read(16);
    CK_ATTRIBUTE attribute{CKA_VALUE, read.data(), 16};
    ASSERT_EQ(p11.C_GetAttributeValue(Session(), key, &attribute, 1), CKR_OK);
    // The values come from pattern 76 for the first key and 77 for the second, so this shows which
    // of them the handle names now.
    EXPECT_EQ(read, Pattern(16, 77));
    length = 32;
    // The handle is valid again but names a different key, and going on would encrypt the second
    // block under another key than the first.
    EXPECT_EQ(p11.C_EncryptUpdate(Session(), data.data() + 16, 16, out.data(), &length), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(p11.C_EncryptFinal(Session(), out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    other.Send("done");
    EXPECT_EQ(other.Wait(), 0u);
    // This destroys the peer's key, since the first one is already gone.
    EXPECT_EQ(p11.C_DestroyObject(Session(), key), CKR_OK);
}

} // namespace
} // namespace useal::test
