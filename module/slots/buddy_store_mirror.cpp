// The three store files in named shared memory: one block per file, slot and token, mapped by every process of the
// terminal session. A block is read from the card only while its change counter is 0 (unfilled); from then on the
// processes work on the block, see each other's changes by the counter, and the process that changes a block writes
// the changed ranges back itself: data first, then the directories that point at it.
#include "foundation/branding.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "slots/buddy_store.h"
#include "slots/slot.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace useal {
namespace {

constexpr uint32_t kInfoBlockMinSize = kTokenInfoFileSize + kPinCacheSize;
constexpr size_t kRecordSize = sizeof(TokenInfoRecord);
constexpr size_t kPublicDirAt = offsetof(TokenInfoFile, publicDir);
constexpr size_t kPrivateDirAt = offsetof(TokenInfoFile, privateDir);
constexpr size_t kPublicDirSize = sizeof(TokenInfoFile::publicDir);
constexpr size_t kPrivateDirSize = sizeof(TokenInfoFile::privateDir);

// The part of an object file that both its image and the card hold; the card's size is 0 while unknown.
uint32_t Bound(const CShareMemory& block, uint32_t cardSize) {
    return cardSize == 0 ? block.GetSize() : std::min(block.GetSize(), cardSize);
}

bool Inside(uint32_t offset, uint32_t size, uint32_t bound) {
    return offset <= bound && size <= bound - offset;
}

// Not open, or holding nothing of the card yet.
bool IsUnfilled(CShareMemory& block) {
    if (!block.IsOpen() || block.Lock() != kIpcOk)
        return true;
    const LockShareMemoryHolder held(&block.GetMutex());
    return block.GetVersion() == 0;
}

// Copies this block into the same-named blocks of the other local sessions; under the block's mutex.
void Publish(CShareMemory& block) {
    if (block.IsOpen() && block.Lock() == kIpcOk) {
        const LockShareMemoryHolder held(&block.GetMutex());
        block.RefreshSessions();
    }
}

} // namespace

std::wstring CBuddyStore::BlockName(uint32_t index, const std::wstring& serialText) const {
    wchar_t name[160];
    const uint32_t slotId = m_pSlot ? m_pSlot->GetSlotID() : 0;
    std::swprintf(name, std::size(name), L"%ls_%X_%X_%ls", branding::InstanceId().c_str(), slotId, index,
                  serialText.c_str());
    return name;
}

std::optional<std::wstring> CBuddyStore::_SerialText() {
    uint8_t serial[8]{};
    if (!m_pToken || m_pToken->GetSerialNumber(serial) != CKR_OK)
        return std::nullopt;
    char digits[2 * sizeof serial + 1];
    BinToHexA(digits, serial, sizeof serial);
    return std::wstring(digits, digits + 2 * sizeof serial);
}

CShareMemory& CBuddyStore::_Block(StoreFileIndex file) {
    switch (file) {
    case kStoreFilePublic:
        return m_ShmPub;
    case kStoreFilePrivate:
        return m_ShmPrv;
    default:
        return m_ShmInfo;
    }
}

CK_RV CBuddyStore::_CardFileSize(StoreFileIndex file, uint32_t* size) {
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    return StoreFileResult(m_pToken->cmdGetFileSize(m_pToken->GetStoreFileId(file), size));
}

CK_RV CBuddyStore::_OpenBlock(StoreFileIndex file, const std::wstring& serialText, uint32_t size) {
    CShareMemory& block = _Block(file);
    if (block.IsOpen() && block.GetSize() >= size)
        return CKR_OK;
    block.Close();
    const std::wstring name = BlockName(file, serialText);
    if (block.Open(name, m_FirstProcess) != kIpcOk && block.Create(name, size, true, {}) != kIpcOk)
        return CKR_HOST_MEMORY;
    if (block.GetSize() >= size)
        return CKR_OK;
    // An existing block keeps its size, and the image must never be written beyond it. Closed, it goes unless
    // another process holds it; then a new one has the size asked for.
    block.Close();
    if (block.Create(name, size, true, {}) == kIpcOk && block.GetSize() >= size)
        return CKR_OK;
    TRACE_ERROR("block %u holds %u bytes, %u needed", static_cast<unsigned>(file), block.GetSize(),
                static_cast<unsigned>(size));
    block.Close();
    return CKR_HOST_MEMORY;
}

CK_RV CBuddyStore::_FillInfoImage() {
    const uint16_t fid = m_pToken->GetStoreFileId(kStoreFileInfo);
    uint32_t fileSize = 0;
    RETURN_IF_FAILED(StoreFileResult(m_pToken->cmdGetFileSize(fid, &fileSize)));
    const ByteSpan image = m_ShmInfo.GetPayload().first(m_ShmInfo.GetSize() - kPinCacheSize);
    const uint32_t length = std::min<uint32_t>(fileSize, static_cast<uint32_t>(image.size()));
    if (const CK_RV rv = m_pToken->cmdReadBinary(fid, image.data(), 0, length); rv != CKR_OK) {
        // The counter stays 0, so that nobody takes this in and the next build reads again.
        std::ranges::fill(image.subspan(kRecordSize), 0);
        return rv;
    }
    std::ranges::fill(image.subspan(length), 0);
    return CKR_OK;
}

CK_RV CBuddyStore::BuildInfo(bool isPublic) {
    return isPublic ? BuildPubInfo(false, false) : BuildPrvInfo();
}

CK_RV CBuddyStore::BuildPubInfo(bool force, bool skip) {
    TRACE_SCOPE("BuildPubInfo");
    if (skip)
        return CKR_OK;
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    const std::optional<std::wstring> serial = _SerialText();
    if (!serial)
        return CKR_DEVICE_ERROR;
    // A new block holds the file as the card sizes it, and the PIN cache after it.
    if (!m_ShmInfo.IsOpen() && m_ShmInfo.Open(BlockName(kStoreFileInfo, *serial), m_FirstProcess) != kIpcOk) {
        uint32_t fileSize = 0;
        RETURN_IF_FAILED(_CardFileSize(kStoreFileInfo, &fileSize));
        RETURN_IF_FAILED(_OpenBlock(kStoreFileInfo, *serial, std::max(fileSize + kPinCacheSize, kInfoBlockMinSize)));
    }
    RETURN_IF_FAILED(_OpenBlock(kStoreFileInfo, *serial, kInfoBlockMinSize));
    // Placement and the directory's take-in stop at the card file's end.
    if (m_PubCardSize == 0)
        RETURN_IF_FAILED(_CardFileSize(kStoreFilePublic, &m_PubCardSize));

    bool filled = false;
    {
        if (m_ShmInfo.Lock() != kIpcOk)
            return CKR_CANT_LOCK;
        const LockShareMemoryHolder held(&m_ShmInfo.GetMutex());
        if (m_ShmInfo.GetVersion() == 0) {
            RETURN_IF_FAILED(_FillInfoImage());
            m_ShmInfo.IncreaseVersion();
            filled = true;
        } else if (force) {
            m_ShmInfo.IncreaseVersion();
        }
        const TokenInfoFile& image = *m_ShmInfo.PayloadAs<TokenInfoFile>();
        TRACE_HEX(kTracePlain, "Read Token Info", &image.record, kRecordSize);
        TRACE_HEX(kTracePlain, "Read Pub offset size ", image.publicDir, kPublicDirSize);
        TRACE_HEX(kTracePlain, "Read Pri offset size ", image.privateDir, kPrivateDirSize);
    }
    // Read from the card, the directories no longer name a block that this process freed without writing back.
    if (_LoadObjectBlobs(Image::TokenInfo) && filled) {
        m_PubFreedUnflushed.clear();
        m_PrvFreedUnflushed.clear();
    }

    RETURN_IF_FAILED(_OpenBlock(kStoreFilePublic, *serial, m_TokenInfo.ulTotalPublicMemory));
    RETURN_IF_FAILED(_FillObjectImage(kStoreFilePublic, force));
    Publish(m_ShmInfo);
    Publish(m_ShmPub);
    TRACE_WARN("Succeed to build public info!");
    return CKR_OK;
}

CK_RV CBuddyStore::_FillUnfilledInfo() {
    if (IsUnfilled(m_ShmInfo))
        return BuildPubInfo(false, false);
    return CKR_OK;
}

CK_RV CBuddyStore::BuildPrvInfo() {
    TRACE_SCOPE("BuildPrvInfo");
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (m_PrvCardSize == 0)
        RETURN_IF_FAILED(_CardFileSize(kStoreFilePrivate, &m_PrvCardSize));
    // The blocks to read come from the private directory: it must be the card's, and taken in.
    if (IsUnfilled(m_ShmInfo))
        RETURN_IF_FAILED(BuildPubInfo(false, false));
    else
        _LoadObjectBlobs(Image::TokenInfo);

    {
        CSlot* const slot = m_ShmPrv.IsOpen() ? nullptr : m_pSlot;
        if (slot)
            RETURN_IF_FAILED(slot->Lock());
        const LockSlotHolder slotHeld(slot);
        const std::optional<std::wstring> serial = _SerialText();
        if (!serial)
            return CKR_DEVICE_ERROR;
        RETURN_IF_FAILED(_OpenBlock(kStoreFilePrivate, *serial, m_TokenInfo.ulTotalPrivateMemory));
    }
    RETURN_IF_FAILED(_FillObjectImage(kStoreFilePrivate, false));
    Publish(m_ShmPrv);
    return CKR_OK;
}

CK_RV CBuddyStore::_FillObjectImage(StoreFileIndex file, bool force) {
    const bool isPublic = file == kStoreFilePublic;
    CShareMemory& block = _Block(file);
    {
        if (block.Lock() != kIpcOk)
            return CKR_CANT_LOCK;
        const LockShareMemoryHolder held(&block.GetMutex());
        if (block.GetVersion() == 0) {
            (isPublic ? m_PubToRead : m_PrvToRead) = _RangesToRead(file);
            RETURN_IF_FAILED(isPublic ? _ReadPubBlocks() : _ReadPrvBlocks());
            block.IncreaseVersion();
        } else if (force) {
            block.IncreaseVersion();
        }
    }
    _LoadObjectBlobs(isPublic ? Image::Public : Image::Private);
    return CKR_OK;
}

BlockRangeSet CBuddyStore::_RangesToRead(StoreFileIndex file) {
    const bool isPublic = file == kStoreFilePublic;
    const uint32_t bound = Bound(_Block(file), isPublic ? m_PubCardSize : m_PrvCardSize);
    BlockRangeSet ranges;
    for (const BlockRange& range : isPublic ? m_PubUsed : m_PrvUsed) {
        if (Inside(range.offset, range.size, bound))
            ranges.insert(range);
        else
            TRACE_ERROR("%s block at %u of %u bytes lies outside its file: not read", isPublic ? "Pub" : "Pri",
                        static_cast<unsigned>(range.offset), static_cast<unsigned>(range.size));
    }
    _MergeRanges(ranges);
    return ranges;
}

CK_RV CBuddyStore::_ReadPubBlocks() {
    return _ReadBlocks(kStoreFilePublic);
}

CK_RV CBuddyStore::_ReadPrvBlocks() {
    return _ReadBlocks(kStoreFilePrivate);
}

CK_RV CBuddyStore::_ReadBlocks(StoreFileIndex file) {
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (m_pSlot)
        RETURN_IF_FAILED(m_pSlot->Lock());
    const LockSlotHolder slotHeld(m_pSlot);
    CShareMemory& block = _Block(file);
    if (block.Lock() != kIpcOk)
        return CKR_CANT_LOCK;
    const LockShareMemoryHolder held(&block.GetMutex());
    const ByteSpan image = block.GetPayload();
    if (!block.IsOpen() || image.empty())
        return CKR_HOST_MEMORY;
    const bool isPublic = file == kStoreFilePublic;
    const BlockRangeSet& toRead = isPublic ? m_PubToRead : m_PrvToRead;
    if (toRead.empty())
        return CKR_OK;

    const uint16_t fid = m_pToken->GetStoreFileId(file);
    uint32_t fileSize = 0;
    RETURN_IF_FAILED(StoreFileResult(m_pToken->cmdGetFileSize(fid, &fileSize)));
    (isPublic ? m_PubCardSize : m_PrvCardSize) = fileSize;
    const uint32_t bound = std::min(fileSize, static_cast<uint32_t>(image.size()));
    for (const BlockRange& range : toRead) {
        if (range.size == 0)
            continue;
        if (!Inside(range.offset, range.size, bound)) {
            TRACE_ERROR("%s range at %u of %u bytes lies outside its file: not read", isPublic ? "Pub" : "Pri",
                        static_cast<unsigned>(range.offset), static_cast<unsigned>(range.size));
            continue;
        }
        RETURN_IF_FAILED(m_pToken->cmdReadBinary(fid, image.data() + range.offset, range.offset, range.size));
    }
    block.IncreaseVersion();
    _LoadObjectBlobs(isPublic ? Image::Public : Image::Private);
    return CKR_OK;
}

bool CBuddyStore::_LoadObjectBlobs(Image image) {
    if (!m_ShmInfo.IsOpen())
        return false;
    if (image == Image::TokenInfo) {
        if (m_ShmInfo.Lock() != kIpcOk)
            return false;
        const LockShareMemoryHolder held(&m_ShmInfo.GetMutex());
        const uint32_t version = m_ShmInfo.GetVersion();
        const auto* info = m_ShmInfo.PayloadAs<TokenInfoFile>();
        // An unfilled image is not the card's: it is filled before anybody takes it in.
        if (version == 0 || version == m_InfoSeen || !info)
            return false;
        m_Record = info->record;
        _RebuildUsedBlocks();
        _BuildTokenInfo(false);
        m_InfoSeen = version;
        return true;
    }

    const bool isPublic = image == Image::Public;
    CShareMemory& block = isPublic ? m_ShmPub : m_ShmPrv;
    uint32_t& seen = isPublic ? m_PubSeen : m_PrvSeen;
    if (!block.IsOpen() || block.Lock() != kIpcOk)
        return false;
    const LockShareMemoryHolder held(&block.GetMutex());
    if (m_ShmInfo.Lock() != kIpcOk)
        return false;
    const LockShareMemoryHolder infoHeld(&m_ShmInfo.GetMutex());
    const uint32_t version = block.GetVersion();
    const auto* info = m_ShmInfo.PayloadAs<TokenInfoFile>();
    if (version == 0 || version == seen || !info || m_ShmInfo.GetVersion() == 0)
        return false;

    auto& blobs = isPublic ? m_PubBlobs : m_PrvBlobs;
    blobs.clear();
    const ByteView bytes = block.GetPayload();
    const uint32_t bound = Bound(block, isPublic ? m_PubCardSize : m_PrvCardSize);
    const std::span<const StoreDirEntry> directory =
        isPublic ? std::span<const StoreDirEntry>(info->publicDir) : std::span<const StoreDirEntry>(info->privateDir);
    const char* const kind = isPublic ? "Pub" : "Pri";
    for (const StoreDirEntry& entry : directory) {
        if (entry.size == 0)
            continue;
        // A damaged directory must not make the store read beyond the image.
        if (!Inside(entry.offset, entry.size, bound)) {
            TRACE_ERROR("%s object offset = %x, size = %x lies outside its file: passed over", kind, entry.offset,
                        entry.size);
            continue;
        }
        const ByteView record = bytes.subspan(entry.offset, entry.size);
        const unsigned id = record.size() >= 2 ? record[0] | record[1] << 8 : 0;
        TRACE("%s object offset = %x, object id = %x\n", kind, entry.offset, id);
        blobs[entry.offset] = ToSecureBytes(record);
    }
    seen = version;
    return true;
}

uint32_t CBuddyStore::_MergeRanges(BlockRangeSet& ranges) {
    uint32_t total = 0;
    for (auto it = ranges.begin(); it != ranges.end();) {
        if (it->size == 0) {
            it = ranges.erase(it);
            continue;
        }
        for (auto next = std::next(it);
             next != ranges.end() && it->offset + it->size == next->offset && it->size + next->size <= UINT16_MAX;
             next = std::next(it)) {
            it->size = static_cast<uint16_t>(it->size + next->size);
            ranges.erase(next);
        }
        total += it->size;
        ++it;
    }
    return total;
}

CK_RV CBuddyStore::_FlushRanges(StoreFileIndex file) {
    const bool isPublic = file == kStoreFilePublic;
    BlockRangeSet& dirty = isPublic ? m_PubDirty : m_PrvDirty;
    if (dirty.empty())
        return CKR_OK;
    CShareMemory& block = _Block(file);
    if (block.Lock() != kIpcOk)
        return CKR_CANT_LOCK;
    const LockShareMemoryHolder held(&block.GetMutex());
    const uint16_t fid = m_pToken->GetStoreFileId(file);
    RETURN_IF_FAILED(StoreFileResult(m_pToken->cmdSelectFile(fid)));
    _MergeRanges(dirty);
    const ByteView image = block.GetPayload();
    for (const BlockRange& range : dirty) {
        TRACE("write %s store,offset = %d,size = %d", isPublic ? "Pub" : "Pri", range.offset, range.size);
        // Placement never goes beyond the image; a range that does is not written, and neither is its directory.
        if (!Inside(range.offset, range.size, static_cast<uint32_t>(image.size())))
            return CKR_GENERAL_ERROR;
        RETURN_IF_FAILED(m_pToken->cmdWriteBinary(fid, range.offset, image.data() + range.offset, range.size));
        block.IncreaseVersion();
    }
    dirty.clear();
    block.RefreshSessions();
    return CKR_OK;
}

CK_RV CBuddyStore::FlushDirtyMemToToken() {
    TRACE_SCOPE("CTokenBase_FlushDirtyMemToToken");
    TRACE("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    const auto failed = [this](CK_RV rv) {
        TRACE_ERROR("write-back failed: 0x%08X", static_cast<unsigned>(rv));
        _RevertToCard();
        return rv;
    };
    // Every byte of a block reaches the card before a directory entry that points at it.
    if (const CK_RV rv = _FlushRanges(kStoreFilePublic); rv != CKR_OK)
        return failed(rv);
    if (const CK_RV rv = _FlushRanges(kStoreFilePrivate); rv != CKR_OK)
        return failed(rv);
    if (!m_RecordDirty && !m_PubDirDirty && !m_PrvDirDirty)
        return CKR_OK;

    if (m_ShmInfo.Lock() != kIpcOk)
        return failed(CKR_CANT_LOCK);
    const LockShareMemoryHolder held(&m_ShmInfo.GetMutex());
    const uint16_t fid = m_pToken->GetStoreFileId(kStoreFileInfo);
    if (const CK_RV rv = StoreFileResult(m_pToken->cmdSelectFile(fid)); rv != CKR_OK)
        return failed(rv);
    const ByteView image = m_ShmInfo.GetPayload();
    if (image.size() < kTokenInfoFileSize)
        return failed(CKR_HOST_MEMORY);
    const auto write = [&](size_t at, size_t size) {
        return m_pToken->cmdWriteBinary(fid, static_cast<uint32_t>(at), image.data() + at, static_cast<uint32_t>(size));
    };
    if (m_RecordDirty) {
        if (const CK_RV rv = write(0, kRecordSize); rv != CKR_OK)
            return failed(rv);
        m_RecordDirty = false;
    }
    if (m_PubDirDirty) {
        if (const CK_RV rv = write(kPublicDirAt, kPublicDirSize); rv != CKR_OK)
            return failed(rv);
        m_PubDirDirty = false;
        m_PubFreedUnflushed.clear();
        Publish(m_ShmPub);
    }
    if (m_PrvDirDirty) {
        if (const CK_RV rv = write(kPrivateDirAt, kPrivateDirSize); rv != CKR_OK)
            return failed(rv);
        m_PrvDirDirty = false;
        m_PrvFreedUnflushed.clear();
        Publish(m_ShmPrv);
    }
    m_ShmInfo.IncreaseVersion();
    m_ShmInfo.RefreshSessions();
    return CKR_OK;
}

// The images may now name blocks that never reached the card, and a later write-back would carry them there. Read
// from the card, the token-information image holds the card's directories again; the object images hold the card's
// bytes wherever those directories point, since placement never reuses a block that the card's directory may name.
// Every counter moves, so every process takes the images in again. When the card cannot be read either, the blocks
// become unfilled, here and in the other sessions, and whoever needs them next fills them from the card.
void CBuddyStore::_RevertToCard() {
    m_RecordDirty = m_PubDirDirty = m_PrvDirDirty = false;
    m_PubDirty.clear();
    m_PrvDirty.clear();
    bool reverted = false;
    const auto unfill = [](CShareMemory& block) {
        block.ResetVersion();
        block.RefreshOtherSessions(false);
    };
    if (m_ShmInfo.IsOpen() && m_ShmInfo.Lock() == kIpcOk) {
        const LockShareMemoryHolder held(&m_ShmInfo.GetMutex());
        if (m_ShmInfo.GetSize() >= kInfoBlockMinSize && _FillInfoImage() == CKR_OK) {
            m_ShmInfo.IncreaseVersion();
            m_ShmInfo.RefreshSessions();
            reverted = true;
        } else {
            unfill(m_ShmInfo);
        }
    }
    for (CShareMemory* block : {&m_ShmPub, &m_ShmPrv}) {
        if (!block->IsOpen() || block->Lock() != kIpcOk)
            continue;
        const LockShareMemoryHolder held(&block->GetMutex());
        if (!reverted) {
            unfill(*block);
        } else if (block->GetVersion() != 0) {
            block->IncreaseVersion();
            block->RefreshSessions();
        }
    }
    if (reverted && _LoadObjectBlobs(Image::TokenInfo)) {
        m_PubFreedUnflushed.clear();
        m_PrvFreedUnflushed.clear();
    }
    if (!reverted)
        m_InfoSeen = m_PubSeen = m_PrvSeen = 0;
    TRACE_ERROR("the shared images %s", reverted ? "read again from the card" : "left unfilled");
}

void CBuddyStore::CloseShareMemory() {
    m_ShmInfo.Close();
    m_ShmPub.Close();
    m_ShmPrv.Close();
    m_InfoSeen = m_PubSeen = m_PrvSeen = 0;
}

void CBuddyStore::Clear() {
    m_TokenInfo.flags = 0;
    m_ShmInfo.Release();
    m_ShmPub.Release();
    m_ShmPrv.Release();
    m_RecordDirty = m_PubDirDirty = m_PrvDirDirty = false;
    for (BlockRangeSet* ranges : {&m_PubDirty, &m_PrvDirty, &m_PubUsed, &m_PrvUsed, &m_PubToRead, &m_PrvToRead,
                                  &m_PubFreedUnflushed, &m_PrvFreedUnflushed})
        ranges->clear();
    m_PubBlobs.clear();
    m_PrvBlobs.clear();
    m_InfoSeen = m_PubSeen = m_PrvSeen = 0;
    m_PubCardSize = m_PrvCardSize = 0;
}

} // namespace useal
