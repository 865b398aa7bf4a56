// The SKF session keys: secret-key objects of the slot whose label carries the algorithm identifier that set them,
// how one is made in place of the one before it, the card mechanisms that the identifier selects, and the rule that
// a call joins only the operation that its own key started.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"
#include "skf/skf_frame.h"

#include <cstdint>
#include <optional>
#include <span>

namespace useal {

class CP11ObjBase;
class CP11Session;
class CSlot;

// Every session key of the interface has 16 bytes.
inline constexpr size_t kSessionKeySize = 16;
using SessionKeyValue = std::span<const uint8_t, kSessionKeySize>;

// Whether the identifier names a session key: SM1, SSF33 or SMS4 in one of their five modes.
bool IsSessionKeyAlgorithm(uint32_t algId);

// The slot holds one session key of each identifier and kind; a private one (an imported key) is used only with the
// user logged in, and stands beside the public one of its identifier.
struct SessionKeyKind {
    uint32_t algId;
    bool isPrivate;
};

// Makes the session key of that identifier and kind anew through `session`: the slot's key of the same identifier and
// kind goes first, and its handle with it; then the new key is made with `value`, or without one from the slot's
// random generator. SAR_INVALIDPARAMERR for an identifier of no session key; SAR_FAIL, with *handle null, when the
// new key cannot be made.
ULONG ReplaceSessionKey(CSlot& slot, const CP11Session* session, SessionKeyKind kind,
                        std::optional<SessionKeyValue> value, HANDLE* handle);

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
