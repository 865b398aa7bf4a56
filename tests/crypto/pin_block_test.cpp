/*
 * Checks that SM2_EncryptPinBlock XORs a PIN block with a mask in the caller's own buffer and
 * encrypts the result under the card's SM2 public key. OpenSSL holds the matching private key and
 * decrypts the output, so the two sides share no code under test. Refused arguments must give a
 * size of 0.
 */
#include "crypto/pin_block.h"

#include "support/hex.h"
#include "support/openssl_sm2.h"

#include <gtest/gtest.h>

namespace useal::test {
namespace {

// The card's challenge, four times over: the mask of every PIN command.
Bytes MaskOf(ByteView challenge) {
    // An 8-byte challenge makes a 32-byte mask, as long as the larger block used below; a 16-byte
    // block uses the first half.
    return Join(challenge, challenge, challenge, challenge);
}

TEST(PinBlockWrap, TheCardsPrivateKeyRecoversTheMaskedBlock) {
    const OpenSslSm2Key card = GenerateSm2Key();
    const Bytes mask = MaskOf(FromHex("1F2E3D4C5B6A7988"));
    // A verification carries one 16-byte PIN value, a change the old and the new one.
    for (const Bytes& block : {Pattern(16, 1), Pattern(32, 2)}) {
        // The call changes its input, so it gets a copy and block stays plain for the comparison.
        // Masking the same buffer twice would undo the XOR.
        Bytes data = block;
        // The ciphertext is 97 bytes longer than the block: a marker byte, a 64-byte point and a
        // 32-byte hash. 16 bytes give 113 and 32 give 129.
        Bytes out(block.size() + 97 + 8, 0xA5);
        Bytes masked(block.size());
        for (size_t i = 0; i < block.size(); ++i)
            masked[i] = block[i] ^ mask[i];

        const uint32_t size = SM2_EncryptPinBlock(card.publicKey.data(), data.data(), mask.data(),
                                                  static_cast<uint32_t>(block.size()), out.data());
        ASSERT_EQ(size, block.size() + 97);
        EXPECT_EQ(out[0], 0x04) << "the driver drops this byte from the command";
        EXPECT_EQ(data, masked) << "the caller's block is left masked";
        // The spare bytes must go first, or OpenSSL would take them as part of the ciphertext.
        out.resize(size);
        EXPECT_EQ(OpenSslSm2Decrypt(card, out), masked);
    }
}

TEST(PinBlockWrap, RefusesNullPointersAnEmptyBlockAndAKeyOffTheCurve) {
    const OpenSslSm2Key card = GenerateSm2Key();
    Bytes offCurve = card.publicKey;
    // Byte 63 is the last of Y in the 64-byte X and Y pair, so X no longer has a matching Y.
    offCurve[63] ^= 1;
    const Bytes mask = MaskOf(FromHex("0102030405060708"));
    Bytes data(16, 0x33), out(113);
    EXPECT_EQ(SM2_EncryptPinBlock(offCurve.data(), data.data(), mask.data(), 16, out.data()), 0u);
    EXPECT_EQ(SM2_EncryptPinBlock(nullptr, data.data(), mask.data(), 16, out.data()), 0u);
    EXPECT_EQ(SM2_EncryptPinBlock(card.publicKey.data(), nullptr, mask.data(), 16, out.data()), 0u);
    EXPECT_EQ(SM2_EncryptPinBlock(card.publicKey.data(), data.data(), nullptr, 16, out.data()), 0u);
    EXPECT_EQ(SM2_EncryptPinBlock(card.publicKey.data(), data.data(), mask.data(), 0, out.data()), 0u);
    EXPECT_EQ(SM2_EncryptPinBlock(card.publicKey.data(), data.data(), mask.data(), 16, nullptr), 0u);
}

} // namespace
} // namespace useal::test
