// The card's persistent memory: what survives a reset, a pulled token and a restart of the service. A file tree of
// directories (DFs) under the master file, elementary files (EFs) of a fixed size, key records by key id and type
// within a directory, and the few facts that belong to the card rather than to its file system.
#pragma once

#include "simulator/card/mq/bytes.h"

#include <map>
#include <optional>
#include <utility>

namespace useal::simulator::mq {

inline constexpr uint16_t kMfId = 0x3F00;

// All of the card's memory; every DF, EF and key record takes its share of it (MemoryUse).
inline constexpr size_t kMemorySize = 128 * 1024;
inline constexpr size_t kDfOverhead = 64;
inline constexpr size_t kEfOverhead = 16;
inline constexpr size_t kKeyOverhead = 4;
// The longest body that a key record holds: an RSA 2048 private key with its CRT parts and its public half.
inline constexpr size_t kMaxKeyBody = 2048;

// One byte that says who may do what it guards: 0x1N anyone, 0x3N whoever holds every security bit of N (a verified
// PIN grants its bits, 04 the user and 08 the administrator), anything else nobody (0xC0).
namespace access {
inline constexpr uint8_t kAnyone = 0x10;
inline constexpr uint8_t kUser = 0x34;
inline constexpr uint8_t kAdministrator = 0x38;
inline constexpr uint8_t kNever = 0xC0;
} // namespace access

namespace file_type {
inline constexpr uint8_t kBinary = 0x00;
inline constexpr uint8_t kKeyFile = 0x15; // the key file: a DF other than the MF takes key records once it has one
} // namespace file_type

// The 15 bytes from offset 4 of an EF's creation data, kept as written.
struct EfAttributes {
    std::array<uint8_t, 15> bytes{};

    uint8_t Type() const { return bytes[0]; }
    uint8_t Flags() const { return bytes[1]; }
    uint8_t ReadCode() const { return bytes[3]; }
    uint8_t WriteCode() const { return bytes[4]; }
    // A personalisation file: it takes one first write whatever its write code says, then the code holds.
    bool WriteOnce() const { return (Flags() & 0x80) != 0; }
};

struct Ef {
    EfAttributes attributes;
    Bytes content; // as long as the file's size; a new file is all zero
    bool written = false;
};

namespace key_type {
inline constexpr uint8_t kKeyUpdateKey = 0x03;
inline constexpr uint8_t kSoPin = 0x04;
inline constexpr uint8_t kDeviceAuthKey = 0x09;
inline constexpr uint8_t kSm2Pair = 0x19;
inline constexpr uint8_t kRsaPrivate = 0x22;
inline constexpr uint8_t kRsaPublic = 0x2A;
inline constexpr uint8_t kUserPin = 0x8B;
} // namespace key_type

// Within a DF a key record is named by its key id and its type, the pair that MANAGE SECURITY ENVIRONMENT's 83 02
// names: records 02 of type 22 (an RSA private key), 02 of type 2A (its public key) and 02 of type 19 (an SM2 pair)
// are three records. A record written with P2 00 takes its id from its type byte (8B is the user PIN 0B).
struct KeyName {
    uint8_t id = 0;
    uint8_t type = 0;
    auto operator<=>(const KeyName&) const = default;
};

// The ids by which the PIN commands name their PINs: the user PIN 0B, the SO PIN 04, the device-authentication
// key 09 (in the MF).
namespace pin_id {
inline constexpr uint8_t kUser = 0x0B;
inline constexpr uint8_t kSo = 0x04;
inline constexpr uint8_t kDeviceAuth = 0x09;
} // namespace pin_id

struct KeyRecord {
    // Byte 0 usage, 1 body length, 2 type, 3 to 6 rights (KeyRights), 7 the error counter (high nibble the maximum
    // number of tries, low nibble the tries left), 8 kept as written.
    std::array<uint8_t, 9> header{};
    SecretBytes body;

    uint8_t Type() const { return header[2]; }
    uint8_t Counter() const { return header[7]; }
    uint8_t TriesLeft() const { return header[7] & 0x0F; }
    uint8_t MaximumTries() const { return header[7] >> 4; }
    void SetTriesLeft(uint8_t left) { header[7] = static_cast<uint8_t>((header[7] & 0xF0) | (left & 0x0F)); }
};

// Which header byte holds which right, by the record's type: a table, so that each command reads the right that
// guards it without knowing the layout.
struct KeyRights {
    uint8_t type;
    uint8_t useByte;    // who may use the key (sign, decrypt, verify the PIN)
    uint8_t updateByte; // who may replace the key or its value (generate a pair, reload a PIN)
    uint8_t grantByte;  // for a PIN: the security bits that its verification grants; 0xFF for none
};
inline constexpr KeyRights kKeyRights[] = {
    {key_type::kKeyUpdateKey, 3, 5, 0xFF}, {key_type::kSoPin, 3, 5, 4},         {key_type::kDeviceAuthKey, 3, 5, 4},
    {key_type::kSm2Pair, 5, 6, 0xFF},      {key_type::kRsaPrivate, 3, 5, 0xFF}, {key_type::kRsaPublic, 3, 5, 0xFF},
    {key_type::kUserPin, 3, 5, 4},
};
// The rights of a type that the table does not list: used by anyone, never replaced.
const KeyRights& RightsOf(uint8_t type);

struct Df {
    // The bytes at offsets 2 to 8 of the creation data; byte 6 (index 4) is the create-file code.
    std::array<uint8_t, 7> attributes{};
    std::array<uint8_t, 16> name{}; // zero-padded
    SecretBytes fileManagementKey;  // 16 bytes: the MAC key of the structural commands in this DF
    std::map<uint16_t, Ef> files;
    std::map<uint16_t, Df> children;
    std::map<KeyName, KeyRecord> keys;

    const Ef* File(uint16_t fid) const;
    Ef* File(uint16_t fid);
    bool HasKeyFile() const;
    const KeyRecord* Key(KeyName name) const;
    KeyRecord* Key(KeyName name);
};

struct CardMemory {
    std::array<uint8_t, 4> deviceId{};
    uint8_t cosVersion = 0x10;       // major digit high, minor digit low
    SecretBytes secureMessagingKey;  // 8 bytes, from the factory: MF creation and the card-level commands
    std::optional<Df> mf;            // none on a blank or formatted card
    std::array<uint8_t, 32> label{}; // belongs to the MF: deleting it clears the label

    size_t MemoryUse() const;
    size_t FreeMemory() const { return kMemorySize - std::min(MemoryUse(), kMemorySize); }

    Bytes Save() const;
    static std::optional<CardMemory> Load(ByteView image);
};

size_t MemoryUseOf(const Df& df);
size_t MemoryUseOf(const Ef& ef);
size_t MemoryUseOf(const KeyRecord& key);

} // namespace useal::simulator::mq
