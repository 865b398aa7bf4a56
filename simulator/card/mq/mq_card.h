// The simulated 6200MQ card: a card that knows only APDU bytes. It holds the file system, keys and PINs that
// personalisation gives it, and enforces what a card of its kind enforces: access conditions, finite memory,
// secure-messaging MACs over single-use challenges, SM2-wrapped PIN blocks with retry counters, and a security state
// that a reset or leaving the application loses. Its cryptography is OpenSSL's.
//
// Where the commands that the card answers leave its inner working open, it works as follows.
//
// Memory and files
// - 128 KiB of memory. Each DF costs 64 bytes, each EF its size and 16, each key record its header, body and 4. A
//   CREATE FILE, a key record or a key that does not fit is refused with 6A84 and nothing is made.
// - The MF and, under it, the application DFs (the card nests no deeper). An application DF takes key records only
//   once it holds its key file (an EF of type 15); the MF keeps its few keys without one.
// - A new DF or EF becomes the current one, since the commands that follow its creation work in it.
// - SELECT by file id (P1 00, P2 00) looks at the MF (3F00), the current DF, its children, its parent and the
//   parent's children, in that order; a DF found in the parent's place changes the current DF. SELECT by name
//   (P1 04) compares the name, zero-padded to 16 bytes, with the MF's and the applications' names. The answer is
//   FID, kind (01 EF, 38 DF), then for an EF its type, read code, write code and size (big-endian, last), for a DF
//   its name. Not found: 6A82 and the selection stays as it was.
// - READ and UPDATE BINARY (CLA 00 or 80) work on the current EF. Without one: 6283 (select the file again). An
//   offset beyond the end: 6B00. A read that would pass the end answers the bytes there are with 6282; Le 00 reads
//   to the end, at most 4096 bytes. A write that would pass the end: 6700, nothing written. The key file cannot be
//   read or written (6981).
// - Access codes (one byte): 1x anyone; 3N whoever holds every security bit of N; anything else nobody. A verified
//   PIN grants the bits in byte 4 of its header (the user PIN 04, the SO PIN 08). An EF whose byte at creation
//   offset 5 has bit 80 set (the device record) takes one first write whatever its write code; then the code holds.
// - Structural commands (CREATE FILE, DELETE FILE, key records) are authorised by their MAC under the current DF's
//   file-management key, which the DF's creation data carry; the create-file code of a DF is kept but not applied,
//   since an application's own set-up runs before it has any PIN. The SKF create right reaches the card as the
//   write code of the file directory F0F1.
// - CREATE FILE: P1 00 P2 84 the MF (only on a card without one), P1 01 P2 00 a DF (only in the MF), P1 02 P2 00 an
//   EF (type 00 binary or 15 the key file, one per DF; another type 6A80); a FID or DF name that is taken: 6A89; a DF
//   outside the MF: 6985. DELETE FILE: P1 00 the MF (data 3F 00), 01 a DF, 02 an EF of the current DF. Deleting
//   the MF erases every file, key and PIN and the label, and leaves the card blank but for its factory key, serial
//   number and device-identification value.
//
// Secure messaging and challenges
// - GET CHALLENGE (00 84 00 00 08) gives 8 random bytes. The last challenge serves the next command that needs one
//   (a command under secure messaging or a PIN command), whether that command succeeds or not, and no other; a newer
//   challenge replaces it; commands between the challenge and its use do not spend it.
// - A command under secure messaging has CLA 84, Lc' and exactly Lc' bytes, no Le. No challenge: 6984. No key to
//   check it with: 6985. A wrong MAC, or an enciphered form whose padding or length byte is wrong: 6988. Nothing is
//   done.
// - The 8-byte factory key guards MF creation and deletion, the device-identification value and the label
//   (84 EC 02 00 and 84 EC 12 00). The key-update command 84 F4 (P1 the type, P2 the id of an existing key record of
//   the current DF, data its new value of the same length) comes enciphered under the DF's key-update key.
// - Key records (84 F0 00 P2): 9 header bytes and the body; byte 1 of the header is the body's length. A record of
//   the same id and type is replaced. Which header byte holds which right is a table by type (memory.h).
//
// PINs
// - VERIFY 00 20 00 00 (user), 00 2C 01 00 (SO), CHANGE REFERENCE DATA 00 24 00 0B / 04 / 09, RESET RETRY COUNTER
//   00 2C 00 00 (the SO PIN unblocks and sets the user PIN). Each carries its PIN block masked with the last challenge
//   (four times over) and SM2-encrypted under the current DF's PIN-wrap key (record 1F of type 19), as X || Y || C2
//   || C3. A command without a challenge: 6984; a block that does not decrypt: 6A80; neither counts as a try.
// - A wrong PIN counts down and answers 63Cx with the tries left; the last wrong try answers 63C0; a PIN with no tries
//   left answers 6983 without looking at the block. The right PIN sets its tries back to the maximum and grants its
//   security bits. A change verifies the old value first and grants like a verification. Reloading the user PIN
//   needs the SO PIN in the block and the user PIN's reload right (the administrator).
// - 80 FC 04 ref answers the error counter of a PIN or key (max in the high nibble, left in the low).
// - A reset loses the security state, the selection, the challenge and the security environment; so does leaving the
//   current DF for another (selecting the MF leaves the application); selecting the current DF again keeps them.
//
// Keys and ciphers (key_commands.h, agreement_commands.h, cipher_commands.h, device_auth_commands.h)
// - Key slots are the key records that personalisation writes: SM2 pairs 01 to 0A and 1E, RSA pairs 02 to 07 (a
//   private record of type 22 and a public one of type 2A under one id). Another id: 6A88; a record that holds no key
//   yet: 6A88. A private key serves only whoever its record's use right names (the user PIN for an application's
//   keys); generating or importing one needs its update right. The PIN-wrap key 1F serves the PIN commands alone.
// - The RSA public key reads as 45 04, the exponent in 4 bytes, 4E, the modulus's BER length and the modulus, both
//   numbers least significant byte first.
// - SM1 and SSF33 are not published: ARIA-128 and Camellia-128 stand in for them (block_cipher.h).
//
// Device facts
// - GET DATA 00 CA 01 P2: 80 the serial number (8 bytes), 81 the label (32 bytes, zero without an MF), 82 the space
//   record (9 bytes: 0-2 total bytes, 3 total KiB, 4 free KiB, 5-7 free bytes, 8 zero), 84 the largest command data
//   in KiB (one byte, 04), 85 the device-authentication algorithm (one byte, kDeviceAuthAlgorithm).
// - 80 FC 02 00 the device-identification value (4 bytes; from the factory the build's setting); 80 FC 03 00 the
//   22-byte operating-system record (0-5 "MQ6200", 6 the hardware revision, 7-11 the build date, 12 the version,
//   13 zero, 14-15 the memory in KiB, 16-19 the device-identification value, 20-21 zero). 80 EA 00 02 the hardware
//   facts (5 bytes: class, then a 4-byte word).
// - An answer longer than a definite Le is refused with 6Cxx, the length it needs; Le 00 takes any length.
// - Malformed commands change nothing: fewer than 4 bytes, lengths that do not add up, or more data than 4096 bytes:
//   6700; an unknown instruction 6D00; a known one with another class 6E00; wrong P1 or P2 6A86.
#pragma once

#include "simulator/card/card.h"
#include "simulator/card/mq/state.h"

namespace useal::simulator::mq {

inline constexpr uint8_t kDeviceAuthAlgorithm = 0x84; // SMS4

// What differs between the card models that the service can hold.
struct MqCardModel {
    uint8_t cosVersion = 0x10; // two decimal digits: 0x10 is version 1.0
};

class MqCard final : public Card {
public:
    // A factory-blank card: its serial number, the build's device-identification value and secure-messaging key.
    explicit MqCard(const CardIdentity& identity, const MqCardModel& model = {});
    // The card that SaveMemory left; null when the image does not read.
    static std::unique_ptr<MqCard> Restore(const CardIdentity& identity, ByteView memory);

    Bytes AnswerToReset() const override;
    Bytes Process(ByteView command) override;
    void Reset() override;
    Bytes SaveMemory() const override;

private:
    MqCard(CardMemory memory, const CardIdentity& identity);

    CardState m_state;
};

// The kinds that MakeCard knows this card by: the default, and a card whose operating system is later than 1.0.
inline constexpr std::string_view kMqCardKind = "6200MQ";
inline constexpr std::string_view kMqCardLaterKind = "6200MQ-COS1.1";

// Null for a kind that is not one of the two, or a memory image that does not read.
std::unique_ptr<Card> MakeMqCard(std::string_view kind, const CardIdentity& identity, ByteView memory);

} // namespace useal::simulator::mq
