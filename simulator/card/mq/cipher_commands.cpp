/*
 * Runs block ciphers for the host in three ways. CipherWithKey takes the key with each command and
 * keeps nothing. Sms4Cbc also takes the key each time but keeps the IV in the session, where it
 * must be set first. StreamedCipher stores cipher, direction, key and IV in a setup command and
 * applies them to the data commands that follow. In the last two, a CBC run can span commands
 * because the stored IV moves on after each piece.
 */
#include "simulator/card/mq/cipher_commands.h"

#include "simulator/card/mq/block_cipher.h"

#include <algorithm>
#include <variant>

namespace useal::simulator::mq {
namespace {

constexpr uint8_t kEncrypt = 0xFD, kDecrypt = 0xFE;
constexpr uint8_t kSetIv = 0x03, kSetIvP2 = 0x01;
constexpr uint8_t kStreamedP1 = 0x4B;
constexpr uint8_t kSm1Setup = 0x01, kSm1Data = 0x02, kSsf33Setup = 0x03, kSsf33Data = 0x04;
constexpr size_t kHeaderSize = 4;

// Every INS without a case of its own runs as SMS4, so an instruction for another cipher needs a
// case here.
BlockCipher CipherOfIns(uint8_t ins) {
    switch (ins) {
    case ins::kSsf33WithKey:
        return BlockCipher::Ssf33;
    case ins::kSm1WithKey:
        return BlockCipher::Sm1;
    default:
        return BlockCipher::Sms4;
    }
}

// The key and the blocks of a command that carries its key: P1 the direction, P2 the number of blocks.
struct KeyAndBlocks {
    bool encrypt;
    // Views into the command's data, valid only as long as that Command lives.
    ByteView key, blocks;
};
std::variant<KeyAndBlocks, uint16_t> SplitKeyAndBlocks(const Command& command) {
    if (command.p1 != kEncrypt && command.p1 != kDecrypt)
        return sw::kWrongP1P2;
    const ByteView data(command.data);
    // The first test guards the others: the sizes are unsigned, so subtracting 16 from less would
    // wrap. P2 = 2 needs 16 + 32 = 48 bytes; P2 = 0 with just the key passes and leaves no blocks.
    if (data.size() < kBlockKeySize || (data.size() - kBlockKeySize) % kBlockSize != 0 ||
        (data.size() - kBlockKeySize) / kBlockSize != command.p2)
        return sw::kWrongLength;
    return KeyAndBlocks{command.p1 == kEncrypt, data.first(kBlockKeySize), data.subspan(kBlockKeySize)};
}

// Answers one zero byte without running a cipher. Whatever rules the probe out, even data that
// should not be there, gives the same P1/P2 status.
Response Probe(const Command& command) {
    if (command.cla != kEcbClass || command.ins == ins::kSms4WithKey || !command.data.empty())
        return Response::Status(sw::kWrongP1P2);
    return Response::Ok({0x00});
}

Response StreamSetup(CardState& card, const Command& command, BlockCipher cipher) {
    // Bit 02 means decrypt and bit 04 means CBC: 00 and 02 are ECB encryption and decryption, 04
    // and 06 the same in CBC.
    static constexpr uint8_t kModes[] = {0x00, 0x02, 0x04, 0x06};
    const ByteView data(command.data);
    if (data.size() < kHeaderSize)
        return Response::Status(sw::kWrongLength);
    const uint8_t mode = data[3];
    if (data[0] != 0 || data[1] != 0 || data[2] != 0 || std::ranges::find(kModes, mode) == std::end(kModes))
        return Response::Status(sw::kWrongData);
    const bool cbc = (mode & 0x04) != 0;
    // That is 20 bytes for ECB and 36 for CBC, whose IV follows the key.
    if (data.size() != kHeaderSize + kBlockKeySize + (cbc ? kBlockSize : 0))
        return Response::Status(sw::kWrongLength);
    // Built aside and stored only when complete, so a refused setup leaves an earlier stream
    // usable.
    CipherStream streamed;
    streamed.setupCode = command.p2;
    std::copy_n(data.begin(), kHeaderSize, streamed.header.begin());
    streamed.cipher = cipher;
    streamed.encrypt = (mode & 0x02) == 0;
    streamed.key = ToSecret(data.subspan(kHeaderSize, kBlockKeySize));
    // An ECB stream keeps its IV empty, which makes RunBlockCipher choose ECB and StreamData skip
    // the chaining.
    if (cbc)
        streamed.iv = ToSecret(data.subspan(kHeaderSize + kBlockKeySize));
    card.session.keys.stream = std::move(streamed);
    return Response::Ok();
}

Response StreamData(CardState& card, const Command& command) {
    std::optional<CipherStream>& streamed = card.session.keys.stream;
    // A data code is its setup code plus one: 02 follows setup 01, 04 follows setup 03. Data for
    // the cipher that was not set up is therefore refused.
    if (!streamed || streamed->setupCode + 1 != command.p2)
        return Response::Status(sw::kConditionsNotSatisfied);
    if (command.data.empty() || command.data.size() % kBlockSize != 0)
        return Response::Status(sw::kWrongLength);
    const std::optional<SecretBytes> output =
        RunBlockCipher(streamed->cipher, streamed->encrypt, streamed->key, streamed->iv, command.data);
    if (!output)
        return Response::Status(sw::kWrongData);
    if (!streamed->iv.empty())
        streamed->iv = ToSecret(ChainingValue(streamed->encrypt, command.data, *output));
    // The answer repeats the four setup header bytes, then gives the output length in two bytes:
    // 32 bytes of output make 4 + 2 + 32 = 38, with 00 20 as the length.
    Bytes answer(streamed->header.begin(), streamed->header.end());
    AppendBigEndian16(answer, static_cast<uint32_t>(output->size()));
    Append(answer, *output);
    return Response::Ok(std::move(answer));
}

} // namespace

Response CipherWithKey(CardState&, const Command& command) {
    // Must come before the split, which refuses a P1 of 0.
    if (command.p1 == 0 && command.p2 == 0)
        return Probe(command);
    const std::variant<KeyAndBlocks, uint16_t> split = SplitKeyAndBlocks(command);
    if (const uint16_t* refused = std::get_if<uint16_t>(&split))
        return Response::Status(*refused);
    const KeyAndBlocks& parts = std::get<KeyAndBlocks>(split);
    // Passing a view of 16 bytes rather than an empty one is what selects CBC. Each command starts
    // from this same IV, so nothing chains from one to the next.
    static constexpr uint8_t kZeroIv[kBlockSize] = {};
    const std::optional<SecretBytes> output =
        RunBlockCipher(CipherOfIns(command.ins), parts.encrypt, parts.key,
                       command.cla == kCbcClass ? ByteView(kZeroIv) : ByteView(), parts.blocks);
    if (!output)
        return Response::Status(sw::kWrongData);
    return Response::Ok(ToBytes(*output));
}

Response Sms4Cbc(CardState& card, const Command& command) {
    std::optional<SecretBytes>& iv = card.session.keys.sms4Iv;
    if (command.p1 == kSetIv) {
        if (command.p2 != kSetIvP2)
            return Response::Status(sw::kWrongP1P2);
        if (command.data.size() != kBlockSize)
            return Response::Status(sw::kWrongLength);
        iv = ToSecret(command.data);
        return Response::Ok();
    }
    const std::variant<KeyAndBlocks, uint16_t> split = SplitKeyAndBlocks(command);
    if (const uint16_t* refused = std::get_if<uint16_t>(&split))
        return Response::Status(*refused);
    if (!iv)
        return Response::Status(sw::kConditionsNotSatisfied);
    const KeyAndBlocks& parts = std::get<KeyAndBlocks>(split);
    const std::optional<SecretBytes> output =
        RunBlockCipher(BlockCipher::Sms4, parts.encrypt, parts.key, *iv, parts.blocks);
    if (!output)
        return Response::Status(sw::kWrongData);
    // Without blocks there is no last ciphertext block to take, and the stored IV stays.
    if (!parts.blocks.empty())
        iv = ToSecret(ChainingValue(parts.encrypt, parts.blocks, *output));
    return Response::Ok(ToBytes(*output));
}

Response StreamedCipher(CardState& card, const Command& command) {
    if (command.p1 != kStreamedP1)
        return Response::Status(sw::kWrongP1P2);
    switch (command.p2) {
    case kSm1Setup:
        return StreamSetup(card, command, BlockCipher::Sm1);
    case kSsf33Setup:
        return StreamSetup(card, command, BlockCipher::Ssf33);
    // Both data codes share one handler, since the stored stream already knows its cipher.
    case kSm1Data:
    case kSsf33Data:
        return StreamData(card, command);
    default:
        return Response::Status(sw::kWrongP1P2);
    }
}

} // namespace useal::simulator::mq
