// The file system that personalisation builds on the card and that everything else expects to find there: the
// creation data of files and directories, the key and PIN records, the application list and the file directory of
// an application, and the access conditions that guard them.
#pragma once

#include "foundation/bytes.h"
#include "token/card_commands.h"
#include "token/token_records.h"

#include <array>
#include <cstdint>

namespace useal {

// Who may do what a file or directory guards.
enum AccessCode : uint8_t {
    ACCESS_NEVER = 0xC0,
    ACCESS_SO = 0x38,   // the SO PIN verified
    ACCESS_USER = 0x34, // the user PIN verified
    ACCESS_ANYONE = 0x10,
};

// The GM/T 0016 rights of a caller, as the card guards them. An unknown right lets anyone in, as the standard's
// "anyone" does.
constexpr AccessCode AccessCodeOf(uint32_t rights) {
    switch (rights) {
    case 0x00:
        return ACCESS_NEVER;
    case 0x01:
        return ACCESS_SO;
    case 0x10:
        return ACCESS_USER;
    default:
        return ACCESS_ANYONE;
    }
}

// The last 15 of the 19 bytes that create an elementary file: type byte, two fixed bytes, the read and the write
// access code, eight bytes 0x10 and 00 00.
using EfTemplate = std::array<uint8_t, 15>;
inline constexpr size_t kEfReadCodeAt = 3;  // offset 7 of the creation data
inline constexpr size_t kEfWriteCodeAt = 4; // offset 8

inline constexpr EfTemplate kPlainFile{0x00, 0x00, 0x00, 0x10, 0x10, 0x10, 0x10, 0x10,
                                       0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
inline constexpr EfTemplate kDeviceRecordFile{0x00, 0x80, 0x00, 0xC0, 0xC0, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
inline constexpr EfTemplate kPrivateStoreFile{0x00, 0x00, 0x00, 0x34, 0x34, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
inline constexpr EfTemplate kFileDirectoryFile{0x00, 0x00, 0x00, 0x10, 0xC0, 0x10, 0x10, 0x10,
                                               0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
inline constexpr EfTemplate kType15File{0x15, 0x80, 0x00, 0x10, 0x10, 0x10, 0x10, 0x10,
                                        0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};

using EfCreationData = std::array<uint8_t, 19>;

// FID and size most significant byte first, then the template. The size field holds 16 bits: callers refuse more.
constexpr EfCreationData MakeEfCreationData(uint16_t fid, uint16_t size, const EfTemplate& layout) {
    EfCreationData data{static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid), static_cast<uint8_t>(size >> 8),
                        static_cast<uint8_t>(size)};
    for (size_t i = 0; i < layout.size(); ++i)
        data[4 + i] = layout[i];
    return data;
}

constexpr EfCreationData MakeEfCreationData(uint16_t fid, uint16_t size, EfTemplate layout, AccessCode read,
                                            AccessCode write) {
    layout[kEfReadCodeAt] = read;
    layout[kEfWriteCodeAt] = write;
    return MakeEfCreationData(fid, size, layout);
}

// The 41 bytes that create a directory: its id, seven fixed bytes, its DF name and the file-management key with
// which the card checks the MACs of the commands inside it.
inline constexpr size_t kDfCreationDataSize = 41;
inline constexpr size_t kDfNameSize = 16;
inline constexpr std::array<uint8_t, 7> kMfFixedBytes{0x10, 0x10, 0x01, 0x00, 0x3A, 0xC0, 0x10};
inline constexpr std::array<uint8_t, kDfNameSize> kMfName{'1', 'P', 'A', 'Y', '.', 'S', 'Y', 'S',
                                                          '.', 'D', 'D', 'F', '0', '1', 0,   0};

// What an application DF's fixed bytes become with the access code that guards creating files in it.
constexpr std::array<uint8_t, 7> ApplicationFixedBytes(AccessCode createFiles) {
    return {0x10, 0x01, 0x1F, 0x4E, createFiles, 0xC0, 0x10};
}

// A key or PIN record: a 9-byte header (byte 1 the body's length, byte 2 what the record holds, byte 7 the error
// counter: maximum tries in the high nibble, tries left in the low one) and the body.
using KeyRecordHeader = std::array<uint8_t, 9>;
inline constexpr size_t kKeyRecordCounterAt = 7;

constexpr uint8_t RetryCounter(uint8_t tries) {
    return static_cast<uint8_t>(tries * 0x11);
}
inline constexpr uint8_t kMaxRetries = 15; // what a nibble holds

inline constexpr KeyRecordHeader kDevAuthKeyRecord{0x00, 0x10, 0x09, 0x10, 0x0A, 0x3A, 0x84, 0xAA, 0x00};
inline constexpr KeyRecordHeader kPinWrapKeyRecord{0x00, 0x60, 0x19, 0x10, 0x04, 0x10, 0x10, 0xAA, 0x34};
// The SM2 key pairs of an application (1E and 01 to 0A), usable after the user PIN.
inline constexpr KeyRecordHeader kSm2KeyRecord{0x00, 0x60, 0x19, 0x10, 0x04, 0x34, 0x34, 0xAA, 0x34};
inline constexpr KeyRecordHeader kRsaPrivateKeyRecord{0x04, 0x0A, 0x22, 0x34, 0x04, 0x34, 0x40, 0x00, 0x00};
inline constexpr KeyRecordHeader kRsaPublicKeyRecord{0x01, 0x0A, 0x2A, 0x10, 0x04, 0x10, 0x40, 0x00, 0x00};
inline constexpr KeyRecordHeader kKeyUpdateKeyRecord{0x00, 0x10, 0x03, 0x10, 0x10, 0xC0, 0x01, 0x00, 0x00};
// The counter byte is written per application.
inline constexpr KeyRecordHeader kUserPinRecord{0x00, 0x10, 0x8B, 0x10, 0x04, 0x38, 0x01, 0x00, 0x00};
inline constexpr KeyRecordHeader kSoPinRecord{0x00, 0x10, 0x04, 0x10, 0x08, 0xC0, 0x01, 0x00, 0x00};

// An SM2 key pair's body (d, X and Y) before the card generates or receives the pair.
inline constexpr size_t kSm2KeyBodySize = 96;
inline constexpr std::array<uint8_t, kSm2KeyBodySize> kInitialSm2KeyBody = [] {
    std::array<uint8_t, kSm2KeyBodySize> body{};
    body.fill(0x04);
    return body;
}();
// An RSA record's body: the public exponent 65537 (45 04, then 32 bits little-endian) and the key's size element.
inline constexpr std::array<uint8_t, 10> kRsaPrivateKeyBody{0x45, 0x04, 0x01, 0x00, 0x01, 0x00, 0xE9, 0x82, 0x04, 0x00};
inline constexpr std::array<uint8_t, 10> kRsaPublicKeyBody{0x45, 0x04, 0x01, 0x00, 0x01, 0x00, 0x4E, 0x82, 0x01, 0x00};

// The key references of an application's key records, in the order in which they are written.
inline constexpr uint8_t KEY_ID_APP_SM2 = 0x1E;
inline constexpr uint8_t KEY_ID_FIRST_RSA = 0x02;
inline constexpr uint8_t KEY_ID_LAST_RSA = 0x07;
inline constexpr uint8_t KEY_ID_FIRST_SM2 = 0x01;
inline constexpr uint8_t KEY_ID_LAST_SM2 = 0x0A;

// The sizes of the files that personalisation creates.
inline constexpr uint16_t kDeviceRecordSize = 15;
inline constexpr uint16_t kType15FileSize = 2493;
inline constexpr uint16_t kStoreInfoFileSize = 474;
inline constexpr uint16_t kStoreObjectFileSize = 15000;

// The application list, EF 2FEE under the MF: three entries of an id byte (0 for a free entry) and a name of at most
// 32 characters, zero-terminated and zero-padded.
inline constexpr size_t kAppListEntries = 3;
inline constexpr size_t kAppListEntrySize = 34;
inline constexpr size_t kAppNameField = 33;
inline constexpr size_t kMaxAppNameLength = 32;
inline constexpr uint16_t kAppListSize = kAppListEntries * kAppListEntrySize;

// The file directory of an application, EF F0F1: entry k (1 to 32) at (k - 1) x 46 holds the FID B0 k and the
// GM/T 0016 file attribute: name (32 bytes), size, read and write rights (32 bits each, little-endian).
inline constexpr uint8_t kAppFileEntries = 32;
inline constexpr uint16_t kFileDirectorySize = kAppFileEntries * kFileDirectoryEntrySize;
inline constexpr size_t kAttributeNameSize = 32;
inline constexpr size_t kAttributeSizeAt = 32;
inline constexpr size_t kAttributeReadRightsAt = 36;
inline constexpr size_t kAttributeWriteRightsAt = 40;

// The device label field, written whole.
inline constexpr size_t kLabelSize = 32;

// The card's operating-system record, and the bytes of it that become the device record EF 2F01.
inline constexpr size_t kCosRecordSize = 0x16;
inline constexpr size_t kDeviceRecordFrom = 7;
inline constexpr size_t kDeviceIdInCosRecord = 16; // bytes 1 to 3 of the device-identification value go here

inline constexpr uint32_t kKeyGenerationTimeout = 240000;

} // namespace useal
