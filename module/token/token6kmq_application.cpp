// An application on the card with everything the module later expects in it (its PIN-wrap key, key slots, the
// key-update key, the two PINs and the store's three files), and the personalisation of a whole token.
#include "token/token6kmq.h"

#include "foundation/result.h"
#include "foundation/trace.h"
#include "token/card_exchange.h"
#include "token/card_layout.h"

#include <cstring>

namespace useal {

namespace {

// CREATE FILE 84 E0 01 00: an application DF.
constexpr uint8_t P1_CREATE_DF = 0x01;

// The PKI application's name in the application list and its DF name: the label without its padding.
constexpr char kPkiAppLabel[] = "KEYSTRAND-KSPK";
static_assert(sizeof kPkiAppLabel - 1 <= kPkiAppNameSize);

// The GM/T 0016 right that lets anyone create files: the PKI application's.
constexpr uint32_t kAnyoneRights = 0xFF;

// The label field holds 32 bytes and the error counter a nibble: what does not fit is refused before the card is
// touched, so that a refused personalisation leaves the card as it was.
bool FitsTheCard(const char* label, const char* soPin, uint8_t soRetries, const char* userPin, uint8_t userRetries) {
    return label && *label && strnlen(label, kLabelSize + 1) <= kLabelSize && soPin && userPin &&
           soRetries <= kMaxRetries && userRetries <= kMaxRetries;
}

KeyRecordHeader PinRecordHeader(KeyRecordHeader header, uint8_t retries) {
    header[kKeyRecordCounterAt] = RetryCounter(retries);
    return header;
}

} // namespace

CK_RV CToken6kMQ::guomi_CreateApplication(uint32_t dfId, const char* name, const char* soPin, uint8_t soRetries,
                                          const char* userPin, uint8_t userRetries, uint32_t createRights) {
    TRACE_SCOPE("guomi_CreateApplication");
    if (!name || !soPin || !userPin || dfId > 0xFFFF || soRetries > kMaxRetries || userRetries > kMaxRetries)
        return CKR_ARGUMENTS_BAD;

    // The DF name is the first 16 bytes of the name; the application list keeps it whole.
    std::array<uint8_t, kDfNameSize> dfName{};
    std::memcpy(dfName.data(), name, strnlen(name, kDfNameSize));
    const SecureBytes dfCreation =
        Join<SecureBytes>(BigEndian(static_cast<uint16_t>(dfId)), ApplicationFixedBytes(AccessCodeOf(createRights)),
                          dfName, FileManagementKey());
    if (SendProtected(*this, MakeCommand(CLA_SECURED, INS_CREATE_FILE, P1_CREATE_DF, 0x00, dfCreation),
                      FileManagementKey()) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    if (SendProtected(*this, CreateEfCommand(MakeEfCreationData(FID_TYPE15_FILE, kType15FileSize, kType15File)),
                      FileManagementKey()) != kSwSuccess)
        return CKR_DEVICE_ERROR;
    RETURN_IF_FAILED(_CreatePinWrapKey());
    RETURN_IF_FAILED(_InstallAppKeys());

    const auto writeRecord = [&](uint8_t p2, const KeyRecordHeader& header, ByteView body) {
        return SendProtected(*this, KeyRecordCommand(p2, header, body), FileManagementKey()) == kSwSuccess;
    };
    for (uint8_t keyId = KEY_ID_FIRST_RSA; keyId <= KEY_ID_LAST_RSA; ++keyId)
        if (!writeRecord(keyId, kRsaPrivateKeyRecord, kRsaPrivateKeyBody) ||
            !writeRecord(keyId, kRsaPublicKeyRecord, kRsaPublicKeyBody))
            return CKR_DEVICE_ERROR;
    for (uint8_t keyId = KEY_ID_FIRST_SM2; keyId <= KEY_ID_LAST_SM2; ++keyId)
        if (!writeRecord(keyId, kSm2KeyRecord, kInitialSm2KeyBody))
            return kSwNoAnswer;
    if (!writeRecord(0x00, kKeyUpdateKeyRecord, settings::kKeyUpdateKey))
        return CKR_DEVICE_ERROR;
    if (!writeRecord(0x00, PinRecordHeader(kUserPinRecord, userRetries),
                     GetPKIPin(reinterpret_cast<const uint8_t*>(userPin), static_cast<uint32_t>(strlen(userPin)))))
        return CKR_DEVICE_ERROR;
    if (!writeRecord(0x00, PinRecordHeader(kSoPinRecord, soRetries),
                     GetPKIPin(reinterpret_cast<const uint8_t*>(soPin), static_cast<uint32_t>(strlen(soPin)))))
        return CKR_DEVICE_ERROR;

    const auto createFile = [&](const EfCreationData& creation) {
        return SendProtected(*this, CreateEfCommand(creation), FileManagementKey()) == kSwSuccess;
    };
    if (!createFile(MakeEfCreationData(FID_STORE_INFO, kStoreInfoFileSize, kPlainFile)))
        return CKR_DEVICE_ERROR;
    const std::array<uint8_t, kStoreInfoFileSize> emptyInfo{};
    RETURN_IF_FAILED(cmdWriteBinary(FID_STORE_INFO, 0, emptyInfo.data(), kStoreInfoFileSize));
    if (!createFile(MakeEfCreationData(FID_STORE_PUB, kStoreObjectFileSize, kPlainFile)) ||
        !createFile(MakeEfCreationData(FID_STORE_PRV, kStoreObjectFileSize, kPrivateStoreFile)))
        return CKR_DEVICE_ERROR;

    m_storeInitFlag = false;
    return CKR_OK;
}

// The application's own SM2 key pair record, before its key slots.
CK_RV CToken6kMQ::_InstallAppKeys() {
    return SendProtected(*this, KeyRecordCommand(KEY_ID_APP_SM2, kSm2KeyRecord, kInitialSm2KeyBody),
                         FileManagementKey()) == kSwSuccess
               ? CKR_OK
               : CKR_DEVICE_ERROR;
}

// Formats the card and builds it anew: the MF, the label, the PKI application listed and created, the
// token-information record when one is given, and the file directory.
CK_RV CToken6kMQ::LowLevelPKIInit(const LowLevelInitParams* params, const uint8_t* tokenInfoRecord) {
    TRACE_SCOPE("LowLevelPKIInit");
    if (!params ||
        !FitsTheCard(params->label, params->soPin, params->soPinRetries, params->userPin, params->userPinRetries))
        return CKR_ARGUMENTS_BAD;
    RETURN_IF_FAILED(guomi_CreateMF());
    RETURN_IF_FAILED(SetLabel(params->label));
    RETURN_IF_FAILED(UpdateAppList(1, kPkiAppLabel, 1));
    RETURN_IF_FAILED(guomi_CreateApplication(FID_PKI_DF, kPkiAppLabel, params->soPin, params->soPinRetries,
                                             params->userPin, params->userPinRetries, kAnyoneRights));
    if (tokenInfoRecord)
        RETURN_IF_FAILED(WriteTokenInfoRecord(tokenInfoRecord));
    // Without its directory the application's files could not be created later.
    return CreateFileDirectory(kAppFileEntries, kAnyoneRights);
}

} // namespace useal
