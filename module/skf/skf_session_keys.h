// The SKF session keys as the cipher and MAC calls meet them: secret-key objects of the slot whose label carries the
// algorithm identifier that set them, the card mechanisms that identifier selects, and the rule that a call joins
// only the operation that its own key started.
#pragma once

#include "foundation/cryptoki.h"
#include "skf/skf_frame.h"

#include <cstdint>

namespace useal {

class CP11ObjBase;
class CP11Session;

// The cipher mechanisms of one algorithm identifier.
struct SessionKeyMode {
    uint32_t algId;
    CK_MECHANISM_TYPE plain;  // PaddingType 0
    CK_MECHANISM_TYPE padded; // PaddingType 1
    bool chained;             // the mechanism takes the IV of the parameter
    CK_MECHANISM_TYPE mac;    // the CBC mechanism of the same cipher
};

// Null for a mode that the card's ciphers do not run (CFB, OFB) and for an unknown identifier.
const SessionKeyMode* FindSessionKeyMode(uint32_t algId);

// The identifier that the key was set with: the first four bytes of its label, little-endian; 0 without.
uint32_t SessionKeyAlgorithm(const CP11ObjBase& key);

// The caller's parameter as the card mechanism's parameter: the first IVLen bytes of the structure, which are its IV.
// False when IVLen claims more than the IV field holds.
bool ParameterOf(const BLOCKCIPHERPARAM& parameter, CK_MECHANISM_TYPE type, bool chained, CK_MECHANISM& mechanism);

enum class KeyOperation : uint8_t { Encrypt, Decrypt, Mac };

// Whether a call with the key of `objectHandle`, which the prologue found, may go on with the session's running
// operation of that kind: SAR_INVALIDHANDLEERR when the operation runs under another key, SAR_FAIL when no operation
// of that kind runs, else SAR_OK.
ULONG JoinOperation(const CP11Session& session, uint32_t objectHandle, KeyOperation operation);

} // namespace useal
