#include "simulator/service/saved_tokens.h"

#include <windows.h>

namespace useal::simulator {
namespace {

constexpr uint32_t kMagic = 0x4B4F5455; // "UTOK"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMostTokens = 64;
constexpr LONGLONG kLargestFile = 64 << 20;

std::wstring Folder() {
    wchar_t data[MAX_PATH];
    const DWORD size = GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH);
    return (size != 0 && size < MAX_PATH ? std::wstring(data) : std::wstring(L"C:\\ProgramData")) + L"\\uSeal";
}

std::wstring FilePath() {
    return Folder() + L"\\simulated tokens.dat";
}

} // namespace

void SaveTokens(const std::vector<SavedToken>& tokens) {
    MessageWriter writer;
    writer.U32(kMagic).U32(kVersion).U32(static_cast<uint32_t>(tokens.size()));
    for (const SavedToken& token : tokens) {
        writer.Text(std::wstring(token.kind.begin(), token.kind.end())).U32(static_cast<uint32_t>(token.presence));
        writer.U32(token.protocols).Blob(token.memory);
    }
    const Bytes bytes = writer.Take();

    CreateDirectoryW(Folder().c_str(), nullptr);
    // Written beside and then moved into place, so that a stop cut short leaves the previous file whole.
    const std::wstring path = FilePath(), fresh = path + L".new";
    const HANDLE file = CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    const bool whole = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                       written == bytes.size() && FlushFileBuffers(file);
    CloseHandle(file);
    if (!whole || !MoveFileExW(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        DeleteFileW(fresh.c_str());
}

std::optional<std::vector<SavedToken>> LoadSavedTokens() {
    const HANDLE file =
        CreateFileW(FilePath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    Bytes bytes;
    LARGE_INTEGER size{};
    DWORD read = 0;
    if (GetFileSizeEx(file, &size) && size.QuadPart < kLargestFile) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        if (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) || read != bytes.size())
            bytes.clear();
    }
    CloseHandle(file);

    MessageReader reader(bytes);
    if (reader.U32() != kMagic || reader.U32() != kVersion)
        return std::nullopt;
    const uint32_t count = reader.Count(16);
    if (count > kMostTokens)
        return std::nullopt;
    std::vector<SavedToken> tokens(count);
    for (SavedToken& token : tokens) {
        const std::wstring kind = reader.Text();
        token.kind.assign(kind.begin(), kind.end());
        const uint32_t presence = reader.U32();
        token.presence = presence <= uint32_t(Presence::Present) ? Presence(presence) : Presence::Present;
        token.protocols = reader.U32();
        token.memory = reader.Blob();
    }
    if (!reader.Ok() || !reader.AtEnd())
        return std::nullopt;
    return tokens;
}

void ForgetSavedTokens() {
    DeleteFileW(FilePath().c_str());
}

} // namespace useal::simulator
