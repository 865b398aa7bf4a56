// The records that the token interface fills for its callers or takes from them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace useal {

// Facts about the device, for the extension function that reports them. The caller sets `version` and `request`.
struct HardwareInfo {
    uint8_t version;        // 1
    uint8_t request;        // 0 all facts, 1 all facts and the store type, 2 the store type only
    uint8_t fileSystemKind; // 1 when the slot keeps a store, else 4
    uint8_t hardwareClass;  // first byte of a five-byte hardware answer, else 0xFF
    uint8_t cosVersion[2];  // major, minor
    uint8_t atr[32];
    uint32_t atrLength;
    uint8_t serialNumber[16]; // 8 bytes used
    uint32_t serialNumberLength;
    uint32_t hardwareWord; // big-endian value of the hardware answer; 0xFFFFFFFF when the card gave none
    uint32_t storeType;    // 0x20001 for the module's store; 0 when the slot has none
};
static_assert(offsetof(HardwareInfo, cosVersion) == 4 && offsetof(HardwareInfo, atr) == 6 &&
              offsetof(HardwareInfo, atrLength) == 40 && offsetof(HardwareInfo, serialNumber) == 44 &&
              offsetof(HardwareInfo, serialNumberLength) == 60 && offsetof(HardwareInfo, hardwareWord) == 64 &&
              offsetof(HardwareInfo, storeType) == 68 && sizeof(HardwareInfo) == 72);

// The retry state of the two PINs.
#pragma pack(push, 1)
struct PinInfo {
    uint8_t soMaxTries;
    uint8_t soTriesLeft;
    uint8_t userMaxTries;
    uint8_t userTriesLeft;
    uint32_t flags; // the PIN bits of CK_TOKEN_INFO's flags
};
#pragma pack(pop)
static_assert(sizeof(PinInfo) == 8 && offsetof(PinInfo, flags) == 4);

// The parameters of a low-level initialisation, as its callers hand them over: packed, little-endian, with 64-bit
// pointers. The version says which of the later fields a caller's record has; the slot copies every record into
// this full form (version 1.2) before it is used.
#pragma pack(push, 1)
struct LowLevelInitParams {
    uint8_t versionMajor; // 1
    uint8_t versionMinor; // 0, 1 or 2
    const char* label;    // zero-terminated
    uint64_t reserved1;
    const char* soPin;   // zero-terminated
    const char* userPin; // zero-terminated
    uint8_t soPinRetries;
    uint8_t userPinRetries;
    uint8_t rsaKeyIndexCount;
    uint8_t spareInitByte;
    uint32_t publicSize;
    uint32_t privateSize;
    uint32_t reserved2;
    // Version 1.1 and later.
    uint8_t devIdCheckMode;
    uint32_t timeoutMs;
    uint32_t storeType;
    // Version 1.2 and later.
    uint32_t reserved3;
    uint32_t reserved4;
    uint8_t unused[13]; // to the 80 bytes of the module's own record
};
#pragma pack(pop)
static_assert(offsetof(LowLevelInitParams, label) == 2 && offsetof(LowLevelInitParams, soPin) == 18 &&
              offsetof(LowLevelInitParams, userPin) == 26 && offsetof(LowLevelInitParams, soPinRetries) == 34 &&
              offsetof(LowLevelInitParams, publicSize) == 38 && offsetof(LowLevelInitParams, devIdCheckMode) == 50 &&
              offsetof(LowLevelInitParams, timeoutMs) == 51 && offsetof(LowLevelInitParams, storeType) == 55 &&
              offsetof(LowLevelInitParams, reserved4) == 63 && sizeof(LowLevelInitParams) == 80);

// The token-information record of the object store, which the driver writes as it stands.
inline constexpr size_t kTokenInfoRecordSize = 114;

// A file attribute of an application file (name, size, read and write rights) and its directory entry.
inline constexpr size_t kFileAttributeSize = 44;
inline constexpr size_t kFileDirectoryEntrySize = 46;

} // namespace useal
