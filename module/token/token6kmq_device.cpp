// Read-only facts about the device: serial number, label, space, the device-authentication algorithm, the
// device-identification value and the version of the card's operating system.
#include "token/token6kmq.h"

#include <algorithm>

namespace useal {
namespace {

constexpr size_t kSerialNumberSize = 8;
constexpr size_t kLabelSize = 32;
constexpr size_t kSpaceInfoSize = 9;
constexpr size_t kDevAuthAlgIdSize = 1;
constexpr size_t kDeviceIdSize = 4;
// The operating-system record; its byte 12 holds the version, major and minor in its two hexadecimal digits.
constexpr uint8_t kCosRecordSize = 0x16;
constexpr size_t kCosVersionByte = 12;

} // namespace

namespace {

// GET DATA 00 CA 01 P2: the answer, at most the capacity, into the caller's buffer.
CK_RV GetData(CToken6kMQ& token, uint8_t p2, uint8_t* out, size_t capacity) {
    if (!out)
        return CKR_ARGUMENTS_BAD;
    const CApdu getData(CLA_ISO, INS_GET_DATA, P1_GET_DATA, p2);
    uint32_t length = static_cast<uint32_t>(capacity);
    return token.im_TransmitAPDU(&getData, out, &length, nullptr, 0, SM_MODE_PLAIN, kCommandTimeout) == kSwSuccess
               ? CKR_OK
               : CKR_DEVICE_ERROR;
}

} // namespace

CK_RV CToken6kMQ::GetSerialNumber(uint8_t* out8) {
    return GetData(*this, P2_SERIAL_NUMBER, out8, kSerialNumberSize);
}

CK_RV CToken6kMQ::GetLabel(uint8_t* out32) {
    return GetData(*this, P2_LABEL, out32, kLabelSize);
}

CK_RV CToken6kMQ::GetSpaceInfo(uint8_t* out9) {
    return GetData(*this, P2_SPACE_INFO, out9, kSpaceInfoSize);
}

CK_RV CToken6kMQ::GetDevAuthAlgId(uint8_t* out1) {
    return GetData(*this, P2_DEV_AUTH_ALG_ID, out1, kDevAuthAlgIdSize);
}

CK_RV CToken6kMQ::GetOEM_ID(uint8_t* out4) {
    if (!out4)
        return CKR_ARGUMENTS_BAD;
    std::fill_n(out4, kDeviceIdSize, 0xFF);
    const CApdu apdu(CLA_PROPRIETARY, INS_DEVICE_INFO, P1_DEVICE_ID, 0x00, 0, nullptr, kDeviceIdSize);
    const uint16_t status = _Command(apdu, out4, kDeviceIdSize);
    if (status == kSwSuccess)
        return CKR_OK;
    return status == kSwCannotSerialise ? CKR_ARGUMENTS_BAD : CKR_DEVICE_ERROR;
}

// The version's two digits as they stand in the byte: 0x10 is 1.0. A card's status word is the result of a failure.
CK_RV CToken6kMQ::GetCosVer(uint8_t* out2) {
    if (!out2)
        return CKR_ARGUMENTS_BAD;
    uint8_t record[kCosRecordSize]{};
    const CApdu apdu(CLA_PROPRIETARY, INS_DEVICE_INFO, P1_COS_RECORD, 0x00, 0, nullptr, kCosRecordSize);
    uint32_t got = 0;
    const uint16_t status = _Command(apdu, record, sizeof record, &got);
    if (status != kSwSuccess)
        return status;
    if (got <= kCosVersionByte)
        return CKR_DEVICE_ERROR;
    const uint8_t version = record[kCosVersionByte];
    out2[0] = version >> 4;
    out2[1] = version & 0x0F;
    return CKR_OK;
}

} // namespace useal
