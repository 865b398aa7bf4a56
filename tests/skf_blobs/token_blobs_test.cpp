// The blob of an RSA key as the card reports it, checked by the card's own private operation.
#include "skf/skf_key_blobs.h"

#include "build_settings.h"
#include "driver_on_card.h"
#include "support/hex.h"

#include <cstring>

namespace useal::test {
namespace {

class TokenKeyBlobs : public DriverOnCard {
protected:
    TokenKeyBlobs() : DriverOnCard(CardSetup{true}) {}

    void SetUp() override {
        DriverOnCard::SetUp();
        if (HasFatalFailure())
            return;
        const char* pin = settings::kDefaultUserPin;
        ASSERT_EQ(Token().VerifyPIN(1, CKU_USER, reinterpret_cast<const uint8_t*>(pin), strlen(pin)), CKR_OK);
    }
};

TEST_F(TokenKeyBlobs, RsaPublicKeyOfTheCardIsRightAlignedInItsBlobAndUndoesTheCardsPrivateOperation) {
    for (const uint32_t bits : {1024u, 2048u}) {
        ASSERT_EQ(Token().RSAGenerateKeyPair(1, 1, bits, nullptr, 0, nullptr, nullptr), CKR_OK) << bits;
        const std::optional<RSAPUBLICKEYBLOB> blob = ReadRsaPublicBlob(Token(), 1);
        ASSERT_TRUE(blob) << bits;
        const size_t size = bits / 8;
        EXPECT_EQ(blob->AlgID, SGD_RSA);
        EXPECT_EQ(blob->BitLen, bits);
        EXPECT_TRUE(IsAllZero(ByteView(blob->Modulus).first(256 - size)));
        EXPECT_NE(blob->Modulus[256 - size], 0) << "the modulus fills its last " << size << " bytes";
        EXPECT_EQ(ToHex(blob->PublicExponent), "00010001");

        Bytes block = Pattern(size, bits);
        block[0] = 0x00;
        Bytes cardResult(size);
        uint32_t length = static_cast<uint32_t>(size);
        ASSERT_EQ(Token().RSAPrvRawCipher(1, block.data(), length, cardResult.data(), &length), CKR_OK);
        const OwnedRsa key = RsaPublicKeyOf(*blob);
        ASSERT_TRUE(key);
        Bytes back(size);
        ASSERT_EQ(RSA_public_encrypt(static_cast<int>(size), cardResult.data(), back.data(), key.get(), RSA_NO_PADDING),
                  static_cast<int>(size));
        EXPECT_EQ(ToHex(back), ToHex(block)) << bits;
    }
    EXPECT_FALSE(ReadRsaPublicBlob(Token(), 9)) << "an index outside the card's table reads nothing";
}

} // namespace
} // namespace useal::test
