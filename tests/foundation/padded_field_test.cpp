#include "foundation/padded_field.h"

#include <gtest/gtest.h>

#include <string>

namespace useal::test {
namespace {

constexpr uint32_t kFieldSize = 32;

std::string Field(const CK_UTF8CHAR (&field)[kFieldSize]) {
    return {reinterpret_cast<const char*>(field), kFieldSize};
}

TEST(PaddedField, TextIsPaddedWithBlanksAndCountedInUtf8Bytes) {
    const struct {
        const wchar_t* text;
        std::string field;
    } cases[] = {
        {L"abc", "abc" + std::string(29, ' ')},
        {L"", std::string(32, ' ')},
        {L"\u00E9\u4E2D", "\xC3\xA9\xE4\xB8\xAD" + std::string(27, ' ')},
        {L"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        {L"\u00E9\u4E2D0123456789abcdef0123456789a",
         "\xC3\xA9\xE4\xB8\xAD" + std::string("0123456789abcdef0123456789a")},
    };
    for (const auto& [text, expected] : cases) {
        CK_UTF8CHAR field[kFieldSize] = {};
        EXPECT_TRUE(WideToPaddedUtf8(field, text, kFieldSize));
        EXPECT_EQ(Field(field), expected);
    }
}

TEST(PaddedField, ATextThatDoesNotFitLeavesTheFieldAlone) {
    const std::string prepared(32, 'P');
    for (const wchar_t* text : {L"0123456789abcdef0123456789abcdefX", L"\u00E9\u4E2D0123456789abcdef0123456789ab"}) {
        CK_UTF8CHAR field[kFieldSize];
        prepared.copy(reinterpret_cast<char*>(field), kFieldSize);
        EXPECT_FALSE(WideToPaddedUtf8(field, text, kFieldSize));
        EXPECT_EQ(Field(field), prepared);
    }
    CK_UTF8CHAR field[kFieldSize];
    EXPECT_FALSE(WideToPaddedUtf8(field, nullptr, kFieldSize));
    EXPECT_FALSE(WideToPaddedUtf8(nullptr, L"abc", kFieldSize));
}

} // namespace
} // namespace useal::test
