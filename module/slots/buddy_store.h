// The module's object store: each token object is one block of its object file, listed in a directory of the
// token-information file; the three files live in named shared memory that all processes of the terminal session
// map, and the process that changes a block writes the changed ranges back to the card itself.
//
// The class has one source file per job: buddy_store_info.cpp (the record and the token information),
// buddy_store_blocks.cpp (placement and the object operations), buddy_store_mirror.cpp (the shared images, change
// detection and write-back), buddy_store_init.cpp (bring-up, initialisation and the cached PIN), buddy_store_load.cpp
// (loading the stored objects into the slot).
#pragma once

#include "share/source/share_memory.h"
#include "slots/store_base.h"

#include <functional>
#include <map>
#include <optional>

namespace useal {

// What the store answers for the driver's selection of one of its files. The driver answers a selection that the card
// refused with the card's status word, by which its other callers tell a missing file apart; the store's callers
// take a CK_RV, and a status word is none (a transmission that broke off answers FFFF): the device failed.
constexpr CK_RV StoreFileResult(CK_RV driverResult) {
    return driverResult >= 0x6000 && driverResult <= 0xFFFF ? CKR_DEVICE_ERROR : driverResult;
}

class CBuddyStore final : public CStoreBase {
public:
    CBuddyStore(CSlot* slot, bool firstProcess);
    ~CBuddyStore() override;

    uint32_t GetStoreType() override;
    CK_RV AllocObjectId(CP11ObjBase* object) override;
    CK_RV Initialize(bool skip) override;
    CK_RV LowLevelInitToken(const LowLevelInitParams* params) override;
    CK_RV CreateObject(CP11ObjBase* object) override;
    CK_RV DestroyObject(CP11ObjBase* object, bool alsoContainer) override;
    CK_RV CreateContainer(CP11Obj_Container* container) override;
    CK_RV BindObjectContainer(CP11ObjBase* object) override;
    CK_RV DestroyContainer(const std::wstring& name) override;
    CK_RV UpdateObject(CP11ObjBase* object) override;
    CK_RV BuildInfo(bool isPublic) override;
    CK_RV PostInitialize() override;
    CK_RV CheckUpdate() override;
    void OnLogoff() override;
    CK_RV InitToken(const LowLevelInitParams* params) override;
    CK_RV ReInitToken(const TokenInfoRecord& record) override;
    CK_RV PKIInitToken(const uint8_t* soPin, uint32_t soPinLength, const uint8_t* label32) override;
    CK_RV FlushDirtyMemToToken() override;
    void Clear() override;
    void CloseShareMemory() override;
    bool IsTokenInfoValid() override;
    CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
    CK_RV SetTokenLabel(const char* label) override;
    CK_RV SetTokenInfoFlag(uint32_t flags) override;
    CK_RV WriteTokenInfoFlag(uint32_t flags) override;
    CK_RV SetTokenTimeout(uint32_t milliseconds) override;
    CK_RV GetTokenTimeout(uint32_t* milliseconds) override;
    uint8_t GetInitParam1() override;
    uint8_t GetInitParam2() override;
    CK_RV BuildPubInfo(bool force, bool skip) override;
    CK_RV BuildPrvInfo() override;
    CK_RV SetGlobalCache(const uint8_t* pin, uint32_t length) override;
    CK_RV GetGlobalCache(CachedPin& pin) override;

    // The name of block `index` (0 token info, 1 public, 2 private) for the token's serial number text.
    std::wstring BlockName(uint32_t index, const std::wstring& serialText) const;

    // The state that the tests of placement and loading look at.
    const BlockRangeSet& UsedBlocks(StoreFileIndex file) const {
        return file == kStoreFilePrivate ? m_PrvUsed : m_PubUsed;
    }
    uint32_t FreeBytes(StoreFileIndex file) const { return file == kStoreFilePrivate ? m_PrvFree : m_PubFree; }
    const TokenInfoRecord& Record() const { return m_Record; }

    // Placement in an object file (public or private); see buddy_store_blocks.cpp.
    CK_RV WriteObjBlock(StoreFileIndex file, const uint8_t* bytes, uint32_t length, uint32_t* offset);
    CK_RV DeleteObjBlock(StoreFileIndex file, uint32_t offset);
    CK_RV UpdateObjBlock(StoreFileIndex file, uint32_t oldOffset, const uint8_t* bytes, uint32_t length,
                         uint32_t* offset);

    // Coalesces ranges that touch and drops empty ones; the total of the sizes left.
    static uint32_t _MergeRanges(BlockRangeSet& ranges);

private:
    enum class Image : uint8_t { TokenInfo, Public, Private };

    // The record and the token information (buddy_store_info.cpp).
    void _BuildTokenInfo(bool queryPinFlags);
    CK_RV _NewTokenInfoRecord(const LowLevelInitParams* params, TokenInfoRecord* record);
    // The setters' common path, under block 0's mutex: the record as the image holds it, changed (unless `change`
    // finds nothing to change), into the image, marked, written back, the token information rebuilt.
    CK_RV _WriteRecord(const char* failureTrace, const std::function<bool(TokenInfoRecord&)>& change);

    // Placement (buddy_store_blocks.cpp).
    void _RebuildUsedBlocks();
    CK_RV AddObjToMemory(CP11ObjBase* object);
    // The end of an object file for placement, and the bound within which a directory entry is followed: the
    // record's file size, bounded by the card file's real size when known, by the image and by 16-bit offsets.
    uint32_t _FileLimit(StoreFileIndex file) const;
    // One object file's image, directory and bookkeeping, gathered for placement.
    struct ObjectFile;
    ObjectFile _ObjectFile(StoreFileIndex file);
    // The used sets and free counts from the token-info image, leaving what is marked for the card; whether they
    // were made under the files' present bounds (the card's sizes become known after the first take-in).
    void _UsedBlocksFromImage();
    bool _UsedBlocksFollowLimits() const;

    // The shared images (buddy_store_mirror.cpp).
    CK_RV _ReadPubBlocks();
    CK_RV _ReadPrvBlocks();
    bool _LoadObjectBlobs(Image image);
    CShareMemory& _Block(StoreFileIndex file);
    // The token's serial number as 16 upper-case hexadecimal digits; none when the card does not give it. The block
    // names carry it, and a made-up one would put this process on images of its own: it would then write their
    // directories over the objects that the other processes stored meanwhile.
    std::optional<std::wstring> _SerialText();
    // Opens the block, or creates it with `size` bytes. An existing block smaller than that is re-created when no
    // other process holds it, and refused (CKR_HOST_MEMORY) when one does.
    CK_RV _OpenBlock(StoreFileIndex file, const std::wstring& serialText, uint32_t size);
    CK_RV _CardFileSize(StoreFileIndex file, uint32_t* size);
    // Under block 0's mutex: the card's token-information file into the image.
    CK_RV _FillInfoImage();
    // The used blocks of the file that lie inside its image and its card file, merged.
    BlockRangeSet _RangesToRead(StoreFileIndex file);
    CK_RV _ReadBlocks(StoreFileIndex file);
    // An object file's image filled from the card when it is unfilled, or with `force` marked changed.
    CK_RV _FillObjectImage(StoreFileIndex file, bool force);
    CK_RV _FlushRanges(StoreFileIndex file);
    // After a failed write-back: the images agree with the card again, for every process.
    void _RevertToCard();
    // Under block 0's mutex: the record as the shared image holds it, when the image is filled.
    void _TakeInRecord();
    // The token-information image filled from the card when it holds nothing of it (never filled, or reset after a
    // write-back that failed), so that what is written over it starts from the card's record.
    CK_RV _FillUnfilledInfo();
    // Hands `use` the 16 bytes of the PIN cache, after the file image as the card sizes the file, under block 0's
    // mutex.
    CK_RV _WithPinCache(const std::function<CK_RV(ByteSpan cache)>& use);

    // Initialisation (buddy_store_init.cpp).
    void _ResetObjects();

    // Loading (buddy_store_load.cpp).
    CK_RV _LoadObjects();

    bool m_FirstProcess;
    bool m_PubReload = true;
    bool m_PrvReload = true;
    CShareMemory m_ShmInfo;
    CShareMemory m_ShmPub;
    CShareMemory m_ShmPrv;
    CK_TOKEN_INFO m_TokenInfo{};
    TokenInfoRecord m_Record{};
    bool m_RecordDirty = false;
    bool m_PubDirDirty = false;
    bool m_PrvDirDirty = false;
    BlockRangeSet m_PubDirty;
    BlockRangeSet m_PrvDirty;
    BlockRangeSet m_PubUsed;
    BlockRangeSet m_PrvUsed;
    BlockRangeSet m_PubToRead;
    BlockRangeSet m_PrvToRead;
    // A block's stored record, by the offset of its block. Records can hold secret key values.
    std::map<uint32_t, SecureBytes> m_PubBlobs;
    std::map<uint32_t, SecureBytes> m_PrvBlobs;
    uint32_t m_PubFree = 0;
    uint32_t m_PrvFree = 0;
    uint32_t m_InfoSeen = 0;
    uint32_t m_PubSeen = 0;
    uint32_t m_PrvSeen = 0;
    // The sizes of the object files as the card reports them: placement never goes beyond them.
    uint32_t m_PubCardSize = 0;
    uint32_t m_PrvCardSize = 0;
    // Blocks freed since the last successful write-back, which the card's directory may still point at: no
    // placement reuses their bytes until the directory on the card no longer names them.
    BlockRangeSet m_PubFreedUnflushed;
    BlockRangeSet m_PrvFreedUnflushed;
};

} // namespace useal
