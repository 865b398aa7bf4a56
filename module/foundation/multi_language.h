// The dialogs' texts in the user's language, from one language file per language id. Every text has a built-in
// default in the dialog that asks for it, which is answered whenever no file is loaded or the file lacks the text.
#pragma once

#include "foundation/ini_document.h"
#include "foundation/threads.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace useal {

// One instance serves the process; the static functions act on it under its lock.
class MultiLanguage {
public:
    // The id before anyone chose one; the first text request then takes the user's default language.
    static constexpr uint32_t kLanguageUnset = 0x1FFFFFFF;
    static constexpr uint32_t kBuiltInLanguage = 1033;

    static MultiLanguage& GetInstance();

    static void SetLanguageId(uint32_t id);
    // The folder comes from the value "Path" of the key under HKEY_LOCAL_MACHINE, 32-bit view. The base name is the
    // file name's stem and may hold a subfolder. When the key is there without a usable "Path", neither is set.
    static void SetPathFromRegistry(const std::wstring& subkey, const std::wstring& baseName);
    // The text of the id in the language file, or `defaultText`.
    static std::wstring GetString(uint32_t id, const std::wstring& defaultText);
    // Replaces the dialog's caption and the texts of its button and static children by the texts of their ids.
    static void TranslateDialog(HWND window, uint32_t dialogId);

    // What is in force: after a successful load the file's own id and name, else 1033 and "English".
    static uint32_t GetLanguageId();
    static std::wstring GetLanguageName();
    // The language file that the last load tried, empty before any.
    static std::wstring GetFilePath();

    virtual ~MultiLanguage() = default;
    MultiLanguage(const MultiLanguage&) = delete;
    MultiLanguage& operator=(const MultiLanguage&) = delete;

private:
    MultiLanguage() = default;

    // A different value makes the next request load again.
    void _SetFolder(const std::wstring& folder);
    void _SetBaseName(const std::wstring& baseName);
    void _SetLanguageId(uint32_t id);

    std::wstring _GetString(uint32_t id, const std::wstring& defaultText);
    void _EnsureLoaded();
    void _LoadLanguage(const std::wstring& baseName, uint32_t id);
    void LoadFile(const std::wstring& path);
    void _ResetToBuiltIn();
    bool _ReadSettings();
    bool _SelectSection(const std::wstring& name);
    std::wstring _ReadString(const std::wstring& key, const std::wstring& defaultText) const;
    int32_t _ReadNumber(const std::wstring& key, int32_t defaultNumber) const;

    ThreadMutex m_lock;
    CIniDocument m_document;
    CIniSection* m_section = nullptr;
    bool m_useBuiltIn = true;
    bool m_loadAttempted = false;
    bool m_loaded = false;
    std::wstring m_folder;
    std::wstring m_baseName;
    uint32_t m_languageId = kLanguageUnset;
    std::wstring m_languageName = L"English";
    std::wstring m_filePath;
};

} // namespace useal
