// Reading of INI texts (sections of key=value lines, comments, escapes in values) from a file or from memory. The
// language files are read with it. There is no writer.
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace useal {

// What a lookup of an absent key answers; callers compare with it to tell a missing key from a present one.
inline constexpr std::wstring_view kIniMissingValue = L"DEFAULT_F94174A7C1D94A0E9D57739193CF18CC";

enum TrimFlags : uint32_t {
    kTrimLeft = 1,
    kTrimRight = 2,
    kTrimBoth = kTrimLeft | kTrimRight,
};

// Removes blanks, tabs and carriage returns (not line feeds) in place, from the ends that `flags` names.
void TrimString(std::wstring& text, uint32_t flags);

class CIniSection {
public:
    explicit CIniSection(std::wstring name) : m_name(std::move(name)) {}

    const std::wstring& GetName() const { return m_name; }
    // A copy of the value, or kIniMissingValue.
    std::wstring GetString(const std::wstring& key) const;
    // False when the key is already present; the stored value then stays.
    bool AddValue(const std::wstring& key, const std::wstring& value);
    const std::map<std::wstring, std::wstring>& GetValues() const { return m_values; }

private:
    std::wstring m_name;
    std::map<std::wstring, std::wstring> m_values;
};

// Sections and keys compare exactly: names are case-sensitive. Pointers to sections stay valid until the next parse,
// Clear or the end of the document.
class CIniDocument {
public:
    // Larger files are refused unread: a language file is a few kilobytes.
    static constexpr uint64_t kMaxFileSize = 16u << 20;

    CIniDocument() = default;
    ~CIniDocument() { Clear(); }
    CIniDocument(const CIniDocument&) = delete;
    CIniDocument& operator=(const CIniDocument&) = delete;

    void Clear() { m_sections.clear(); }

    // The file's encoding follows from its first bytes: FF FE UTF-16 little-endian, EF BB BF UTF-8, FE FF refused,
    // anything else the ANSI code page. False also for a file with no text, and when a line is refused.
    bool LoadFile(const std::wstring& path);
    // False at the first refused line; the document then keeps what the lines before it added.
    bool ParseText(std::wstring_view text);

    CIniSection* FindSection(const std::wstring& name) const;
    // The section of that name, created when absent; null for an empty name.
    CIniSection* AddSection(const std::wstring& name);
    size_t GetSectionCount() const { return m_sections.size(); }

private:
    enum class Encoding { Utf16LittleEndian, Utf8, Utf16BigEndian, Ansi };

    struct Line {
        enum class Kind { Comment, Header, NoValue, KeyValue, Refused } kind;
        std::wstring name; // section name or key
        std::wstring value;
    };

    static Encoding _DetectEncoding(ByteView bytes);
    bool _DecodeAndParse(ByteView bytes);
    bool _ApplyLine(std::wstring_view line, CIniSection*& current);
    static Line _ParseLine(std::wstring_view line);

    std::map<std::wstring, std::unique_ptr<CIniSection>> m_sections;
};

} // namespace useal
