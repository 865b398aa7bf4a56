/*
 * Runs the token-side SMS4, SSF33 and SCB2 secret keys against a card under test and checks their
 * ciphertext, return codes and trace. A key names its slot by number, Begin opens an operation on
 * the key for one mechanism, and Cipher passes data through that operation to the token attached
 * to the slot. SMS4 results are compared with OpenSSL; SSF33 and SCB2 are compared with
 * themselves, in parts, whole and back again. The refusal tests rely on the slot and the token
 * being looked up at each call, so taking either away changes the answer of an operation already
 * begun.
 */
#include "secret_key_fixture.h"

#include "foundation/trace_file.h"

#include "objects/obj_token_secret_key.h"
#include "support/hex.h"
#include "token/driver_on_card.h"

#include <openssl/evp.h>

namespace useal {
namespace {

using test::Begin;
using test::Cipher;
using test::MakeKey;
using test::Mechanism;
using test::Pattern;
using test::ToHex;

// The slot of the test slot; the keys of kNoSlotId find none.
constexpr uint32_t kSlotId = 1, kNoSlotId = 2;

// Each test starts with the token attached to m_slot, its optional mechanisms probed and an empty
// list of sent commands.
class TokenSecretKey : public test::DriverOnCard {
protected:
    TokenSecretKey() : DriverOnCard({.personalised = true}) {}

    void SetUp() override {
        DriverOnCard::SetUp();
        ASSERT_EQ(Token().ProbeOptionalMechanisms(), CKR_OK);
        m_slot.SetToken(&Token());
        // Comes last, because the probe above may send commands of its own, and a test that
        // expects Sent() to be empty must see only what it caused itself.
        ForgetSent();
    }

    // Sets CKA_PRIVATE explicitly. An SSF33 key that has to run without a login is made with
    // false, since a private one answers CKR_USER_NOT_LOGGED_IN; the SMS4 and SCB2 keys here run
    // as private keys without a login. A failure is recorded with EXPECT because ASSERT can't be
    // used in a function that returns a value.
    template <class Key>
    std::unique_ptr<Key> Make(ByteView value, bool privateKey = true) {
        auto key = MakeKey<Key>(value, kSlotId);
        const CK_BBOOL flag = privateKey ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE attribute{CKA_PRIVATE, const_cast<CK_BBOOL*>(&flag), 1};
        EXPECT_EQ(key->CreateModify(&attribute, 1), CKR_OK);
        return key;
    }

    test::TestSlot m_slot;
};

// Gives the reference ciphertext. Padding is off and no final call is made, so data must be whole
// blocks of 16 bytes: of 20 bytes only the first 16 would be encrypted, and the last 4 of the
// result would stay zero. An empty iv is passed on as null, for ECB.
Bytes OpenSslSm4(const char* name, ByteView key, ByteView iv, ByteView data) {
    const Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> context(EVP_CIPHER_CTX_new());
    Bytes out(data.size());
    int written = 0;
    EXPECT_TRUE(EVP_EncryptInit_ex(context.get(), EVP_get_cipherbyname(name), nullptr, key.data(),
                                   iv.empty() ? nullptr : iv.data()) == 1 &&
                EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
                EVP_EncryptUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) ==
                    1);
    return out;
}

TEST_F(TokenSecretKey, Sms4OnTheTokenAgreesWithOpenSslSm4) {
    const Bytes value = Pattern(16, 21), iv = Pattern(16, 22);
    const auto key = Make<CSMS4KeyObj>(value);

    const Bytes blocks = Pattern(64, 23);
    // The padding mechanism is used on whole blocks, and the result must equal OpenSSL's without
    // padding: 64 bytes in, 64 bytes out. So the operation's Encrypt adds no padding block itself.
    const CK_MECHANISM ecb = Mechanism(CKM_SMS4_ECB_PAD);
    ASSERT_EQ(key->PrepareKey(&ecb), CKR_OK);
    const Bytes ecbCiphertext = Cipher(*Begin(*key, ecb), true, blocks);
    EXPECT_EQ(ToHex(ecbCiphertext), ToHex(OpenSslSm4("SM4-ECB", value, {}, blocks)));
    EXPECT_EQ(ToHex(Cipher(*Begin(*key, ecb), false, ecbCiphertext)), ToHex(blocks));

    // A chain across the token's pieces of 4000 bytes and across the operation's parts.
    const Bytes data = Pattern(8016 + 48, 24);
    const CK_MECHANISM cbc = Mechanism(CKM_SMS4_CBC, iv);
    const auto encryption = Begin(*key, cbc);
    // 8016 bytes are two pieces of 4000 and one of 16, so the chain has to cross two piece borders
    // within this call. The 48 bytes that follow must then chain from the last ciphertext block of
    // this part.
    const Bytes head = Cipher(*encryption, true, ByteView(data).first(8016));
    const Bytes ciphertext = Join(head, Cipher(*encryption, true, ByteView(data).last(48)));
    EXPECT_EQ(ToHex(ciphertext), ToHex(OpenSslSm4("SM4-CBC", value, iv, data)));

    const auto decryption = Begin(*key, cbc);
    Bytes inPlace = ciphertext;
    // Split differently from the encryption, 48 and then 8016 bytes, to show that the parts need
    // not match. Input and output are the same buffer: CBC decryption needs the previous
    // ciphertext block, which the plaintext overwrites, so that block has to be kept before the
    // output is written.
    ASSERT_EQ(decryption->Decrypt(inPlace.data(), inPlace.data(), 48), CKR_OK);
    ASSERT_EQ(decryption->Decrypt(inPlace.data() + 48, inPlace.data() + 48, 8016), CKR_OK);
    EXPECT_EQ(ToHex(inPlace), ToHex(data));
}

// Two sessions' chains on one key, interleaved, each as if alone.
TEST_F(TokenSecretKey, TwoCbcOperationsOnOneKeyKeepTheirOwnChains) {
    const Bytes value = Pattern(16, 41), iv1 = Pattern(16, 42), iv2 = Pattern(16, 43), data = Pattern(64, 44);
    const auto key = Make<CSMS4KeyObj>(value);
    const auto one = Begin(*key, Mechanism(CKM_SMS4_CBC_PAD, iv1));
    const auto other = Begin(*key, Mechanism(CKM_SMS4_CBC_PAD, iv2));
    // The parts alternate as 32, 16, 32 and 48 bytes, 64 for each operation. If the chain were
    // held by the key or left on the token, oneTail would continue from the last block of
    // otherHead and differ from OpenSSL's result.
    const Bytes oneHead = Cipher(*one, true, ByteView(data).first(32));
    const Bytes otherHead = Cipher(*other, true, ByteView(data).first(16));
    const Bytes oneTail = Cipher(*one, true, ByteView(data).last(32));
    const Bytes otherTail = Cipher(*other, true, ByteView(data).last(48));
    EXPECT_EQ(ToHex(Join(oneHead, oneTail)), ToHex(OpenSslSm4("SM4-CBC", value, iv1, data)));
    EXPECT_EQ(ToHex(Join(otherHead, otherTail)), ToHex(OpenSslSm4("SM4-CBC", value, iv2, data)));
}

TEST_F(TokenSecretKey, Ssf33AndScb2RunOnTheTokenBothWays) {
    const Bytes data = Pattern(96, 31), iv = Pattern(16, 32);
    const auto ssf33 = Make<CSSF33KeyObj>(Pattern(16, 33), false);
    const auto scb2 = Make<CSCB2KeyObj>(Pattern(16, 34));
    for (CCipherKeyObj* key : {static_cast<CCipherKeyObj*>(ssf33.get()), static_cast<CCipherKeyObj*>(scb2.get())}) {
        // The keys share one loop through their base class, so the mechanism is chosen by
        // comparing the pointer.
        const CK_MECHANISM_TYPE cbcType = key == ssf33.get() ? CKM_SSF33_CBC : CKM_SCB2_CBC;
        const CK_MECHANISM cbc = Mechanism(cbcType, iv);
        const auto encryption = Begin(*key, cbc);
        const Bytes head = Cipher(*encryption, true, ByteView(data).first(32));
        const Bytes ciphertext = Join(head, Cipher(*encryption, true, ByteView(data).last(64)));
        // Rules out a cipher that merely copies its input, which would pass both comparisons
        // below.
        EXPECT_NE(ToHex(ciphertext), ToHex(data));
        // A new operation starts again from iv, so encrypting the 96 bytes at once must give the
        // same as 32 and then 64 bytes in the first operation.
        EXPECT_EQ(ToHex(ciphertext), ToHex(Cipher(*Begin(*key, cbc), true, data))) << cbcType;
        EXPECT_EQ(ToHex(Cipher(*Begin(*key, cbc), false, ciphertext)), ToHex(data)) << cbcType;
    }
}

TEST_F(TokenSecretKey, RefusesWithoutCommandsWhatTheTokenMustNotSee) {
    // SCB2 ECB encryption of a part block, and SSF33 CBC with a private key while the user is logged out.
    const auto scb2 = Make<CSCB2KeyObj>(Pattern(16));
    const auto scb2Ecb = Begin(*scb2, Mechanism(CKM_SCB2_ECB));
    Bytes out(32);
    // 20 bytes are one block and 4 bytes over, and the length is refused before anything goes to
    // the token.
    EXPECT_EQ(scb2Ecb->Encrypt(Pattern(20).data(), out.data(), 20), CKR_ARGUMENTS_BAD);
    const Bytes iv = Pattern(16);
    const auto ssf33 = Make<CSSF33KeyObj>(Pattern(16));
    const auto ssf33Cbc = Begin(*ssf33, Mechanism(CKM_SSF33_CBC, iv));
    EXPECT_EQ(ssf33Cbc->Encrypt(Pattern(32).data(), out.data(), 32), CKR_USER_NOT_LOGGED_IN);
    // Covers everything since SetUp: making the two keys and beginning their operations sends no
    // command either.
    EXPECT_TRUE(Sent().empty());

    // The operation begun while logged out now works, so the login is checked at each Encrypt and
    // not when the operation begins.
    m_slot.SetLoginState(LOGIN_USER);
    EXPECT_EQ(ssf33Cbc->Encrypt(Pattern(32).data(), out.data(), 32), CKR_OK);
    EXPECT_FALSE(Sent().empty());

    // The token taken away after the operation began, then the slot.
    const auto sms4Ecb = Begin(*Make<CSMS4KeyObj>(Pattern(16)), Mechanism(CKM_SMS4_ECB));
    // The key of sms4Ecb was a temporary and is already gone, so the operation has to manage
    // without it. Both operations find the token missing at their next call, and once the slots
    // are gone too, the answer changes to the slot's code.
    m_slot.SetToken(nullptr);
    EXPECT_EQ(sms4Ecb->Encrypt(Pattern(16).data(), out.data(), 16), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(scb2Ecb->Encrypt(Pattern(16).data(), out.data(), 16), CKR_TOKEN_NOT_PRESENT);
    SetObjectSlots(nullptr);
    EXPECT_EQ(sms4Ecb->Encrypt(Pattern(16).data(), out.data(), 16), CKR_SLOT_ID_INVALID);
}

TEST_F(TokenSecretKey, Scb2AndSsf33CallsAreTracedByNameAndNoKeyIsTraced) {
    const Bytes value = Pattern(16, 51), iv = Pattern(16, 52);
    const test::TraceTail trace;
    // The three keys share one value, so a single search of the trace at the end covers them all.
    const auto scb2 = Begin(*Make<CSCB2KeyObj>(value), Mechanism(CKM_SCB2_ECB));
    const Bytes ciphertext = Cipher(*scb2, true, Pattern(32));
    Cipher(*scb2, false, ciphertext);
    // SSF33 is only decrypted here. The SMS4 encryption below is then the one call that could
    // leave cbc_Encrypt in the trace, which makes its absence meaningful.
    Cipher(*Begin(*Make<CSSF33KeyObj>(value, false), Mechanism(CKM_SSF33_CBC, iv)), false, ciphertext);
    Cipher(*Begin(*Make<CSMS4KeyObj>(value), Mechanism(CKM_SMS4_CBC, iv)), true, ciphertext);
    for (const char* name : {"ecb_Encrypt", "ecb_Decrypt", "cbc_Decrypt"})
        EXPECT_TRUE(trace.Contains(std::string("-> ") + name + "()")) << name;
    EXPECT_FALSE(trace.Contains("cbc_Encrypt")); // SMS4 opens no scope
    for (const std::string& text : trace.Texts())
        EXPECT_EQ(text.find(ToHex(value)), std::string::npos) << text;
}

// One key and mechanism with the code that PrepareKey and NewCipher must both return. The row is
// held by reference and has to outlive the table.
struct TokenRefusal {
    const char* what;
    const TokenSecretKeyRow& row;
    size_t keySize;
    CK_MECHANISM_TYPE mechanism;
    size_t ivSize;
    CK_RV expected;
};

// The code depends on the cipher as well as on the mistake: a 24-byte key gives CKR_KEY_SIZE_RANGE
// for SMS4 and SSF33 but CKR_MECHANISM_PARAM_INVALID for SCB2, while a wrong IV length gives
// CKR_MECHANISM_INVALID. The last row is accepted, to show that the checks let a correct pair
// through.
const TokenRefusal kRefusals[] = {
    {"SMS4 key of 24 bytes", kSms4KeyRow, 24, CKM_SMS4_ECB, 0, CKR_KEY_SIZE_RANGE},
    {"SMS4 key of 8 bytes", kSms4KeyRow, 8, CKM_SMS4_CBC, 16, CKR_KEY_SIZE_RANGE},
    {"SSF33 key of 24 bytes", kSsf33KeyRow, 24, CKM_SSF33_ECB, 0, CKR_KEY_SIZE_RANGE},
    {"SCB2 key of 24 bytes", kScb2KeyRow, 24, CKM_SCB2_ECB, 0, CKR_MECHANISM_PARAM_INVALID},
    {"SCB2 CBC with an 8-byte IV", kScb2KeyRow, 16, CKM_SCB2_CBC_PAD, 8, CKR_MECHANISM_INVALID},
    {"SMS4 CBC without IV", kSms4KeyRow, 16, CKM_SMS4_CBC, 0, CKR_MECHANISM_INVALID},
    {"SMS4 with another algorithm's mechanism", kSms4KeyRow, 16, CKM_SSF33_ECB, 0, CKR_MECHANISM_INVALID},
    {"SMS4 ECB with padding", kSms4KeyRow, 16, CKM_SMS4_ECB_PAD, 0, CKR_OK},
};

TEST_F(TokenSecretKey, PrepareKeyRefusesWrongKeysAndMechanisms) {
    for (const TokenRefusal& row : kRefusals) {
        SCOPED_TRACE(row.what);
        const auto key = MakeKey<CTokenSecretKeyObj>(Pattern(row.keySize), kSlotId, row.row);
        const Bytes iv = Pattern(row.ivSize);
        const CK_MECHANISM mechanism = Mechanism(row.mechanism, iv);
        EXPECT_EQ(key->PrepareKey(&mechanism), row.expected);
        std::unique_ptr<CCipherOperation> operation;
        EXPECT_EQ(key->NewCipher(&mechanism, operation), row.expected);
        // A refusal must leave the caller without an operation, and success must deliver one.
        EXPECT_EQ(operation != nullptr, row.expected == CKR_OK);
    }
    const auto key = Make<CSMS4KeyObj>(Pattern(16));
    EXPECT_EQ(key->PrepareKey(nullptr), CKR_ARGUMENTS_BAD);
    const CK_MECHANISM ecb = Mechanism(CKM_SMS4_ECB);
    // With the token gone, a key of a known slot reports the missing token, while a key whose slot
    // number finds nothing reports the slot.
    m_slot.SetToken(nullptr);
    EXPECT_EQ(key->PrepareKey(&ecb), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(MakeKey<CSMS4KeyObj>(Pattern(16), kNoSlotId)->PrepareKey(&ecb), CKR_SLOT_ID_INVALID);
}

TEST_F(TokenSecretKey, DefaultsGiveTheVendorKeyTypesAndBlockSize) {
    const auto sms4 = Make<CSMS4KeyObj>(Pattern(16));
    EXPECT_EQ(sms4->GetUlong(CKA_KEY_TYPE), CKK_SMS4);
    EXPECT_EQ(sms4->GetUlong(CKA_CLASS), CKO_SECRET_KEY);
    EXPECT_EQ(sms4->GetObjName(), L"Obj_base");
    EXPECT_EQ(CSSF33KeyObj(kSlotId).GetObjName(), L"Obj_base");
    EXPECT_EQ(Make<CSCB2KeyObj>(Pattern(16))->GetUlong(CKA_KEY_TYPE), CKK_SCB2);
    uint32_t size = 0;
    // The block size is answered without a mechanism.
    EXPECT_EQ(sms4->GetBlockSize(nullptr, &size), CKR_OK);
    EXPECT_EQ(size, 16u);
}

} // namespace
} // namespace useal
