// What the driver answers without a card: the PKI PIN, the key ids, the mechanism table and a new driver's state.
#include "token/token6kmq.h"

#include "support/hex.h"
#include "test_owner.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace useal::test {
namespace {

// A failed digest is only recorded here, because the ASSERT macros return void and cannot stand in
// a function that returns a value; the caller would then compare against sixteen zero bytes.
Bytes OpenSslMd5(std::string_view text) {
    Bytes digest(16);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr), 1);
    return digest;
}

// The length travels beside the pointer, so no terminator is needed and none is hashed.
SecureBytes PkiPin(CTokenBase& token, std::string_view pin) {
    return token.GetPKIPin(reinterpret_cast<const uint8_t*>(pin.data()), static_cast<uint32_t>(pin.size()));
}

TEST(PkiPin, IsTheMd5OfThePinWithEveryFFMadeFE) {
    CToken6kMQ token(nullptr, L"no reader");
    // PINs whose digest holds 0xFF bytes, and some whose digest holds none.
    int withFF = 0;
    // A 16-byte digest holds at least one 0xFF with a chance of about 6 %, so 200 PINs give
    // roughly a dozen that need the replacement and many that must come back unchanged.
    for (int i = 0; i < 200; ++i) {
        const std::string pin = "pin" + std::to_string(i);
        Bytes expected = OpenSslMd5(pin);
        // Counts digests, not bytes, and must run before the replacement, which removes what it
        // looks for.
        withFF += std::ranges::count(expected, 0xFF) != 0;
        std::ranges::replace(expected, uint8_t{0xFF}, uint8_t{0xFE});
        EXPECT_EQ(ToHex(PkiPin(token, pin)), ToHex(expected)) << pin;
    }
    // Without this the loop could pass on digests that never needed the replacement.
    EXPECT_GT(withFF, 0);

    // The empty text has a digest; no text at all has none.
    const uint8_t none = 0;
    EXPECT_EQ(ToHex(token.GetPKIPin(&none, 0)), "D41D8CD98F00B204E9800998ECF8427E");
    // The pointer decides, not the length: null gives an empty result even though six bytes are
    // claimed.
    EXPECT_TRUE(token.GetPKIPin(nullptr, 6).empty());
}

TEST(KeyIds, AreTheKeyIndexPlusOneForNineIndexes) {
    CToken6kMQ token(nullptr, L"no reader");
    // 0xEE is neither a valid id or index nor one of the error values 0 and 0xFF, so a call that
    // leaves its output alone shows up.
    uint8_t id = 0xEE, index = 0xEE;
    for (uint8_t i = 0; i < 9; ++i) {
        EXPECT_EQ(token.KeyIndexToKeyId(i, &id), CKR_OK);
        EXPECT_EQ(id, i + 1);
        EXPECT_EQ(token.KeyIdToKeyIndex(id, &index), CKR_OK);
        EXPECT_EQ(index, i);
    }
    EXPECT_EQ(token.KeyIndexToKeyId(9, &id), CKR_GENERAL_ERROR);
    // The loop left 9 in id, so the 0 was written by the refused call.
    EXPECT_EQ(id, 0);
    // 0x00 and 0x0A lie just outside the ids 1 to 9. The index for an unknown id is 0xFF because 0
    // is itself a valid index.
    for (const uint8_t unknown : {0x00, 0x0A, 0xFF}) {
        EXPECT_EQ(token.KeyIdToKeyIndex(unknown, &index), CKR_GENERAL_ERROR);
        EXPECT_EQ(index, 0xFF);
    }
}

TEST(Mechanisms, ListTheThirtyTwoBuiltInRowsInOrderOnlyRsaOnTheCard) {
    CToken6kMQ token(nullptr, L"no reader");
    CK_ULONG count = 0;
    EXPECT_EQ(token.GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 32u);
    std::vector<CK_MECHANISM_TYPE> list(32);
    // One entry too few: the call must refuse and raise count to 32, and the next call relies on
    // that raised count as its capacity.
    count = 31;
    EXPECT_EQ(token.GetMechanismList(list.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 32u);
    EXPECT_EQ(token.GetMechanismList(list.data(), &count), CKR_OK);
    EXPECT_TRUE(std::ranges::is_sorted(list));
    EXPECT_EQ(list.front(), CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(list.back(), CKM_GENERIC_SECRET_KEY_GEN);
    EXPECT_EQ(token.GetMechanismList(list.data(), nullptr), CKR_ARGUMENTS_BAD);

    const struct {
        CK_MECHANISM_TYPE type;
        // The unit depends on the mechanism, as in PKCS #11: RSA sizes are in bits (1024 to 2048),
        // while the 24 of CKM_DES3_CBC is in bytes.
        CK_ULONG min, max;
        // PKCS #11 flag bits: 0x10001 is CKF_HW with CKF_GENERATE_KEY_PAIR, 0x2801 is CKF_HW with
        // CKF_SIGN and CKF_VERIFY, and 0x300 is encrypt and decrypt without CKF_HW.
        CK_FLAGS flags;
    } rows[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, 0x10001},
        {CKM_RSA_PKCS, 1024, 2048, 0x67B01},
        {CKM_SHA256_RSA_PKCS, 1024, 2048, 0x2801},
        {CKM_RSA_X_509, 1024, 2048, 0x67B01},
        {CKM_SHA_1, 0, 0, 0x400},
        {CKM_RC4, 8, 2048, 0x300},
        {CKM_DES3_CBC, 24, 24, 0x60300},
        {CKM_DES_CFB8, 8, 24, 0x300},
        {CKM_DES_KEY_GEN, 56, 56, 0x8000},
        {CKM_DES3_KEY_GEN, 112, 112, 0x8000},
    };
    for (const auto& row : rows) {
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(token.GetMechanismInfo(row.type, &info), CKR_OK) << row.type;
        EXPECT_EQ(info.ulMinKeySize, row.min) << row.type;
        EXPECT_EQ(info.ulMaxKeySize, row.max) << row.type;
        EXPECT_EQ(info.flags, row.flags) << row.type;
    }
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(token.GetMechanismInfo(CKM_SMS4_ECB, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(token.GetMechanismInfo(CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);

    // Narrower than having a row in the table: CKM_SHA_1 was described above, yet counts as
    // unsupported. In the rows checked here the answer follows the CKF_HW bit.
    EXPECT_TRUE(token.IsMechanismSupported(CKM_RSA_PKCS));
    EXPECT_TRUE(token.IsMechanismSupported(CKM_SHA1_RSA_PKCS));
    EXPECT_FALSE(token.IsMechanismSupported(CKM_SHA_1));
    EXPECT_FALSE(token.IsMechanismSupported(CKM_DES3_CBC));
    EXPECT_FALSE(token.IsMechanismSupported(CKM_SSF33_ECB)) << "until a card answers the probe";
}

TEST(NewDriver, WaitsForItsFirstConnectionWithDefaultSizesAndNoPinState) {
    CToken6kMQ token(nullptr, L"no reader");
    EXPECT_EQ(token.GetTokenType(), 18u);
    EXPECT_EQ(token.MaxApduDataSize(), 4096u);
    // Only a starting value; connecting replaces it with the protocol agreed with the card.
    EXPECT_EQ(token.ActiveProtocol(), static_cast<uint32_t>(SCARD_PROTOCOL_T1));
    EXPECT_EQ(token.GetTokenFlags(), 0u);
    EXPECT_FALSE(token.GetStoreInitFlag());
    PinValue verified;
    // With no PIN verified the call still succeeds, so the zeros have to be seen overwriting
    // something.
    verified.fill(0xEE);
    EXPECT_EQ(token.GetVerifiedPin(verified), CKR_OK);
    EXPECT_TRUE(IsAllZero(verified));
    EXPECT_EQ(token.GetStoreFileId(0), FID_STORE_INFO);
    EXPECT_EQ(token.GetStoreFileId(2), FID_STORE_PRV);
    EXPECT_EQ(token.GetStoreFileId(3), FID_NONE);
}

TEST(HardwareInfo, RefusesOtherVersionsAndRequestsAndAnswersTheStoreTypeAlone) {
    // Declared before the token, which is given its address, so that it is destroyed after it.
    TestOwner owner;
    CToken6kMQ token(&owner, L"no reader");
    EXPECT_EQ(token.GetMaxRSAKeyIndex(), 8);
    EXPECT_EQ(token.GetMaxECCKeyIndex(), 11);

    HardwareInfo info;
    // The fill comes before version and request are set, and lets the checks tell a field that was
    // written from one that was not.
    std::memset(&info, 0xEE, sizeof info);
    info.version = 0;
    info.request = 0;
    EXPECT_EQ(token.cmdGetHardwareInfo(&info), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(info.storeType, 0xEEEEEEEEu) << "a refused record is left alone";
    info.version = 1;
    info.request = 3;
    EXPECT_EQ(token.cmdGetHardwareInfo(&info), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.cmdGetHardwareInfo(nullptr), CKR_ARGUMENTS_BAD);

    info.request = 2;
    EXPECT_EQ(token.cmdGetHardwareInfo(&info), CKR_OK);
    // The whole record is compared, so the 0xEE fill must be gone and version and request are zero
    // on return. 0x20001 is the owner's GetStoreType, not the 0x20000 of GetSlotStoreType.
    HardwareInfo expected{};
    expected.storeType = 0x20001;
    EXPECT_EQ(ToHex(RecordBytes(info)), ToHex(RecordBytes(expected)));
}

} // namespace
} // namespace useal::test
