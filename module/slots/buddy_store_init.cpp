// The store's bring-up, the fresh store files of a token initialisation (at low level, by C_InitToken, or around a
// newly created application), the key-index counts that the driver asks for, and the login PIN that the store keeps
// enciphered beside the token-information image for the provider's PIN prompt. The cache never reaches the card.
#include "crypto/des.h"
#include "foundation/branding.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "slots/buddy_store.h"
#include "slots/slot.h"

#include <build_settings.h>

#include <algorithm>
#include <cstring>

namespace useal {
namespace {

// The flags of a freshly initialised token: both PINs wait to be changed.
constexpr uint32_t kInitialisedFlags = CKF_SO_PIN_TO_BE_CHANGED | CKF_USER_PIN_TO_BE_CHANGED | CKF_TOKEN_INITIALIZED |
                                       CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
static_assert(kInitialisedFlags == 0x88040C);

// How the low-level initialisation compares the token's device-identification value with the module's.
enum DeviceIdCheck : uint8_t {
    kCheckAllBytes = 0, // and any mode not listed: all four bytes, or a token that carries four zero bytes
    kCheckBytes2And3 = 1,
    kCheckByte1 = 2,
    kCheckNothing = 3,
};

constexpr uint16_t kLowestInitVersion = 0x0101;

struct FileSize {
    StoreFileIndex file;
    uint32_t size;
};

// The block's image without what follows it; the caller holds the block's mutex.
void ClearImage(CShareMemory& block, uint32_t size) {
    const ByteSpan payload = block.GetPayload();
    std::ranges::fill(payload.first(std::min<size_t>(size, payload.size())), 0);
}

} // namespace

CK_RV CBuddyStore::Initialize(bool skip) {
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    return BuildPubInfo(false, skip);
}

CK_RV CBuddyStore::PostInitialize() {
    return CKR_OK;
}

CK_RV CBuddyStore::LowLevelInitToken(const LowLevelInitParams* params) {
    return InitToken(params);
}

CK_RV CBuddyStore::InitToken(const LowLevelInitParams* params) {
    TRACE_SCOPE("InitToken");
    if (!params)
        return CKR_ARGUMENTS_BAD;
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if ((params->versionMajor << 8 | params->versionMinor) < kLowestInitVersion)
        return CKR_ARGUMENTS_BAD;

    // The driver leaves FF bytes where it cannot read the value, which only the unchecked mode lets pass.
    uint8_t tokenId[4];
    m_pToken->GetOEM_ID(tokenId);
    const auto ownId = branding::DeviceId();
    switch (params->devIdCheckMode) {
    case kCheckBytes2And3:
        if (tokenId[2] != ownId[2] || tokenId[3] != ownId[3])
            return CKR_ARGUMENTS_BAD;
        break;
    case kCheckByte1:
        if (tokenId[1] != ownId[1])
            return CKR_ARGUMENTS_BAD;
        break;
    case kCheckNothing:
        break;
    default:
        if (!std::ranges::equal(tokenId, ownId) && !IsAllZero(tokenId)) {
            TRACE_ERROR("the token's device identification is not this module's");
            return CKR_TOKEN_NOT_RECOGNIZED;
        }
        break;
    }

    // A serial number that cannot be read leaves the record's field zero; the initialisation goes on.
    TokenInfoRecord record{};
    if (const CK_RV rv = _NewTokenInfoRecord(params, &record); rv != CKR_OK)
        TRACE_ERROR("_NewTokenInfoRecord return 0x%08X", static_cast<unsigned>(rv));
    record.flags = kInitialisedFlags;

    // Blocks that cannot hold the new files are refused before the card is touched. A block made anew here is
    // unfilled, so it stays true to the card whatever the personalisation does.
    const std::optional<std::wstring> serial = _SerialText();
    if (!serial)
        return CKR_DEVICE_ERROR;
    const uint32_t publicSize = record.publicSize;
    const uint32_t privateSize = record.privateSize;
    const FileSize sizes[] = {{kStoreFileInfo, kTokenInfoFileSize + kPinCacheSize},
                              {kStoreFilePublic, publicSize},
                              {kStoreFilePrivate, privateSize}};
    for (const auto& [file, size] : sizes)
        RETURN_IF_FAILED(_OpenBlock(file, *serial, size));

    RETURN_IF_FAILED(m_pToken->LowLevelPKIInit(params, reinterpret_cast<const uint8_t*>(&record)));
    m_Record = record;

    // The card's files are new: what the blocks held is gone.
    m_PubCardSize = m_PrvCardSize = 0;
    {
        if (m_ShmInfo.Lock() != kIpcOk)
            return CKR_CANT_LOCK;
        const LockShareMemoryHolder held(&m_ShmInfo.GetMutex());
        ClearImage(m_ShmInfo, kTokenInfoFileSize);
        m_ShmInfo.PayloadAs<TokenInfoFile>()->record = m_Record;
        m_InfoSeen = 0;
    }
    for (const StoreFileIndex file : {kStoreFilePublic, kStoreFilePrivate}) {
        CShareMemory& block = _Block(file);
        if (block.Lock() != kIpcOk)
            return CKR_CANT_LOCK;
        const LockShareMemoryHolder held(&block.GetMutex());
        ClearImage(block, block.GetSize());
        // Empty like the card's directory: filled, for every process to take in.
        block.IncreaseVersion();
        (file == kStoreFilePublic ? m_PubSeen : m_PrvSeen) = 0;
    }
    _ResetObjects();
    BuildPubInfo(true, false);
    BuildPrvInfo();
    return CKR_OK;
}

// A counter set back to 0 and raised by the next fill may come back to a value that another process took in last,
// and that process would keep the old files. So the counters move on: the new token-information file is read from
// the card here, and an object image whose directory on the card is empty is empty. Only what cannot be known so
// (the card does not answer, or a directory names blocks) is left unfilled for the builds.
CK_RV CBuddyStore::ReInitToken(const TokenInfoRecord& record) {
    TRACE_SCOPE("ReInitToken");
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    const std::optional<std::wstring> serial = _SerialText();
    const FileSize sizes[] = {{kStoreFileInfo, kTokenInfoFileSize + kPinCacheSize},
                              {kStoreFilePublic, record.publicSize},
                              {kStoreFilePrivate, record.privateSize}};
    for (const auto& [file, size] : sizes) {
        if (const CK_RV rv = serial ? _OpenBlock(file, *serial, size) : CKR_DEVICE_ERROR; rv != CKR_OK) {
            // The card holds the new application already. Images that cannot follow it are left unfilled, so that
            // no process writes their old directories onto it and whoever needs them next reads the card.
            for (CShareMemory* block : {&m_ShmInfo, &m_ShmPub, &m_ShmPrv}) {
                if (!block->IsOpen() || block->Lock() != kIpcOk)
                    continue;
                const LockShareMemoryHolder held(&block->GetMutex());
                block->ResetVersion();
                block->RefreshOtherSessions(false);
            }
            m_InfoSeen = m_PubSeen = m_PrvSeen = 0;
            return rv;
        }
    }
    m_Record = record;
    m_PubCardSize = m_PrvCardSize = 0;

    bool publicEmpty = false;
    bool privateEmpty = false;
    {
        if (m_ShmInfo.Lock() != kIpcOk)
            return CKR_CANT_LOCK;
        const LockShareMemoryHolder held(&m_ShmInfo.GetMutex());
        ClearImage(m_ShmInfo, kTokenInfoFileSize);
        auto& image = *m_ShmInfo.PayloadAs<TokenInfoFile>();
        image.record = record;
        if (_FillInfoImage() == CKR_OK) {
            m_ShmInfo.IncreaseVersion();
            publicEmpty = IsAllZero(RecordBytes(image.publicDir));
            privateEmpty = IsAllZero(RecordBytes(image.privateDir));
        } else {
            m_ShmInfo.ResetVersion();
        }
    }
    for (const auto& [file, empty] :
         {std::pair{kStoreFilePublic, publicEmpty}, std::pair{kStoreFilePrivate, privateEmpty}}) {
        CShareMemory& block = _Block(file);
        if (block.Lock() != kIpcOk)
            return CKR_CANT_LOCK;
        const LockShareMemoryHolder held(&block.GetMutex());
        ClearImage(block, block.GetSize());
        if (empty)
            block.IncreaseVersion();
        else
            block.ResetVersion();
    }
    m_InfoSeen = m_PubSeen = m_PrvSeen = 0;
    _ResetObjects();
    BuildPubInfo(true, false);
    BuildPrvInfo();
    return CKR_OK;
}

void CBuddyStore::_ResetObjects() {
    m_PubBlobs.clear();
    m_PrvBlobs.clear();
    for (BlockRangeSet* ranges : {&m_PubUsed, &m_PrvUsed, &m_PubToRead, &m_PrvToRead, &m_PubDirty, &m_PrvDirty,
                                  &m_PubFreedUnflushed, &m_PrvFreedUnflushed})
        ranges->clear();
    m_RecordDirty = m_PubDirDirty = m_PrvDirDirty = false;
    if (m_pSlot)
        m_pSlot->Logoff();
}

CK_RV CBuddyStore::PKIInitToken(const uint8_t* soPin, uint32_t soPinLength, const uint8_t* label32) {
    TRACE_SCOPE("PKIInitToken");
    if (!label32)
        return CKR_ARGUMENTS_BAD;
    char label[sizeof m_Record.label];
    std::memcpy(label, label32, sizeof label);
    if (!IsTokenInfoValid())
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    RETURN_IF_FAILED(m_pToken->VerifyPIN(1, CKU_SO, soPin, soPinLength));
    // The fresh file keeps the card's record but for the label and the flags, not this process's older copy.
    if (m_ShmInfo.IsOpen())
        RETURN_IF_FAILED(_FillUnfilledInfo());

    {
        if (m_ShmInfo.Lock() != kIpcOk)
            return CKR_CANT_LOCK;
        const LockShareMemoryHolder held(&m_ShmInfo.GetMutex());
        auto* image = m_ShmInfo.PayloadAs<TokenInfoFile>();
        if (!image)
            return CKR_HOST_MEMORY;
        if (m_ShmInfo.GetVersion() == 0)
            return CKR_DEVICE_ERROR;
        const uint16_t fid = m_pToken->GetStoreFileId(kStoreFileInfo);
        RETURN_IF_FAILED(StoreFileResult(m_pToken->cmdSelectFile(fid)));
        _TakeInRecord();
        TokenInfoFile fresh{};
        fresh.record = m_Record;
        fresh.record.flags = CKF_USER_PIN_TO_BE_CHANGED;
        std::memcpy(fresh.record.label, label, sizeof label);
        // The image follows the card: a write that fails leaves both as they were.
        RETURN_IF_FAILED(m_pToken->cmdWriteBinary(fid, 0, reinterpret_cast<const uint8_t*>(&fresh), sizeof fresh));
        m_Record = fresh.record;
        *image = fresh;
        m_ShmInfo.IncreaseVersion();
        // The directories on the card are empty: no freed block is named any more.
        m_PubFreedUnflushed.clear();
        m_PrvFreedUnflushed.clear();
        // Every image of an object file empties, also one that only other processes hold (the private image
        // before a login here): they would keep the objects that the card no longer has.
        // Without the serial number only the images that this process holds can be reached.
        const std::optional<std::wstring> serial = _SerialText();
        for (const StoreFileIndex file : {kStoreFilePublic, kStoreFilePrivate}) {
            CShareMemory* block = &_Block(file);
            CShareMemory heldElsewhere;
            if (!block->IsOpen()) {
                if (!serial || heldElsewhere.Open(BlockName(file, *serial), false) != kIpcOk)
                    continue;
                block = &heldElsewhere;
            }
            if (block->Lock() != kIpcOk)
                continue;
            const LockShareMemoryHolder fileHeld(&block->GetMutex());
            ClearImage(*block, block->GetSize());
            block->IncreaseVersion();
            if (block == &heldElsewhere)
                block->RefreshSessions();
        }
    }

    // The driver forms the card's value of the initial PIN from its text, as it does for every PIN it sets.
    const SecureBytes soValue = m_pToken->GetPKIPin(soPin, soPinLength);
    const CK_RV rv = m_pToken->ReloadUserPin(soValue, reinterpret_cast<const uint8_t*>(settings::kInitialUserPin),
                                             static_cast<uint32_t>(std::strlen(settings::kInitialUserPin)));
    if (rv == CKR_OK) {
        for (CShareMemory* block : {&m_ShmInfo, &m_ShmPub, &m_ShmPrv}) {
            if (!block->IsOpen() || block->Lock() != kIpcOk)
                continue;
            const LockShareMemoryHolder held(&block->GetMutex());
            block->RefreshSessions();
        }
    }
    return rv;
}

uint8_t CBuddyStore::GetInitParam1() {
    return m_Record.maxRsaKeyIndex;
}

uint8_t CBuddyStore::GetInitParam2() {
    return m_Record.maxEccKeyIndex;
}

CK_RV CBuddyStore::_WithPinCache(const std::function<CK_RV(ByteSpan cache)>& use) {
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (m_ShmInfo.Lock() != kIpcOk)
        return CKR_CANT_LOCK;
    const LockShareMemoryHolder held(&m_ShmInfo.GetMutex());
    uint32_t fileSize = 0;
    RETURN_IF_FAILED(_CardFileSize(kStoreFileInfo, &fileSize));
    const ByteSpan payload = m_ShmInfo.GetPayload();
    if (fileSize > payload.size() || payload.size() - fileSize < kPinCacheSize)
        return CKR_HOST_MEMORY;
    return use(payload.subspan(fileSize, kPinCacheSize));
}

CK_RV CBuddyStore::SetGlobalCache(const uint8_t* pin, uint32_t length) {
    TRACE_SCOPE("SetGlobalCache");
    if (!pin && length != 0)
        return CKR_ARGUMENTS_BAD;
    return _WithPinCache([&](ByteSpan cache) {
        // All zero is what a block that was never written holds: no PIN.
        CachedPin cryptogram;
        if (length != 0) {
            CachedPin plain;
            std::copy_n(pin, std::min<uint32_t>(length, kPinCacheSize), plain.begin());
            DesEcbEncrypt(cryptogram.data(), plain.data(), kPinCacheSize, settings::kPinCacheKey.data());
        }
        std::ranges::copy(cryptogram, cache.begin());
        // An unfilled block stays unfilled: it has not been read from the card.
        if (m_ShmInfo.GetVersion() != 0)
            m_ShmInfo.IncreaseVersion();
        return CKR_OK;
    });
}

CK_RV CBuddyStore::GetGlobalCache(CachedPin& pin) {
    TRACE_SCOPE("GetGlobalCache");
    return _WithPinCache([&](ByteSpan cache) -> CK_RV {
        if (IsAllZero(cache))
            return 1; // no PIN cached
        DesEcbDecrypt(pin.data(), cache.data(), kPinCacheSize, settings::kPinCacheKey.data());
        return CKR_OK;
    });
}

} // namespace useal
