/*
 * Tests how MultiLanguage finds, loads and applies language files. The folder comes from a
 * registry value or from the executable, and the file name is made of a stem, the language id and
 * ".lng". The class is used through static calls, so its path, id and texts outlive a test; each
 * test therefore sets the path and the id before it reads strings. The fixture writes the registry
 * key and the files that a test needs, and the last test translates a real dialog built in memory.
 */
#include "foundation/multi_language.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <span>
#include <string>
#include <vector>

namespace useal::test {
namespace {

// The module's key lives elsewhere; these tests keep theirs apart from it.
constexpr wchar_t kKey[] = L"Software\\uSealTests\\LanguageTexts";
constexpr wchar_t kBaseName[] = L"lang\\kscsp";
// Differs from every text in the files, so getting it back proves that no translation was found.
constexpr wchar_t kDefault[] = L"built-in";

std::wstring ExecutablePath() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

std::wstring ExecutableFolder() {
    const std::wstring path = ExecutablePath();
    // Keeps the trailing backslash, so a relative name can be appended directly.
    return path.substr(0, path.rfind(L'\\') + 1);
}

std::wstring LanguageFile(const std::wstring& codePage, const std::wstring& strings) {
    // Holds what a usable file needs: CodePage and Language under [settings], and a [strings]
    // section of numbered texts.
    return L"[settings]\r\nCodePage=" + codePage + L"\r\nLanguage=Test language\r\n[strings]\r\n" + strings;
}

class LanguageTexts : public testing::Test {
protected:
    void SetUp() override {
        m_folder = NewFolder();
        // NewFolder returns a value and so can use EXPECT only; this turns its failures into a
        // stop before the test body runs.
        ASSERT_FALSE(HasFailure());
    }
    void TearDown() override {
        HKEY software = nullptr;
        // The key lies under HKEY_LOCAL_MACHINE, so the tests need the right to write there. The
        // same 32-bit view as in WriteKey must be opened, or the key would be left behind for the
        // next test.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &software) == 0) {
            RegDeleteTreeW(software, L"uSealTests");
            RegCloseKey(software);
        }
    }

    // A folder without a trailing backslash, holding the subfolder of the base name.
    std::wstring NewFolder() {
        wchar_t temp[MAX_PATH] = {};
        EXPECT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        const std::wstring folder = temp + std::wstring(L"texts") + std::to_wstring(m_folders++);
        EXPECT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        EXPECT_TRUE(CreateDirectoryW((folder + L"\\lang").c_str(), nullptr));
        return folder;
    }

    // The key in the 32-bit view only, with "Path" when one is given.
    void WriteKey(const wchar_t* path) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        if (path != nullptr) {
            // The registry takes the size in bytes and with the zero: a path of 129 characters
            // makes 260.
            const DWORD size = static_cast<DWORD>((wcslen(path) + 1) * sizeof(wchar_t));
            EXPECT_EQ(RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), size),
                      ERROR_SUCCESS);
        }
        RegCloseKey(key);
        HKEY other = nullptr;
        // The key must be absent from the 64-bit view; otherwise a reader of the wrong view would
        // find the value as well and the tests could not tell.
        ASSERT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WOW64_64KEY, &other), ERROR_SUCCESS);
    }

    static void WriteFile(const std::wstring& path, const std::wstring& text) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        const std::wstring marked = L"\uFEFF" + text; // written as FF FE
        DWORD written = 0;
        // The leading :: is needed because the method of the same name hides the API function.
        EXPECT_TRUE(
            ::WriteFile(file, marked.data(), static_cast<DWORD>(marked.size() * sizeof(wchar_t)), &written, nullptr));
        CloseHandle(file);
    }

    std::wstring m_folder;
    int m_folders = 0;
};

TEST_F(LanguageTexts, RegistryFolderAndBaseNameNameTheFile) {
    // Both the key and the file are in place before the path is set, since a load that fails is
    // not tried again by itself.
    WriteKey(m_folder.c_str());
    WriteFile(m_folder + L"\\lang\\kscsp_2052.lng", LanguageFile(L"2052", L"1017=First folder\r\n"));
    MultiLanguage::SetPathFromRegistry(kKey, kBaseName);
    MultiLanguage::SetLanguageId(2052);
    EXPECT_EQ(MultiLanguage::GetString(1017, kDefault), L"First folder");
    // A number missing from a loaded file falls back to the caller's text on its own, without
    // affecting the others.
    EXPECT_EQ(MultiLanguage::GetString(1018, kDefault), kDefault);
    EXPECT_EQ(MultiLanguage::GetFilePath(), m_folder + L"\\lang\\kscsp_2052.lng");
    EXPECT_EQ(MultiLanguage::GetLanguageId(), 2052u);
    EXPECT_EQ(MultiLanguage::GetLanguageName(), L"Test language");

    // A value that ends in a backslash gets no second one.
    const std::wstring second = NewFolder() + L"\\";
    WriteKey(second.c_str());
    WriteFile(second + L"lang\\kscsp_2052.lng", LanguageFile(L"2052", L"1017=Second folder\r\n"));
    // The id is not set again: a changed folder alone is enough to load anew, with 2052 still in
    // force.
    MultiLanguage::SetPathFromRegistry(kKey, kBaseName);
    EXPECT_EQ(MultiLanguage::GetString(1017, kDefault), L"Second folder");
    EXPECT_EQ(MultiLanguage::GetFilePath(), second + L"lang\\kscsp_2052.lng");
}

TEST_F(LanguageTexts, KeyWithoutPathLeavesFolderAndStemToTheExecutable) {
    WriteKey(nullptr);
    MultiLanguage::SetPathFromRegistry(kKey, kBaseName);
    // A one-digit id shows the padding to four digits, "_0009".
    MultiLanguage::SetLanguageId(9);
    EXPECT_EQ(MultiLanguage::GetString(1017, kDefault), kDefault);
    const std::wstring executable = ExecutablePath();
    // With the key there but no "Path", the given base name is not used either: the file is the
    // executable's own path with the extension replaced.
    EXPECT_EQ(MultiLanguage::GetFilePath(), executable.substr(0, executable.rfind(L'.')) + L"_0009.lng");
}

TEST_F(LanguageTexts, PathValueMustFitIn260Bytes) {
    // 130 characters and the zero are 262 bytes: as if there were no value.
    const std::wstring start = m_folder + L"\\";
    // Pads to 130 characters in total, one more than fits.
    const std::wstring tooLong = start + std::wstring(130 - start.size(), L'x');
    WriteKey(tooLong.c_str());
    MultiLanguage::SetPathFromRegistry(kKey, kBaseName);
    MultiLanguage::SetLanguageId(2052);
    EXPECT_EQ(MultiLanguage::GetString(1017, kDefault), kDefault);
    const std::wstring executable = ExecutablePath();
    EXPECT_EQ(MultiLanguage::GetFilePath(), executable.substr(0, executable.rfind(L'.')) + L"_2052.lng");

    // 129 characters and the zero are exactly 260 bytes.
    const std::wstring longest = tooLong.substr(0, 129);
    WriteKey(longest.c_str());
    MultiLanguage::SetPathFromRegistry(kKey, kBaseName);
    // The folder does not exist, so the texts still come from the caller. Only the file path below
    // shows that this value was accepted, unlike the longer one.
    EXPECT_EQ(MultiLanguage::GetString(1017, kDefault), kDefault);
    // The failed load left 1033 in force.
    EXPECT_EQ(MultiLanguage::GetFilePath(), longest + L"\\lang\\kscsp_1033.lng");
}

TEST_F(LanguageTexts, WithoutTheKeyTheBaseNameStaysAndTheFolderIsTheExecutables) {
    MultiLanguage::SetPathFromRegistry(kKey, kBaseName);
    MultiLanguage::SetLanguageId(1033);
    EXPECT_EQ(MultiLanguage::GetString(1017, kDefault), kDefault);
    // Unlike a key without "Path", a missing key keeps the base name and replaces just the folder.
    EXPECT_EQ(MultiLanguage::GetFilePath(), ExecutableFolder() + L"lang\\kscsp_1033.lng");
}

TEST_F(LanguageTexts, FileWithoutItsSettingsOrStringsIsNotUsed) {
    const struct {
        const char* what;
        std::wstring text;
        uint32_t languageId; // after the load; 1033 when the file is not used
    } cases[] = {
        {"complete", LanguageFile(L"2052", L"1017=Text\r\n"), 2052},
        {"CodePage that is no number reads 0", LanguageFile(L"Chinese", L"1017=Text\r\n"), 0},
        {"no Language", L"[settings]\r\nCodePage=2052\r\n[strings]\r\n1017=Text\r\n", 1033},
        {"no strings", L"[settings]\r\nCodePage=2052\r\nLanguage=Test language\r\n", 1033},
        {"no settings", L"[strings]\r\n1017=Text\r\n", 1033},
        {"no CodePage", L"[settings]\r\nLanguage=Test language\r\n[strings]\r\n1017=Text\r\n", 1033},
        {"CodePage -1", LanguageFile(L"-1", L"1017=Text\r\n"), 1033},
    };
    WriteKey(m_folder.c_str());
    MultiLanguage::SetPathFromRegistry(kKey, kBaseName);
    // The cases use 3001 to 3007, none of which is the 1033 that a failed load leaves in force.
    uint32_t id = 3000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each file under an id of its own, so that the request loads again.
        WriteFile(m_folder + L"\\lang\\kscsp_" + std::to_wstring(++id) + L".lng", c.text);
        MultiLanguage::SetLanguageId(id);
        // Works because no case here gives 1033 as its CodePage.
        const bool used = c.languageId != 1033;
        EXPECT_EQ(MultiLanguage::GetString(1017, kDefault), used ? L"Text" : kDefault);
        // The id comes from the file's CodePage, not from the request: after asking for 3001 the
        // first case answers 2052. An unreadable number counts as 0 and the file is still used,
        // while -1 makes the whole file unusable.
        EXPECT_EQ(MultiLanguage::GetLanguageId(), c.languageId);
        EXPECT_EQ(MultiLanguage::GetLanguageName(), used ? L"Test language" : L"English");
    }
}

TEST_F(LanguageTexts, FailedLoadIsNotRepeatedUntilASettingChanges) {
    WriteKey(m_folder.c_str());
    MultiLanguage::SetPathFromRegistry(kKey, kBaseName);
    MultiLanguage::SetLanguageId(2052);
    EXPECT_EQ(MultiLanguage::GetString(1017, kDefault), kDefault);

    // The failed load left 1033 in force: a load now would find one of these.
    WriteFile(m_folder + L"\\lang\\kscsp_2052.lng", LanguageFile(L"2052", L"1017=Text\r\n"));
    // A trap: a silent retry would use the id in force and return "Loaded again".
    WriteFile(m_folder + L"\\lang\\kscsp_1033.lng", LanguageFile(L"1033", L"1017=Loaded again\r\n"));
    EXPECT_EQ(MultiLanguage::GetString(1017, kDefault), kDefault);
    // The same folder and base name again change nothing.
    MultiLanguage::SetPathFromRegistry(kKey, kBaseName);
    EXPECT_EQ(MultiLanguage::GetString(1017, kDefault), kDefault);
    // 2052 differs from the 1033 in force.
    MultiLanguage::SetLanguageId(2052);
    // Had the request counted as unchanged because 2052 was asked for before, the built-in text
    // would still be returned.
    EXPECT_EQ(MultiLanguage::GetString(1017, kDefault), L"Text");
}

// A dialog template in memory: DLGTEMPLATE, then DWORD-aligned DLGITEMTEMPLATEs with their class atoms.
struct Control {
    WORD classAtom;
    DWORD style;
    WORD id;
    const wchar_t* text;
};
constexpr WORD kButton = 0x0080, kEdit = 0x0081, kStatic = 0x0082;

std::vector<WORD> DialogTemplate(const wchar_t* caption, std::span<const Control> controls) {
    std::vector<WORD> words;
    // A DWORD goes in as two words, low word first, as it lies in memory.
    const auto number = [&](DWORD value) { words.insert(words.end(), {LOWORD(value), HIWORD(value)}); };
    const auto text = [&](const wchar_t* value) { words.insert(words.end(), value, value + wcslen(value) + 1); };
    number(WS_POPUP | WS_CAPTION);
    number(0);
    // The number of controls, position and size, then two zeros for no menu and the default dialog
    // class.
    words.insert(words.end(), {static_cast<WORD>(controls.size()), 0, 0, 200, 100, 0, 0});
    text(caption);
    for (const Control& control : controls) {
        // Each item must start on a DWORD boundary, that is at an even word count. With "Caption"
        // the header takes 4 + 7 + 8 = 19 words, so one word of padding follows.
        if (words.size() % 2 != 0)
            words.push_back(0);
        number(WS_CHILD | WS_VISIBLE | control.style);
        number(0);
        // Position, size and id; 0xFFFF says that a class atom follows instead of a class name.
        words.insert(words.end(), {10, 10, 80, 12, control.id, 0xFFFF, control.classAtom});
        text(control.text);
        // The item has no creation data, which a zero word states.
        words.push_back(0);
    }
    return words;
}

TEST_F(LanguageTexts, TranslateDialogChangesCaptionButtonsAndStaticTexts) {
    WriteKey(m_folder.c_str());
    WriteFile(m_folder + L"\\lang\\kscsp_2052.lng",
              LanguageFile(L"2052", L"200=New caption\r\n101=New static\r\n102=New button\r\n103=New check box\r\n"
                                    L"104=New edit\r\n0=New zero\r\n"));
    MultiLanguage::SetPathFromRegistry(kKey, kBaseName);
    MultiLanguage::SetLanguageId(2052);

    // The last three must keep their texts for different reasons: an edit field is not translated
    // though the file has 104, the id 0 is skipped though the file has it too, and 105 has no
    // entry.
    const Control controls[] = {
        {kStatic, SS_LEFT, 101, L"Static"},
        {kButton, BS_PUSHBUTTON, 102, L"Button"},
        {kButton, BS_AUTOCHECKBOX, 103, L"Check"},
        {kEdit, ES_LEFT, 104, L"Edit"},
        {kStatic, SS_LEFT, 0, L"Zero"},
        {kButton, BS_PUSHBUTTON, 105, L"No text"},
    };
    const std::vector<WORD> words = DialogTemplate(L"Caption", controls);
    const DLGPROC procedure = [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; };
    // Creates the dialog without running a message loop, and without WS_VISIBLE it stays hidden.
    // The template must remain in memory during the call.
    HWND dialog = CreateDialogIndirectParamW(GetModuleHandleW(nullptr),
                                             reinterpret_cast<const DLGTEMPLATE*>(words.data()), nullptr, procedure, 0);
    ASSERT_NE(dialog, nullptr);

    // A null window must be put up with; the real dialog is translated afterwards.
    MultiLanguage::TranslateDialog(nullptr, 200);
    MultiLanguage::TranslateDialog(dialog, 200);
    const auto text = [](HWND window) {
        wchar_t buffer[64] = {};
        GetWindowTextW(window, buffer, 64);
        return std::wstring(buffer);
    };
    EXPECT_EQ(text(dialog), L"New caption");
    const wchar_t* expected[] = {L"New static", L"New button", L"New check box", L"Edit", L"Zero", L"No text"};
    // The children are walked in the order of the template, which is what lines them up with the
    // expected texts.
    HWND child = GetWindow(dialog, GW_CHILD);
    for (const wchar_t* want : expected) {
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(text(child), want);
        child = GetWindow(child, GW_HWNDNEXT);
    }
    DestroyWindow(dialog);
}

} // namespace
} // namespace useal::test
