// The stored record of a token object: its 16-bit id, then its stored attributes in ascending type, each as type,
// length and value, little-endian. The store keeps whole records; only this layer looks inside them.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace useal {

#pragma pack(push, 1)
struct StoredRecordHeader {
    uint16_t objectId;
};

struct StoredAttrHeader {
    uint32_t type;
    uint32_t length; // the value's bytes follow
};
#pragma pack(pop)

static_assert(sizeof(StoredRecordHeader) == 2);
static_assert(sizeof(StoredAttrHeader) == 8 && offsetof(StoredAttrHeader, length) == 4);

inline constexpr size_t kMaxStoredRecordSize = 65535;
// An object with this many attributes, stored or not, cannot be stored.
inline constexpr size_t kMaxStoredAttrCount = 255;

struct StoredAttr {
    CK_ATTRIBUTE_TYPE type;
    ByteView value;
};

// Walks attribute entries. An entry whose header or value would run past the end ends the walk, and Damaged()
// tells so.
class StoredAttrReader {
public:
    explicit StoredAttrReader(ByteView entries) : m_rest(entries) {}

    std::optional<StoredAttr> Next();
    bool Damaged() const { return m_damaged; }

private:
    ByteView m_rest;
    bool m_damaged = false;
};

// Appends one entry; into a SecureBytes when the value may be key material.
template <class Allocator>
void AppendStoredAttr(std::vector<uint8_t, Allocator>& out, CK_ATTRIBUTE_TYPE type, ByteView value) {
    const StoredAttrHeader header{static_cast<uint32_t>(type), static_cast<uint32_t>(value.size())};
    Append(out, RecordBytes(header));
    Append(out, value);
}

// The first entry of the type in a caller's template; false for a null array or out argument, a count of 0 or no
// such entry.
bool FindAttrInTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* out);
// The object id of a record; false for a null pointer or out argument or a record below 2 bytes.
bool GetObjIdFromBlock(const uint8_t* record, uint32_t length, uint32_t* objectId);
// The first entry of the type, its value pointing into the record (null when empty); cleared and false when there
// is none or the record is damaged before it.
bool FindAttrInBlock(const uint8_t* record, uint32_t length, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* out);
// A CK_ULONG of a record (CKA_CLASS, CKA_KEY_TYPE); nothing when it is absent or too short.
std::optional<uint32_t> FindUlongInBlock(ByteView record, CK_ATTRIBUTE_TYPE type);

} // namespace useal
