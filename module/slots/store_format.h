// The object store's card files as the card holds them and as every process of the terminal session maps them: the
// token-information file (the record and the two object directories) and byte ranges of the object files.
#pragma once

#include "token/token_records.h"

#include <cstddef>
#include <cstdint>
#include <set>

namespace useal {

// The store's three files, by the index that the driver's GetStoreFileId turns into the card's file identifier
// (FID_STORE_INFO, FID_STORE_PUB and FID_STORE_PRV of the driver's card commands).
enum StoreFileIndex : uint32_t {
    kStoreFileInfo = 0,    // token-information file: record and directories
    kStoreFilePublic = 1,  // public object file
    kStoreFilePrivate = 2, // private object file; reading and writing it need the user PIN
};

// The kind of store that a slot makes (high 16 bits) and the store's own kind with its variant.
inline constexpr uint32_t kSlotStoreKind = 0x20000;
inline constexpr uint32_t kBuddyStoreType = 0x20001;

inline constexpr uint32_t kPublicDirEntries = 60;
inline constexpr uint32_t kPrivateDirEntries = 30;

#pragma pack(push, 1)
// The store's description of the token: the first 114 bytes of the token-information file. Little-endian.
struct TokenInfoRecord {
    char tag[4]; // "KSFS"; written, never checked
    uint8_t versionMajor;
    uint8_t versionMinor;
    uint8_t deviceId[4];
    char label[32];        // blank-padded, no terminator
    char model[16];        // blank-padded
    char serialNumber[16]; // 16 upper-case hexadecimal digits of the 8-byte hardware serial number
    uint32_t flags;        // the PKCS#11 token flags that the store keeps
    uint32_t maxPinLen;
    uint32_t minPinLen;
    uint32_t publicSize;  // size of the public object file in bytes; 0 makes the token information invalid
    uint32_t privateSize; // the same for the private object file
    uint8_t publicDirCount;
    uint8_t privateDirCount;
    uint8_t maxRsaKeyIndex;
    uint8_t spareInitByte;
    uint32_t timeoutMs; // auto-logoff time-out; 0 means none
    uint8_t hardwareVersion[2];
    uint8_t firmwareVersion[2];
    uint8_t maxEccKeyIndex;
    uint8_t reserved[7];
};

// Where one object's block lies in its object file. An entry is in use when its size is not 0.
struct StoreDirEntry {
    uint16_t offset;
    uint16_t size;
};

// The token-information file (474 bytes).
struct TokenInfoFile {
    TokenInfoRecord record;
    StoreDirEntry publicDir[kPublicDirEntries];
    StoreDirEntry privateDir[kPrivateDirEntries];
};
#pragma pack(pop)

static_assert(sizeof(TokenInfoRecord) == kTokenInfoRecordSize);
static_assert(offsetof(TokenInfoRecord, deviceId) == 6 && offsetof(TokenInfoRecord, label) == 10 &&
              offsetof(TokenInfoRecord, model) == 42 && offsetof(TokenInfoRecord, serialNumber) == 58 &&
              offsetof(TokenInfoRecord, flags) == 74 && offsetof(TokenInfoRecord, maxPinLen) == 78 &&
              offsetof(TokenInfoRecord, minPinLen) == 82 && offsetof(TokenInfoRecord, publicSize) == 86 &&
              offsetof(TokenInfoRecord, privateSize) == 90 && offsetof(TokenInfoRecord, publicDirCount) == 94 &&
              offsetof(TokenInfoRecord, maxRsaKeyIndex) == 96 && offsetof(TokenInfoRecord, timeoutMs) == 98 &&
              offsetof(TokenInfoRecord, hardwareVersion) == 102 && offsetof(TokenInfoRecord, firmwareVersion) == 104 &&
              offsetof(TokenInfoRecord, maxEccKeyIndex) == 106);
static_assert(sizeof(StoreDirEntry) == 4);
static_assert(offsetof(TokenInfoFile, publicDir) == 114 && offsetof(TokenInfoFile, privateDir) == 354 &&
              sizeof(TokenInfoFile) == 474);

inline constexpr uint32_t kTokenInfoFileSize = sizeof(TokenInfoFile);
// The enciphered login PIN that follows the file image in the token-information block; never written to the card.
inline constexpr uint32_t kPinCacheSize = 16;

// A byte range of an object file. Sets of ranges are ordered by offset alone, one range per offset, so the size may
// change in place.
struct BlockRange {
    uint16_t offset = 0;
    mutable uint16_t size = 0;

    bool operator<(const BlockRange& other) const { return offset < other.offset; }
};

using BlockRangeSet = std::set<BlockRange>;

} // namespace useal
