#include "foundation/text.h"

#include <windows.h>

#include <vector>

namespace useal {

std::string WStringToString(const std::wstring& text, uint32_t codePage) {
    // Up to the first zero character, as the platform counts a terminated text.
    const int size = WideCharToMultiByte(codePage, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::vector<char> converted(static_cast<size_t>(size) + 1, 0);
    WideCharToMultiByte(codePage, 0, text.c_str(), -1, converted.data(), size, nullptr, nullptr);
    return converted.data();
}

std::wstring StringToWString(const std::string& text, uint32_t codePage) {
    // The whole stored string, embedded zeros included; the answer ends at the first zero character.
    if (text.empty())
        return {};
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(codePage, 0, text.data(), length, nullptr, 0);
    if (size <= 0)
        return {};
    std::vector<wchar_t> converted(static_cast<size_t>(size) + 1, 0);
    MultiByteToWideChar(codePage, 0, text.data(), length, converted.data(), size);
    return converted.data();
}

std::string ConvertCodePage(const std::string& text, uint32_t from, uint32_t to) {
    if (from == to)
        return text;
    const std::wstring wide = StringToWString(text, from);
    return wide.empty() ? std::string() : WStringToString(wide, to);
}

} // namespace useal
