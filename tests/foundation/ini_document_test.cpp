/*
 * Tests the INI reader from both ends: ParseText on strings in memory, and LoadFile on real files,
 * where the encoding has to be chosen first. Contents turns a document into nested maps, so that
 * one comparison covers sections, keys and values. The IniFile fixture owns one temporary file,
 * which Load rewrites for each input. The remaining tests cover the lookups, the trimming helper,
 * very long or random input and the size limit.
 */
#include "foundation/ini_document.h"

#include "support/hex.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <optional>
#include <string>

namespace useal::test {
namespace {

using Values = std::map<std::wstring, std::wstring>;
using Sections = std::map<std::wstring, Values>;

Sections Contents(const CIniDocument& document, const Sections& expected) {
    // Read through the lookups, plus the count so that an unexpected section shows.
    Sections found;
    for (const auto& [name, values] : expected)
        if (const CIniSection* section = document.FindSection(name))
            found[name] = section->GetValues();
    // The lookups can find expected names only. A surplus section makes the counts differ, and the
    // made-up entry then spoils the comparison.
    if (document.GetSectionCount() != found.size())
        found[L"<other sections>"] = {};
    return found;
}

struct ParseCase {
    const char* what;
    std::wstring text;
    bool parses;
    Sections sections; // also what a refused parse leaves
};

// A line ends at the next CR LF, and at a bare LF only if no CR LF follows. So "[a]\nk=v" before a
// CR LF is one line: a header whose text after the ] is dropped, and k is lost. Runs of
// backslashes shrink to a single one, four as well as two, and that one no longer joins with the
// next letter: two and "ty" give a backslash and "ty", not a tab. Unknown escapes such as \q stay
// as they are.
const ParseCase kParseCases[] = {
    {"plain", L"[a]\r\nk=v\r\n", true, {{L"a", {{L"k", L"v"}}}}},
    {"lines end in LF too", L"[a]\nk=v\nl=w", true, {{L"a", {{L"k", L"v"}, {L"l", L"w"}}}}},
    {"a bare LF before a later pair stays in the line", L"[a]\nk=v\r\nl=w\r\n", true, {{L"a", {{L"l", L"w"}}}}},
    {"empty text", L"", true, {}},
    {"key before any header", L"k=v\r\n[a]\r\n", false, {}},
    {"comments before any header", L";k=v\r\n  #k=v\r\n[a]\r\n", true, {{L"a", {}}}},
    {"duplicate key keeps the first", L"[a]\r\nk=1\r\nk=2\r\nl=3\r\n", false, {{L"a", {{L"k", L"1"}}}}},
    {"one name, two blocks",
     L"[a]\r\nk=1\r\n[b]\r\n[a]\r\nl=2\r\n",
     true,
     {{L"a", {{L"k", L"1"}, {L"l", L"2"}}}, {L"b", {}}}},
    {"header keeps blanks, ignores text after the last ]",
     L"\t[ a]b ]x\r\nk=v\r\n",
     true,
     {{L" a]b ", {{L"k", L"v"}}}}},
    {"header without ]", L"[a]\r\n[b\r\nk=v\r\n", false, {{L"a", {}}}},
    {"empty header", L"[]\r\n", false, {}},
    {"key trimmed, value blanks kept", L"[a]\r\n \t k \t= v \r\n", true, {{L"a", {{L"k", L" v "}}}}},
    {"escapes",
     L"[a]\r\nt=x\\ty\r\nd=x\\\\ty\r\nf=x\\\\\\\\y\r\nr=\\r\\n\\q\r\n",
     true,
     {{L"a", {{L"t", L"x\ty"}, {L"d", L"x\\ty"}, {L"f", L"x\\y"}, {L"r", L"\r\n\\q"}}}}},
    {"line without =", L"[a]\r\njust words\r\n   \r\nk=v", true, {{L"a", {{L"k", L"v"}}}}},
    {"leading = stores under the empty key", L"[a]\r\n=v\r\n", true, {{L"a", {{L"", L"v"}}}}},
    {"no comments after a value", L"[a]\r\nk=v ;c #d\r\n", true, {{L"a", {{L"k", L"v ;c #d"}}}}},
    {"a last line ending in CR keeps it", L"[a]\r\nk=v\r", true, {{L"a", {{L"k", L"v\r"}}}}},
    {"names are case-sensitive",
     L"[A]\r\nK=1\r\n[a]\r\nk=2\r\n",
     true,
     {{L"A", {{L"K", L"1"}}}, {L"a", {{L"k", L"2"}}}}},
};

TEST(IniDocument, ParsesLinesAsTheFormatDefines) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.what);
        CIniDocument document;
        EXPECT_EQ(document.ParseText(c.text), c.parses);
        // Checked after a refusal too: parsing stops at the bad line and keeps what came before
        // it. In the duplicate key case k=1 stays and l=3 is never reached.
        EXPECT_EQ(Contents(document, c.sections), c.sections);
    }
}

TEST(IniDocument, LookupsOfAbsentNamesAnswerTheMarkers) {
    CIniDocument document;
    EXPECT_EQ(document.FindSection(L"a"), nullptr);
    // A section must have a name, although a key may be empty.
    EXPECT_EQ(document.AddSection(L""), nullptr);
    CIniSection* section = document.AddSection(L"a");
    ASSERT_NE(section, nullptr);
    // Adding a known name returns the section that is there, which is how two blocks of one name
    // become one.
    EXPECT_EQ(document.AddSection(L"a"), section);
    // An absent key answers this marker text rather than an empty string, so an empty value can be
    // told from none.
    EXPECT_EQ(section->GetString(L"k"), L"DEFAULT_F94174A7C1D94A0E9D57739193CF18CC");
    EXPECT_TRUE(section->AddValue(L"k", L"1"));
    EXPECT_FALSE(section->AddValue(L"k", L"2"));
    EXPECT_EQ(section->GetString(L"k"), L"1");
    EXPECT_EQ(document.FindSection(L"A"), nullptr);
    document.Clear();
    EXPECT_EQ(document.GetSectionCount(), 0u);
}

TEST(IniDocument, TrimsBlanksTabsAndCarriageReturnsAtTheNamedEnds) {
    const struct {
        uint32_t flags;
        std::wstring trimmed;
    } cases[] = {
        {kTrimLeft, L"a \nb\t\r "}, {kTrimRight, L"\t\r a \nb"}, {kTrimBoth, L"a \nb"}, {0, L"\t\r a \nb\t\r "}};
    for (const auto& c : cases) {
        std::wstring text = L"\t\r a \nb\t\r ";
        TrimString(text, c.flags);
        EXPECT_EQ(text, c.trimmed) << c.flags;
        // Nothing but blanks: trimming from either end must stop at the end of the text and leave
        // it empty. With flags of 0 it stays whole.
        std::wstring blanks = L" \t\r";
        TrimString(blanks, c.flags);
        EXPECT_EQ(blanks.empty(), c.flags != 0);
    }
}

class IniFile : public testing::Test {
protected:
    void SetUp() override {
        wchar_t folder[MAX_PATH] = {};
        wchar_t name[MAX_PATH] = {};
        ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
        // With a unique number of 0 the call also creates the file, so TearDown has something to
        // delete even if the test writes nothing.
        ASSERT_NE(GetTempFileNameW(folder, L"ini", 0, name), 0u);
        m_path = name;
    }
    void TearDown() override { DeleteFileW(m_path.c_str()); }

    void Write(ByteView bytes) {
        // CREATE_ALWAYS empties the file, so nothing of a longer earlier input remains behind a
        // shorter one.
        HANDLE file = CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        CloseHandle(file);
    }

    // Returns nullopt for a refused file, which differs from a file that loads without any
    // section.
    std::optional<Sections> Load(ByteView bytes, const Sections& expected) {
        Write(bytes);
        CIniDocument document;
        if (!document.LoadFile(m_path))
            return std::nullopt;
        return Contents(document, expected);
    }

    std::wstring m_path;
};

Bytes Utf16(const std::wstring& text) {
    Bytes bytes;
    for (wchar_t c : text) {
        // Low byte first, the order that the mark FF FE announces.
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

std::wstring Ansi(const std::string& text) {
    // The platform's own reading of the ANSI code page.
    std::wstring wide(text.size(), L'\0');
    // The string starts with one character per byte, which is enough, and shrinks to the count the
    // conversion returns.
    wide.resize(MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                    static_cast<int>(wide.size())));
    return wide;
}

TEST_F(IniFile, ChoosesTheEncodingByTheFirstBytes) {
    const std::string text = "[a]\r\nk=\xC3\xA9\r\n"; // é in UTF-8
    // The same bytes serve with and without the mark EF BB BF. Marked, C3 A9 is one character;
    // unmarked, it reads as the machine's ANSI code page has it, so that expectation is computed
    // by Ansi at run time.
    const Bytes utf8(text.begin(), text.end());
    const Sections utf16 = {{L"a", {{L"k", L"\u00E9\u4E2D"}}}};
    // After a zero unit or zero byte the rest is ignored, so the appended second header must not
    // show. The literal with the leading zero needs its explicit length of 4, or it would be
    // empty. A mark with nothing behind it fails like an empty file.
    const struct {
        const char* what;
        Bytes bytes;
        std::optional<Sections> loaded;
    } cases[] = {
        {"UTF-16 little-endian", Join({FromHex("FFFE"), Utf16(L"[a]\r\nk=\u00E9\u4E2D")}), utf16},
        {"UTF-16 ends at a zero unit",
         Join({FromHex("FFFE"), Utf16(L"[a]\r\nk=\u00E9\u4E2D"), Utf16(std::wstring(L"\0[b]", 4))}), utf16},
        {"UTF-16 of odd length", Join({FromHex("FFFE"), Utf16(L"[a]\r\nk=\u00E9\u4E2D"), FromHex("41")}), utf16},
        {"UTF-8", Join({FromHex("EFBBBF"), utf8}), Sections{{L"a", {{L"k", L"\u00E9"}}}}},
        {"ANSI", utf8, Sections{{L"a", {{L"k", Ansi("\xC3\xA9")}}}}},
        {"ANSI ends at a zero byte", Join({utf8, FromHex("00"), utf8}), Sections{{L"a", {{L"k", Ansi("\xC3\xA9")}}}}},
        {"UTF-16 big-endian", Join({FromHex("FEFF"), FromHex("005B0061005D")}), std::nullopt},
        {"empty", {}, std::nullopt},
        {"only FF FE", FromHex("FFFE"), std::nullopt},
        {"only EF BB BF", FromHex("EFBBBF"), std::nullopt},
        {"a refused line", Join({FromHex("FFFE"), Utf16(L"k=v")}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // For a refused file there is nothing to look up; Load returns nullopt before it would use
        // this.
        const Sections expected = c.loaded.value_or(Sections{});
        EXPECT_EQ(Load(c.bytes, expected), c.loaded);
    }
}

TEST_F(IniFile, MissingFileFailsToLoad) {
    CIniDocument document;
    EXPECT_FALSE(document.LoadFile(m_path + L".absent"));
    EXPECT_FALSE(document.LoadFile(L""));
}

TEST_F(IniFile, LargeOrJunkInputIsHandled) {
    // One long line full of backslashes: the escapes must not take time growing with its square.
    const size_t length = 4u << 20;
    // 4,194,304 backslashes before the "t" must shrink to a single one.
    std::string line = "[a]\nk=" + std::string(length, '\\') + "t";
    EXPECT_EQ(Load(Bytes(line.begin(), line.end()), {{L"a", {}}}), (Sections{{L"a", {{L"k", L"\\t"}}}}));

    // The results are not checked, as random bytes may load or not; the calls only have to return.
    // The first pass takes the bytes as they come, the second puts the UTF-16 mark in front, and
    // the third drops a byte to make the length odd.
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        Bytes junk = Pattern(4096, seed);
        Load(junk, {});
        junk[0] = 0xFF;
        junk[1] = 0xFE;
        Load(junk, {});
        junk.pop_back();
        Load(junk, {});
    }
}

TEST_F(IniFile, FileAboveTheLimitIsRefusedUnread) {
    // Read in full, the file would load: its zeros end the text after the header.
    Write(Join({FromHex("FFFE"), Utf16(L"[a]")}));
    // OPEN_EXISTING keeps the header just written while the file grows behind it.
    HANDLE file = CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    // One byte more than allowed, the smallest size that must be refused.
    end.QuadPart = CIniDocument::kMaxFileSize + 1;
    EXPECT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
    EXPECT_TRUE(SetEndOfFile(file));
    CloseHandle(file);
    CIniDocument document;
    EXPECT_FALSE(document.LoadFile(m_path));
}

} // namespace
} // namespace useal::test
