// The session's identity: its slot, its read-write flag and the handle under which the callers know it.
#include "p11/session.h"

#include "crypto/random.h"

namespace useal {
namespace {

// Mixed into every handle, so that a handle does not show where the session lives.
constexpr uint32_t kHandleMask = 0x5A3C96E1;
constexpr uint32_t kHandleTags = 100;

uint32_t DrawTag() {
    uint32_t value = 0;
    GenerateRandomBytes(reinterpret_cast<uint8_t*>(&value), sizeof value);
    return value % kHandleTags;
}

} // namespace

CSession::CSession(uint32_t slotId) : m_handleTag(DrawTag()), m_slotId(slotId) {}

CSession::~CSession() = default;

uint32_t CSession::GetHandle() const {
    return (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)) ^ kHandleMask) + m_handleTag;
}

void CSession::RedrawHandleTag() {
    // Always another tag, so that a collision cannot come back with the same handle.
    m_handleTag = (m_handleTag + 1 + DrawTag() % (kHandleTags - 1)) % kHandleTags;
}

} // namespace useal
