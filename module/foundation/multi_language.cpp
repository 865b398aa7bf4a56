#include "foundation/multi_language.h"

#include "foundation/owned.h"

#include <cwchar>
#include <iterator>

namespace useal {
namespace {

using RegistryKey = Owned<HKEY__, RegCloseKey>;

// The value "Path" is read into 260 bytes: at most 129 characters and their terminating zero.
constexpr DWORD kPathValueBytes = 260;
// Window texts and the executable's path are read up to 260 characters.
constexpr int kTextLength = 260;

// False when the value is absent, longer than the buffer or empty.
bool ReadFolderValue(HKEY key, std::wstring& folder) {
    wchar_t buffer[kPathValueBytes / sizeof(wchar_t)] = {};
    DWORD size = kPathValueBytes;
    if (RegQueryValueExW(key, L"Path", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS)
        return false;
    // A value stored without its terminating zero ends where its bytes end.
    folder.assign(buffer, wcsnlen(buffer, size / sizeof(wchar_t)));
    return !folder.empty();
}

std::wstring WindowText(HWND window) {
    wchar_t buffer[kTextLength + 1] = {};
    const int length = GetWindowTextW(window, buffer, static_cast<int>(std::size(buffer)));
    return {buffer, static_cast<size_t>(length > 0 ? length : 0)};
}

// Buttons (check boxes and radio buttons included) and static texts carry the translated texts; edit fields and
// lists hold what the user or the program put there.
bool HasTranslatedText(HWND child) {
    wchar_t name[16] = {};
    if (GetClassNameW(child, name, static_cast<int>(std::size(name))) == 0)
        return false;
    return _wcsicmp(name, L"button") == 0 || _wcsicmp(name, L"static") == 0;
}

} // namespace

MultiLanguage& MultiLanguage::GetInstance() {
    static MultiLanguage instance;
    return instance;
}

void MultiLanguage::SetLanguageId(uint32_t id) {
    MultiLanguage& self = GetInstance();
    const ThreadMutexHolder hold(self.m_lock);
    self._SetLanguageId(id);
}

void MultiLanguage::SetPathFromRegistry(const std::wstring& subkey, const std::wstring& baseName) {
    MultiLanguage& self = GetInstance();
    const ThreadMutexHolder hold(self.m_lock);
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &opened) ==
        ERROR_SUCCESS) {
        const RegistryKey key(opened);
        std::wstring folder;
        if (!ReadFolderValue(key.get(), folder))
            return;
        if (folder.back() != L'\\')
            folder += L'\\';
        self._SetFolder(folder);
    }
    if (!baseName.empty())
        self._SetBaseName(baseName);
}

std::wstring MultiLanguage::GetString(uint32_t id, const std::wstring& defaultText) {
    MultiLanguage& self = GetInstance();
    const ThreadMutexHolder hold(self.m_lock);
    return self._GetString(id, defaultText);
}

void MultiLanguage::TranslateDialog(HWND window, uint32_t dialogId) {
    if (window == nullptr || !IsWindow(window))
        return;
    // The lock is held per text only: setting a window's text may wait for the thread that owns the window, which
    // may itself be asking for a text.
    SetWindowTextW(window, GetString(dialogId, WindowText(window)).c_str());
    for (HWND child = GetWindow(window, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        const int id = GetDlgCtrlID(child);
        if (id != 0 && HasTranslatedText(child))
            SetWindowTextW(child, GetString(static_cast<uint32_t>(id), WindowText(child)).c_str());
    }
}

uint32_t MultiLanguage::GetLanguageId() {
    MultiLanguage& self = GetInstance();
    const ThreadMutexHolder hold(self.m_lock);
    return self.m_languageId;
}

std::wstring MultiLanguage::GetLanguageName() {
    MultiLanguage& self = GetInstance();
    const ThreadMutexHolder hold(self.m_lock);
    return self.m_languageName;
}

std::wstring MultiLanguage::GetFilePath() {
    MultiLanguage& self = GetInstance();
    const ThreadMutexHolder hold(self.m_lock);
    return self.m_filePath;
}

void MultiLanguage::_SetFolder(const std::wstring& folder) {
    if (folder != m_folder) {
        m_folder = folder;
        m_loadAttempted = m_loaded = false;
    }
}

void MultiLanguage::_SetBaseName(const std::wstring& baseName) {
    if (baseName != m_baseName) {
        m_baseName = baseName;
        m_loadAttempted = m_loaded = false;
    }
}

void MultiLanguage::_SetLanguageId(uint32_t id) {
    if (id != m_languageId) {
        m_languageId = id;
        m_loadAttempted = m_loaded = false;
    }
}

std::wstring MultiLanguage::_GetString(uint32_t id, const std::wstring& defaultText) {
    if (!m_loaded && !m_loadAttempted)
        _EnsureLoaded();
    if (m_useBuiltIn)
        return defaultText;
    return _ReadString(std::to_wstring(static_cast<int32_t>(id)), defaultText);
}

void MultiLanguage::_EnsureLoaded() {
    m_section = nullptr;
    m_useBuiltIn = true;
    m_loadAttempted = true;
    // What this attempt fills in itself (the executable's folder and stem, the user's language) is stored without
    // clearing the attempt, so that a failed one is not repeated on every request.
    if (m_folder.empty() || m_baseName.empty()) {
        wchar_t module[kTextLength] = {};
        const DWORD length = GetModuleFileNameW(nullptr, module, static_cast<DWORD>(std::size(module)));
        if (length == 0 || length >= std::size(module)) // a cut path names another folder
            return;
        const std::wstring path(module, length);
        const size_t slash = path.rfind(L'\\');
        if (slash == std::wstring::npos)
            return;
        if (m_folder.empty())
            m_folder = path.substr(0, slash + 1);
        if (m_baseName.empty()) {
            const std::wstring name = path.substr(slash + 1);
            m_baseName = name.substr(0, name.rfind(L'.'));
        }
    }
    if (m_languageId == kLanguageUnset)
        m_languageId = GetUserDefaultLangID();
    _LoadLanguage(m_baseName, m_languageId);
}

void MultiLanguage::_LoadLanguage(const std::wstring& baseName, uint32_t id) {
    _ResetToBuiltIn();
    m_filePath.clear();
    if (m_folder.empty())
        return;
    std::wstring folder = m_folder;
    if (folder.back() != L'\\')
        folder += L'\\';
    wchar_t number[16] = {};
    swprintf(number, std::size(number), L"%04d", static_cast<int>(id));
    const std::wstring path = folder + baseName + L"_" + number + L".lng";
    if (path.size() >= MAX_PATH)
        return;
    LoadFile(path);
}

void MultiLanguage::LoadFile(const std::wstring& path) {
    _ResetToBuiltIn();
    m_filePath = path;
    if (!m_document.LoadFile(path))
        return;
    if (_ReadSettings()) {
        m_useBuiltIn = false;
        m_loaded = true;
    } else {
        _ResetToBuiltIn();
    }
}

void MultiLanguage::_ResetToBuiltIn() {
    m_loaded = false;
    m_section = nullptr;
    m_languageId = kBuiltInLanguage;
    m_languageName = L"English";
    m_useBuiltIn = true;
}

bool MultiLanguage::_ReadSettings() {
    // The lookups answer only from a loaded document.
    m_loaded = true;
    if (!_SelectSection(L"settings"))
        return false;
    const int32_t codePage = _ReadNumber(L"CodePage", -1);
    m_languageId = static_cast<uint32_t>(codePage);
    if (codePage == -1)
        return false;
    const std::wstring missing(kIniMissingValue);
    const std::wstring name = _ReadString(L"Language", missing);
    if (name == missing)
        return false;
    m_languageName = name;
    return _SelectSection(L"strings");
}

bool MultiLanguage::_SelectSection(const std::wstring& name) {
    m_section = m_loaded ? m_document.FindSection(name) : nullptr;
    return m_section != nullptr;
}

std::wstring MultiLanguage::_ReadString(const std::wstring& key, const std::wstring& defaultText) const {
    if (!m_loaded || m_section == nullptr)
        return defaultText;
    std::wstring value = m_section->GetString(key);
    return value == kIniMissingValue ? defaultText : value;
}

int32_t MultiLanguage::_ReadNumber(const std::wstring& key, int32_t defaultNumber) const {
    const std::wstring missing(kIniMissingValue);
    const std::wstring value = _ReadString(key, missing);
    // The platform's decimal reading: text that is no number reads 0.
    return value == missing ? defaultNumber : _wtoi(value.c_str());
}

} // namespace useal
