// The keys of a context: the key pairs of its container and the session keys that it made, with their parameters.
#include "csp/context.h"

namespace useal {

BOOL CCspContext::OnGenKey(ALG_ID, DWORD, HCRYPTKEY*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::OnDestroyKey(HCRYPTKEY) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::OnGetKeyParam(HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::OnSetKeyParam(HCRYPTKEY, DWORD, const BYTE*, DWORD) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::_GenerateKey(bool, ALG_ID, uint32_t, HCRYPTKEY*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::_GenRSAKeyPair(ALG_ID, DWORD) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::_GenSM2KeyPair(ALG_ID, DWORD) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

uint32_t CCspContext::_GetKeyType(uint32_t) const {
    return 0x80000000; // not built yet
}

BOOL CCspContext::_GetRSAKeyObj(DWORD, DWORD*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::_GetCertValue(DWORD, BYTE*, DWORD*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

void CCspContext::_SetKeyPairLabel(DWORD, const uint8_t*, uint32_t) {}

BOOL CCspContext::_GetKeyModulus(DWORD, uint32_t, BYTE*, DWORD*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

} // namespace useal
