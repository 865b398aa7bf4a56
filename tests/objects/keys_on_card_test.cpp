// Token keys on a personalised simulated card: key objects loaded from their stored records read their public
// halves back from the card and sign there, and what they sign verifies with software we did not write.
#include "crypto/sm2_ext.h"
#include "keys_in_slot.h"
#include "objects/obj_ecc_key.h"
#include "objects/obj_rsa_key.h"
#include "objects/stored_record.h"
#include "simulator/control/control.h"
#include "support/hex.h"
#include "token/test_owner.h"
#include "token/token6kmq.h"

#include <build_settings.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <array>
#include <cstring>

namespace useal::test {
namespace {

// The stored record of a token key: its id, its class, its key type and its key index.
Bytes KeyRecord(uint16_t id, CK_OBJECT_CLASS keyClass, CK_KEY_TYPE keyType, uint8_t keyIndex) {
    // The id leads the record as two little-endian bytes, 7 as 07 00, and the attributes follow
    // it.
    const auto idBytes = LittleEndian(id);
    Bytes record(idBytes.begin(), idBytes.end());
    // Narrowed to four bytes explicitly, because the width of CK_ULONG differs between platforms.
    AppendStoredAttr(record, CKA_CLASS, LittleEndian<uint32_t>(keyClass));
    AppendStoredAttr(record, CKA_KEY_TYPE, LittleEndian<uint32_t>(keyType));
    AppendStoredAttr(record, CKA_REAL_KEY_INDEX, std::array<uint8_t, 1>{keyIndex});
    return record;
}

// Whether the record that the key builds for the store holds the type.
bool RecordHolds(CP11ObjBase& key, CK_ATTRIBUTE_TYPE type) {
    const uint8_t* record = nullptr;
    uint32_t length = 0;
    EXPECT_TRUE(key.Serialize(&record, &length));
    CK_ATTRIBUTE found{};
    return FindAttrInBlock(record, length, type, &found);
}

// Starts the simulated card, then connects, locks and initialises the token and verifies the user
// PIN, so that a test can generate keys at once. The slot gets the driver last, after each of
// these steps has succeeded; a failed ASSERT in SetUp keeps the test body from running.
class KeysOnCard : public testing::Test {
protected:
    void SetUp() override {
        simulator::StartCardService();
        m_token = std::make_unique<CToken6kMQ>(&m_owner, simulator::ReaderName(0));
        ASSERT_EQ(m_token->ConnectToken(), CKR_OK);
        ASSERT_EQ(m_token->LockToken(), CKR_OK);
        LowLevelInitParams params{};
        params.versionMajor = 1;
        params.versionMinor = 2;
        params.label = "uSeal key objects";
        params.soPin = settings::kDefaultSoPin;
        params.userPin = settings::kDefaultUserPin;
        params.soPinRetries = 10;
        params.userPinRetries = 10;
        ASSERT_EQ(m_token->LowLevelPKIInit(&params, nullptr), CKR_OK);
        const auto* pin = reinterpret_cast<const uint8_t*>(settings::kDefaultUserPin);
        // The PIN is the one that the initialisation above has just set, and its length leaves out
        // the terminating zero.
        ASSERT_EQ(m_token->VerifyPIN(true, 1, pin, static_cast<uint32_t>(std::strlen(settings::kDefaultUserPin))),
                  CKR_OK);
        m_slot.SetToken(m_token.get());
    }

    void TearDown() override {
        // TearDown runs even when SetUp stopped early, so the driver may not exist yet.
        if (m_token)
            m_token->UnlockToken();
    }

    // A key object as the store's loader makes one from its record.
    template <class Key>
    std::unique_ptr<Key> Load(ByteView record, bool isPublic) {
        // The object starts with key index 0, and only the record loaded over the defaults can
        // give it another.
        auto key = std::make_unique<Key>(kSlotId, uint8_t{0});
        EXPECT_EQ(key->SetDefaultAttrs(), CKR_OK);
        EXPECT_EQ(key->LoadUpdateObject(isPublic, record.data(), static_cast<uint32_t>(record.size())), CKR_OK);
        return key;
    }

    // The driver keeps a pointer to the owner, so the owner is declared first. Destruction runs
    // backwards: the slot uninstalls itself, then the driver goes, then the owner.
    test::TestOwner m_owner;
    std::unique_ptr<CToken6kMQ> m_token;
    TestSlot m_slot;
};

TEST_F(KeysOnCard, LoadedRsaKeySignsOnTheCard) {
    // Differs from the 0 that Load starts with, so a matching index later must have come from the
    // record.
    constexpr uint8_t index = 2;
    // Both halves go under the same index, which is why the two records below name the same one.
    ASSERT_EQ(m_token->RSAGenerateKeyPair(index, index, 1024, nullptr, 0, nullptr, nullptr), CKR_OK);
    // The container that lists the private key gives it its name.
    auto& container = m_slot.Add(1, Made<CP11Obj_Container>(kSlotId));
    const Bytes table(kContainerTableSize, 0);
    ASSERT_EQ(container.SetAttrValue(CKA_VALUE, table.data(), kContainerTableSize), CKR_OK);
    // Handle 7 is the id in the private key's record. The public key's id, 8, is not entered, so
    // that key must end up without a container name.
    ASSERT_EQ(container.SetHandle(RSA_SIGNATURE_PRVKEY_INDEX, 7), CKR_OK);
    // The length of 4 counts the terminating zero, and the comparison below expects that zero as
    // part of the name.
    ASSERT_EQ(container.SetAttrValue(CKA_CONTAINER_NAME, "box", 4), CKR_OK);
    auto privateKey = Load<CP11Obj_RSAPrvKey>(KeyRecord(7, CKO_PRIVATE_KEY, CKK_RSA, index), false);
    auto publicKey = Load<CP11Obj_RSAPubKey>(KeyRecord(8, CKO_PUBLIC_KEY, CKK_RSA, index), true);
    EXPECT_EQ(privateKey->GetKeyIndex(), index);
    EXPECT_EQ(BytesText(privateKey->GetAttr(CKA_CONTAINER_NAME)->Bytes()), std::string_view("box", 4));
    EXPECT_TRUE(publicKey->GetAttr(CKA_CONTAINER_NAME)->IsEmpty());
    EXPECT_EQ(privateKey->GetModulusLen(), 128u);
    EXPECT_EQ(publicKey->GetUlong(CKA_MODULUS_BITS), 1024u);
    EXPECT_EQ(publicKey->GetFlag(CKA_TRUSTED), true);
    EXPECT_EQ(publicKey->GetAttr(CKA_MODULUS)->Length(), 128u);
    // What the card holds is read back from it, never stored.
    for (CP11RSAKeyObj* key : std::initializer_list<CP11RSAKeyObj*>{privateKey.get(), publicKey.get()}) {
        // The index has to be in the record, since a later load finds the key on the card by it.
        EXPECT_TRUE(RecordHolds(*key, CKA_REAL_KEY_INDEX));
        for (const CK_ATTRIBUTE_TYPE type : {CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_TRUSTED})
            EXPECT_FALSE(RecordHolds(*key, type)) << type;
    }

    const CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(privateKey->PrepareKey(&mechanism), CKR_OK);
    const Bytes data = Pattern(35);
    Bytes signature(128);
    uint32_t length = 128;
    // `length` goes in as the buffer's capacity and comes back as the signature's size, 1024 / 8 =
    // 128 bytes.
    ASSERT_TRUE(privateKey->Sign_Pad_PKCS(data.data(), 35, signature.data(), &length));
    ASSERT_EQ(length, 128u);
    EXPECT_EQ(publicKey->Verify_Pad_PKCS(signature.data(), 128, data.data(), 35), CKR_OK);

    // OpenSSL, from the modulus and exponent that the card gave.
    Owned<RSA, RSA_free> rsa(RSA_new());
    const CP11ObjAttr* n = publicKey->GetAttr(CKA_MODULUS);
    const CP11ObjAttr* e = publicKey->GetAttr(CKA_PUBLIC_EXPONENT);
    // On success RSA_set0_key takes ownership of both numbers, so they are not freed here. The
    // private exponent stays null, as only public operations follow.
    ASSERT_EQ(RSA_set0_key(rsa.get(), BN_bin2bn(n->Value(), static_cast<int>(n->Length()), nullptr),
                           BN_bin2bn(e->Value(), static_cast<int>(e->Length()), nullptr), nullptr),
              1);
    Bytes recovered(128);
    // OpenSSL checks and strips the padding and returns the length of what is left, so 35 rather
    // than 128 shows that the card padded the block correctly.
    ASSERT_EQ(RSA_public_decrypt(128, signature.data(), recovered.data(), rsa.get(), RSA_PKCS1_PADDING), 35);
    recovered.resize(35);
    EXPECT_EQ(recovered, data);

    // OpenSSL's encryption, deciphered raw on the card.
    Bytes cipher(128);
    ASSERT_EQ(RSA_public_encrypt(35, data.data(), cipher.data(), rsa.get(), RSA_PKCS1_PADDING), 128);
    Bytes block(128);
    // Set again because the signing call used the same variable for its result.
    length = 128;
    ASSERT_TRUE(privateKey->Decrypt_Pad_None(cipher.data(), 128, block.data(), &length));
    // The raw operation leaves the padding in place: 00 02, 90 random bytes, 00 and the 35 data
    // bytes make up the 128, so the data is the tail.
    EXPECT_EQ(Bytes(block.end() - 35, block.end()), data);
}

// The key object here is built from a template instead of a stored record. The public key is read
// straight from the driver, so the check of the signature does not depend on the object under
// test.
TEST_F(KeysOnCard, EcPrivateKeySignsWithTheCardsSm2Key) {
    constexpr uint8_t index = 3;
    ASSERT_EQ(m_token->ECCGenerateKeyPair(index, index, 1, 256), CKR_OK);
    std::array<uint8_t, 67> publicKey{};
    uint32_t publicLength = publicKey.size();
    ASSERT_EQ(m_token->ECCReadPubKey(index, publicKey.data(), &publicLength), CKR_OK);
    ASSERT_EQ(publicLength, kSm2PublicKeySize);

    auto key = std::make_unique<CP11Obj_ECCPrvKey>(kSlotId, kNoKeyIndex);
    ASSERT_EQ(key->SetDefaultAttrs(), CKR_OK);
    const uint8_t keyIndex[] = {index};
    // The index in the template, 3, ties the object to the pair generated above; it was
    // constructed with kNoKeyIndex.
    const CK_ATTRIBUTE entries[] = {Entry(CKA_EC_PARAMS, kP256Params), Entry(CKA_REAL_KEY_INDEX, keyIndex)};
    ASSERT_EQ(key->CreateModify(entries, 2), CKR_OK);

    const Bytes digest = Pattern(32);
    uint32_t length = 0;
    // A null buffer asks only for the size. The answer, 128, then sizes the buffer and serves as
    // its capacity in the second call.
    EXPECT_EQ(key->Sign(digest.data(), 32, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    Bytes signature(length);
    ASSERT_EQ(key->Sign(digest.data(), 32, signature.data(), &length), CKR_OK);
    // r and s stand right-aligned in the two halves.
    const Bytes rs = Join(ByteView(signature).subspan(32, 32), ByteView(signature).subspan(96, 32));
    EXPECT_EQ(SM2_ExtVerify(publicKey.data(), digest.data(), 32, rs.data()), 1u);
    // A digest that was not signed must fail, which shows that the verifier does not accept just
    // anything.
    const Bytes other = Pattern(32, 9);
    EXPECT_EQ(SM2_ExtVerify(publicKey.data(), other.data(), 32, rs.data()), 0u);
}

} // namespace
} // namespace useal::test
