// Key generation in a slot on the simulated card: the secret-key table, RSA pairs on the token and in software, SM2
// pairs on the token, DH pairs, the key indexes, and what a failed generation leaves behind.
#include "foundation/owned.h"
#include "objects/container.h"
#include "objects/obj_dh_key.h"
#include "objects/obj_ecc_key.h"
#include "objects/obj_rsa_key.h"
#include "simulator/control/control.h"
#include "slot_fixture.h"
#include "support/hex.h"
#include "support/openssl_sm2.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace useal::test {
namespace {

namespace sim = simulator;

// Templates store the address of these flags, and CK_ATTRIBUTE takes a non-const pointer, so they
// are variables and not constants. Each is one byte wide, which is why the templates give a plain
// 1 as the length.
CK_BBOOL kYes = CK_TRUE;
CK_BBOOL kNo = CK_FALSE;

// Fixture for tests on a slot that the base class has already brought up. It adds a lookup that
// survives a missing attribute and a way to plant token keys without generating them on the card.
class SlotKeys : public ReadySlotTest {
protected:
    // The qualification is needed: inside the class the plain name finds this member, which hides
    // the free function and takes no argument.
    CK_RV LoginUser() { return test::LoginUser(*m_slot); }

    // Returns a reference into the object, so it must not outlive that object or a change of the
    // attribute. A missing object or attribute records a failure and yields a shared empty
    // attribute, so the caller can go on comparing instead of following a null pointer. The ASSERT
    // macros could not be used here, because they return without a value.
    const CP11ObjAttr& Attr(uint32_t handle, CK_ATTRIBUTE_TYPE type) {
        static const CP11ObjAttr missing;
        CP11ObjBase* object = m_slot->GetObject(handle);
        const CP11ObjAttr* attr = object ? object->GetAttr(type) : nullptr;
        EXPECT_NE(attr, nullptr) << "attribute " << type << " of " << handle;
        return attr ? *attr : missing;
    }

    // A token key of the type standing in the map under `id` with the key index, as the store loads one.
    // `loaded`: as the store loads an EC key, which takes its index from CKA_REAL_KEY_INDEX only when first used.
    template <class Key>
    void PutKey(uint32_t id, uint8_t keyIndex, CK_ATTRIBUTE_TYPE searchType = 0, Bytes searchValue = {},
                bool loaded = false) {
        // A key in the loaded state starts without an index in the object itself; the number is
        // then found solely in the attribute set below.
        auto key = std::make_unique<Key>(1, loaded ? kNoKeyIndex : keyIndex);
        // A failed ASSERT leaves this helper but not the calling test, which goes on without the
        // key.
        ASSERT_EQ(key->SetDefaultAttrs(), CKR_OK);
        ASSERT_EQ(key->SetAttrValue(CKA_TOKEN, &kYes, 1), CKR_OK);
        ASSERT_EQ(key->SetAttrValue(CKA_REAL_KEY_INDEX, &keyIndex, 1), CKR_OK);
        // Zero stands for "no search attribute". It is also the value of CKA_CLASS, so the class
        // cannot be passed as the attribute to search by.
        if (searchType != 0) {
            ASSERT_EQ(key->SetAttrValue(searchType, searchValue.data(), static_cast<uint32_t>(searchValue.size())),
                      CKR_OK);
        }
        // Skipped for a loaded key, so that a lookup has to fetch the index from the record.
        if (!loaded)
            key->SetKeyIndex(keyIndex, false);
        // The ID is set before the object joins the slot, because the tests find it again under
        // that ID.
        ASSERT_EQ(key->SetObjID(id), CKR_OK);
        ASSERT_TRUE(m_slot->AddObject(key.get()));
        // Ownership passes over only after AddObject has succeeded. If it fails, the ASSERT
        // returns first and the unique_ptr still frees the key.
        key.release();
    }
};

TEST_F(SlotKeys, SecretKeysTakeTheLengthsOfTheirMechanism) {
    ASSERT_EQ(LoginUser(), CKR_OK);
    // An empty valueLength means that the template has no CKA_VALUE_LEN at all, which differs from
    // a length of 0: RC2 with 0 makes an empty key, RC2 without a length makes one of 5 bytes. The
    // last column counts only in rows that expect CKR_OK.
    const struct {
        CK_MECHANISM_TYPE mechanism;
        std::optional<CK_ULONG> valueLength;
        CK_RV expected;
        uint32_t length;
    } cases[] = {
        {CKM_AES_KEY_GEN, 20, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {CKM_AES_KEY_GEN, 24, CKR_OK, 24},
        {CKM_AES_KEY_GEN, std::nullopt, CKR_OK, 16},
        {CKM_AES_KEY_GEN, 40, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {CKM_RC2_KEY_GEN, 0, CKR_OK, 0},
        {CKM_RC2_KEY_GEN, std::nullopt, CKR_OK, 5},
        {CKM_RC4_KEY_GEN, 0, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {CKM_RC4_KEY_GEN, 256, CKR_OK, 256},
        {CKM_DES_KEY_GEN, std::nullopt, CKR_OK, 8},
        {CKM_DES_KEY_GEN, 16, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {CKM_DES3_KEY_GEN, std::nullopt, CKR_OK, 24},
        {CKM_GENERIC_SECRET_KEY_GEN, std::nullopt, CKR_OK, 64},
        {CKM_GENERIC_SECRET_KEY_GEN, 257, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {CKM_SMS4_KEY_GEN, std::nullopt, CKR_OK, 16},
        {CKM_SCB2_KEY_GEN, std::nullopt, CKR_OK, 16},
        {CKM_SSF33_KEY_GEN, 16, CKR_OK, 16},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, std::nullopt, CKR_MECHANISM_INVALID, 0},
    };
    const size_t before = m_slot->GetObjects().size();
    size_t made = 0;
    for (const auto& test : cases) {
        const CK_MECHANISM mechanism{test.mechanism, nullptr, 0};
        // The attribute needs an address even when it is not used; an attribute count of 0 in the
        // call then hides it from the slot.
        CK_ULONG valueLength = test.valueLength.value_or(0);
        CK_ATTRIBUTE withLength[] = {{CKA_VALUE_LEN, &valueLength, sizeof valueLength}};
        uint32_t handle = 0;
        const TestSession session(7, true);
        // The message prints the mechanism in hex, since one loop covers the whole table and the
        // line number alone would not tell the row.
        EXPECT_EQ(m_slot->GenerateKey(&mechanism, withLength, test.valueLength ? 1 : 0, &handle, &session),
                  test.expected)
            << std::hex << test.mechanism << " " << valueLength;
        if (test.expected != CKR_OK)
            continue;
        // Eleven of the seventeen rows succeed. Counting them here lets the check after the loop
        // show that the six refused rows added no object.
        ++made;
        CP11ObjBase* key = m_slot->GetObject(handle);
        ASSERT_NE(key, nullptr);
        // The template does not mention CKA_TOKEN, so the key must be a session object that
        // belongs to session 7.
        EXPECT_FALSE(key->IsToken());
        EXPECT_EQ(key->GetSessionHandle(), 7u);
        EXPECT_EQ(key->GetUlong(CKA_CLASS), CKO_SECRET_KEY);
        EXPECT_EQ(Attr(handle, CKA_VALUE).Length(), test.length) << std::hex << test.mechanism;
    }
    EXPECT_EQ(m_slot->GetObjects().size(), before + made);

    // Two keys never share their value.
    const CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
    uint32_t first = 0;
    uint32_t second = 0;
    // Neither a template nor a session is needed: the slot falls back to its default length and
    // attributes.
    ASSERT_EQ(m_slot->GenerateKey(&aes, nullptr, 0, &first, nullptr), CKR_OK);
    ASSERT_EQ(m_slot->GenerateKey(&aes, nullptr, 0, &second, nullptr), CKR_OK);
    EXPECT_NE(ToHex(Attr(first, CKA_VALUE).Bytes()), ToHex(Attr(second, CKA_VALUE).Bytes()));
}

// A plain TEST, because the fixture would bring the token up. The slot is constructed but
// Initialize is not called on it.
TEST(SlotKeysWithoutToken, TheCardsOwnCiphersNeedItsMechanism) {
    // A slot whose token has not been brought up offers none of the card's mechanisms; host-side keys are made.
    CSlot slot(1, L"no reader", true);
    // Secret keys are private unless the template says otherwise, and a private key needs a login
    // that this slot cannot have. Without this attribute the refusal could come from the missing
    // user instead of the mechanism.
    CK_ATTRIBUTE sessionKey[] = {{CKA_PRIVATE, &kNo, 1}};
    uint32_t handle = 0;
    for (const CK_MECHANISM_TYPE type : {CKM_SCB2_KEY_GEN, CKM_SSF33_KEY_GEN}) {
        const CK_MECHANISM mechanism{type, nullptr, 0};
        EXPECT_EQ(slot.GenerateKey(&mechanism, sessionKey, 1, &handle, nullptr), CKR_MECHANISM_INVALID) << type;
    }
    const CK_MECHANISM sms4{CKM_SMS4_KEY_GEN, nullptr, 0};
    EXPECT_EQ(slot.GenerateKey(&sms4, sessionKey, 1, &handle, nullptr), CKR_OK);
    EXPECT_EQ(slot.GetObject(handle)->GetUlong(CKA_KEY_TYPE), CKK_SMS4);
}

TEST_F(SlotKeys, ASecretKeyTemplateMayOnlyRestateItsKind) {
    ASSERT_EQ(LoginUser(), CKR_OK);
    const CK_MECHANISM des{CKM_DES_KEY_GEN, nullptr, 0};
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_KEY_TYPE aesType = CKK_AES;
    CK_ATTRIBUTE otherClass[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
    CK_ATTRIBUTE otherType[] = {{CKA_KEY_TYPE, &aesType, sizeof aesType}};
    const size_t before = m_slot->GetObjects().size();
    uint32_t handle = 0;
    // The mechanism already fixes class and key type. A template that names CKO_DATA or CKK_AES
    // for a DES key contradicts it and is refused, not overridden.
    EXPECT_EQ(m_slot->GenerateKey(&des, otherClass, 1, &handle, nullptr), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(m_slot->GenerateKey(&des, otherType, 1, &handle, nullptr), CKR_TEMPLATE_INCONSISTENT);

    // A private key needs the user; a token key a session that may write.
    ASSERT_EQ(m_slot->Logoff(), CKR_OK);
    // The empty template is enough to need the user, as the key is private by default.
    EXPECT_EQ(m_slot->GenerateKey(&des, nullptr, 0, &handle, nullptr), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(LoginUser(), CKR_OK);
    CK_ATTRIBUTE onToken[] = {{CKA_TOKEN, &kYes, 1}};
    const TestSession readOnly(3, false);
    EXPECT_EQ(m_slot->GenerateKey(&des, onToken, 1, &handle, &readOnly), CKR_SESSION_READ_ONLY);
    // Covers all four refusals above at once: none of them may have left an object in the slot.
    EXPECT_EQ(m_slot->GetObjects().size(), before);

    const TestSession readWrite(3, true);
    // Same session number and same template as the refused call; only the right to write differs.
    ASSERT_EQ(m_slot->GenerateKey(&des, onToken, 1, &handle, &readWrite), CKR_OK);
    EXPECT_TRUE(m_slot->GetObject(handle)->IsToken());
    // Handles of token objects stay below 0x10000, so this one must fit in 16 bits.
    EXPECT_LT(handle, 0x10000u);
}

// A key that signs with the key pair of the token's index that it names, checked by OpenSSL with its public half.
void ExpectSignsWith(CP11ObjBase* privateKey, CP11ObjBase* publicKey) {
    // The cast also yields null for a null argument, so a handle that led to no object ends here
    // as a failed assertion.
    auto* signer = dynamic_cast<CP11Obj_RSAPrvKey*>(privateKey);
    ASSERT_NE(signer, nullptr);
    ASSERT_NE(publicKey, nullptr);
    const CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    // The key has to be prepared for the mechanism before it signs.
    ASSERT_EQ(signer->PrepareKey(&mechanism), CKR_OK);
    // PKCS #1 padding takes at least 11 bytes, so a 1024-bit key has room for 128 - 11 = 117 bytes
    // of data; 35 fits.
    const Bytes data = Pattern(35);
    Bytes signature(256);
    // Goes in as the room in the buffer and comes back as the bytes written: 256 in, 128 out for a
    // 1024-bit key.
    uint32_t length = static_cast<uint32_t>(signature.size());
    ASSERT_TRUE(signer->Sign_Pad_PKCS(data.data(), 35, signature.data(), &length));
    const CP11ObjAttr* n = publicKey->GetAttr(CKA_MODULUS);
    const CP11ObjAttr* e = publicKey->GetAttr(CKA_PUBLIC_EXPONENT);
    ASSERT_TRUE(n && e);
    ASSERT_EQ(length, n->Length());
    Owned<RSA, RSA_free> rsa(RSA_new());
    // On success the RSA object owns both numbers and frees them, so they get no owner of their
    // own. The private exponent is null because the public half is enough to check a signature.
    ASSERT_EQ(RSA_set0_key(rsa.get(), BN_bin2bn(n->Value(), static_cast<int>(n->Length()), nullptr),
                           BN_bin2bn(e->Value(), static_cast<int>(e->Length()), nullptr), nullptr),
              1);
    Bytes recovered(length);
    // Returns the length of the data once the padding is stripped, or -1 if the padding is wrong.
    // A signature made with another pair's key would not give 35.
    ASSERT_EQ(
        RSA_public_decrypt(static_cast<int>(length), signature.data(), recovered.data(), rsa.get(), RSA_PKCS1_PADDING),
        35);
    // The buffer was sized for the whole modulus; it is cut to the data before the two are
    // compared.
    recovered.resize(35);
    EXPECT_EQ(recovered, data);
}

TEST_F(SlotKeys, AnRsaPairWithOneTokenTemplateIsMadeOnTheTokenInOneContainer) {
    ASSERT_EQ(LoginUser(), CKR_OK);
    const CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    // This template does not mention CKA_TOKEN; only the private one does. That single request
    // must put both halves on the token.
    CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &kYes, 1}};
    uint32_t publicHandle = 0;
    uint32_t privateHandle = 0;
    ASSERT_EQ(m_slot->GenerateKeyPair(&mechanism, publicTemplate, 1, privateTemplate, 1, &publicHandle, &privateHandle,
                                      nullptr),
              CKR_OK);
    CP11ObjBase* publicKey = m_slot->GetObject(publicHandle);
    CP11ObjBase* privateKey = m_slot->GetObject(privateHandle);
    ASSERT_TRUE(publicKey && privateKey);
    EXPECT_TRUE(publicKey->IsToken());
    EXPECT_TRUE(privateKey->IsToken());
    EXPECT_EQ(publicKey->GetFlag(CKA_LOCAL), true);
    EXPECT_EQ(Attr(publicHandle, CKA_MODULUS).Length(), 128u);
    // The token holds no pair yet, so the first one gets index 1.
    EXPECT_EQ(ToHex(Attr(privateHandle, CKA_REAL_KEY_INDEX).Bytes()), "01");
    // The others hear of the generation on the card before they hear of its objects.
    const std::vector<uint32_t> events = Environment().TakeEvents();
    // Must be an ASSERT, as the next two lines index into the vector.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], KS_EVENT_KEYPAIR_GEN_BEGIN);
    EXPECT_EQ(events[1], KS_EVENT_KEYPAIR_GEN_END);
    EXPECT_EQ(std::ranges::count(events, KS_EVENT_KEYPAIR_GEN_FAILED), 0);

    CP11Obj_Container* container = m_slot->GetContainer_ulObjID(publicHandle);
    ASSERT_NE(container, nullptr);
    // Both halves must lead to the same container object, although neither template named one.
    EXPECT_EQ(m_slot->GetContainer_ulObjID(privateHandle), container);
    EXPECT_EQ(container->GetUlong(CKA_KEY_TYPE), CKK_RSA);
    ExpectSignsWith(privateKey, publicKey);

    // A second pair takes the next index, whatever its template says; the first still signs with its own.
    uint8_t taken = 1;
    CK_ATTRIBUTE claimingIndex[] = {{CKA_TOKEN, &kYes, 1}, {CKA_REAL_KEY_INDEX, &taken, 1}};
    uint32_t secondPublic = 0;
    uint32_t secondPrivate = 0;
    ASSERT_EQ(m_slot->GenerateKeyPair(&mechanism, publicTemplate, 1, claimingIndex, 2, &secondPublic, &secondPrivate,
                                      nullptr),
              CKR_OK);
    EXPECT_EQ(ToHex(Attr(secondPrivate, CKA_REAL_KEY_INDEX).Bytes()), "02");
    // Signing again with the first key, after the second generation, shows that its place on the
    // card was left alone.
    ExpectSignsWith(privateKey, publicKey);
    ExpectSignsWith(m_slot->GetObject(secondPrivate), m_slot->GetObject(secondPublic));
}

TEST_F(SlotKeys, AnRsaPairOfTheSessionIsMadeInSoftware) {
    const CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    // 65537 as three big-endian bytes.
    uint8_t exponent[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, exponent, 3}};
    // This test does not log in, so the private half has to be marked as not private.
    CK_ATTRIBUTE privateTemplate[] = {{CKA_PRIVATE, &kNo, 1}};
    uint32_t publicHandle = 0;
    uint32_t privateHandle = 0;
    // Emptied right before the call, so that any command found afterwards was sent by the
    // generation.
    sim::ClearCommandLog(0);
    const TestSession session(9, true);
    ASSERT_EQ(m_slot->GenerateKeyPair(&mechanism, publicTemplate, 2, privateTemplate, 1, &publicHandle, &privateHandle,
                                      &session),
              CKR_OK);
    // Has to come before the key is used for anything else; an empty log is the proof that the
    // card took no part.
    EXPECT_TRUE(sim::CommandLog(0).empty());
    CP11ObjBase* privateKey = m_slot->GetObject(privateHandle);
    ASSERT_NE(privateKey, nullptr);
    EXPECT_FALSE(privateKey->IsToken());
    EXPECT_EQ(privateKey->GetSessionHandle(), 9u);
    // Each prime has half the bits of the modulus: 1024 / 2 = 512 bits, or 64 bytes.
    EXPECT_EQ(Attr(privateHandle, CKA_PRIME_1).Length(), 64u);
    EXPECT_EQ(m_slot->GetContainer_ulObjID(privateHandle), nullptr);
    ExpectSignsWith(privateKey, m_slot->GetObject(publicHandle));

    // Without the modulus length there is nothing to make.
    EXPECT_EQ(m_slot->GenerateKeyPair(&mechanism, publicTemplate + 1, 1, privateTemplate, 1, &publicHandle,
                                      &privateHandle, nullptr),
              CKR_TEMPLATE_INCONSISTENT);
}

TEST_F(SlotKeys, AnSm2PairIsMadeOnTheTokenOnly) {
    ASSERT_EQ(LoginUser(), CKR_OK);
    const CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    char name[] = "sm2 keys";
    // sizeof counts the closing zero, so the name is passed as 9 bytes for its 8 characters.
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &kYes, 1}, {CKA_CONTAINER_NAME, name, sizeof name}};
    uint8_t curve[sizeof kP256Params];
    std::memcpy(curve, kP256Params, sizeof curve);
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &kYes, 1}, {CKA_CONTAINER_NAME, name, sizeof name}, {CKA_EC_PARAMS, curve, sizeof curve}};
    CK_ATTRIBUTE sessionPublic[] = {{CKA_TOKEN, &kNo, 1}};
    uint32_t publicHandle = 0;
    uint32_t privateHandle = 0;
    // One half asks for the session and the other for the token. For SM2 this is an error, with no
    // fallback to software.
    EXPECT_EQ(m_slot->GenerateKeyPair(&mechanism, sessionPublic, 1, privateTemplate, 3, &publicHandle, &privateHandle,
                                      nullptr),
              CKR_TEMPLATE_INCONSISTENT);
    EXPECT_TRUE(Environment().TakeEvents().empty()) << "nothing reached the card";

    ASSERT_EQ(m_slot->GenerateKeyPair(&mechanism, publicTemplate, 2, privateTemplate, 3, &publicHandle, &privateHandle,
                                      nullptr),
              CKR_OK);
    // A copy, because the point is still needed after the key has been looked up again and used.
    const Bytes point = ToBytes(Attr(publicHandle, CKA_EC_POINT).Bytes());
    // The two 32-byte coordinates one after the other, with no leading format byte.
    ASSERT_EQ(point.size(), 64u);
    EXPECT_EQ(ToHex(Attr(privateHandle, CKA_EC_POINT).Bytes()), ToHex(point));
    // Created as "sm2 keys" and found in capitals, so the lookup does not depend on case.
    CP11Obj_Container* container = m_slot->GetContainer_strName(L"SM2 KEYS");
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(m_slot->GetContainer_ulObjID(privateHandle), container);
    EXPECT_EQ(m_slot->GetContainer_ulObjID(publicHandle), container);
    uint32_t keyType = 0;
    EXPECT_EQ(m_slot->GetContainerKeyType(container, &keyType), 0u);
    EXPECT_EQ(keyType, CKK_EC);
    uint8_t keyIndex = 0;
    // The templates gave no CKA_ID, and a null ID of length 0 must still find this pair.
    EXPECT_EQ(m_slot->GetECCKeyIndexByID(nullptr, 0, &keyIndex), CKR_OK);
    EXPECT_EQ(keyIndex, Attr(privateHandle, CKA_REAL_KEY_INDEX).Bytes()[0]);

    // The point is the card's key: what the card signs with it verifies under the point.
    auto* signer = dynamic_cast<CP11Obj_ECCPrvKey*>(m_slot->GetObject(privateHandle));
    ASSERT_NE(signer, nullptr);
    const Bytes digest = Pattern(32);
    Bytes signature(128);
    uint32_t length = 128;
    ASSERT_EQ(signer->Sign(digest.data(), 32, signature.data(), &length), CKR_OK);
    // The card's signature has two halves of 64 bytes, each with its 32-byte number at the end: r
    // in bytes 32 to 63, s in bytes 96 to 127. The verifier wants r and s packed into 64 bytes.
    Bytes rs(signature.begin() + 32, signature.begin() + 64);
    rs.insert(rs.end(), signature.begin() + 96, signature.end());
    EXPECT_TRUE(OpenSslSm2Verify(Sm2PublicKeyOf(point), digest, rs));
}

TEST_F(SlotKeys, AFailedPairLeavesNothingBehind) {
    ASSERT_EQ(LoginUser(), CKR_OK);
    const size_t before = m_slot->GetObjects().size();
    // Starts at a value other than zero, so that the zeros checked below must have been written by
    // the failed call.
    uint32_t publicHandle = 99;
    uint32_t privateHandle = 99;

    // A pair that names no container has no place on the token.
    const CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE onToken[] = {{CKA_TOKEN, &kYes, 1}};
    // The RSA pair above got a container without naming one; an SM2 pair does not, and its
    // template counts as incomplete.
    EXPECT_EQ(m_slot->GenerateKeyPair(&ec, onToken, 1, onToken, 1, &publicHandle, &privateHandle, nullptr),
              CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(m_slot->GetObjects().size(), before);
    EXPECT_EQ(publicHandle, 0u);
    EXPECT_EQ(privateHandle, 0u);

    // The card fails the generation: the others hear of the failure.
    Environment().Take();
    const CK_MECHANISM rsa{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &kYes, 1}};
    // Spoils a single answer, so it has to stand directly before the call that should fail.
    sim::GarbleNextAnswer(0);
    // Which error comes back is left open; what matters is that it is not CKR_OK.
    EXPECT_NE(m_slot->GenerateKeyPair(&rsa, publicTemplate, 2, nullptr, 0, &publicHandle, &privateHandle, nullptr),
              CKR_OK);
    EXPECT_EQ(Environment().TakeEvents(),
              (std::vector<uint32_t>{KS_EVENT_KEYPAIR_GEN_BEGIN, KS_EVENT_KEYPAIR_GEN_FAILED}));
    EXPECT_EQ(m_slot->GetObjects().size(), before);
    // A generation that fails on the card leaves not even an empty container.
    EXPECT_TRUE(m_slot->GetContainerList().empty());

    // Without the user, the private keys of other pairs are out of sight: no index is handed out.
    ASSERT_EQ(m_slot->Logoff(), CKR_OK);
    // Cleared after the logoff, so that commands of the logoff itself cannot be counted. The
    // refusal must come before the card is asked for anything.
    sim::ClearCommandLog(0);
    EXPECT_EQ(m_slot->GenerateKeyPair(&rsa, publicTemplate, 2, nullptr, 0, &publicHandle, &privateHandle, nullptr),
              CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(sim::CommandLog(0).empty());
    EXPECT_EQ(m_slot->GetObjects().size(), before);
}

TEST_F(SlotKeys, DhPairsAgreeWithTheirPrimeAndBase) {
    Owned<BIGNUM, BN_free> prime(BN_new());
    // The third argument, 0, asks for an ordinary prime rather than a safe one, which is much
    // quicker to find and enough for this arithmetic.
    ASSERT_EQ(BN_generate_prime_ex(prime.get(), 512, 0, nullptr, nullptr, nullptr), 1);
    Bytes primeBytes(BN_num_bytes(prime.get()));
    BN_bn2bin(prime.get(), primeBytes.data());
    uint8_t base[] = {0x02};
    const CK_MECHANISM mechanism{CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_PRIME, primeBytes.data(), static_cast<CK_ULONG>(primeBytes.size())},
                                     {CKA_BASE, base, 1}};
    uint32_t publicHandle = 0;
    uint32_t privateHandle = 0;
    // 127 lies just under the smallest accepted length, as the 128 used below succeeds; 2049 is
    // refused at the upper end.
    for (const CK_ULONG bits : {127u, 2049u}) {
        // A copy that is not const, because the attribute needs a pointer to writable memory.
        CK_ULONG valueBits = bits;
        CK_ATTRIBUTE privateTemplate[] = {{CKA_VALUE_BITS, &valueBits, sizeof valueBits}};
        EXPECT_EQ(m_slot->GenerateKeyPair(&mechanism, publicTemplate, 2, privateTemplate, 1, &publicHandle,
                                          &privateHandle, nullptr),
                  CKR_MECHANISM_PARAM_INVALID)
            << bits;
    }
    CK_ULONG valueBits = 128;
    CK_ATTRIBUTE privateTemplate[] = {{CKA_VALUE_BITS, &valueBits, sizeof valueBits}};
    // With a count of 1 the template ends before CKA_BASE, and a pair cannot be made from the
    // prime alone.
    EXPECT_EQ(m_slot->GenerateKeyPair(&mechanism, publicTemplate, 1, privateTemplate, 1, &publicHandle, &privateHandle,
                                      nullptr),
              CKR_TEMPLATE_INCONSISTENT);
    ASSERT_EQ(m_slot->GenerateKeyPair(&mechanism, publicTemplate, 2, privateTemplate, 1, &publicHandle, &privateHandle,
                                      nullptr),
              CKR_OK);

    // G^X mod P, by OpenSSL.
    const CP11ObjAttr& x = Attr(privateHandle, CKA_VALUE);
    const CP11ObjAttr& y = Attr(publicHandle, CKA_VALUE);
    Owned<BIGNUM, BN_free> expected(BN_new());
    Owned<BIGNUM, BN_free> exponent(BN_bin2bn(x.Value(), static_cast<int>(x.Length()), nullptr));
    Owned<BIGNUM, BN_free> generator(BN_bin2bn(base, 1, nullptr));
    Owned<BN_CTX, BN_CTX_free> context(BN_CTX_new());
    ASSERT_EQ(BN_mod_exp(expected.get(), generator.get(), exponent.get(), prime.get(), context.get()), 1);
    // BN_num_bytes gives the shortest length that holds the number, so the comparison expects the
    // key's public value without leading zero bytes too.
    Bytes expectedBytes(BN_num_bytes(expected.get()));
    BN_bn2bin(expected.get(), expectedBytes.data());
    EXPECT_EQ(ToHex(y.Bytes()), ToHex(expectedBytes));
    // The private template named no prime; the private key must have received it from the public
    // one.
    EXPECT_EQ(ToHex(Attr(privateHandle, CKA_PRIME).Bytes()), ToHex(primeBytes));
}

TEST_F(SlotKeys, KeyIndexesAreTheLowestThatNoTokenKeyHolds) {
    // Indexes 1, 2 and 4 are taken and 3 is left as a gap, which tells "lowest free" from "highest
    // plus one": the answer must be 3, not 5.
    for (const auto& [id, index] : {std::pair{1u, 1}, {2u, 2}, {3u, 4}})
        PutKey<CP11Obj_RSAPubKey>(id, static_cast<uint8_t>(index), CKA_MODULUS, Pattern(128, id));
    uint8_t free = 0;
    EXPECT_EQ(m_slot->GetFreeAsyKeyIndex(&free, CKK_RSA), CKR_OK);
    EXPECT_EQ(free, 3);
    EXPECT_EQ(m_slot->GetFreeAsyKeyIndex(&free, CKK_EC), CKR_OK);
    // RSA and EC indexes are counted separately: 1 is free for EC although an RSA key holds 1.
    EXPECT_EQ(free, 1);
    // DES keys have no such index, so the type itself is refused.
    EXPECT_EQ(m_slot->GetFreeAsyKeyIndex(&free, CKK_DES), CKR_ARGUMENTS_BAD);

    uint8_t found = 0;
    // The ID seeds the modulus, so this is the key with ID 3. Its index is 4, which shows that the
    // index is returned and not the ID.
    EXPECT_EQ(m_slot->GetRSAKeyIndexByID(Pattern(128, 3).data(), 128, &found), CKR_OK);
    EXPECT_EQ(found, 4);
    EXPECT_EQ(m_slot->GetRSAKeyIndexByID(Pattern(128, 9).data(), 128, &found), CKR_KEY_HANDLE_INVALID);

    // The token's record gives six RSA indexes: with all of them taken the storage is full.
    for (const auto& [id, index] : {std::pair{4u, 3}, {5u, 5}, {6u, 6}})
        PutKey<CP11Obj_RSAPrvKey>(id, static_cast<uint8_t>(index));
    EXPECT_EQ(m_slot->GetFreeAsyKeyIndex(&free, CKK_RSA), CKR_DEVICE_MEMORY);

    // Fills the EC indexes 1 to 11 under the IDs 101 to 111, clear of the RSA keys above. CKA_ID
    // holds the index itself, so searching for 7 must give 7.
    for (uint8_t index = 1; index <= 11; ++index)
        PutKey<CP11Obj_ECCPubKey>(100u + index, index, CKA_ID, Bytes{index});
    EXPECT_EQ(m_slot->GetFreeAsyKeyIndex(&free, CKK_EC), CKR_DEVICE_MEMORY);
    const Bytes id{7};
    EXPECT_EQ(m_slot->GetECCKeyIndexByID(id.data(), 1, &found), CKR_OK);
    EXPECT_EQ(found, 7);

    // A key as the store loads it answers the index of its stored record; a key without a place answers none.
    PutKey<CP11Obj_ECCPrvKey>(200, 9, CKA_ID, Bytes{0x42}, true);
    const Bytes loadedId{0x42};
    // Reset, so that the 9 checked below cannot be left from an earlier lookup.
    found = 0;
    EXPECT_EQ(m_slot->GetECCKeyIndexByID(loadedId.data(), 1, &found), CKR_OK);
    EXPECT_EQ(found, 9);
    // The modulus matches, but the key has no index to report, so the lookup fails just as for an
    // unknown key.
    PutKey<CP11Obj_RSAPubKey>(201, kNoKeyIndex, CKA_MODULUS, Pattern(128, 77));
    EXPECT_EQ(m_slot->GetRSAKeyIndexByID(Pattern(128, 77).data(), 128, &found), CKR_KEY_HANDLE_INVALID);
}

// A token whose private object file is too small for every key pair that the tests ask for; the slot stays locked.
class SlotKeyStorage : public testing::Test {
protected:
    void SetUp() override {
        sim::StartCardService();
        m_slot = std::make_unique<CSlot>(1, sim::ReaderName(0), true);
        m_slots.Add(1, *m_slot);
        // The result is dropped on purpose; Personalise asserts each of the steps that the tests
        // depend on.
        static_cast<void>(m_slot->Initialize(sim::ReaderName(0), kTokenReaderType));
    }

    // Initialised at low level with a private object file of so many bytes; the user logged in.
    void Personalise(uint32_t privateSize) {
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        // Created only after Lock has succeeded, so the holder does not release a lock that was
        // not obtained.
        m_unlock.emplace(m_slot.get());
        LowLevelInitParams params = DefaultInitParams();
        // The sole departure from the default parameters, so a storage failure in these tests
        // comes from the private file.
        params.privateSize = privateSize;
        ASSERT_EQ(m_slot->LowLevelPKIInitToken(&params), CKR_OK);
        ASSERT_EQ(m_slot->CheckUpdate(), CKR_OK);
        ASSERT_EQ(LoginUser(*m_slot), CKR_OK);
    }

    // What the card holds: the slot brought up anew, its objects loaded with the user logged in.
    void BringUpAnew() {
        // The order matters: log off while the lock is still held, give the lock back, and only
        // then clear the slot and initialise it. Pointers to objects taken before this call must
        // not be used after it.
        ASSERT_EQ(m_slot->Logoff(), CKR_OK);
        m_unlock.reset();
        m_slot->_Clear(false);
        ASSERT_EQ(m_slot->Initialize(sim::ReaderName(0), kTokenReaderType), CKR_OK);
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        m_unlock.emplace(m_slot.get());
        ASSERT_EQ(m_slot->CheckUpdate(), CKR_OK);
        ASSERT_EQ(LoginUser(*m_slot), CKR_OK);
        // Repeated after the login, so that objects which need the user are loaded before a test
        // counts them.
        ASSERT_EQ(m_slot->CheckUpdate(), CKR_OK);
    }

    // Members are destroyed in reverse order: first the lock holder, then the slot, then the table
    // that refers to the slot. Moving m_unlock above m_slot would release the lock on a slot that
    // is already gone.
    TestObjectSlots m_slots;
    std::unique_ptr<CSlot> m_slot;
    std::optional<LockSlotHolder> m_unlock;
};

TEST_F(SlotKeyStorage, APairThatTheStoreCannotKeepLeavesNoKeyAndAnEmptyContainer) {
    // Too small for any private key.
    Personalise(64);
    // Containers are left out of the count because the container may stay. The lambda reads the
    // slot anew at each call, so it also serves after the slot is brought up again.
    const auto keys = [&] {
        return std::ranges::count_if(
            m_slot->GetObjects(), [](const auto& entry) { return entry.second->GetUlong(CKA_CLASS) != CKO_CONTAINER; });
    };
    const CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    char name[] = "kept nowhere";
    CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_CONTAINER_NAME, name, sizeof name}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &kYes, 1}, {CKA_CONTAINER_NAME, name, sizeof name}};
    uint32_t publicHandle = 99;
    uint32_t privateHandle = 99;
    // The reported error is the lack of room, and both handles are reset to 0 as after other
    // failures.
    EXPECT_EQ(m_slot->GenerateKeyPair(&mechanism, publicTemplate, 2, privateTemplate, 2, &publicHandle, &privateHandle,
                                      nullptr),
              CKR_DEVICE_MEMORY);
    EXPECT_EQ(publicHandle, 0u);
    EXPECT_EQ(privateHandle, 0u);
    EXPECT_EQ(keys(), 0);
    const CP11Obj_Container* container = m_slot->GetContainer_strName(L"kept nowhere");
    ASSERT_NE(container, nullptr);
    // The container survives, but none of its places may still refer to a key that was given up.
    EXPECT_FALSE(container->HasAnyHandle());

    // Nor does the card hold them.
    BringUpAnew();
    EXPECT_EQ(keys(), 0);
    // Looked up again, because the earlier pointer belongs to the objects from before the new
    // start.
    container = m_slot->GetContainer_strName(L"kept nowhere");
    ASSERT_NE(container, nullptr);
    EXPECT_FALSE(container->HasAnyHandle());
}

TEST_F(SlotKeyStorage, APairThatTheStoreCannotKeepLeavesItsContainerAsItWas) {
    // Room for one SM2 private key.
    Personalise(300);
    // Takes a snapshot of the container: the handle in each place, then its key type. A missing
    // container gives an empty table, which the size check below catches, so two missing
    // containers cannot pass as equal.
    const auto filed = [&] {
        const CP11Obj_Container* container = m_slot->GetContainer_strName(L"kept");
        std::vector<uint32_t> table;
        if (!container)
            return table;
        // Places are numbered from 1, and the last one is included.
        for (int32_t index = 1; index <= kContainerPlaces; ++index)
            table.push_back(container->GetHandle(index));
        // A container without a key type gets a marker value, so gaining or losing the type shows
        // up as a difference.
        table.push_back(container->GetUlong(CKA_KEY_TYPE).value_or(0xFFFFFFFF));
        return table;
    };
    char name[] = "kept";
    uint8_t curve[sizeof kP256Params];
    std::memcpy(curve, kP256Params, sizeof curve);
    const CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE ecPublic[] = {{CKA_TOKEN, &kYes, 1}, {CKA_CONTAINER_NAME, name, sizeof name}};
    CK_ATTRIBUTE ecPrivate[] = {
        {CKA_TOKEN, &kYes, 1}, {CKA_CONTAINER_NAME, name, sizeof name}, {CKA_EC_PARAMS, curve, sizeof curve}};
    const CK_MECHANISM rsa{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE rsaPublic[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_CONTAINER_NAME, name, sizeof name}};
    CK_ATTRIBUTE rsaPrivate[] = {{CKA_TOKEN, &kYes, 1}, {CKA_CONTAINER_NAME, name, sizeof name}};
    uint32_t publicHandle = 0;
    uint32_t privateHandle = 0;
    // This pair uses up the room in the private file; the two refused calls below rely on it.
    ASSERT_EQ(m_slot->GenerateKeyPair(&ec, ecPublic, 2, ecPrivate, 3, &publicHandle, &privateHandle, nullptr), CKR_OK);
    const std::vector<uint32_t> held = filed();
    // Six places and the key type.
    ASSERT_EQ(held.size(), 7u);
    EXPECT_EQ(held.back(), CKK_EC);
    const size_t objects = m_slot->GetObjects().size();

    // A second SM2 pair would take the places of the first; an RSA pair would give the container its type.
    EXPECT_EQ(m_slot->GenerateKeyPair(&ec, ecPublic, 2, ecPrivate, 3, &publicHandle, &privateHandle, nullptr),
              CKR_DEVICE_MEMORY);
    // Handles must match exactly, not just be present: a place that still named the refused pair
    // would differ here.
    EXPECT_EQ(filed(), held);
    EXPECT_EQ(m_slot->GenerateKeyPair(&rsa, rsaPublic, 2, rsaPrivate, 2, &publicHandle, &privateHandle, nullptr),
              CKR_DEVICE_MEMORY);
    // The last entry must still be CKK_EC, although the RSA pair was meant for the same container.
    EXPECT_EQ(filed(), held);
    EXPECT_EQ(m_slot->GetObjects().size(), objects);

    // The card holds the container as it was.
    BringUpAnew();
    // Equal handles after loading also show that token objects keep their IDs when the slot is
    // brought up again.
    EXPECT_EQ(filed(), held);
}

} // namespace
} // namespace useal::test
