// What the slot and the provider read of an X.509 certificate: whether it may serve for smart-card logon, and its
// subject alternative names. A certificate is DER, and every failure of the platform's certificate functions is
// answered with false.
#pragma once

#include <windows.h>

#include <cstdint>

namespace useal {

// True when the certificate has no enhanced-key-usage extension (every usage allowed) or its extension lists smart-card
// logon or the certificate-request agent. The NotBefore time is written whenever the certificate opens.
bool IsSmartCardLogonCert(const uint8_t* der, uint32_t length, FILETIME* notBefore);

// The last other name (a user principal name, say) and the last RFC 822 name of the certificate. Each size is in
// characters: given as the room of its buffer, it comes back as the name's length. A name is copied, with its zero,
// only when it is shorter than the room; a null buffer or a room of 0 asks for the length alone. Both sizes are
// required; false when the certificate has no alternative names or one cannot be decoded.
bool GetCertSubjectAltNames(const uint8_t* der, uint32_t length, wchar_t* otherName, uint32_t* otherNameSize,
                            wchar_t* rfc822Name, uint32_t* rfc822NameSize);

} // namespace useal
