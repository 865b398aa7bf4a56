#include "foundation/text.h"
#include "support/debug_output.h"

#include <gmock/gmock.h>
#include <windows.h>

#include <cstdio>

namespace useal::test {
namespace {

TEST(Text, ConversionsStopAtTheFirstZeroCharacter) {
    EXPECT_EQ(WStringToString(std::wstring(L"ab\0cd", 5), 65001), "ab");
    EXPECT_EQ(WStringToString(L"", 0), "");
    EXPECT_EQ(StringToWString("", 0), L"");
    // The whole stored string is converted, so the zero ends the answer rather than the input.
    EXPECT_EQ(StringToWString(std::string("ab\0cd", 5), 65001), L"ab");
}

TEST(Text, Utf8RoundTripsThroughWideText) {
    const std::string utf8 = "\xE4\xB8\xAD\xC3\xA9x"; // U+4E2D, U+00E9, x
    EXPECT_EQ(StringToWString(utf8, 65001), L"\u4E2D\u00E9x");
    EXPECT_EQ(WStringToString(L"\u4E2D\u00E9x", 65001), utf8);
}

TEST(Text, ConvertCodePageCopiesWhenThePagesAreEqual) {
    const std::string withZero("a\0b", 3);
    EXPECT_EQ(ConvertCodePage(withZero, 65001, 65001), withZero);
    EXPECT_EQ(ConvertCodePage("\xC3\xA9", 65001, 1252), "\xE9");
}

TEST(Hex, WritesUpperCaseDigitsHighHalfFirst) {
    const uint8_t bytes[] = {0x00, 0xAB, 0x10};
    char text[8] = "xxxxxxx";
    EXPECT_EQ(CGenUtil::BinToHex(text, bytes, 3), 6);
    EXPECT_STREQ(text, "00AB10");
    EXPECT_EQ(CGenUtil::BinToHex(text, bytes, 0), 0);
    EXPECT_STREQ(text, "");
}

TEST(Hex, BinToHexStrAWantsRoomForTheZero) {
    const uint8_t bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    char text[17] = "untouched";
    int32_t size = 16;
    EXPECT_FALSE(CGenUtil::BinToHexStrA(bytes, 8, text, &size));
    EXPECT_EQ(size, 16);
    EXPECT_STREQ(text, "untouched");
    EXPECT_FALSE(CGenUtil::BinToHexStrA(nullptr, 8, text, &size));
    EXPECT_FALSE(CGenUtil::BinToHexStrA(bytes, 8, text, nullptr));

    size = 17;
    EXPECT_TRUE(CGenUtil::BinToHexStrA(bytes, 8, text, &size));
    EXPECT_EQ(size, 16);
    EXPECT_STREQ(text, "0123456789ABCDEF");
}

TEST(Bytes, ReversesInPlace) {
    uint8_t bytes[] = {1, 2, 3, 4, 5};
    CGenUtil::ReverseBytesInPlace(bytes, 5);
    EXPECT_THAT(bytes, testing::ElementsAre(5, 4, 3, 2, 1));
    ReverseBytes(bytes, 4);
    EXPECT_THAT(bytes, testing::ElementsAre(2, 3, 4, 5, 1));
    ReverseBytes(bytes, 1);
    ReverseBytes(nullptr, 4);
    EXPECT_THAT(bytes, testing::ElementsAre(2, 3, 4, 5, 1));
}

struct PinCase {
    std::wstring pin;
    int32_t rating;
};

TEST(PinStrength, RatesByLengthAndTheClassesMixed) {
    const PinCase cases[] = {
        {L"", -1},
        {L"a1!", -1},                      // three classes, too short
        {L"abcdefgh", -1},                 // one class
        {std::wstring(16, L'a'), -1},      //
        {std::wstring(17, L'a'), 0},       //
        {L"\u4E2D\u6587\u5BC6\u7801", -1}, // no class at all counts as one
        {std::wstring(17, L'\u4E2D'), 0},  //
        {L"!!!!", 0},                      // symbols alone
        {std::wstring(17, L'~'), 1},       //
        {L"abcd1234", 0},                  // digits and lower case
        {L"ABCDabcdABCDabcdA", 1},         //
        {L"a!b@c#d$", 0},                  // symbols with one other class
        {L"a!b@c#d$e", 1},                 //
        {L"ab cd", 0},                     // a blank is a symbol
        {L"aB!c", 0},                      // symbols and both cases
        {L"aB!cD", 1},                     //
        {L"1A!2", 1},                      // symbols, digits and upper case
        {L"aB12", 1},                      // digits and both cases
    };
    for (const PinCase& c : cases)
        EXPECT_EQ(RatePinStrength(c.pin.c_str(), static_cast<int32_t>(c.pin.size())), c.rating)
            << testing::PrintToString(c.pin);
    // Only the given length counts.
    EXPECT_EQ(RatePinStrength(L"aB1!xyz", 3), -1);
    EXPECT_EQ(RatePinStrength(nullptr, 8), -1);
}

TEST(Wipe, OverwritesTheTextInItsOwnStorageWithPrintableCharacters) {
    // Characters that the wipe never writes, so that every overwritten one shows.
    std::wstring pin(10, L'\u4E2D');
    pin.reserve(64);
    const wchar_t* storage = pin.data();
    WipeStringW(pin);
    EXPECT_TRUE(pin.empty());
    ASSERT_EQ(pin.data(), storage);
    // Emptying put the terminating zero into the first place; the other nine hold what the wipe wrote.
    for (size_t i = 1; i < 10; ++i)
        EXPECT_TRUE(storage[i] >= 32 && storage[i] <= 125) << i << ": " << static_cast<int>(storage[i]);
}

TEST(Wipe, ATextOfOneCharacterIsOnlyEmptied) {
    std::wstring pin(L"\u4E2D");
    pin.reserve(64);
    const wchar_t* storage = pin.data();
    WipeStringW(pin);
    EXPECT_TRUE(pin.empty());
    EXPECT_EQ(storage[1], L'\0');

    std::wstring two(L"\u4E2D\u4E2D");
    two.reserve(64);
    WipeStringW(two);
    EXPECT_TRUE(two.data()[1] >= 32 && two.data()[1] <= 125);
}

TEST(AttrName, NamesArePaddedToTheirGroupsWidth) {
    const std::pair<CK_ATTRIBUTE_TYPE, std::string> names[] = {
        {CKA_CLASS, "CKA_CLASS            "},
        {CKA_NEVER_EXTRACTABLE, "CKA_NEVER_EXTRACTABLE"},
        {CKA_CONTAINER_NAME, "CKA_CONTAINER_NAME   "},
        {CKA_TRUSTED, "CKA_TRUSTED         "},
        {CKA_WRAP_TEMPLATE, "CKA_WRAP_TEMPLATE         "},
        {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, "CKA_HASH_OF_SUBJECT_PUBLIC_KEY"},
        {CKA_CHECK_VALUE, "CKA_CHECK_VALUE               "},
        // Two rows have this type; the first, of the narrower group, answers.
        {CKA_REAL_KEY_INDEX, "CKA_REAL_KEY_INDEX   "},
        {0x12345, "No Exsit"},
    };
    for (const auto& [type, name] : names)
        EXPECT_EQ(CGenUtil::GetAttrName(type), name) << std::hex << type;
}

std::string LinePrefix(int indent) {
    return "[" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetCurrentThreadId()) + "] " +
           std::string(6 * indent, ' ');
}

TEST(DebugTrace, WritesOneIndentedLineToTheDebugger) {
    const DebugOutput output;
    CGenUtil::DebugTrace(2, "%s=%d", "answer", 42);
    CGenUtil::DebugTrace(-1, "flush");
    CGenUtil::DebugTraceNull("%s", "nothing");
    EXPECT_THAT(output.Texts(), testing::ElementsAre(LinePrefix(2) + "answer=42\n", LinePrefix(0) + "flush\n"));
}

TEST(DebugTrace, CutsALongMessageAndKeepsItsLineEnd) {
    const DebugOutput output;
    CGenUtil::DebugTrace(1, "%s", std::string(30000, 'x').c_str());
    ASSERT_EQ(output.Texts().size(), 1u);
    const std::string line = output.Texts()[0];
    EXPECT_EQ(line.size(), 20478u);
    EXPECT_EQ(line.substr(0, LinePrefix(1).size()), LinePrefix(1));
    EXPECT_EQ(line.back(), '\n');
}

TEST(DumpTemplate, ShowsEveryAttributeButNoKeyMaterial) {
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    char label[] = "My key";
    char container[] = "ctr";
    uint8_t secret[] = {0x5E, 0xC2, 0xE7, 0x5E, 0xC2, 0xE7};
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},  {CKA_LABEL, label, 6},
        {CKA_CONTAINER_NAME, container, 3},       {CKA_ID, nullptr, 8},
        {CKA_VALUE, secret, sizeof secret},       {CKA_PRIVATE_EXPONENT, secret, sizeof secret},
        {CKA_PRIME_1, secret, sizeof secret},     {CKA_PRIME_2, secret, sizeof secret},
        {CKA_EXPONENT_1, secret, sizeof secret},  {CKA_EXPONENT_2, secret, sizeof secret},
        {CKA_COEFFICIENT, secret, sizeof secret},
    };
    const DebugOutput output;
    CGenUtil::DumpTemplate(attributes, std::size(attributes));

    const std::vector<std::string> lines = output.Texts();
    ASSERT_EQ(lines.size(), std::size(attributes) + 2);
    char frame[96];
    std::snprintf(frame, sizeof frame, "******************pTemplate=%x,ulCount=%x ******************",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(attributes)), 11u);
    const std::string prefix = LinePrefix(1);
    EXPECT_EQ(lines.front(), prefix + frame + "\n");
    EXPECT_EQ(lines.back(), prefix + frame + "\n\n");
    EXPECT_EQ(lines[1],
              prefix + "m_Template[00]:type[0x00000000]=CKA_CLASS            ,ulValueLen=0x4,pValue=03000000\n");
    EXPECT_EQ(lines[2],
              prefix +
                  "m_Template[01]:type[0x00000003]=CKA_LABEL            ,ulValueLen=0x6,pValue=[My key]4D79206B6579\n");
    EXPECT_EQ(lines[3],
              prefix + "m_Template[02]:type[0x80555153]=CKA_CONTAINER_NAME   ,ulValueLen=0x3,pValue=[ctr]637472\n");
    EXPECT_EQ(lines[4], prefix + "m_Template[03]:type[0x00000102]=CKA_ID               ,ulValueLen=0x8,pValue=\n");
    EXPECT_EQ(lines[5], prefix + "m_Template[04]:type[0x00000011]=CKA_VALUE            ,ulValueLen=0x6,pValue=\n");
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("5EC2E7"), std::string::npos) << line;
}

TEST(DumpTemplate, WritesNothingForNoTemplate) {
    CK_ATTRIBUTE attribute{CKA_TOKEN, nullptr, 0};
    const DebugOutput output;
    CGenUtil::DumpTemplate(nullptr, 3);
    CGenUtil::DumpTemplate(&attribute, 0);
    EXPECT_THAT(output.Texts(), testing::IsEmpty());
}

} // namespace
} // namespace useal::test
