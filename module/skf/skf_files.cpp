// The named data files of an SKF application: EFs of the application's directory on the card, described by its file
// directory of 32 records. Nothing is kept in memory: every call reads the directory from the card and finds the
// file by name.
#include "skf/skf_frame.h"

#include "foundation/trace.h"
#include "slots/slot.h"
#include "token/card_layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

namespace useal {
namespace {

#pragma pack(push, 1)
// One record of the file directory, as the card keeps it: the EF's id (B0, then the record's index) and the file's
// attribute.
struct DirectoryRecord {
    uint8_t fileId[2];
    FILEATTRIBUTE attribute;
};
#pragma pack(pop)
static_assert(sizeof(DirectoryRecord) == kFileDirectoryEntrySize && offsetof(DirectoryRecord, attribute) == 2);
static_assert(sizeof(FILEATTRIBUTE) == kFileAttributeSize);

std::string_view StoredName(const FILEATTRIBUTE& attribute) {
    return {attribute.FileName, strnlen(attribute.FileName, sizeof attribute.FileName)};
}

// A file name of 1 to 32 characters, as the caller gave it; nothing for any other length.
std::optional<std::string_view> FileName(const char* name) {
    const size_t length = strnlen(name, kAttributeNameSize + 1);
    if (length == 0 || length > kAttributeNameSize)
        return std::nullopt;
    return std::string_view(name, length);
}

class FileDirectory {
public:
    // The 32 records as the card holds them now; the driver's GM/T 0016 code when they cannot be read.
    uint32_t Read(CTokenBase& token) {
        // The driver copies a record only while one more byte than it would fill is left.
        std::array<uint8_t, kFileDirectorySize + 1> bytes{};
        uint32_t length = 0;
        const CK_RV read = token.EnumAppFiles(bytes.data(), static_cast<int32_t>(bytes.size()), &length);
        if (read != CKR_OK)
            return read;
        if (length != kFileDirectorySize)
            return SAR_FILEERR;
        std::memcpy(m_records.data(), bytes.data(), kFileDirectorySize);
        return SAR_OK;
    }

    // The index (1 to 32) of the record of that name.
    std::optional<uint8_t> Find(std::string_view name) const {
        for (uint8_t index = 1; index <= kAppFileEntries; ++index)
            if (StoredName(At(index)) == name)
                return index;
        return std::nullopt;
    }

    std::optional<uint8_t> FirstFree() const { return Find({}); }

    const FILEATTRIBUTE& At(uint8_t index) const { return m_records[index - 1u].attribute; }

    template <class Visit>
    void ForEachFile(Visit visit) const {
        for (const DirectoryRecord& record : m_records)
            if (const std::string_view name = StoredName(record.attribute); !name.empty())
                visit(name);
    }

private:
    std::array<DirectoryRecord, kAppFileEntries> m_records{};
};

uint16_t FileIdOf(uint8_t index) {
    return static_cast<uint16_t>(FID_APP_FILE_BASE + index);
}

// The application handle's value, for the trace.
unsigned HandleTrace(HAPPLICATION application) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(application));
}

// The application-handle prologue of the file functions: without a token driver the card's files are out of reach.
ULONG OnApplicationFiles(HAPPLICATION application, const std::function<ULONG(CSlot&, CTokenBase&)>& work) {
    return OnApplication(application, [&](ApplicationCall& call) -> ULONG {
        CTokenBase* token = call.slot.GetToken();
        return token ? work(call.slot, *token) : SAR_FILEERR;
    });
}

// The prologue of the functions on one named file: a name that no file can bear is refused before the handle is
// looked up.
ULONG OnApplicationFile(HAPPLICATION application, const char* fileName,
                        const std::function<ULONG(CSlot&, CTokenBase&, std::string_view)>& work) {
    const std::optional<std::string_view> name = FileName(fileName);
    if (!name)
        return SAR_NAMELENERR;
    return OnApplicationFiles(application, [&](CSlot& slot, CTokenBase& token) { return work(slot, token, *name); });
}

// Whether the slot's login meets a right: the administrator's and the user's ask for their login, every other
// non-zero right for none. A right of 0, which lets nobody in, is the callers' to refuse.
bool LoginMeets(CSlot& slot, uint32_t right) {
    const uint32_t state = slot.GetLoginState();
    return !(right == SECURE_USER_ACCOUNT && state != LOGIN_USER) &&
           !(right == SECURE_ADM_ACCOUNT && state != LOGIN_SO);
}

uint32_t CreateFile(CTokenBase& token, std::string_view name, ULONG size, ULONG readRights, ULONG writeRights) {
    FileDirectory directory;
    if (const uint32_t read = directory.Read(token); read != SAR_OK) {
        TRACE("guomi_EnumFile=%8x", read);
        return SAR_FILEERR;
    }
    // Every record is searched: a file after a freed record keeps its name too.
    if (directory.Find(name)) {
        TRACE("SKF_CreateFile = 0x%08X", static_cast<unsigned>(SAR_FILE_ALREADY_EXIST));
        return SAR_FILE_ALREADY_EXIST;
    }
    const std::optional<uint8_t> index = directory.FirstFree();
    if (!index)
        return SAR_FILEERR;
    FILEATTRIBUTE attribute{};
    std::copy(name.begin(), name.end(), attribute.FileName);
    attribute.FileSize = size;
    attribute.ReadRights = readRights;
    attribute.WriteRights = writeRights;
    return token.CreateAppFile(*index, 1, reinterpret_cast<const uint8_t*>(&attribute));
}

uint32_t EnumFiles(CTokenBase& token, char* list, ULONG* size) {
    FileDirectory directory;
    if (directory.Read(token) != SAR_OK)
        return SAR_FILEERR;
    ULONG names = 0;
    directory.ForEachFile([&](std::string_view name) { names += static_cast<ULONG>(name.size() + 1); });
    if (!list) {
        *size = names + 2;
        return SAR_OK;
    }
    if (*size < names + 1)
        return SAR_BUFFER_TOO_SMALL;
    char* at = list;
    directory.ForEachFile([&](std::string_view name) {
        TRACE("fa->FileName:%.*s", static_cast<int>(name.size()), name.data());
        at = std::copy(name.begin(), name.end(), at);
        *at++ = '\0';
    });
    *at = '\0';
    *size = names + 1;
    return SAR_OK;
}

uint32_t DeleteFile(CTokenBase& token, std::string_view name) {
    FileDirectory directory;
    if (directory.Read(token) != SAR_OK)
        return SAR_FILEERR;
    const std::optional<uint8_t> index = directory.Find(name);
    if (!index) {
        TRACE("SKF_DeleteFile = 0x%08X", static_cast<unsigned>(SAR_FILE_NOT_EXIST));
        return SAR_FILE_NOT_EXIST;
    }
    const std::array<uint8_t, kFileAttributeSize> cleared{};
    return token.DeleteAppFile(*index, 1, cleared.data()) == CKR_OK ? SAR_OK : SAR_FILEERR;
}

struct ReadRequest {
    ULONG offset;
    ULONG size;
    BYTE* out; // null asks for the length
    ULONG* outLength;
};

uint32_t ReadFile(CSlot& slot, CTokenBase& token, std::string_view name, const ReadRequest& request) {
    FileDirectory directory;
    if (directory.Read(token) != SAR_OK)
        return SAR_UNKNOWNERR;
    const std::optional<uint8_t> index = directory.Find(name);
    if (!index) {
        TRACE("SKF_ReadFile = 0x%08X", static_cast<unsigned>(SAR_FILE_NOT_EXIST));
        return SAR_FILE_NOT_EXIST;
    }
    const FILEATTRIBUTE& file = directory.At(*index);
    if (file.ReadRights == 0 || file.WriteRights == 0)
        return SAR_FILEERR;
    // The read right is the module's to enforce, as the write right is: the card's condition on the EF outlives a
    // logout of the slot.
    if (!LoginMeets(slot, file.ReadRights))
        return SAR_USER_NOT_LOGGED_IN;
    // No further than the file's end.
    const ULONG from = std::min<ULONG>(request.offset, file.FileSize);
    const ULONG length = std::min<ULONG>(request.size, file.FileSize - from);
    if (!request.out) {
        *request.outLength = length;
        return SAR_OK;
    }
    // The caller's length tells the room of its buffer.
    if (*request.outLength < length) {
        *request.outLength = length;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (token.cmdSelectFile(FileIdOf(*index)) != CKR_OK ||
        token.cmdReadBinary(FileIdOf(*index), request.out, from, length) != CKR_OK)
        return SAR_FILEERR;
    *request.outLength = length;
    return SAR_OK;
}

uint32_t WriteFile(CSlot& slot, CTokenBase& token, std::string_view name, ULONG offset, ByteView data) {
    FileDirectory directory;
    if (directory.Read(token) != SAR_OK)
        return SAR_FILEERR;
    const std::optional<uint8_t> index = directory.Find(name);
    if (!index) {
        TRACE("SKF_WriteFile = 0x%08X", static_cast<unsigned>(SAR_FILE_NOT_EXIST));
        return SAR_FILE_NOT_EXIST;
    }
    const FILEATTRIBUTE& file = directory.At(*index);
    // Refused before anything is cleared.
    if (uint64_t{offset} + data.size() > file.FileSize)
        return SAR_NO_ROOM;
    if (!LoginMeets(slot, file.WriteRights))
        return SAR_USER_NOT_LOGGED_IN;
    if (file.ReadRights == 0 || file.WriteRights == 0)
        return SAR_FILEERR;
    if (token.cmdSelectFile(FileIdOf(*index)) != CKR_OK)
        return SAR_FILEERR;
    // A write at offset 0 replaces the whole file: the data, then zeros to its end, in one pass. Elsewhere only the
    // data's bytes change.
    Bytes content(data.begin(), data.end());
    if (offset == 0)
        content.resize(file.FileSize);
    switch (token.cmdWriteBinary(FileIdOf(*index), offset, content.data(), static_cast<uint32_t>(content.size()))) {
    case CKR_OK:
        return SAR_OK;
    // The card has forgotten the login that the write right asks for, though the slot still holds it: another
    // program left the application (selecting the MF does) and the card dropped its security state. The caller
    // logs in again, as for a login that the slot lacks.
    case CKR_USER_NOT_LOGGED_IN:
        return SAR_USER_NOT_LOGGED_IN;
    default:
        return SAR_FILEERR;
    }
}

uint32_t GetFileInfo(CTokenBase& token, std::string_view name, FILEATTRIBUTE& info) {
    FileDirectory directory;
    if (directory.Read(token) != SAR_OK)
        return SAR_FILEERR;
    const std::optional<uint8_t> index = directory.Find(name);
    if (!index) {
        TRACE("SKF_GetFileInfo = 0x%08X", static_cast<unsigned>(SAR_FILE_NOT_EXIST));
        return SAR_FILE_NOT_EXIST;
    }
    info = directory.At(*index);
    return SAR_OK;
}

} // namespace
} // namespace useal

using namespace useal;

extern "C" {

ULONG WINAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                            ULONG ulWriteRights) {
    return SkfExportScoped("SKF_CreateFile", [&]() -> ULONG {
        TRACE("hApplication=%8x", HandleTrace(hApplication));
        if (!hApplication || !szFileName)
            return SAR_INVALIDPARAMERR;
        TRACE("szFileName:%s", szFileName);
        TRACE("ulFileSize=%8lx", ulFileSize);
        if (ulFileSize == 0)
            return SAR_NAMELENERR;
        const ULONG result =
            OnApplicationFile(hApplication, szFileName, [&](CSlot&, CTokenBase& token, std::string_view name) {
                return CreateFile(token, name, ulFileSize, ulReadRights, ulWriteRights);
            });
        // Only the prologue answers this code here: the session's slot lists no application.
        if (result == SAR_INVALIDHANDLEERR)
            TRACE("SelectApp=%8x", static_cast<unsigned>(result));
        return result;
    });
}

ULONG WINAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
    return SkfExportScoped("SKF_EnumFiles", [&]() -> ULONG {
        TRACE("hApplication=%8x", HandleTrace(hApplication));
        if (!hApplication || !pulSize)
            return SAR_INVALIDPARAMERR;
        return OnApplicationFiles(hApplication,
                                  [&](CSlot&, CTokenBase& token) { return EnumFiles(token, szFileList, pulSize); });
    });
}

ULONG WINAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    return SkfExportScoped("SKF_DeleteFile", [&]() -> ULONG {
        TRACE("hApplication=%8x", HandleTrace(hApplication));
        if (!hApplication || !szFileName)
            return SAR_INVALIDPARAMERR;
        TRACE("szFileName:%s", szFileName);
        return OnApplicationFile(hApplication, szFileName, [&](CSlot&, CTokenBase& token, std::string_view name) {
            return DeleteFile(token, name);
        });
    });
}

ULONG WINAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                          ULONG* pulOutLen) {
    return SkfExportScoped("SKF_ReadFile", [&]() -> ULONG {
        TRACE("hApplication=%8x", HandleTrace(hApplication));
        if (!hApplication || !szFileName || !pulOutLen)
            return SAR_INVALIDPARAMERR;
        TRACE("szFileName:%s", szFileName);
        TRACE("ulOffset=%8lx", ulOffset);
        TRACE("ulSize=%8lx", ulSize);
        const ReadRequest request{ulOffset, ulSize, pbOutData, pulOutLen};
        return OnApplicationFile(hApplication, szFileName, [&](CSlot& slot, CTokenBase& token, std::string_view name) {
            return ReadFile(slot, token, name, request);
        });
    });
}

ULONG WINAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize) {
    return SkfExportScoped("SKF_WriteFile", [&]() -> ULONG {
        TRACE("hApplication=%8x", HandleTrace(hApplication));
        if (!hApplication || !szFileName || !pbData)
            return SAR_INVALIDPARAMERR;
        TRACE("szFileName:%s", szFileName);
        TRACE("ulOffset=%8lx", ulOffset);
        TRACE("ulSize=%8lx", ulSize);
        return OnApplicationFile(hApplication, szFileName, [&](CSlot& slot, CTokenBase& token, std::string_view name) {
            return WriteFile(slot, token, name, ulOffset, ByteView(pbData, ulSize));
        });
    });
}

ULONG WINAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
    return SkfExportScoped("SKF_GetFileInfo", [&]() -> ULONG {
        TRACE("hApplication=%8x", HandleTrace(hApplication));
        if (!hApplication || !szFileName || !pFileInfo)
            return SAR_INVALIDPARAMERR;
        TRACE("szFileName:%s", szFileName);
        return OnApplicationFile(hApplication, szFileName, [&](CSlot&, CTokenBase& token, std::string_view name) {
            return GetFileInfo(token, name, *pFileInfo);
        });
    });
}

} // extern "C"
