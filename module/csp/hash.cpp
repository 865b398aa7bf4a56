// The provider hash object.
#include "csp/hash.h"

#include "csp/context.h"

namespace useal {

CCspHash::CCspHash() = default;
CCspHash::~CCspHash() = default;

BOOL CCspHash::Create(ALG_ID, uint32_t, uint32_t) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL)); // not built yet
}
void CCspHash::ResetDigest() {}
BOOL CCspHash::HashData(const BYTE*, DWORD) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL));
}
BOOL CCspHash::HMACHashData(const BYTE*, DWORD, uint32_t) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL));
}
BOOL CCspHash::GetHashValue(BYTE*, DWORD*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL));
}
BOOL CCspHash::SetHashValue(const BYTE*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL));
}
BOOL CCspHash::SetHMACInfo(const HMAC_INFO*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL));
}
BOOL CCspHash::SetSM2ID(const BYTE*, DWORD) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL));
}
BOOL CCspHash::SetSM2PubKey(const BYTE*) {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL));
}
BOOL CCspHash::Close() {
    return CspFail(static_cast<uint32_t>(E_NOTIMPL));
}

} // namespace useal
