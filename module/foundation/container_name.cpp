#include "foundation/container_name.h"

#include <string_view>

namespace useal {
namespace {

constexpr std::wstring_view kReaderPrefix = L"\\\\.\\";
constexpr size_t kContainerNameLimit = 260;

} // namespace

bool SplitReaderContainerName(const wchar_t* fullName, std::wstring& reader, std::wstring& container) {
    reader.clear();
    container.clear();
    if (fullName == nullptr)
        return false;
    const std::wstring_view name(fullName);
    if (name.size() <= kReaderPrefix.size() || !name.starts_with(kReaderPrefix)) {
        container = name;
    } else {
        // The reader's name has at least one character, so the search for its end starts behind that one.
        const std::wstring_view rest = name.substr(kReaderPrefix.size());
        const size_t end = rest.find(L'\\', 1);
        reader = rest.substr(0, end);
        if (end != std::wstring_view::npos)
            container = rest.substr(end + 1);
        if (reader.find(L'\\') != std::wstring::npos) {
            reader.clear();
            container.clear();
            return false;
        }
    }
    return container.size() < kContainerNameLimit;
}

} // namespace useal
