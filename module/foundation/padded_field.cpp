#include "foundation/padded_field.h"

#include "foundation/text.h"

#include <windows.h>

#include <algorithm>

namespace useal {

bool WideToPaddedUtf8(CK_UTF8CHAR* field, const wchar_t* text, uint32_t fieldSize) {
    if (field == nullptr || text == nullptr)
        return false;
    const std::string utf8 = WStringToString(text, CP_UTF8);
    if (utf8.size() > fieldSize)
        return false;
    std::fill_n(field, fieldSize, ' ');
    std::copy(utf8.begin(), utf8.end(), field);
    return true;
}

} // namespace useal
