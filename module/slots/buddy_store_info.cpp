// The store's record of the token (the first 114 bytes of the token-information file) and the PKCS#11 token
// information built from it. A change of the record goes into the shared image at once and onto the card before the
// setter answers.
#include "foundation/branding.h"
#include "foundation/padded_field.h"
#include "foundation/result.h"
#include "foundation/text.h"
#include "foundation/trace.h"
#include "slots/buddy_store.h"
#include "slots/slot.h"

#include <algorithm>
#include <cstring>

namespace useal {
namespace {

constexpr char kRecordTag[4] = {'K', 'S', 'F', 'S'};
// What every token of this store offers, whatever its record says.
constexpr CK_FLAGS kAlwaysSetFlags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
static_assert(kAlwaysSetFlags == 0x40D);

// The first min(length, 32) bytes of a zero-terminated label over 32 blanks.
void SetLabelField(char (&field)[32], const char* label) {
    std::memset(field, ' ', sizeof field);
    if (label)
        std::memcpy(field, label, strnlen(label, sizeof field));
}

} // namespace

CBuddyStore::CBuddyStore(CSlot* slot, bool firstProcess) : CStoreBase(slot), m_FirstProcess(firstProcess) {}

// The blocks close with their members.
CBuddyStore::~CBuddyStore() = default;

uint32_t CBuddyStore::GetStoreType() {
    return kBuddyStoreType;
}

bool CBuddyStore::IsTokenInfoValid() {
    return m_TokenInfo.flags != 0;
}

CK_RV CBuddyStore::GetTokenInfo(CK_TOKEN_INFO* info) {
    if (!info)
        return CKR_ARGUMENTS_BAD;
    _BuildTokenInfo(true);
    if (m_TokenInfo.flags == 0)
        return CKR_TOKEN_NOT_RECOGNIZED;
    *info = m_TokenInfo;
    return CKR_OK;
}

void CBuddyStore::_BuildTokenInfo(bool queryPinFlags) {
    m_TokenInfo = {};
    CK_TOKEN_INFO& info = m_TokenInfo;
    if (queryPinFlags && m_pToken) {
        PinInfo pins{};
        if (m_pToken->GetPinInfo(&pins) == CKR_OK)
            info.flags = pins.flags;
    }
    info.flags |= m_Record.flags | kAlwaysSetFlags;
    // A store without both object files cannot keep objects: the token is not one of ours, or not yet.
    if (m_Record.publicSize == 0 || m_Record.privateSize == 0)
        info.flags = 0;

    std::memcpy(info.label, m_Record.label, sizeof info.label);
    std::memset(info.manufacturerID, ' ', sizeof info.manufacturerID);
    WideToPaddedUtf8(info.manufacturerID, branding::TokenManufacturer().c_str(), sizeof info.manufacturerID);
    std::memcpy(info.model, m_Record.model, sizeof info.model);
    std::memcpy(info.serialNumber, m_Record.serialNumber, sizeof info.serialNumber);
    info.ulMaxPinLen = m_Record.maxPinLen;
    info.ulMinPinLen = m_Record.minPinLen;
    info.ulTotalPublicMemory = m_Record.publicSize;
    info.ulFreePublicMemory = m_PubFree;
    info.ulTotalPrivateMemory = m_Record.privateSize;
    info.ulFreePrivateMemory = m_PrvFree;
    info.hardwareVersion = {m_Record.hardwareVersion[0], m_Record.hardwareVersion[1]};
    info.firmwareVersion = {m_Record.firmwareVersion[0], m_Record.firmwareVersion[1]};
}

CK_RV CBuddyStore::_NewTokenInfoRecord(const LowLevelInitParams* params, TokenInfoRecord* record) {
    if (!params || !record)
        return CKR_ARGUMENTS_BAD;
    TokenInfoRecord& r = *record;
    r = {};
    std::memcpy(r.tag, kRecordTag, sizeof r.tag);
    const CK_VERSION version = branding::StoreFormatVersion();
    r.versionMajor = version.major;
    r.versionMinor = version.minor;
    const auto deviceId = branding::DeviceId();
    std::ranges::copy(deviceId, r.deviceId);
    SetLabelField(r.label, params->label);

    std::memset(r.model, ' ', sizeof r.model);
    if (m_pToken) {
        // The driver writes its model text without a terminator and without being told the room: give it plenty.
        char model[64];
        std::memset(model, ' ', sizeof model);
        if (m_pToken->GetTokenModel(reinterpret_cast<uint8_t*>(model)) == CKR_OK)
            std::memcpy(r.model, model, sizeof r.model);
    } else {
        const std::string model = WStringToString(branding::TokenModel(), 0);
        std::memcpy(r.model, model.data(), std::min(model.size(), sizeof r.model));
    }

    r.maxPinLen = branding::MaxUserPinLength();
    r.minPinLen = branding::MinUserPinLength();
    r.publicSize = params->publicSize;
    r.privateSize = params->privateSize;
    r.publicDirCount = kPublicDirEntries;
    r.privateDirCount = kPrivateDirEntries;
    r.maxRsaKeyIndex = params->rsaKeyIndexCount;
    r.spareInitByte = params->spareInitByte;
    r.timeoutMs = params->timeoutMs;
    r.hardwareVersion[0] = 1;
    r.firmwareVersion[0] = 1;

    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    uint8_t serial[8]{};
    RETURN_IF_FAILED(m_pToken->GetSerialNumber(serial));
    char digits[2 * sizeof serial + 1];
    if (BinToHexA(digits, serial, sizeof serial) != 2 * sizeof serial)
        return CKR_ARGUMENTS_BAD;
    std::memcpy(r.serialNumber, digits, sizeof r.serialNumber);
    return CKR_OK;
}

void CBuddyStore::_TakeInRecord() {
    // Another process may have changed the record since this one took the image in: a setter changes one field of
    // the record that everybody sees, and writes nobody's change back undone.
    const auto* image = m_ShmInfo.PayloadAs<TokenInfoFile>();
    if (image && m_ShmInfo.GetVersion() != 0)
        m_Record = image->record;
}

CK_RV CBuddyStore::_WriteRecord(const char* failureTrace, const std::function<bool(TokenInfoRecord&)>& change) {
    // Over an image that holds nothing of the card this process's own copy of the record, older than the card's
    // when another process changed it since, would go back to the card whole.
    if (m_ShmInfo.IsOpen())
        RETURN_IF_FAILED(_FillUnfilledInfo());
    if (m_ShmInfo.Lock() != kIpcOk)
        return CKR_CANT_LOCK;
    const LockShareMemoryHolder held(&m_ShmInfo.GetMutex());
    auto* image = m_ShmInfo.PayloadAs<TokenInfoFile>();
    if (!image)
        return CKR_HOST_MEMORY;
    if (m_ShmInfo.GetVersion() == 0)
        return CKR_DEVICE_ERROR;
    _TakeInRecord();
    if (!change(m_Record))
        return CKR_OK;
    image->record = m_Record;
    m_RecordDirty = true;
    if (const CK_RV rv = FlushDirtyMemToToken(); rv != CKR_OK) {
        TRACE_ERROR("%s return 0x%08X", failureTrace, static_cast<unsigned>(rv));
        return rv;
    }
    _BuildTokenInfo(false);
    return CKR_OK;
}

CK_RV CBuddyStore::SetTokenLabel(const char* label) {
    if (!label)
        return CKR_ARGUMENTS_BAD;
    return _WriteRecord("SetTokenLabel_FlushDirtyMemToToken", [label](TokenInfoRecord& record) {
        SetLabelField(record.label, label);
        return true;
    });
}

CK_RV CBuddyStore::SetTokenInfoFlag(uint32_t flags) {
    return _WriteRecord("SetTokenInfoFlag_FlushDirtyMemToToken", [flags](TokenInfoRecord& record) {
        if (record.flags == flags)
            return false;
        record.flags = flags;
        return true;
    });
}

CK_RV CBuddyStore::WriteTokenInfoFlag(uint32_t flags) {
    return _WriteRecord("SetTokenInfoFlag_FlushDirtyMemToToken", [flags](TokenInfoRecord& record) {
        record.flags = flags;
        return true;
    });
}

CK_RV CBuddyStore::SetTokenTimeout(uint32_t milliseconds) {
    return _WriteRecord("SetTokenTimeout_FlushDirtyMemToToken", [milliseconds](TokenInfoRecord& record) {
        record.timeoutMs = milliseconds;
        return true;
    });
}

CK_RV CBuddyStore::GetTokenTimeout(uint32_t* milliseconds) {
    if (!milliseconds)
        return CKR_ARGUMENTS_BAD;
    *milliseconds = m_Record.timeoutMs;
    return CKR_OK;
}

} // namespace useal
