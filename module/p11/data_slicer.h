// The cipher input that an update has received and not yet processed, and the owned copy of a cipher's mechanism.
// Both hold what the caller gave only for the length of a call; the slicer may hold plaintext, so it wipes what it
// frees.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"

#include <cstdint>

namespace useal {
namespace KEYSTRAND_TRAMBLE_INTERNAL {

// Pending bytes are those from the read offset to the end offset. The buffer is reused: pending bytes move to the
// front when that makes room, and it grows, to the exact size needed, only when that does not.
class DataSlicer {
public:
    DataSlicer() = default;
    virtual ~DataSlicer();
    DataSlicer(const DataSlicer&) = delete;
    DataSlicer& operator=(const DataSlicer&) = delete;

    // CKR_HOST_MEMORY leaves the slicer as it was.
    CK_RV Append(const uint8_t* bytes, uint32_t n);
    // The pending bytes when at least n + reserve are pending, else null.
    const uint8_t* Peek(uint32_t n, uint32_t reserve) const;
    // With at least blockSize + reserve pending: `length` = the largest multiple of blockSize that is at most
    // pending - reserve, and the pending bytes; otherwise `length` = 0 and null.
    const uint8_t* GetBlocks(uint32_t blockSize, uint32_t* length, uint32_t reserve) const;
    void Consume(uint32_t n);
    void Clear();
    void Swap(DataSlicer& other);

    uint32_t Pending() const { return m_end - m_read; }
    const uint8_t* Data() const { return m_buffer.data() + m_read; }

private:
    SecureBytes m_buffer; // its size is the capacity
    uint32_t m_read = 0;
    uint32_t m_end = 0;
};

} // namespace KEYSTRAND_TRAMBLE_INTERNAL

using KEYSTRAND_TRAMBLE_INTERNAL::DataSlicer;

// A mechanism with its own copy of the parameter; empty means type 0 and no parameter. Get() hands out a
// CK_MECHANISM that points into the copy, valid while the holder is unchanged.
class CMechanismHolder {
public:
    CMechanismHolder() = default;
    CMechanismHolder(const CMechanismHolder&) = delete;
    CMechanismHolder& operator=(const CMechanismHolder&) = delete;

    // A null source gives an empty holder. An allocation failure sets `result` to CKR_HOST_MEMORY and leaves the
    // holder empty.
    void CopyFrom(const CK_MECHANISM* source, CK_RV* result);
    CK_RV Assign(const CMechanismHolder& source);
    void Swap(CMechanismHolder& other);
    void Clear();
    const CK_MECHANISM* Get();
    CK_MECHANISM_TYPE Type() const { return m_type; }
    // The parameter, writable: the CBC updates carry their IV forward in it.
    ByteSpan Parameter() { return m_parameter; }

private:
    CK_MECHANISM_TYPE m_type = 0;
    Bytes m_parameter;
    CK_MECHANISM m_view{};
};

} // namespace useal
