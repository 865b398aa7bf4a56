#include "foundation/ini_document.h"

#include "foundation/owned.h"
#include "foundation/text.h"

#include <windows.h>

#include <algorithm>

namespace useal {
namespace {

constexpr std::wstring_view kTrimmed = L" \t\r";
constexpr uint32_t kUtf8CodePage = 65001;
constexpr uint32_t kAnsiCodePage = 0;

using FileHandle = Owned<void, CloseHandle>;

// Reads the whole file, or nothing: a file above the limit, or one that shrinks or grows while it is read, is refused
// rather than read by a size that no longer holds.
bool ReadWholeFile(const std::wstring& path, Bytes& contents) {
    HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    const FileHandle file(opened);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
        static_cast<uint64_t>(size.QuadPart) > CIniDocument::kMaxFileSize)
        return false;
    contents.assign(static_cast<size_t>(size.QuadPart), 0);
    size_t done = 0;
    while (done < contents.size()) {
        DWORD read = 0;
        const DWORD wanted = static_cast<DWORD>(contents.size() - done);
        if (!ReadFile(file.get(), contents.data() + done, wanted, &read, nullptr) || read == 0)
            return false;
        done += read;
    }
    uint8_t beyond = 0;
    DWORD read = 0;
    return ReadFile(file.get(), &beyond, 1, &read, nullptr) && read == 0;
}

std::wstring Utf16LittleEndianText(ByteView bytes) {
    // A last odd byte is half a code unit and no text.
    std::wstring text(bytes.size() / 2, L'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<wchar_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    text.resize(std::min(text.size(), text.find(L'\0')));
    return text;
}

std::string NarrowText(ByteView bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    return {bytes.begin(), end};
}

// Replaces every occurrence from left to right. The format replaces the first occurrence and searches again from the
// start; since no replacement of the escape passes can form a new occurrence, both give the same text, this one
// without time growing with the square of a long value.
void ReplaceAll(std::wstring& text, std::wstring_view pattern, std::wstring_view replacement) {
    for (size_t at = text.find(pattern); at != std::wstring::npos; at = text.find(pattern, at + replacement.size()))
        text.replace(at, pattern.size(), replacement);
}

// What replacing two backslashes by one, again and again from the start, leaves: every run of them shrunk to one.
void ShrinkBackslashRuns(std::wstring& text) {
    const auto end = std::unique(text.begin(), text.end(), [](wchar_t a, wchar_t b) { return a == L'\\' && b == a; });
    text.erase(end, text.end());
}

std::wstring Unescape(std::wstring value) {
    // U+0001 holds an escaped escape while the single one is replaced.
    static constexpr std::wstring_view kHeld = L"\u0001";
    struct Escape {
        std::wstring_view escaped, single, character;
    };
    static constexpr Escape kEscapes[] = {
        {L"\\\\r", L"\\r", L"\r"},
        {L"\\\\n", L"\\n", L"\n"},
        {L"\\\\t", L"\\t", L"\t"},
    };
    for (const Escape& escape : kEscapes) {
        ReplaceAll(value, escape.escaped, kHeld);
        ReplaceAll(value, escape.single, escape.character);
        ReplaceAll(value, kHeld, escape.escaped);
    }
    ShrinkBackslashRuns(value);
    return value;
}

} // namespace

void TrimString(std::wstring& text, uint32_t flags) {
    if (flags & kTrimRight)
        text.erase(std::min(text.size(), text.find_last_not_of(kTrimmed) + 1));
    if (flags & kTrimLeft)
        text.erase(0, std::min(text.size(), text.find_first_not_of(kTrimmed)));
}

std::wstring CIniSection::GetString(const std::wstring& key) const {
    const auto found = m_values.find(key);
    return found == m_values.end() ? std::wstring(kIniMissingValue) : found->second;
}

bool CIniSection::AddValue(const std::wstring& key, const std::wstring& value) {
    return m_values.emplace(key, value).second;
}

bool CIniDocument::LoadFile(const std::wstring& path) {
    Clear();
    Bytes contents;
    return ReadWholeFile(path, contents) && _DecodeAndParse(contents);
}

CIniDocument::Encoding CIniDocument::_DetectEncoding(ByteView bytes) {
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
        return Encoding::Utf16LittleEndian;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        return Encoding::Utf8;
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
        return Encoding::Utf16BigEndian;
    return Encoding::Ansi;
}

bool CIniDocument::_DecodeAndParse(ByteView bytes) {
    std::wstring text;
    switch (_DetectEncoding(bytes)) {
    case Encoding::Utf16LittleEndian:
        text = Utf16LittleEndianText(bytes.subspan(2));
        break;
    case Encoding::Utf8:
        text = StringToWString(NarrowText(bytes.subspan(3)), kUtf8CodePage);
        break;
    case Encoding::Utf16BigEndian:
        return false;
    case Encoding::Ansi:
        text = StringToWString(NarrowText(bytes), kAnsiCodePage);
        break;
    }
    return !text.empty() && ParseText(text);
}

bool CIniDocument::ParseText(std::wstring_view text) {
    Clear();
    CIniSection* current = nullptr;
    // A line ends at the first CR LF pair of the rest of the text, or, when there is none, at its first LF. The pair
    // found is kept until the parse passes it, so that a text of LF lines is not searched through for every line.
    size_t pair = text.find(L"\r\n");
    size_t start = 0;
    while (start < text.size()) {
        if (pair != std::wstring_view::npos && pair < start)
            pair = text.find(L"\r\n", start);
        size_t end = pair;
        size_t separator = 2;
        if (end == std::wstring_view::npos) {
            end = text.find(L'\n', start);
            separator = 1;
        }
        if (end == std::wstring_view::npos) {
            end = text.size();
            separator = 0;
        }
        const std::wstring_view line = text.substr(start, end - start);
        start = end + separator;
        if (!line.empty() && !_ApplyLine(line, current))
            return false;
    }
    return true;
}

CIniDocument::Line CIniDocument::_ParseLine(std::wstring_view raw) {
    std::wstring line(raw);
    TrimString(line, kTrimLeft);
    if (line.empty())
        return {Line::Kind::NoValue, {}, {}};
    if (line[0] == L';' || line[0] == L'#')
        return {Line::Kind::Comment, {}, {}};
    if (line[0] == L'[') {
        // Up to the last "]": a name may hold brackets, and what follows the last one is ignored.
        const size_t close = line.rfind(L']');
        if (close == std::wstring::npos)
            return {Line::Kind::Refused, {}, {}};
        return {Line::Kind::Header, line.substr(1, close - 1), {}};
    }
    const size_t equals = line.find(L'=');
    if (equals == std::wstring::npos)
        return {Line::Kind::NoValue, {}, {}};
    std::wstring key = line.substr(0, equals);
    TrimString(key, kTrimBoth);
    return {Line::Kind::KeyValue, std::move(key), Unescape(line.substr(equals + 1))};
}

bool CIniDocument::_ApplyLine(std::wstring_view text, CIniSection*& current) {
    const Line line = _ParseLine(text);
    switch (line.kind) {
    case Line::Kind::Header:
        // A name seen before selects its section again, so that two blocks of one name merge.
        current = AddSection(line.name);
        return current != nullptr;
    case Line::Kind::KeyValue:
        return current != nullptr && current->AddValue(line.name, line.value);
    case Line::Kind::Comment:
    case Line::Kind::NoValue:
        return true;
    case Line::Kind::Refused:
        break;
    }
    return false;
}

CIniSection* CIniDocument::FindSection(const std::wstring& name) const {
    const auto found = m_sections.find(name);
    return found == m_sections.end() ? nullptr : found->second.get();
}

CIniSection* CIniDocument::AddSection(const std::wstring& name) {
    if (name.empty())
        return nullptr;
    auto& section = m_sections[name];
    if (!section)
        section = std::make_unique<CIniSection>(name);
    return section.get();
}

} // namespace useal
