// Hashes of a context, signatures with the container's private keys, verification and keys derived from hashes.
#include "csp/context.h"

namespace useal {

BOOL CCspContext::OnCreateHash(ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::OnHashData(HCRYPTHASH, const BYTE*, DWORD, DWORD) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::OnSetHashParam(HCRYPTHASH, DWORD, const BYTE*, DWORD) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::OnGetHashParam(HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::OnDestroyHash(HCRYPTHASH) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::OnSignHash(HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::OnVerifySignature(HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::OnDeriveKey(ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

} // namespace useal
