#include "token/token_base.h"

#include "foundation/result.h"
#include "foundation/trace.h"
#include "token/apdu.h"
#include "token/card_commands.h"
#include "token/status_words.h"

#include <mbedtls/md5.h>

#include <algorithm>

namespace useal {

CTokenBase::CTokenBase(ITokenOwner* owner, const std::wstring& readerName) : m_owner(owner), m_readerName(readerName) {}

CTokenBase::~CTokenBase() = default;

CK_RV CTokenBase::KeyIndexToKeyId(uint8_t keyIndex, uint8_t* keyId) {
    const bool known = keyIndex < kKeyIdTable.size();
    if (keyId)
        *keyId = known ? kKeyIdTable[keyIndex] : 0;
    return known ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CTokenBase::KeyIdToKeyIndex(uint8_t keyId, uint8_t* keyIndex) {
    const auto found = std::ranges::find(kKeyIdTable, keyId);
    const bool known = found != kKeyIdTable.end();
    if (keyIndex)
        *keyIndex = known ? static_cast<uint8_t>(found - kKeyIdTable.begin()) : 0xFF;
    return known ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CTokenBase::SetPinIds(uint8_t, uint8_t) {
    return CKR_OK;
}

// The card compares PINs in this form; 0xFF never occurs in it.
SecureBytes CTokenBase::GetPKIPin(const uint8_t* pin, uint32_t length) {
    TRACE_SCOPE("CTokenBase_GetPKIPin");
    if (!pin)
        return {};
    SecureBytes digest(16);
    if (mbedtls_md5_ret(pin, length, digest.data()) != 0)
        return {};
    std::ranges::replace(digest, uint8_t{0xFF}, uint8_t{0xFE});
    return digest;
}

CK_RV CTokenBase::GetVerifiedPin(PinValue& out) {
    out = m_verifiedPin;
    return CKR_OK;
}

uint8_t CTokenBase::GetMinRSAKeyIndex() {
    return 1;
}

uint8_t CTokenBase::GetMinECCKeyIndex() {
    return 1;
}

uint8_t CTokenBase::GetMaxECCKeyIndex() {
    return 11;
}

uint32_t CTokenBase::GetTokenFlags() {
    return m_tokenInfo.flags;
}

CK_RV CTokenBase::BeginKeyGeneration(uint32_t) {
    return CKR_OK;
}

bool CTokenBase::IsMechanismSupported(CK_MECHANISM_TYPE type) const {
    const auto row = m_mechanisms.find(type);
    return row != m_mechanisms.end() && (row->second.flags & CKF_HW) != 0;
}

CK_RV CTokenBase::cmdGetHardwareInfo(HardwareInfo* info) {
    TRACE_SCOPE("cmdGetHardwareInfo");
    if (!info || info->version != 1 || info->request > 2)
        return CKR_ARGUMENTS_BAD;
    const uint32_t storeType = m_owner ? m_owner->GetStoreType() : 0;
    if (info->request == 2) {
        *info = HardwareInfo{};
        info->storeType = storeType;
        return CKR_OK;
    }
    if (info->request == 1)
        info->storeType = storeType;

    info->atrLength = sizeof info->atr;
    RETURN_IF_FAILED(GetAtr(info->atr, &info->atrLength));
    RETURN_IF_FAILED(GetSerialNumber(info->serialNumber));
    info->serialNumberLength = 8;
    RETURN_IF_FAILED(GetCosVer(info->cosVersion));

    // The hardware answer is optional: class byte and word, or the word alone.
    info->hardwareClass = 0xFF;
    info->hardwareWord = 0xFFFFFFFF;
    const CApdu hardware(CLA_PROPRIETARY, INS_HARDWARE_INFO, 0x00, P2_HARDWARE_INFO);
    uint8_t answer[5];
    uint32_t got = sizeof answer;
    if (im_TransmitAPDU(&hardware, answer, &got, nullptr, 0, SM_MODE_PLAIN, kCommandTimeout) == kSwSuccess) {
        const auto word = [&](size_t at) {
            return uint32_t{answer[at]} << 24 | answer[at + 1] << 16 | answer[at + 2] << 8 | answer[at + 3];
        };
        if (got == 5) {
            info->hardwareClass = answer[0];
            info->hardwareWord = word(1);
        } else if (got == 4) {
            info->hardwareWord = word(0);
        }
    }
    info->fileSystemKind = m_owner && m_owner->GetSlotStoreType() != 0 ? 1 : 4;
    return CKR_OK;
}

// Erasing a personalised card takes its SO PIN: a wrong one erases nothing. A card without the PKI application has
// no SO PIN to ask for.
CK_RV CTokenBase::ResetFileSystem(const uint8_t* soPin, uint32_t length) {
    HardwareInfo info{};
    info.version = 1;
    info.request = 1;
    RETURN_IF_FAILED(cmdGetHardwareInfo(&info));
    if (info.fileSystemKind == 4)
        return CKR_OK;

    const CApdu select(CLA_ISO, INS_SELECT, P1_SELECT_BY_NAME, 0x00, kPkiAppNameSize, kPkiAppName.data());
    const uint16_t status = im_TransmitAPDU(&select, nullptr, nullptr, nullptr, 0, SM_MODE_PLAIN, kCommandTimeout);
    if (status == kSwSuccess)
        RETURN_IF_FAILED(VerifyPIN(true, CKU_SO, soPin, length));
    else if (status != kSwFileNotFound)
        return CKR_DEVICE_ERROR;
    RETURN_IF_FAILED(DeleteMF());
    // The erased card's PINs are gone: a kept one would only cost a try of whatever PIN the card is given next.
    m_verifiedPin = PinValue();
    return CKR_OK;
}

// What a driver without the command answers.
CK_RV CTokenBase::Reserved42() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::SSF33EcbCipher(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint8_t*, uint32_t, uint8_t,
                                 uint8_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::SSF33CbcEncrypt(uint32_t, const uint8_t*, uint32_t, const uint8_t*, const uint8_t*, uint8_t*,
                                  uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::SSF33CbcDecrypt(uint32_t, const uint8_t*, uint32_t, const uint8_t*, const uint8_t*, uint8_t*,
                                  uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::SCB2EcbCipher(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint8_t*, uint32_t, uint8_t,
                                uint8_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::SCB2CbcEncrypt(uint32_t, const uint8_t*, uint32_t, const uint8_t*, const uint8_t*, uint8_t*,
                                 uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::SCB2CbcDecrypt(uint32_t, const uint8_t*, uint32_t, const uint8_t*, const uint8_t*, uint8_t*,
                                 uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::SMS4EcbCipher(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint8_t*, uint32_t, uint8_t,
                                uint8_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::SMS4CbcEncrypt(uint32_t, const uint8_t*, uint32_t, uint8_t*, const uint8_t*, uint8_t*, uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::SMS4CbcDecrypt(uint32_t, const uint8_t*, uint32_t, uint8_t*, const uint8_t*, uint8_t*, uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::ImportSecretKey(uint8_t, uint32_t, const uint8_t*, uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::ImportSelf(uint8_t, uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::Reserved81() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::TransmitAPDU(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t, const uint8_t*, uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::Reserved96() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::Reserved97() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::Reserved98() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::Reserved99() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenBase::Reserved100() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

} // namespace useal
