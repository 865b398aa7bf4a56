// The card's transparent files: select, size, read and write in pieces that fit a command, delete.
#include "foundation/trace.h"
#include "token/token6kmq.h"

#include <build_settings.h>

#include <algorithm>

namespace useal {
namespace {

// A write piece, whatever the card's APDU size; a read piece is that size less this.
constexpr uint32_t kWritePiece = 2044;
constexpr uint32_t kReadPieceMargin = 128;
// Offsets travel in P1 P2: no byte of a file lies beyond this.
constexpr uint32_t kAddressableSize = 0x10000;

bool IsAddressable(uint32_t offset, uint32_t length) {
    return offset < kAddressableSize && length <= kAddressableSize - offset;
}

CApdu SelectByFid(uint16_t fid) {
    const auto bytes = BigEndian(fid);
    return {CLA_ISO, INS_SELECT, P1_SELECT_BY_FID, 0x00, 2, bytes.data()};
}

} // namespace

CK_RV CToken6kMQ::cmdGetFileSize(uint16_t fid, uint32_t* size) {
    TRACE_SCOPE("cmdGetFileSize");
    TRACE("FID = 0x%04X", fid);
    const CApdu select = SelectByFid(fid);
    uint8_t answer[100];
    uint32_t got = 0;
    uint16_t status = _Command(select, answer, sizeof answer, &got);
    // A file of the application is not found while another DF is current.
    if (status == kSwFileNotFound) {
        if (SelectPKIApp(kPkiAppName.data(), kPkiAppNameSize) != CKR_OK)
            return CKR_TOKEN_NOT_RECOGNIZED;
        status = _Command(select, answer, sizeof answer, &got);
    }
    if (status != kSwSuccess)
        return status;
    // The answer ends with the file's size.
    if (got < 2)
        return CKR_DEVICE_ERROR;
    if (size)
        *size = answer[got - 2] << 8 | answer[got - 1];
    return CKR_OK;
}

CK_RV CToken6kMQ::cmdSelectFile(uint16_t fid) {
    TRACE_SCOPE("cmdSelectFile");
    uint32_t size = 0;
    return cmdGetFileSize(fid, &size);
}

CK_RV CToken6kMQ::SelectFileByFID(const uint8_t* fid2) {
    TRACE_SCOPE("SelectPKIApp");
    const CApdu select(CLA_ISO, INS_SELECT, P1_SELECT_BY_FID, 0x00, 2, fid2);
    return im_TransmitAPDU(&select, nullptr, nullptr, nullptr, 0, SM_MODE_PLAIN, kCommandTimeout) == kSwSuccess
               ? CKR_OK
               : CKR_TOKEN_NOT_RECOGNIZED;
}

CK_RV CToken6kMQ::cmdReadBinary(uint16_t fid, uint8_t* out, uint32_t offset, uint32_t length) {
    TRACE_SCOPE("cmdReadBinary");
    TRACE("ulOffset = %d, ulSize = %d", offset, length);
    if (length == 0)
        return CKR_OK;
    if (!out || !IsAddressable(offset, length))
        return CKR_ARGUMENTS_BAD;
    const uint32_t piece = m_maxApduDataSize - kReadPieceMargin;
    for (uint32_t done = 0; done < length;) {
        const uint32_t size = std::min(piece, length - done);
        const uint32_t at = offset + done;
        const CApdu read(CLA_PROPRIETARY, INS_READ_BINARY, at >> 8 & 0xFF, at & 0xFF, 0, nullptr, size);
        uint32_t got = 0;
        uint16_t status = _Command(read, out + done, size, &got);
        // The card lost the current file: select it again and repeat the piece once.
        if (status == kSwFileLost) {
            if (cmdSelectFile(fid) != CKR_OK)
                return CKR_DEVICE_ERROR;
            status = _Command(read, out + done, size, &got);
        }
        // A short piece would leave a hole in the caller's data.
        if (status != kSwSuccess || got != size)
            return CKR_DEVICE_ERROR;
        done += size;
    }
    return CKR_OK;
}

CK_RV CToken6kMQ::cmdWriteBinary(uint16_t fid, uint32_t offset, const uint8_t* data, uint32_t length) {
    TRACE_SCOPE("cmdWriteBinary");
    TRACE("ulOffset = %d, ulSize = %d", offset, length);
    if (length == 0)
        return CKR_OK;
    if (!data || !IsAddressable(offset, length))
        return CKR_ARGUMENTS_BAD;
    for (uint32_t done = 0; done < length;) {
        const uint32_t size = std::min(kWritePiece, length - done);
        const uint32_t at = offset + done;
        const CApdu update(CLA_PROPRIETARY, INS_UPDATE_BINARY, at >> 8 & 0xFF, at & 0xFF, size, data + done);
        const auto send = [&] {
            return im_TransmitAPDU(&update, nullptr, nullptr, nullptr, 0, SM_MODE_PLAIN, kCommandTimeout);
        };
        uint16_t status = send();
        if (status == kSwFileLost) {
            if (cmdSelectFile(fid) != CKR_OK)
                return CKR_DEVICE_ERROR;
            status = send();
        }
        if (status == kSwSecurityNotMet)
            return CKR_USER_NOT_LOGGED_IN;
        if (status != kSwSuccess)
            return CKR_DEVICE_ERROR;
        done += size;
    }
    return CKR_OK;
}

CK_RV CToken6kMQ::cmdDeleteFile(uint8_t fileKind, uint16_t fid) {
    const auto bytes = BigEndian(fid);
    const CApdu remove(CLA_SECURED, INS_DELETE_FILE, fileKind, 0x00, 2, bytes.data());
    const auto& key = settings::kFileManagementKey;
    return im_TransmitAPDU(&remove, nullptr, nullptr, key.data(), key.size(), SM_MODE_MAC, kCommandTimeout) ==
                   kSwSuccess
               ? CKR_OK
               : CKR_DEVICE_ERROR;
}

uint16_t CToken6kMQ::GetStoreFileId(uint32_t index) {
    constexpr uint16_t kStoreFiles[] = {FID_STORE_INFO, FID_STORE_PUB, FID_STORE_PRV};
    return index < std::size(kStoreFiles) ? kStoreFiles[index] : FID_NONE;
}

} // namespace useal
