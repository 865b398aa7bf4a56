// What the shipped file promises about itself: it leans only on the system, and offers only what its export
// definition lists.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <string>

namespace useal::test {
namespace {

constexpr wchar_t kDllName[] = L"PXTrambleCsp_6200MQ.dll";

std::string Lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The DLL mapped as an image without running it, so that its tables can be read by their virtual addresses.
class Image {
public:
    Image() : m_module(LoadLibraryExW(kDllName, nullptr, DONT_RESOLVE_DLL_REFERENCES)) {}
    ~Image() {
        if (m_module)
            FreeLibrary(m_module);
    }
    bool Loaded() const { return m_module != nullptr; }

    const IMAGE_DATA_DIRECTORY& Directory(int index) const { return Headers().OptionalHeader.DataDirectory[index]; }
    template <class T>
    const T* At(DWORD rva) const {
        return reinterpret_cast<const T*>(reinterpret_cast<const char*>(m_module) + rva);
    }
    const IMAGE_NT_HEADERS& Headers() const {
        const auto* dos = At<IMAGE_DOS_HEADER>(0);
        return *At<IMAGE_NT_HEADERS>(dos->e_lfanew);
    }

private:
    HMODULE m_module;
};

std::set<std::string> ImportedDlls(const Image& image) {
    std::set<std::string> names;
    const auto& directory = image.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (directory.Size == 0)
        return names;
    for (auto* entry = image.At<IMAGE_IMPORT_DESCRIPTOR>(directory.VirtualAddress); entry->Name != 0; ++entry)
        names.insert(Lower(image.At<char>(entry->Name)));
    return names;
}

std::set<std::string> ExportedNames(const Image& image) {
    std::set<std::string> names;
    const auto& directory = image.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    if (directory.Size == 0)
        return names;
    const auto* exports = image.At<IMAGE_EXPORT_DIRECTORY>(directory.VirtualAddress);
    const auto* nameTable = image.At<DWORD>(exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        names.insert(image.At<char>(nameTable[i]));
    return names;
}

// The names that the export definition lists, read from the copy that the build placed beside the tests.
std::set<std::string> DefinedExports() {
    char program[MAX_PATH];
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    std::string folder(program);
    folder.resize(folder.find_last_of('\\') + 1);
    std::ifstream definition(folder + "PXTrambleCsp_6200MQ.def");
    EXPECT_TRUE(definition.is_open()) << "the export definition is not beside the test program";
    std::set<std::string> names;
    bool inExports = false;
    for (std::string line; std::getline(definition, line);) {
        line.erase(0, line.find_first_not_of(" \t"));
        line.erase(line.find_last_not_of(" \t\r") + 1);
        if (line.empty() || line[0] == ';')
            continue;
        if (line == "EXPORTS") {
            inExports = true;
        } else if (inExports) {
            names.insert(line.substr(0, line.find_first_of(" \t@=")));
        }
    }
    return names;
}

TEST(Image, ImportsOnlySystemDlls) {
    const Image image;
    ASSERT_TRUE(image.Loaded()) << GetLastError();
    // The runtime and both crypto libraries are linked in, so nothing but the platform remains.
    const std::set<std::string> system = {"kernel32.dll", "msvcrt.dll",   "advapi32.dll", "user32.dll",
                                          "gdi32.dll",    "crypt32.dll",  "bcrypt.dll",   "ws2_32.dll",
                                          "winscard.dll", "wtsapi32.dll", "ole32.dll",    "shell32.dll",
                                          "comctl32.dll", "ntdll.dll",    "rpcrt4.dll",   "shlwapi.dll"};
    for (const std::string& dll : ImportedDlls(image))
        EXPECT_TRUE(system.contains(dll)) << dll << " is not a system DLL";
}

TEST(Image, ExportsExactlyWhatItsDefinitionLists) {
    const Image image;
    ASSERT_TRUE(image.Loaded()) << GetLastError();
    EXPECT_EQ(ExportedNames(image), DefinedExports());
}

TEST(Image, HasAddressRandomisationAndNoExecuteData) {
    const Image image;
    ASSERT_TRUE(image.Loaded()) << GetLastError();
    const WORD characteristics = image.Headers().OptionalHeader.DllCharacteristics;
    EXPECT_TRUE(characteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
    EXPECT_TRUE(characteristics & IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA);
    EXPECT_TRUE(characteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
}

TEST(Image, CarriesItsVersion) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(kDllName, &ignored);
    ASSERT_NE(size, 0u) << GetLastError();
    std::string data(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(kDllName, 0, size, data.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 1u);
}

TEST(Image, CarriesThePinDialogsTemplatesAndIcons) {
    const HMODULE data = LoadLibraryExW(kDllName, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data, nullptr) << GetLastError();
    // The verification, change and selection dialogs, the soft keyboard's panel; the two icons.
    for (const WORD dialog : {20001, 140, 106, 131})
        EXPECT_NE(FindResourceW(data, MAKEINTRESOURCEW(dialog), RT_DIALOG), nullptr) << dialog;
    for (const WORD icon : {1002, 2003})
        EXPECT_NE(FindResourceW(data, MAKEINTRESOURCEW(icon), RT_GROUP_ICON), nullptr) << icon;
    FreeLibrary(data);
}

} // namespace
} // namespace useal::test
