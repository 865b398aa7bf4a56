// The files that GM/T 0016 lets a caller keep in an application: EF B001 to B020, described by the directory EF F0F1
// (name, size and rights of each). Results are GM/T 0016 codes, which the SKF layer hands on unchanged.
#include "token/token6kmq.h"

#include "foundation/byte_reader.h"
#include "token/card_exchange.h"
#include "token/card_layout.h"

namespace useal {

namespace {

constexpr CK_RV kSarFail = 0x0A000001;
constexpr CK_RV kSarUnknownErr = 0x0A000002;
constexpr CK_RV kSarFileErr = 0x0A000004;
constexpr CK_RV kSarUserNotLoggedIn = 0x0A00002D;
constexpr CK_RV kSarNoRoom = 0x0A000030;

using Directory = std::array<uint8_t, kFileDirectorySize>;
using DirectoryEntry = std::array<uint8_t, kFileDirectoryEntrySize>;

uint16_t AppFileId(uint8_t entry) {
    return static_cast<uint16_t>(FID_APP_FILE_BASE + entry);
}

uint32_t EntryOffset(uint8_t entry) {
    return (entry - 1u) * static_cast<uint32_t>(kFileDirectoryEntrySize);
}

// B0, k and an empty attribute.
DirectoryEntry FreeEntry(uint8_t entry) {
    DirectoryEntry free{};
    free[0] = static_cast<uint8_t>(FID_APP_FILE_BASE >> 8);
    free[1] = entry;
    return free;
}

bool ValidEntry(uint8_t entry) {
    return entry >= 1 && entry <= kAppFileEntries;
}

} // namespace

CK_RV CToken6kMQ::CreateFileDirectory(uint8_t entryCount, uint32_t rights) {
    Bytes entries;
    entries.reserve(entryCount * kFileDirectoryEntrySize);
    for (uint8_t k = 1; k <= entryCount && k != 0; ++k)
        Append(entries, FreeEntry(k));
    const EfCreationData creation = MakeEfCreationData(FID_FILE_DIRECTORY, static_cast<uint16_t>(entries.size()),
                                                       kFileDirectoryFile, ACCESS_ANYONE, AccessCodeOf(rights));
    if (SendProtected(*this, CreateEfCommand(creation), FileManagementKey()) != kSwSuccess)
        return kSwNoAnswer;
    return cmdWriteBinary(FID_FILE_DIRECTORY, 0, entries.data(), static_cast<uint32_t>(entries.size()));
}

// Fills the entry before the file exists and frees it again when the card cannot create the file.
CK_RV CToken6kMQ::CreateAppFile(uint8_t entry, uint32_t, const uint8_t* attribute) {
    if (!attribute)
        return kSarFail;
    if (!ValidEntry(entry))
        return kSarFileErr;
    ByteReader fields(ByteView(attribute, kFileAttributeSize));
    fields.Take(kAttributeNameSize);
    const uint32_t size = fields.Read<uint32_t>();
    const uint32_t readRights = fields.Read<uint32_t>();
    const uint32_t writeRights = fields.Read<uint32_t>();
    // The card's size field holds 16 bits: a larger file would be smaller than its entry says.
    if (size > 0xFFFF)
        return kSarNoRoom;

    Directory directory{};
    if (SelectFile(*this, FID_FILE_DIRECTORY) != kSwSuccess ||
        cmdReadBinary(FID_FILE_DIRECTORY, directory.data(), 0, kFileDirectorySize) != CKR_OK)
        return kSarFileErr;
    const ByteSpan slot = ByteSpan(directory).subspan(EntryOffset(entry), kFileDirectoryEntrySize);
    std::copy_n(attribute, kFileAttributeSize, slot.begin() + 2);
    switch (cmdWriteBinary(FID_FILE_DIRECTORY, EntryOffset(entry), slot.data(), kFileDirectoryEntrySize)) {
    case CKR_OK:
        break;
    case CKR_USER_NOT_LOGGED_IN:
        return kSarUserNotLoggedIn;
    default:
        return kSarFileErr;
    }

    const EfCreationData creation = MakeEfCreationData(AppFileId(entry), static_cast<uint16_t>(size), kPlainFile,
                                                       AccessCodeOf(readRights), AccessCodeOf(writeRights));
    const uint16_t created = SendProtected(*this, CreateEfCommand(creation), FileManagementKey());
    if (created != kSwSuccess) {
        const CK_RV failure = created == kSwNoRoom           ? kSarNoRoom
                              : created == kSwSecurityNotMet ? kSarUserNotLoggedIn
                                                             : kSarFileErr;
        const DirectoryEntry free = FreeEntry(entry);
        if (SelectFile(*this, FID_FILE_DIRECTORY) != kSwSuccess ||
            cmdWriteBinary(FID_FILE_DIRECTORY, EntryOffset(entry), free.data(), kFileDirectoryEntrySize) != CKR_OK)
            return kSarFileErr;
        return failure;
    }
    // A file that nobody may write keeps what the card gives a new file.
    if (writeRights == 0)
        return CKR_OK;

    if (SelectFile(*this, AppFileId(entry)) != kSwSuccess)
        return kSarFileErr;
    const Bytes zeros(size);
    switch (cmdWriteBinary(AppFileId(entry), 0, zeros.data(), size)) {
    case CKR_OK:
    case CKR_USER_NOT_LOGGED_IN: // the file exists; the caller may not hold the write right yet
        return CKR_OK;
    default:
        return kSarFileErr;
    }
}

// Deletes the file before it frees the entry.
CK_RV CToken6kMQ::DeleteAppFile(uint8_t entry, uint32_t, const uint8_t* entryCopy) {
    if (!entryCopy)
        return kSarFail;
    // Only the module's own files: the number names a FID, and a wrong one would delete another file.
    if (!ValidEntry(entry))
        return kSarFileErr;
    if (cmdDeleteFile(FILE_KIND_EF, AppFileId(entry)) != CKR_OK)
        return kSarFileErr;
    Directory directory{};
    if (SelectFile(*this, FID_FILE_DIRECTORY) != kSwSuccess ||
        cmdReadBinary(FID_FILE_DIRECTORY, directory.data(), 0, kFileDirectorySize) != CKR_OK)
        return kSarFileErr;
    const DirectoryEntry free = FreeEntry(entry);
    return cmdWriteBinary(FID_FILE_DIRECTORY, EntryOffset(entry), free.data(), kFileDirectoryEntrySize) == CKR_OK
               ? CKR_OK
               : kSarFileErr;
}

// Every entry that fits the capacity, free ones too; an entry whose file the card no longer has is freed on the way.
CK_RV CToken6kMQ::EnumAppFiles(uint8_t* out, int32_t capacity, uint32_t* outLength) {
    const uint16_t selected = SelectFile(*this, FID_FILE_DIRECTORY);
    if (selected != kSwSuccess) {
        if (outLength)
            *outLength = 0;
        return static_cast<uint32_t>(-static_cast<int32_t>(selected));
    }
    Directory directory{};
    if (cmdReadBinary(FID_FILE_DIRECTORY, directory.data(), 0, kFileDirectorySize) != CKR_OK)
        return kSarFail;

    for (uint8_t k = 1; out && k <= kAppFileEntries && k * static_cast<int32_t>(kFileDirectoryEntrySize) < capacity;
         ++k) {
        const ByteSpan slot = ByteSpan(directory).subspan(EntryOffset(k), kFileDirectoryEntrySize);
        if (slot[2] != 0 && SelectFile(*this, static_cast<uint16_t>(slot[0] << 8 | slot[1])) == kSwFileNotFound) {
            if (SelectFile(*this, FID_FILE_DIRECTORY) != kSwSuccess)
                return kSarUnknownErr;
            std::fill(slot.begin() + 2, slot.end(), 0);
            if (cmdWriteBinary(FID_FILE_DIRECTORY, 0, directory.data(), kFileDirectorySize) != CKR_OK)
                return kSarFileErr;
        }
        std::ranges::copy(slot, out + EntryOffset(k));
        if (outLength)
            *outLength = k * static_cast<uint32_t>(kFileDirectoryEntrySize);
    }
    return CKR_OK;
}

CK_RV CToken6kMQ::CreateBinaryFile(uint16_t fid) {
    constexpr uint16_t kSize = 1024;
    if (SendProtected(*this, CreateEfCommand(MakeEfCreationData(fid, kSize, kPlainFile)), FileManagementKey()) !=
        kSwSuccess)
        return CKR_DEVICE_ERROR;
    const uint8_t zero = 0;
    return cmdWriteBinary(fid, 0, &zero, 1);
}

} // namespace useal
