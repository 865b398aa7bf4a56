// The branding block as it ships: a build is re-branded by patching the file, so the block must be in it once, whole,
// and in data that the module could write.
#include "support/hex.h"

#include <build_settings.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace useal::test {
namespace {

constexpr wchar_t kDllName[] = L"PXTrambleCsp_6200MQ.dll";
constexpr size_t kBlockSize = 4932;

Bytes ShippedFile() {
    wchar_t path[MAX_PATH];
    EXPECT_NE(SearchPathW(nullptr, kDllName, nullptr, MAX_PATH, path, nullptr), 0u);
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

Bytes Utf16(const std::wstring& text) {
    Bytes bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// Every place where `part` begins in `bytes`.
std::vector<size_t> FindAll(const Bytes& bytes, const Bytes& part) {
    std::vector<size_t> found;
    for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), part.begin(), part.end())) != bytes.end(); ++at)
        found.push_back(static_cast<size_t>(at - bytes.begin()));
    return found;
}

template <class T>
T ReadAt(const Bytes& file, size_t offset) {
    T value{};
    if (offset <= file.size() && sizeof value <= file.size() - offset)
        std::memcpy(&value, file.data() + offset, sizeof value);
    return value;
}

// The characteristics of the section whose raw data holds the file range, or 0 when none does.
DWORD SectionHolding(const Bytes& file, size_t offset, size_t size) {
    const auto dos = ReadAt<IMAGE_DOS_HEADER>(file, 0);
    const auto nt = ReadAt<IMAGE_NT_HEADERS64>(file, dos.e_lfanew);
    EXPECT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
    const size_t sections =
        dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
    for (size_t i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
        const auto section = ReadAt<IMAGE_SECTION_HEADER>(file, sections + i * sizeof(IMAGE_SECTION_HEADER));
        if (section.PointerToRawData <= offset && offset + size <= section.PointerToRawData + section.SizeOfRawData)
            return section.Characteristics;
    }
    return 0;
}

TEST(BrandingBlock, ShipsOnceWholeAndWritable) {
    const Bytes file = ShippedFile();
    const auto found = FindAll(file, Utf16(L"cb172851-aefb-4d32-ab60-ae00bd65278e"));
    ASSERT_EQ(found.size(), 1u);
    const size_t block = found[0];
    ASSERT_LE(block + kBlockSize, file.size());

    EXPECT_EQ(ReadAt<uint32_t>(file, block + 0x50), kBlockSize);
    EXPECT_EQ(ToHex(ByteView(file).subspan(block + 0x66, 74)),
              ToHex(Utf16(std::wstring(L"74efb386-30ba-4b8f-9177-f2899fd989bb", 37))));
    EXPECT_EQ(ToHex(ByteView(file).subspan(block + 0x710, 4)), ToHex(settings::kDeviceId));

    const DWORD characteristics = SectionHolding(file, block, kBlockSize);
    EXPECT_TRUE(characteristics & IMAGE_SCN_MEM_WRITE) << std::hex << characteristics;
    EXPECT_TRUE(characteristics & IMAGE_SCN_CNT_INITIALIZED_DATA) << std::hex << characteristics;
}

} // namespace
} // namespace useal::test
