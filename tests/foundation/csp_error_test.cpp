/*
 * Tests the last-error value that is kept per thread, and its text form of hexadecimal code plus
 * system message. The fixture allocates the slot before each test and frees it afterwards, since
 * the set and get calls work on it.
 */
#include "foundation/csp_error.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

namespace useal::test {
namespace {

// What the module allocates when it loads.
class CspError : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(AllocateCspErrorSlot()); }
    void TearDown() override { FreeCspErrorSlot(); }
};

std::string SystemText(DWORD code) {
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0, nullptr);
    // Copied before the system's buffer is freed. A code without a message leaves the pointer null
    // and yields an empty string.
    const std::string copy = text ? text : "";
    LocalFree(text);
    return copy;
}

TEST_F(CspError, TextShowsTheCodeAndTheSystemsMessage) {
    // Without a system message the comparison below would prove nothing about the text.
    ASSERT_FALSE(SystemText(ERROR_FILE_NOT_FOUND).empty());
    SetCspLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetCspLastErrorText(), "[0x00000002] " + SystemText(ERROR_FILE_NOT_FOUND));

    SetCspLastError(static_cast<uint32_t>(NTE_BAD_KEYSET));
    EXPECT_EQ(GetCspLastErrorText(), "[0x80090016] " + SystemText(NTE_BAD_KEYSET));

    // A code that has no text of the system's.
    ASSERT_TRUE(SystemText(0x2000ABCD).empty());
    SetCspLastError(0x2000ABCD);
    EXPECT_STREQ(GetCspLastErrorText(), "[0x2000ABCD] ");
}

TEST_F(CspError, EachThreadKeepsItsOwnError) {
    SetCspLastError(static_cast<uint32_t>(NTE_BAD_KEYSET));
    // The new thread must start at 0 despite the error set here, and join makes sure its own error
    // is set before the last check.
    std::thread([] {
        EXPECT_EQ(GetCspLastError(), 0u);
        SetCspLastError(ERROR_ACCESS_DENIED);
        EXPECT_EQ(GetCspLastError(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    }).join();
    EXPECT_EQ(GetCspLastError(), static_cast<uint32_t>(NTE_BAD_KEYSET));
}

} // namespace
} // namespace useal::test
