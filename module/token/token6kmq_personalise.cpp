// Personalisation and the top of the card's file system: formatting, the device-identification value and label, the
// MF with its keys and its two files, the application list, the token-information record and the model text.
#include "token/token6kmq.h"

#include "build_settings.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "token/application_left.h"
#include "token/card_exchange.h"
#include "token/card_layout.h"

#include <algorithm>
#include <cstring>

namespace useal {

namespace {

// The model text, without a terminator.
constexpr char kTokenModel[] = "uSeal6200MQ";

// PUT DATA 84 EC P1 00.
constexpr uint8_t P1_PUT_DEVICE_ID = 0x02;
constexpr uint8_t P1_PUT_LABEL = 0x12;
// CREATE FILE 84 E0 00 84: the MF.
constexpr uint8_t P1_CREATE_MF = 0x00;
constexpr uint8_t P2_CREATE_MF = 0x84;

CApdu DeleteMfCommand() {
    return MakeCommand(CLA_SECURED, INS_DELETE_FILE, 0x00, 0x00, BigEndian(FID_MF));
}

// The length of a zero-terminated text, or `limit + 1` when it runs on beyond `limit`.
size_t BoundedLength(const char* text, size_t limit) {
    return strnlen(text, limit + 1);
}

} // namespace

// The card without an MF answers the DELETE with an error and counts as formatted.
CK_RV CToken6kMQ::FormatToken() {
    SelectFile(*this, FID_MF);
    switch (SendProtected(*this, DeleteMfCommand(), SecureMessagingKey())) {
    case kSwCannotSerialise:
        return SelectPKIApp(kPkiAppName.data(), kPkiAppName.size()) == CKR_OK ? CKR_ARGUMENTS_BAD
                                                                              : CKR_TOKEN_NOT_RECOGNIZED;
    case kSwNoAnswer:
        return CKR_DEVICE_ERROR;
    default:
        return CKR_OK;
    }
}

CK_RV CToken6kMQ::DeleteMF() {
    SelectFile(*this, FID_MF);
    return SendProtected(*this, DeleteMfCommand(), SecureMessagingKey()) == kSwSuccess ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CToken6kMQ::SetOEM_ID(const uint8_t* id4) {
    if (!id4)
        return CKR_ARGUMENTS_BAD;
    const uint16_t status = SendProtected(
        *this, MakeCommand(CLA_SECURED, INS_PUT_DATA, P1_PUT_DEVICE_ID, 0x00, ByteView(id4, 4)), SecureMessagingKey());
    if (status == kSwSuccess)
        return CKR_OK;
    return status == kSwCannotSerialise ? CKR_ARGUMENTS_BAD : CKR_DEVICE_ERROR;
}

// 1 to 32 bytes, zero-padded to the whole field.
CK_RV CToken6kMQ::SetLabel(const char* label) {
    if (!label)
        return CKR_ARGUMENTS_BAD;
    const size_t length = BoundedLength(label, kLabelSize);
    if (length == 0 || length > kLabelSize)
        return CKR_ARGUMENTS_BAD;
    std::array<uint8_t, kLabelSize> field{};
    std::memcpy(field.data(), label, length);
    const uint16_t status =
        SendProtected(*this, MakeCommand(CLA_SECURED, INS_PUT_DATA, P1_PUT_LABEL, 0x00, field), SecureMessagingKey());
    return status == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

// Formats the card and leaves an MF with the device-authentication key, the PIN-wrap key pair, the device record and
// an empty application list. The results mix CK_RV values, 0xFFFF and a status word, as callers have always seen.
CK_RV CToken6kMQ::guomi_CreateMF() {
    TRACE_SCOPE("guomi_CreateMF");
    RETURN_IF_FAILED(FormatToken());
    RETURN_IF_FAILED(SetOEM_ID(settings::kDeviceId.data()));

    CardAnswer cosRecord =
        SendPlain(*this, MakeCommand(CLA_PROPRIETARY, INS_DEVICE_INFO, P1_COS_RECORD, 0x00, {}, kCosRecordSize), 32);
    if (!cosRecord.Ok() || cosRecord.data.size() < kCosRecordSize)
        return CKR_DEVICE_ERROR;

    const SecureBytes mfCreation = Join<SecureBytes>(BigEndian(FID_MF), kMfFixedBytes, kMfName, FileManagementKey());
    if (SendProtected(*this, MakeCommand(CLA_SECURED, INS_CREATE_FILE, P1_CREATE_MF, P2_CREATE_MF, mfCreation),
                      SecureMessagingKey()) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    RETURN_IF_FAILED(_CreatePinWrapKey());

    // The device record is the card's own record with this build's device-identification value in it.
    std::copy_n(settings::kDeviceId.begin() + 1, 3, cosRecord.data.begin() + kDeviceIdInCosRecord);
    if (SendProtected(*this,
                      CreateEfCommand(MakeEfCreationData(FID_DEVICE_RECORD, kDeviceRecordSize, kDeviceRecordFile)),
                      FileManagementKey()) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    RETURN_IF_FAILED(
        cmdWriteBinary(FID_DEVICE_RECORD, 0, cosRecord.data.data() + kDeviceRecordFrom, kDeviceRecordSize));

    if (SendProtected(*this, CreateEfCommand(MakeEfCreationData(FID_APP_LIST, kAppListSize, kPlainFile)),
                      FileManagementKey()) != kSwSuccess)
        return kSwNoAnswer;
    const std::array<uint8_t, kAppListSize> emptyList{};
    if (cmdWriteBinary(FID_APP_LIST, 0, emptyList.data(), kAppListSize) != CKR_OK)
        return kSwNoAnswer;

    const uint16_t status = SendProtected(
        *this, KeyRecordCommand(0x00, kDevAuthKeyRecord, TextBytes(settings::kDeviceAuthKey)), FileManagementKey());
    return status == kSwSuccess ? CKR_OK : status;
}

// In the directory that is current, the MF or a new application. The PIN commands wrap their blocks under this key.
CK_RV CToken6kMQ::_CreatePinWrapKey() {
    if (SendProtected(*this, KeyRecordCommand(KEY_ID_PIN_WRAP, kPinWrapKeyRecord, kInitialSm2KeyBody),
                      FileManagementKey()) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    if (SM2GenerateKeyPair(KEY_ID_PIN_WRAP, 0, 0, KEY_TYPE_SM2_PAIR) != CKR_OK)
        return CKR_DEVICE_ERROR;
    std::array<uint8_t, 64> publicKey{};
    uint32_t length = publicKey.size();
    return SM2ReadPubKey(KEY_ID_PIN_WRAP, KEY_TYPE_SM2_PAIR, publicKey.data(), &length) == CKR_OK ? CKR_OK
                                                                                                  : CKR_DEVICE_ERROR;
}

// Adds to the first free entry, or frees every entry of exactly this name. A full list takes no more.
CK_RV CToken6kMQ::UpdateAppList(uint8_t appId, const char* name, uint32_t add) {
    if (!name || (add && appId == 0))
        return CKR_ARGUMENTS_BAD;
    const size_t nameLength = BoundedLength(name, kMaxAppNameLength);
    if (nameLength > kMaxAppNameLength)
        return CKR_ARGUMENTS_BAD;
    const ByteView wanted(reinterpret_cast<const uint8_t*>(name), nameLength);

    RETURN_IF_FAILED(cmdSelectFile(FID_APP_LIST));
    std::array<uint8_t, kAppListSize> list{};
    RETURN_IF_FAILED(cmdReadBinary(FID_APP_LIST, list.data(), 0, kAppListSize));

    const auto entry = [&](size_t i) { return ByteSpan(list).subspan(i * kAppListEntrySize, kAppListEntrySize); };
    if (add) {
        size_t free = 0;
        while (free < kAppListEntries && entry(free)[0] != 0)
            ++free;
        if (free == kAppListEntries)
            return CKR_DEVICE_MEMORY;
        std::ranges::fill(entry(free), 0);
        entry(free)[0] = appId;
        std::ranges::copy(wanted, entry(free).begin() + 1);
    } else {
        for (size_t i = 0; i < kAppListEntries; ++i) {
            const ByteSpan field = entry(i).subspan(1, kAppNameField);
            const ByteView held =
                ByteView(field).first(strnlen(reinterpret_cast<const char*>(field.data()), field.size()));
            if (entry(i)[0] != 0 && SameBytes(held, wanted))
                std::ranges::fill(entry(i), 0);
        }
    }
    return cmdWriteBinary(FID_APP_LIST, 0, list.data(), kAppListSize);
}

// The name of the first listed application. Selecting the MF makes the card forget the application's login.
CK_RV CToken6kMQ::guomi_GetValidDFName(uint8_t* out33, uint32_t* length) {
    TRACE_SCOPE("guomi_GetValidDFName");
    if (!length)
        return CKR_ARGUMENTS_BAD;
    if (cmdSelectFile(FID_MF) != CKR_OK) {
        *length = 0;
        return CKR_OK;
    }
    g_needReLogin = true;
    if (cmdSelectFile(FID_APP_LIST) != CKR_OK) {
        *length = 0;
        return CKR_OK;
    }
    std::array<uint8_t, kAppListSize> list{};
    RETURN_IF_FAILED(cmdReadBinary(FID_APP_LIST, list.data(), 0, kAppListSize));
    *length = 0;
    for (size_t i = 0; i < kAppListEntries; ++i) {
        const ByteView entry = ByteView(list).subspan(i * kAppListEntrySize, kAppListEntrySize);
        if (entry[0] == 0)
            continue;
        const ByteView name = entry.subspan(1, kAppNameField);
        if (out33)
            std::ranges::copy(name, out33);
        *length = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(name.data()), name.size()));
        break;
    }
    return CKR_OK;
}

CK_RV CToken6kMQ::WriteTokenInfoRecord(const uint8_t* record) {
    if (!record)
        return CKR_ARGUMENTS_BAD;
    const uint16_t fid = GetStoreFileId(0);
    RETURN_IF_FAILED(cmdSelectFile(fid));
    return cmdWriteBinary(fid, 0, record, kTokenInfoRecordSize);
}

CK_RV CToken6kMQ::GetTokenModel(uint8_t* out) {
    if (!out)
        return CKR_ARGUMENTS_BAD;
    std::memcpy(out, kTokenModel, sizeof kTokenModel - 1);
    return CKR_OK;
}

// The key travels enciphered under the key-update key.
CK_RV CToken6kMQ::cmdWriteKeyUpdate(uint8_t keyId, uint8_t usage, const uint8_t* key, uint8_t keyLength) {
    TRACE_SCOPE("cmdWriteKeyUpdate");
    TRACE("bKeyID = 0x%08X ,nUsage = 0x%08X,nKeyLen = 0x%08X", static_cast<unsigned>(keyId),
          static_cast<unsigned>(usage), static_cast<unsigned>(keyLength));
    if (!key || keyLength == 0)
        return CKR_ARGUMENTS_BAD;
    const uint16_t status =
        SendProtected(*this, MakeCommand(CLA_SECURED, INS_WRITE_KEY_UPDATE, usage, keyId, ByteView(key, keyLength)),
                      settings::kKeyUpdateKey, SM_MODE_ENC_MAC);
    return status == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

} // namespace useal
