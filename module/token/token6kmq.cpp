/*
 * Covers the driver's lifetime and its fixed answers: construction registers the built-in
 * mechanisms, destruction disconnects, and key index limits are passed on from the owner.
 */
#include "token/token6kmq.h"

#include "token/mechanism_table.h"

namespace useal {

// Touches no card: the first ConnectToken does.
CToken6kMQ::CToken6kMQ(ITokenOwner* owner, const std::wstring& readerName) : CTokenBase(owner, readerName) {
    _InsertMechanisms(kBuiltInMechanisms);
}

CToken6kMQ::~CToken6kMQ() {
    // In a destructor this virtual call runs this class's version, even when a derived class
    // overrides it.
    DisConnectToken();
}

uint32_t CToken6kMQ::GetTokenType() {
    return kTokenType;
}

bool CToken6kMQ::GetStoreInitFlag() {
    return m_storeInitFlag;
}

uint8_t CToken6kMQ::GetMaxRSAKeyIndex() {
    // Without an owner the limit is 0.
    return m_owner ? m_owner->GetMaxRSAKeyIndex() : 0;
}

uint8_t CToken6kMQ::GetMaxECCKeyIndex() {
    return m_owner ? m_owner->GetMaxECCKeyIndex() : 0;
}

// Slots that keep their place in the interface and that nothing calls.
CK_RV CToken6kMQ::Reserved8() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
bool CToken6kMQ::Reserved37() {
    return false;
}
CK_RV CToken6kMQ::Reserved48() {
    // Reserved48, Reserved49 and Reserved89 report success without touching the card, unlike the
    // slots that answer CKR_FUNCTION_NOT_SUPPORTED.
    return CKR_OK;
}
CK_RV CToken6kMQ::Reserved49() {
    return CKR_OK;
}
CK_RV CToken6kMQ::Reserved89() {
    return CKR_OK;
}
CK_RV CToken6kMQ::ECCPublicKeyOp() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CToken6kMQ::HashInit() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CToken6kMQ::HashUpdate() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CToken6kMQ::HashFinal() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CToken6kMQ::WriteTaggedData() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

} // namespace useal
