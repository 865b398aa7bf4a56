// The one security descriptor of every named kernel object that the module creates: the processes of all local
// sessions, of any interactive user and of low integrity, must be able to reach the mutexes, events and mappings.
#pragma once

#include "share/source/kernel_owners.h"

#include <windows.h>

#include <cstdint>
#include <vector>

namespace useal {

class SecurityAttributes {
public:
    enum Label : uint8_t {
        kLowIntegrityLabel, // low-integrity processes may open the objects for writing
        kNoLabel,           // what systems without integrity levels, or a creation that refuses the label, get
    };

    // Full access for the local system and administrators; read, write and synchronize for interactive users.
    explicit SecurityAttributes(Label label = kLowIntegrityLabel);
    virtual ~SecurityAttributes();
    SecurityAttributes(const SecurityAttributes&) = delete;
    SecurityAttributes& operator=(const SecurityAttributes&) = delete;

    // Null when no descriptor could be built: the object then gets the platform's default security.
    SECURITY_ATTRIBUTES* Get() { return m_built ? &m_attributes : nullptr; }

private:
    bool _BuildAccessList();
    void _AddLowIntegrityLabel();

    SECURITY_ATTRIBUTES m_attributes{};
    SECURITY_DESCRIPTOR m_descriptor{};
    std::vector<uint8_t> m_accessList;        // the DACL, which the descriptor points into
    Owned<void, LocalFree> m_labelDescriptor; // holds the SACL that the descriptor points into
    OwnedLibrary m_advapi;
    bool m_built = false;
};

// Built when the module loads, freed when it unloads.
extern SecurityAttributes g_securityAttributes;

} // namespace useal
