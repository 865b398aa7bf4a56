/*
 * Checks how a container name of the form \\.\reader\container is split in two, and which names
 * are refused. The outputs are filled even for some refused names, so the table states them for
 * every case.
 */
#include "foundation/container_name.h"

#include <gtest/gtest.h>

namespace useal::test {
namespace {

TEST(ContainerName, SplitsReaderAndContainer) {
    const std::wstring longest(259, L'c');
    // The prefix counts only when something follows it; otherwise the whole text is the container.
    // The reader ends at the next backslash and may not be empty, while later backslashes stay in
    // the container. The limit of 259 characters applies to the container alone, without prefix
    // and reader.
    const struct {
        std::wstring name;
        bool valid;
        std::wstring reader;
        std::wstring container;
    } cases[] = {
        {L"MyKeys", true, L"", L"MyKeys"},
        {L"\\\\.\\", true, L"", L"\\\\.\\"},
        {L"\\\\.x\\Reader\\MyKeys", true, L"", L"\\\\.x\\Reader\\MyKeys"},
        {L"\\\\.\\Token Reader 0", true, L"Token Reader 0", L""},
        {L"\\\\.\\Token Reader 0\\", true, L"Token Reader 0", L""},
        {L"\\\\.\\Token Reader 0\\MyKeys", true, L"Token Reader 0", L"MyKeys"},
        {L"\\\\.\\R\\a\\b", true, L"R", L"a\\b"},
        {L"\\\\.\\\\MyKeys", false, L"", L""},
        {L"\\\\.\\\\", false, L"", L""},
        {longest, true, L"", longest},
        {longest + L"c", false, L"", longest + L"c"},
        {L"\\\\.\\R\\" + longest, true, L"R", longest},
        {L"\\\\.\\R\\" + longest + L"c", false, L"R", longest + L"c"},
    };
    for (const auto& [name, valid, reader, container] : cases) {
        SCOPED_TRACE(testing::PrintToString(name));
        // Old contents must be replaced, not appended to or kept.
        std::wstring readerOut = L"old", containerOut = L"old";
        EXPECT_EQ(SplitReaderContainerName(name.c_str(), readerOut, containerOut), valid);
        EXPECT_EQ(readerOut, reader);
        EXPECT_EQ(containerOut, container);
    }
}

TEST(ContainerName, NoNameIsInvalid) {
    std::wstring reader = L"old", container = L"old";
    EXPECT_FALSE(SplitReaderContainerName(nullptr, reader, container));
    EXPECT_EQ(reader, L"");
    EXPECT_EQ(container, L"");
}

} // namespace
} // namespace useal::test
