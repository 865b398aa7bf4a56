#include "foundation/text.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace useal::test
