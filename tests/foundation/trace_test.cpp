#include "foundation/trace.h"

#include "build_settings.h"
#include "foundation/trace_file.h"
#include "support/hex.h"
#include "support/peer.h"

#include <winioctl.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

namespace useal::test {
namespace {

MessageLogger& Logger() {
    return MessageLogger::GetInstance();
}

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Ansi(const wchar_t* text) {
    char converted[64] = {};
    WideCharToMultiByte(CP_ACP, 0, text, -1, converted, sizeof converted, nullptr, nullptr);
    return converted;
}

// Wine keeps its drives as links that its mount manager makes: this gives the test's own throw-away prefix a drive
// D:, standing for a machine that has one, in a folder of drive C:.
bool MapDriveD(const wchar_t* folder) {
    struct UnixDrive { // the mount manager's request, as Wine 8 lays it out
        ULONG size;
        ULONG type;
        ULONG fsType;
        DWORD serial;
        ULONGLONG unixDevice;
        WCHAR letter;
        USHORT mountPointOffset;
        USHORT deviceOffset;
        USHORT labelOffset;
    };
    constexpr DWORD kDefineUnixDrive = CTL_CODE('m', 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
    using UnixFileName = char*(CDECL*)(const wchar_t*);
    const auto unixFileName = reinterpret_cast<UnixFileName>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    CreateDirectoryW(folder, nullptr);
    char* const target = unixFileName ? unixFileName(folder) : nullptr;
    if (!target)
        return false;
    std::vector<char> request(sizeof(UnixDrive) + std::strlen(target) + 1);
    UnixDrive drive{};
    drive.size = static_cast<ULONG>(request.size());
    drive.type = DRIVE_FIXED;
    drive.letter = L'd';
    drive.mountPointOffset = sizeof drive;
    std::memcpy(request.data(), &drive, sizeof drive);
    std::strcpy(request.data() + sizeof drive, target);
    HeapFree(GetProcessHeap(), 0, target);
    const HANDLE manager = CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (manager == INVALID_HANDLE_VALUE)
        return false;
    DWORD returned = 0;
    const bool defined =
        DeviceIoControl(manager, kDefineUnixDrive, request.data(), drive.size, nullptr, 0, &returned, nullptr);
    CloseHandle(manager);
    return defined && GetFileAttributesW(L"D:\\") != INVALID_FILE_ATTRIBUTES;
}

TEST(Trace, EntriesCarryTheLevelPrefixAndEndInTwoLineFeedsAndAZeroByte) {
    const struct {
        uint32_t level;
        const char* text;
    } cases[] = {
        {kTracePlain, "seven 7\n"},
        {kTraceWarning, "WRN: seven 7\n"},
        {kTraceError, "module\\unit.cpp(77) ERR: seven 7\n"},
        {4096, "seven 7\n"},
        {2, "seven 7\n"},
    };
    const TraceTail tail;
    for (const auto& c : cases)
        Logger().Log(c.level, "module\\unit.cpp", 77, "%s %d", "seven", 7);

    const std::vector<std::string> entries = tail.Entries();
    const std::vector<std::string> texts = tail.Texts();
    ASSERT_EQ(texts.size(), std::size(cases));
    SYSTEMTIME today;
    GetLocalTime(&today);
    char dayAndMonth[8];
    std::snprintf(dayAndMonth, sizeof dayAndMonth, "%02d/%02d ", today.wDay, today.wMonth);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(entries[i].substr(0, 6), dayAndMonth);
        EXPECT_EQ(texts[i], CallerIds() + cases[i].text + "\n");
    }
}

TEST(Trace, EmptyFormatWritesNothingAtAll) {
    const std::string empty;
    Logger().Log(kTraceWarning, __FILE__, __LINE__, empty.c_str());
    Logger().Log(kTraceWarning, __FILE__, __LINE__, nullptr);
    Logger().LogW(kTraceWarning, __FILE__, __LINE__, L"");
    Logger().LogW(kTraceWarning, __FILE__, __LINE__, nullptr);
    // Not even the folder, which the first entry makes.
    EXPECT_FALSE(IsDirectoryA(settings::kTraceFolder));
}

TEST(Trace, LongMessagesAreCutToTheEntryBuffer) {
    const TraceTail tail;
    TRACE("%s", std::string(40000, 'x').c_str());
    const std::vector<std::string> entries = tail.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size() + 1, 20480u); // with its 0x00 byte
    EXPECT_EQ(entries[0].substr(entries[0].size() - 3), "xx\n");
    EXPECT_NE(entries[0].find(CallerIds() + "xxx"), std::string::npos);
}

TEST(Trace, FunctionScopesIndentByDepthUpToFourLevels) {
    const TraceTail tail;
    {
        TRACE_SCOPE("First");
        {
            TRACE_SCOPE("Second");
            {
                TRACE_SCOPE("Third");
                {
                    TRACE_SCOPE("Fourth");
                    { TRACE_SCOPE("Fifth"); }
                }
            }
        }
    }
    std::vector<std::string> expected;
    for (const char* line :
         {"FUNC -> First()", "FUNC     -> Second()", "FUNC         -> Third()", "FUNC             -> Fourth()",
          "FUNC             -> Fifth()", "FUNC             <- Fifth()", "FUNC             <- Fourth()",
          "FUNC         <- Third()", "FUNC     <- Second()", "FUNC <- First()"})
        expected.push_back(CallerIds() + line + "\n\n");
    EXPECT_EQ(tail.Texts(), expected);
}

TEST(Trace, CallDepthIsCountedForTheWholeProcess) {
    const TraceTail tail;
    std::string otherIds;
    {
        TRACE_SCOPE("Outer");
        std::thread([&] {
            otherIds = CallerIds();
            TRACE_SCOPE("OnAnotherThread");
        }).join();
    }
    const std::string ids = CallerIds();
    EXPECT_EQ(tail.Texts(),
              (std::vector<std::string>{ids + "FUNC -> Outer()\n\n", otherIds + "FUNC     -> OnAnotherThread()\n\n",
                                        otherIds + "FUNC     <- OnAnotherThread()\n\n", ids + "FUNC <- Outer()\n\n"}));
}

TEST(Trace, FunctionScopeNamesFallBackAndAreCut) {
    const std::string longName(200, 'n');
    const struct {
        const char* name;
        std::string shown;
    } cases[] = {
        {nullptr, "Function_Name_Not_Define"},
        {"", "Function_Name_Not_Define"},
        {longName.c_str(), std::string(127, 'n')},
    };
    for (const auto& c : cases) {
        const TraceTail tail;
        { const MessageLoggerFuncInOut scope(c.name); }
        EXPECT_EQ(tail.Texts(), (std::vector<std::string>{CallerIds() + "FUNC -> " + c.shown + "()\n\n",
                                                          CallerIds() + "FUNC <- " + c.shown + "()\n\n"}));
    }
}

TEST(Trace, LoggingLeavesTheLastErrorAsItWas) {
    {
        TRACE_SCOPE("FailsOnItsWayOut");
        SetLastError(0xE0001234);
    }
    EXPECT_EQ(GetLastError(), 0xE0001234u);

    SetLastError(ERROR_INVALID_HANDLE);
    TRACE_ERROR("the handle is %s", "bad");
    TRACE_WIDE(kTraceError, L"the handle is %ls", L"bad");
    TRACE_HEX(kTracePlain, "handle", "\x01\x02", 2);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Trace, HexDumpOfSixteenBytesIsOneFullLineAndOneWithoutBytes) {
    const uint8_t data[16] = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '!', 0x00, 0x7F, 0xFF};
    const TraceTail tail;
    TRACE_HEX(kTracePlain, "sixteen", data, sizeof data);
    EXPECT_EQ(tail.Texts(),
              (std::vector<std::string>{CallerIds() + "sixteen\n\n",
                                        "    48 65 6C 6C 6F 2C 20 77-6F 72 6C 64 21 00 7F FF   : Hello, world!...\r\n" +
                                            std::string(54, ' ') + ": \r\n\n"}));
}

TEST(Trace, HexDumpShowsAtMost4096BytesInLinesOfSixteen) {
    const Bytes data = Pattern(5000);
    const struct {
        uint32_t length;
        size_t lines;
        size_t bytesOfLastLine;
    } cases[] = {{0, 1, 0}, {5, 1, 5}, {17, 2, 1}, {4096, 257, 0}, {5000, 257, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const TraceTail tail;
        TRACE_HEX(kTracePlain, "dump", data.data(), c.length);
        const std::vector<std::string> texts = tail.Texts();
        ASSERT_EQ(texts.size(), 2u);
        ASSERT_EQ(texts[1].back(), '\n');
        std::vector<std::string> lines;
        for (size_t at = 0; at < texts[1].size() - 1;) {
            const size_t end = texts[1].find("\r\n", at);
            ASSERT_NE(end, std::string::npos);
            lines.push_back(texts[1].substr(at, end - at));
            at = end + 2;
        }
        ASSERT_EQ(lines.size(), c.lines);
        for (size_t i = 0; i < lines.size(); ++i) {
            const size_t count = i + 1 < lines.size() ? 16 : c.bytesOfLastLine;
            const ByteView shown(data.data() + 16 * i, count);
            ASSERT_EQ(lines[i].size(), 56 + count);
            std::string hex;
            std::string printable;
            for (size_t b = 0; b < 16; ++b)
                if (lines[i].substr(4 + 3 * b, 2) != "  ")
                    hex += lines[i].substr(4 + 3 * b, 2);
            for (const uint8_t byte : shown)
                printable += byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
            EXPECT_EQ(hex, ToHex(shown));
            EXPECT_EQ(lines[i].substr(54, 2), ": ");
            EXPECT_EQ(lines[i].substr(56), printable);
        }
    }
}

TEST(Trace, HexDumpLabelIsTextAndANullBufferDumpsAsNULL) {
    const TraceTail tail;
    TRACE_HEX(kTraceWarning, "%s%n 100%", nullptr, 16);
    EXPECT_EQ(tail.Texts(), (std::vector<std::string>{CallerIds() + "WRN: %s%n 100%\n\n", "NULL\n\n"}));
}

SYSTEMTIME DaysAgo(int days) {
    SYSTEMTIME day;
    GetLocalTime(&day);
    day.wHour = 12;
    FILETIME time;
    SystemTimeToFileTime(&day, &time);
    ULARGE_INTEGER ticks{{time.dwLowDateTime, time.dwHighDateTime}};
    ticks.QuadPart -= days * 864000000000ULL;
    time = {ticks.LowPart, ticks.HighPart};
    FileTimeToSystemTime(&time, &day);
    return day;
}

TEST(Trace, OnlyYesterdaysTraceFileIsRemoved) {
    const SYSTEMTIME yesterday = DaysAgo(1);
    SYSTEMTIME beforeTraces{};
    beforeTraces.wYear = 1999;
    beforeTraces.wMonth = 12;
    beforeTraces.wDay = 31;
    const std::string othersYesterday = TracePathFor(yesterday).replace(
        std::strlen(settings::kTraceFolder) + 1, std::strlen(settings::kTraceStem), "other_tools_journal_");
    ASSERT_EQ(othersYesterday.size(), TracePathFor(yesterday).size());
    const struct {
        std::string path;
        bool kept;
    } files[] = {
        {TracePathFor(yesterday), false},   {TracePathFor(DaysAgo(2)), true}, {TracePathFor(DaysAgo(3)), true},
        {TracePathFor(beforeTraces), true}, {othersYesterday, true}, // named like a trace file, but not of ours
    };
    ASSERT_TRUE(CreateDirectoryA(settings::kTraceFolder, nullptr));
    for (const auto& file : files)
        CloseHandle(CreateFileA(file.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));

    TRACE("a new day");
    for (const auto& file : files)
        EXPECT_EQ(Exists(file.path), file.kept) << file.path;
    EXPECT_TRUE(Exists(TodaysTracePath()));
}

TEST(Trace, WideMessagesGoToTheirOwnFileInTheAnsiCodePage) {
    ASSERT_TRUE(MapDriveD(L"C:\\drive_d"));
    const TraceTail daily;
    const TraceTail wide(settings::kWideTraceFile);
    TRACE_WIDE(kTraceWarning, L"wide %ls %d", L"caf\u00e9", 5);
    Logger().LogW(kTraceError, "module\\unit.cpp", 12, L"%ls", std::wstring(20000, L'w').c_str());

    const std::vector<std::string> texts = wide.Texts(false);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], CallerIds() + "WRN: wide caf" + Ansi(L"\u00e9") + " 5\n\n");
    // Cut to the message buffer of 17920 wide characters, its "\n" and terminating zero included.
    const std::string cut = CallerIds() + "module\\unit.cpp(12) ERR: ";
    EXPECT_EQ(texts[1], cut + std::string(17918 - cut.size(), 'w') + "\n\n");
    EXPECT_TRUE(daily.Entries().empty());
}

TEST(Trace, WideMessagesWithoutDriveDAreDropped) {
    ASSERT_EQ(GetFileAttributesW(L"D:\\"), INVALID_FILE_ATTRIBUTES);
    TRACE_WIDE(kTraceWarning, L"nowhere to go: %ls", L"no drive");
    EXPECT_FALSE(Exists(settings::kWideTraceFile));
    EXPECT_FALSE(Exists(TodaysTracePath()));
}

constexpr int kEntriesPerWriter = 200;

void WriteNumberedEntries(const char* writer) {
    for (int i = 0; i < kEntriesPerWriter; ++i)
        TRACE("%s entry %d", writer, i);
}

PEER_ROLE(WritesTraceEntries) {
    parent.Receive();
    WriteNumberedEntries("peer");
}

TEST(Trace, EntriesOfSeveralProcessesAndThreadsStayWhole) {
    Peer peer("WritesTraceEntries");
    const TraceTail tail;
    peer.Send("go");
    std::thread other(WriteNumberedEntries, "thread");
    WriteNumberedEntries("main");
    other.join();
    ASSERT_EQ(peer.Wait(), 0u);

    static const std::regex whole(R"(\[\d+-\d+-\d+\] (peer|thread|main) entry (\d+)\n\n)");
    std::map<std::string, std::set<int>> seen;
    for (const std::string& text : tail.Texts()) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, whole)) << text;
        seen[match[1]].insert(std::stoi(match[2]));
    }
    for (const char* writer : {"peer", "thread", "main"})
        EXPECT_EQ(seen[writer].size(), static_cast<size_t>(kEntriesPerWriter)) << writer;
}

TEST(Trace, IsDirectoryAAnswersForFoldersOnly) {
    EXPECT_TRUE(IsDirectoryA("C:\\windows"));
    EXPECT_FALSE(IsDirectoryA("C:\\windows\\system32\\kernel32.dll"));
    EXPECT_FALSE(IsDirectoryA("C:\\no such folder"));
    EXPECT_FALSE(IsDirectoryA(nullptr));
}

TEST(Trace, BinToHexAWritesTwoUpperCaseDigitsPerByte) {
    char text[7] = "......";
    EXPECT_EQ(BinToHexA(text, "\x00\xAB\x7F", 3), 6);
    EXPECT_STREQ(text, "00AB7F");
    EXPECT_EQ(BinToHexA(text, "\x01", 0), 0);
    EXPECT_STREQ(text, "");
}

} // namespace
} // namespace useal::test
