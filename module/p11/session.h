// The state of one session, shared by the three interfaces: a PKCS#11 session is a CP11Session, a provider handle a
// CCspContext, and the SKF layer works in the CSession of its application handle.
#pragma once

#include "slots/slot_environment.h"

#include <cstdint>

namespace useal {

class CSession : public ISlotSession {
public:
    explicit CSession(uint32_t slotId);
    virtual ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // The handle under which the session is known: derived from the object's address and a tag drawn at
    // construction, computed anew at each call.
    uint32_t GetHandle() const override;
    bool IsReadWrite() const override { return m_rw != 0; }
    // Draws a new tag, and with it a new handle; for a handle that collides with one in use.
    void RedrawHandleTag();

    uint32_t m_handleTag = 0; // 0 to 99
    uint32_t m_slotId;        // 0: no slot (a provider context not bound yet)
    uint8_t m_rw = 0;         // 1 for a read/write session
};

// A PKCS#11 session: a CSession with the running MAC of the SKF MAC functions.
class CP11Session final : public CSession {
public:
    explicit CP11Session(uint32_t slotId) : CSession(slotId) {}

    uint8_t m_macValue[16];
};

} // namespace useal
