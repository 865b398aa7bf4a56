// Key blobs: public keys, wrapped and plain session keys, out of the provider and into it.
#include "csp/context.h"

namespace useal {

BOOL CCspContext::OnExportKey(HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::OnImportKey(const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::_GetSKBlob(uint32_t, uint32_t, BYTE*, DWORD*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::_ExportRSAPublicKeyBlob(DWORD, BYTE*, DWORD*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::_ExportSM2PublicKeyBlob(DWORD, BYTE*, DWORD*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

BOOL CCspContext::_ImportKeySimpleBlob(ALG_ID, const BYTE*, DWORD, HCRYPTKEY*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}

} // namespace useal
