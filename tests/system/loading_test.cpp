#include <gtest/gtest.h>
#include <windows.h>

namespace useal::test {
namespace {

constexpr wchar_t kDllName[] = L"PXTrambleCsp_6200MQ.dll";

TEST(Loading, LoadsByItsBareNameAndUnloads) {
    const HMODULE dll = LoadLibraryW(kDllName);
    ASSERT_NE(dll, nullptr) << GetLastError();
    EXPECT_TRUE(FreeLibrary(dll));
    EXPECT_EQ(GetModuleHandleW(kDllName), nullptr);
}

} // namespace
} // namespace useal::test
