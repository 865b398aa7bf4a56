// Placement of token objects in the object files: the used and free space of each file, the blocks that objects
// take, new object ids, and the object operations that the slot and the interfaces call.
//
// The card holds the directory and the blocks in separate files and the write-back writes the blocks first, so a
// token pulled in the middle keeps the directory it had: every change here puts new bytes only where that directory
// does not point, and a block freed since the last write-back is not reused until the directory that no longer
// names it has reached the card.
#include "slots/buddy_store.h"

#include "foundation/result.h"
#include "foundation/text.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "objects/obj_rsa_key.h"
#include "objects/storage_objects.h"
#include "objects/stored_record.h"
#include "slots/slot.h"
#include "slots/slot_event_notifier.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace useal {

namespace {

constexpr uint32_t kMaxFileOffset = 0xFFFF;

// Holds a block's cross-process mutex for a scope.
class HeldBlock {
public:
    explicit HeldBlock(CShareMemory& block) : m_block(block), m_held(block.Lock() == kIpcOk) {}
    ~HeldBlock() {
        if (m_held)
            m_block.Unlock();
    }
    HeldBlock(const HeldBlock&) = delete;
    HeldBlock& operator=(const HeldBlock&) = delete;
    explicit operator bool() const { return m_held; }

private:
    CShareMemory& m_block;
    bool m_held;
};

// Both mutexes that a placement holds, the object file's first, and the token-info image it works on. Answers
// why there is none: an image not mapped, a mutex not taken, or an image that holds nothing of the card yet (never
// filled, or reset after a failed write-back), from which a directory written back would drop every stored object.
class HeldImages {
public:
    HeldImages(CShareMemory& file, CShareMemory& info) {
        if (!file.IsOpen() || !info.IsOpen())
            return;
        if (!m_fileLock.emplace(file) || !m_infoLock.emplace(info)) {
            m_rv = CKR_CANT_LOCK;
            return;
        }
        m_image = info.PayloadAs<TokenInfoFile>();
        if (m_image && (file.GetVersion() == 0 || info.GetVersion() == 0))
            m_rv = CKR_DEVICE_ERROR;
        else if (m_image)
            m_rv = CKR_OK;
    }

    CK_RV Result() const { return m_rv; }
    TokenInfoFile& Image() const { return *m_image; }

private:
    std::optional<HeldBlock> m_fileLock;
    std::optional<HeldBlock> m_infoLock;
    TokenInfoFile* m_image = nullptr;
    CK_RV m_rv = CKR_HOST_MEMORY;
};

bool IsObjectFile(StoreFileIndex file) {
    return file == kStoreFilePublic || file == kStoreFilePrivate;
}

std::span<StoreDirEntry> Directory(TokenInfoFile& image, StoreFileIndex file) {
    if (file == kStoreFilePrivate)
        return image.privateDir;
    return image.publicDir;
}

// A block of an object file as both the used set and the directory name it; no entry when either does not.
struct NamedBlock {
    BlockRangeSet::iterator range;
    StoreDirEntry* entry = nullptr;
};

// The entries after `kept` that a damaged directory has for the same block: they go with it, or they would name
// bytes that a later placement reuses.
void ForgetOtherEntries(std::span<StoreDirEntry> directory, const StoreDirEntry* kept) {
    for (StoreDirEntry& entry : directory) {
        if (&entry != kept && entry.size != 0 && entry.offset == kept->offset)
            entry = {0, 0};
    }
}

NamedBlock FindBlock(BlockRangeSet& used, std::span<StoreDirEntry> directory, uint32_t offset) {
    if (offset > kMaxFileOffset)
        return {used.end()};
    const auto range = used.find(BlockRange{static_cast<uint16_t>(offset)});
    const auto entry = std::ranges::find_if(directory, [offset](const StoreDirEntry& candidate) {
        return candidate.size != 0 && candidate.offset == offset;
    });
    if (range == used.end() || range->size == 0 || entry == directory.end())
        return {used.end()};
    return {range, &*entry};
}

// The first fit for `length` bytes below `limit`, counting the blocks in use and those whose freeing has not
// reached the card. Ranges may overlap (a damaged directory); the walk keeps the furthest end seen.
std::optional<uint32_t> FindGap(const BlockRangeSet& used, const BlockRangeSet& freedUnflushed, uint32_t limit,
                                uint32_t length) {
    std::vector<BlockRange> taken(used.begin(), used.end());
    taken.insert(taken.end(), freedUnflushed.begin(), freedUnflushed.end());
    std::sort(taken.begin(), taken.end());
    uint32_t end = 0;
    for (const BlockRange& range : taken) {
        const uint32_t gapEnd = std::min<uint32_t>(range.offset, limit);
        if (gapEnd >= end && gapEnd - end >= length)
            return end;
        end = std::max<uint32_t>(end, range.offset + range.size);
    }
    if (end <= limit && limit - end >= length)
        return end;
    return std::nullopt;
}

// A placement at an offset where a range starts (the start marker, or a range that is widened) sets its size.
void SetRange(BlockRangeSet& ranges, uint32_t offset, uint32_t size, bool onlyWiden) {
    const BlockRange range{static_cast<uint16_t>(offset), static_cast<uint16_t>(size)};
    const auto [at, inserted] = ranges.insert(range);
    if (!inserted && (!onlyWiden || at->size < range.size))
        at->size = range.size;
}

// The bound markers {0, 0} and {limit, 0}, wherever no range starts there; an end marker of an earlier bound goes.
void PutMarkers(BlockRangeSet& used, uint32_t limit) {
    std::erase_if(used, [limit](const BlockRange& range) {
        return range.size == 0 && range.offset != 0 && range.offset != limit;
    });
    used.insert(BlockRange{0, 0});
    used.insert(BlockRange{static_cast<uint16_t>(limit), 0});
}

std::optional<uint32_t> RecordId(ByteView record) {
    uint32_t id = 0;
    if (!GetObjIdFromBlock(record.data(), static_cast<uint32_t>(record.size()), &id))
        return std::nullopt;
    return id;
}

// The container name of a key or certificate as the slot looks containers up: the ANSI text before its NUL.
std::wstring ContainerNameOf(const CP11ObjBase& object) {
    const CP11ObjAttr* name = object.GetAttr(CKA_CONTAINER_NAME);
    if (!name || name->IsEmpty())
        return {};
    const std::string_view text = BytesText(name->Bytes());
    return StringToWString(std::string(text.substr(0, text.find('\0'))), CP_ACP);
}

// The place in its container of an object that goes into one; 0 for every other object.
int32_t ContainerPosition(CP11ObjBase& object) {
    const auto objectClass = object.GetUlong(CKA_CLASS);
    if (objectClass == CKO_CERTIFICATE) {
        const auto* certificate = dynamic_cast<const CP11Obj_Cert*>(&object);
        const uint32_t index = certificate ? certificate->GetObjIndexInCtn() : 0;
        return index != 0 ? static_cast<int32_t>(index) : RSA_EXCHANGE_CERT_INDEX;
    }
    if ((objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY) || object.GetUlong(CKA_KEY_TYPE) != CKK_RSA)
        return 0;
    auto* key = dynamic_cast<CP11RSAKeyObj*>(&object);
    const uint32_t index = key ? key->GetObjIndexInCtn() : KeyObjIndexInCtn(object);
    if (index != 0)
        return static_cast<int32_t>(index);
    return objectClass == CKO_PRIVATE_KEY ? RSA_EXCHANGE_PRVKEY_INDEX : RSA_EXCHANGE_PUBKEY_INDEX;
}

StoreFileIndex FileOf(const CP11ObjBase& object) {
    return object.IsPrivate() ? kStoreFilePrivate : kStoreFilePublic;
}

// Frees the block of a stored object of the slot's map, then removes and deletes the object.
CK_RV DropStored(CBuddyStore& store, CSlot& slot, CP11ObjBase& object) {
    const uint32_t handle = object.GetObjID();
    if (slot.GetObject(handle) != &object)
        return CKR_OBJECT_HANDLE_INVALID;
    const auto& location = object.GetStoreLocation();
    if (!object.IsToken() || !location)
        return CKR_GENERAL_ERROR;
    RETURN_IF_FAILED(store.DeleteObjBlock(FileOf(object), location->offset));
    slot.RemoveObject(handle);
    return CKR_OK;
}

} // namespace

// References into the store's members for one object file, so that placement is written once for both files.
struct CBuddyStore::ObjectFile {
    StoreFileIndex index;
    CShareMemory& block;
    BlockRangeSet& used;
    BlockRangeSet& freedUnflushed;
    BlockRangeSet& dirty;
    std::map<uint32_t, SecureBytes>& blobs;
    uint32_t& free;
    uint32_t& seen;
    bool& dirDirty;
    uint32_t limit;
    CShareMemory& info;
    uint32_t& infoSeen;

    // Puts a record into the image at `offset` and names it in `entry`, with both mutexes held. Both counters move,
    // so the other processes take the images in again.
    void Place(StoreDirEntry& entry, uint32_t offset, ByteView record) {
        const auto size = static_cast<uint16_t>(record.size());
        entry = {static_cast<uint16_t>(offset), size};
        std::ranges::copy(record, block.GetPayload().begin() + offset);
        seen = block.IncreaseVersion();
        infoSeen = info.IncreaseVersion();
        blobs[offset] = ToSecureBytes(record);
        SetRange(used, offset, size, false);
        SetRange(dirty, offset, size, true);
        dirDirty = true;
    }
};

uint32_t CBuddyStore::_FileLimit(StoreFileIndex file) const {
    const bool isPrivate = file == kStoreFilePrivate;
    uint32_t limit = isPrivate ? m_Record.privateSize : m_Record.publicSize;
    // A record may promise more than the card's file holds; a block beyond its end could never be written.
    if (const uint32_t card = isPrivate ? m_PrvCardSize : m_PubCardSize; card != 0)
        limit = std::min(limit, card);
    if (const CShareMemory& image = isPrivate ? m_ShmPrv : m_ShmPub; image.IsOpen())
        limit = std::min(limit, image.GetSize());
    return std::min(limit, kMaxFileOffset);
}

CBuddyStore::ObjectFile CBuddyStore::_ObjectFile(StoreFileIndex file) {
    if (file == kStoreFilePrivate)
        return {file,      m_ShmPrv,  m_PrvUsed,     m_PrvFreedUnflushed, m_PrvDirty, m_PrvBlobs,
                m_PrvFree, m_PrvSeen, m_PrvDirDirty, _FileLimit(file),    m_ShmInfo,  m_InfoSeen};
    return {file,      m_ShmPub,  m_PubUsed,     m_PubFreedUnflushed, m_PubDirty, m_PubBlobs,
            m_PubFree, m_PubSeen, m_PubDirDirty, _FileLimit(file),    m_ShmInfo,  m_InfoSeen};
}

void CBuddyStore::_UsedBlocksFromImage() {
    TokenInfoFile* image = m_ShmInfo.PayloadAs<TokenInfoFile>();
    for (const StoreFileIndex index : {kStoreFilePublic, kStoreFilePrivate}) {
        ObjectFile file = _ObjectFile(index);
        const uint32_t size = index == kStoreFilePrivate ? m_Record.privateSize : m_Record.publicSize;
        file.used.clear();
        uint32_t usedBytes = 0;
        if (image) {
            for (const StoreDirEntry& entry : Directory(*image, index)) {
                // An entry that reaches beyond the file names bytes that are not there: it is not followed.
                if (entry.size == 0 || uint32_t{entry.offset} + entry.size > file.limit)
                    continue;
                // Two entries of a damaged directory may name one offset: every byte that either names stays used.
                SetRange(file.used, entry.offset, entry.size, true);
            }
            for (const BlockRange& range : file.used)
                usedBytes += range.size;
        }
        file.free = size > usedBytes ? size - usedBytes : 0;
        PutMarkers(file.used, file.limit);
    }
}

bool CBuddyStore::_UsedBlocksFollowLimits() const {
    const auto ends = [](const BlockRangeSet& used, uint32_t limit) {
        return !used.empty() && used.rbegin()->offset == limit;
    };
    return ends(m_PubUsed, _FileLimit(kStoreFilePublic)) && ends(m_PrvUsed, _FileLimit(kStoreFilePrivate));
}

void CBuddyStore::_RebuildUsedBlocks() {
    _UsedBlocksFromImage();
    m_RecordDirty = m_PubDirDirty = m_PrvDirDirty = false;
    m_PubDirty.clear();
    m_PrvDirty.clear();
}

CK_RV CBuddyStore::AllocObjectId(CP11ObjBase* object) {
    if (!object)
        return CKR_ARGUMENTS_BAD;
    if (object->GetObjID() != 0)
        return CKR_OK;
    if (!m_pSlot)
        return CKR_GENERAL_ERROR;
    // 0xFFFF is never an object id, so the private range ends below it.
    const bool isPrivate = object->IsPrivate();
    const uint32_t first = isPrivate ? 0x8001 : 1;
    const uint32_t last = isPrivate ? kMaxTokenObjectId : 0x8000;

    // The ids in use: the slot's objects, and the stored records of the file, which include those of kinds that
    // make no object in this process and must not share an id with a new one.
    std::vector<bool> taken(last - first + 1, false);
    uint32_t highest = 0;
    const auto take = [&](uint32_t id) {
        if (id < first || id > last)
            return;
        taken[id - first] = true;
        highest = std::max(highest, id);
    };
    for (const auto& [handle, held] : m_pSlot->GetObjects())
        take(handle);
    for (const auto& [offset, record] : isPrivate ? m_PrvBlobs : m_PubBlobs) {
        if (const auto id = RecordId(record))
            take(*id);
    }

    uint32_t id = first;
    if (highest != 0 && highest < last) {
        id = highest + 1;
    } else if (highest == last) {
        const auto free = std::ranges::find(taken, false);
        if (free == taken.end())
            return CKR_GENERAL_ERROR;
        id = first + static_cast<uint32_t>(free - taken.begin());
    }
    return object->SetObjID(id);
}

CK_RV CBuddyStore::WriteObjBlock(StoreFileIndex file, const uint8_t* bytes, uint32_t length, uint32_t* offset) {
    if (!IsObjectFile(file) || !bytes || length == 0 || !offset)
        return CKR_ARGUMENTS_BAD;
    ObjectFile target = _ObjectFile(file);
    if (length > target.free)
        return CKR_DEVICE_MEMORY;
    const HeldImages held(target.block, m_ShmInfo);
    RETURN_IF_FAILED(held.Result());

    const auto gap = FindGap(target.used, target.freedUnflushed, target.limit, length);
    if (!gap)
        return CKR_DEVICE_MEMORY;
    const std::span<StoreDirEntry> directory = Directory(held.Image(), file);
    const auto entry = std::ranges::find_if(
        directory, [](const StoreDirEntry& candidate) { return candidate.offset == 0 && candidate.size == 0; });
    if (entry == directory.end())
        return CKR_DEVICE_MEMORY;

    target.Place(*entry, *gap, {bytes, length});
    target.free -= length;
    *offset = *gap;
    _BuildTokenInfo(false);
    return CKR_OK;
}

CK_RV CBuddyStore::DeleteObjBlock(StoreFileIndex file, uint32_t offset) {
    TRACE_SCOPE("CTokenBase_DeleteObjBlock");
    if (!IsObjectFile(file))
        return CKR_ARGUMENTS_BAD;
    ObjectFile target = _ObjectFile(file);
    const HeldImages held(target.block, m_ShmInfo);
    RETURN_IF_FAILED(held.Result());
    // Both the used set and the directory must name the block before anything changes.
    const auto [range, entry] = FindBlock(target.used, Directory(held.Image(), file), offset);
    if (!entry)
        return CKR_OBJECT_HANDLE_INVALID;

    // The used range covers every entry that names the block.
    const uint16_t size = range->size;
    target.used.erase(range);
    target.free += size;
    ForgetOtherEntries(Directory(held.Image(), file), entry);
    *entry = {0, 0};
    m_InfoSeen = m_ShmInfo.IncreaseVersion();
    target.seen = target.block.IncreaseVersion();
    target.blobs.erase(offset);
    // The card's directory still names the block until the next write-back reaches it.
    SetRange(target.freedUnflushed, offset, size, true);
    target.dirDirty = true;
    PutMarkers(target.used, target.limit);
    _BuildTokenInfo(false);
    return CKR_OK;
}

CK_RV CBuddyStore::UpdateObjBlock(StoreFileIndex file, uint32_t oldOffset, const uint8_t* bytes, uint32_t length,
                                  uint32_t* offset) {
    if (!IsObjectFile(file) || !bytes || length == 0 || !offset)
        return CKR_ARGUMENTS_BAD;
    ObjectFile target = _ObjectFile(file);
    const HeldImages held(target.block, m_ShmInfo);
    RETURN_IF_FAILED(held.Result());
    const auto [oldRange, entry] = FindBlock(target.used, Directory(held.Image(), file), oldOffset);
    if (!entry)
        return CKR_OBJECT_HANDLE_INVALID;
    const uint16_t oldSize = oldRange->size;
    if (uint64_t{oldSize} + target.free < length)
        return CKR_DEVICE_MEMORY;
    // The new record goes beside the old one, which stays where the card's directory names it until the new
    // directory is written; without such a gap the object stays as it was.
    const auto gap = FindGap(target.used, target.freedUnflushed, target.limit, length);
    if (!gap)
        return CKR_DEVICE_MEMORY;

    // The same directory entry moves to the new block: the directory never names the object twice.
    target.blobs.erase(oldOffset);
    target.used.erase(oldRange);
    ForgetOtherEntries(Directory(held.Image(), file), entry);
    target.Place(*entry, *gap, {bytes, length});
    PutMarkers(target.used, target.limit);
    target.free = target.free + oldSize - length;
    SetRange(target.freedUnflushed, oldOffset, oldSize, true);
    *offset = *gap;
    _BuildTokenInfo(false);
    return CKR_OK;
}

CK_RV CBuddyStore::AddObjToMemory(CP11ObjBase* object) {
    TRACE_SCOPE("CSlot_AddObjToMemory");
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    const uint8_t* record = nullptr;
    uint32_t length = 0;
    if (!object || !object->Serialize(&record, &length))
        return CKR_GENERAL_ERROR;
    uint32_t offset = 0;
    RETURN_IF_FAILED(WriteObjBlock(FileOf(*object), record, length, &offset));
    object->SetStoreLocation(CBuddyPath{offset, length});
    return CKR_OK;
}

CK_RV CBuddyStore::CreateObject(CP11ObjBase* object) {
    if (!object || !m_pSlot)
        return CKR_ARGUMENTS_BAD;
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    RETURN_IF_FAILED(BindObjectContainer(object));
    const uint32_t slotId = m_pSlot->GetSlotID();
    const uint32_t objectClass = object->GetUlong(CKA_CLASS).value_or(0);

    // What this call changed, so that a failure leaves the images and the slot as they were: an object whose
    // creation failed must not turn up in any process later.
    CP11Obj_Container* linked = nullptr; // an existing container that got the object's handle
    uint32_t linkedOldHandle = 0;
    CP11Obj_Container* made = nullptr; // a container made for the object, in the slot's map
    const int32_t position = ContainerPosition(*object);
    const auto unplace = [this](CP11ObjBase& placed) {
        if (const auto& location = placed.GetStoreLocation()) {
            // An image reset after a failed write-back is filled from the card again; it is left alone.
            DeleteObjBlock(FileOf(placed), location->offset);
            placed.SetStoreLocation(std::nullopt);
        }
    };
    auto undo = ScopeExit([&] {
        unplace(*object);
        if (made) {
            unplace(*made);
            m_pSlot->RemoveObject(made->GetObjID());
        }
        // Its stored record changes only in step with a write-back that succeeds, or goes back with the images.
        if (linked)
            linked->SetHandle(position, linkedOldHandle);
    });

    if (position != 0) {
        const std::wstring name = ContainerNameOf(*object);
        if (name.empty())
            return CKR_TEMPLATE_INCONSISTENT;
        if (CP11Obj_Container* existing = m_pSlot->GetContainer_strName(name)) {
            const uint32_t oldHandle = existing->GetHandle(position);
            RETURN_IF_FAILED(existing->SetHandle(position, object->GetObjID()));
            linked = existing;
            linkedOldHandle = oldHandle;
        } else {
            auto container = std::make_unique<CP11Obj_Container>(slotId);
            RETURN_IF_FAILED(container->SetDefaultAttrs());
            std::array<uint8_t, kContainerTableSize> table{};
            std::ranges::copy(LittleEndian(object->GetObjID()), table.begin() + sizeof(uint32_t) * (position - 1));
            RETURN_IF_FAILED(container->SetAttrValue(CKA_VALUE, table.data(), kContainerTableSize));
            const CP11ObjAttr* nameValue = object->GetAttr(CKA_CONTAINER_NAME);
            RETURN_IF_FAILED(container->SetAttrValue(CKA_CONTAINER_NAME, nameValue->Value(), nameValue->Length()));
            if (!m_pSlot->AddObject(container.get()))
                return CKR_GENERAL_ERROR;
            made = container.release();
            RETURN_IF_FAILED(AddObjToMemory(made));
        }
    }

    if (const CK_RV rv = AddObjToMemory(object); rv != CKR_OK) {
        CSlotEventNotifier failed(slotId, KS_EVENT_OBJECT_CREATE_FAILED, objectClass);
        return rv;
    }
    // A container made here was stored with the handle already in its table.
    if (linked) {
        RETURN_IF_FAILED(m_pSlot->UpdateObject(linked));
    }

    CK_RV rv = CKR_OK;
    {
        const CSlotEventNotifier notifier(slotId, KS_EVENT_OBJECT_CREATE_BEGIN, objectClass, &rv,
                                          KS_EVENT_OBJECT_CREATE_END, objectClass, KS_EVENT_OBJECT_CREATE_FAILED,
                                          objectClass);
        rv = FlushDirtyMemToToken();
        if (rv != CKR_OK) {
            TRACE_ERROR("can not flush dirty memory to token. rv = %x", static_cast<uint32_t>(rv));
        }
    }
    if (rv != CKR_OK)
        return rv;
    undo.Dismiss();
    const CSlotEventNotifier created(slotId, KS_EVENT_OBJECT_CREATED, object->GetObjID());
    return CKR_OK;
}

CK_RV CBuddyStore::CreateContainer(CP11Obj_Container* container) {
    if (!container || !m_pSlot)
        return CKR_ARGUMENTS_BAD;
    RETURN_IF_FAILED(AddObjToMemory(container));
    if (const CK_RV rv = FlushDirtyMemToToken(); rv != CKR_OK) {
        TRACE_ERROR("CreateContainer_FlushDirtyMemToToken return 0x%08X", static_cast<uint32_t>(rv));
        if (const auto& location = container->GetStoreLocation()) {
            DeleteObjBlock(kStoreFilePublic, location->offset);
            container->SetStoreLocation(std::nullopt);
        }
        return rv;
    }
    const CSlotEventNotifier created(m_pSlot->GetSlotID(), KS_EVENT_OBJECT_CREATED, container->GetObjID());
    return CKR_OK;
}

CK_RV CBuddyStore::DestroyObject(CP11ObjBase* object, bool alsoContainer) {
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    if (!object || !m_pSlot)
        return CKR_ARGUMENTS_BAD;
    const uint32_t handle = object->GetObjID();
    if (m_pSlot->GetObject(handle) != object)
        return CKR_OBJECT_HANDLE_INVALID;
    const auto& location = object->GetStoreLocation();
    if (!location)
        return CKR_GENERAL_ERROR;
    RETURN_IF_FAILED(DeleteObjBlock(FileOf(*object), location->offset));

    if (alsoContainer) {
        if (CP11Obj_Container* container = m_pSlot->GetContainer_ulObjID(handle)) {
            const int32_t index = static_cast<int32_t>(container->IndexOfHandle(handle));
            if (container->SetHandle(index, 0) == CKR_OK) {
                // An emptied container goes, so it needs no new place of its own first.
                if (container->HasAnyHandle()) {
                    if (const CK_RV rv = m_pSlot->UpdateObject(container); rv != CKR_OK)
                        TRACE_ERROR("DestroyObject_UpdateContainer return 0x%08X", static_cast<uint32_t>(rv));
                } else {
                    RETURN_IF_FAILED(DropStored(*this, *m_pSlot, *container));
                }
            }
        }
    }

    if (const CK_RV rv = FlushDirtyMemToToken(); rv != CKR_OK) {
        TRACE_ERROR("DestroyObject_FlushDirtyMemToToken return 0x%08X", static_cast<uint32_t>(rv));
        return rv;
    }
    return CKR_OK;
}

CK_RV CBuddyStore::DestroyContainer(const std::wstring& name) {
    if (!m_pSlot)
        return CKR_GENERAL_ERROR;
    CP11Obj_Container* container = m_pSlot->GetContainer_strName(name);
    if (!container)
        return CKR_OK;
    const uint32_t containerHandle = container->GetObjID();
    if (m_pSlot->GetObject(containerHandle) != container)
        return CKR_OBJECT_HANDLE_INVALID;
    const uint32_t slotId = m_pSlot->GetSlotID();

    for (int32_t index = 1; index <= kContainerPlaces; ++index) {
        const uint32_t handle = container->GetHandle(index);
        // A table that names the container itself must not delete it from under this loop.
        CP11ObjBase* member = handle != containerHandle ? m_pSlot->GetObject(handle) : nullptr;
        if (handle == 0 || !member)
            continue;
        RETURN_IF_FAILED(DropStored(*this, *m_pSlot, *member));
        const CSlotEventNotifier destroyed(slotId, KS_EVENT_OBJECT_DESTROYED, handle);
    }

    RETURN_IF_FAILED(DropStored(*this, *m_pSlot, *container));

    if (const CK_RV rv = FlushDirtyMemToToken(); rv != CKR_OK) {
        TRACE_ERROR("DestroyContainer_FlushDirtyMemToToken return 0x%08X", static_cast<uint32_t>(rv));
        return rv;
    }
    const CSlotEventNotifier destroyed(slotId, KS_EVENT_OBJECT_DESTROYED, containerHandle);
    return CKR_OK;
}

CK_RV CBuddyStore::UpdateObject(CP11ObjBase* object) {
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    const uint8_t* record = nullptr;
    uint32_t length = 0;
    if (!object || !object->Serialize(&record, &length))
        return CKR_GENERAL_ERROR;
    const auto& location = object->GetStoreLocation();
    if (!location)
        return CKR_GENERAL_ERROR;
    uint32_t offset = 0;
    RETURN_IF_FAILED(UpdateObjBlock(FileOf(*object), location->offset, record, length, &offset));
    // The size stays that of the first placement: the store takes a block's size from its directory entry, never
    // from here.
    object->SetStoreLocation(CBuddyPath{offset, location->size});
    return CKR_OK;
}

CK_RV CBuddyStore::BindObjectContainer(CP11ObjBase* object) {
    if (!object)
        return CKR_ARGUMENTS_BAD;
    const std::wstring kind = object->GetObjName();
    if (kind == L"RSA Private Key Object" || kind == L"RSA Public Key Object" || kind == L"Certificate Object")
        return object->BuildContainer(0);
    return CKR_OK;
}

} // namespace useal
