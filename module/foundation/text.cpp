#include "foundation/text.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string_view>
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

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

char* _AppendHex(char* text, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        *text++ = kHexDigits[bytes[i] >> 4];
        *text++ = kHexDigits[bytes[i] & 0x0F];
    }
    *text = '\0';
    return text;
}

// The classes that a PIN's characters fall into.
constexpr uint32_t kSymbol = 1;
constexpr uint32_t kDigit = 2;
constexpr uint32_t kUpper = 4;
constexpr uint32_t kLower = 8;

uint32_t _PinClassOf(wchar_t c) {
    if (c >= L'0' && c <= L'9')
        return kDigit;
    if (c >= L'A' && c <= L'Z')
        return kUpper;
    if (c >= L'a' && c <= L'z')
        return kLower;
    return c >= 32 && c <= 126 ? kSymbol : 0;
}

// The rating of a PIN of four characters or more, by the classes that it mixes: `shorter` below `length`
// characters, `longer` from there on.
struct PinRule {
    int32_t length;
    int32_t shorter;
    int32_t longer;
};

constexpr PinRule kOneClass{17, -1, 0};
constexpr PinRule kTwoPlain{17, 0, 1};
constexpr PinRule kWithSymbols{9, 0, 1};
constexpr PinRule kLettersAndSymbols{5, 0, 1};
constexpr PinRule kThreeClasses{0, 1, 1};

// Indexed by the class mask. Symbols alone count as much as two plain classes.
constexpr PinRule kPinRules[16] = {
    kOneClass,          // none
    kTwoPlain,          // symbols
    kOneClass,          // digits
    kWithSymbols,       // symbols, digits
    kOneClass,          // upper
    kWithSymbols,       // symbols, upper
    kTwoPlain,          // digits, upper
    kThreeClasses,      // symbols, digits, upper
    kOneClass,          // lower
    kWithSymbols,       // symbols, lower
    kTwoPlain,          // digits, lower
    kThreeClasses,      // symbols, digits, lower
    kTwoPlain,          // upper, lower
    kLettersAndSymbols, // symbols, upper, lower
    kThreeClasses,      // digits, upper, lower
    kThreeClasses,      // all four
};

constexpr int32_t kMinimumRatedLength = 4;

} // namespace

void ReverseBytes(void* buffer, uint32_t count) {
    CGenUtil::ReverseBytesInPlace(buffer, count);
}

void CGenUtil::ReverseBytesInPlace(void* buffer, uint32_t count) {
    if (buffer && count >= 2) {
        auto* bytes = static_cast<uint8_t*>(buffer);
        std::reverse(bytes, bytes + count);
    }
}

int CGenUtil::BinToHex(char* text, const void* data, int32_t count) {
    if (!text)
        return 0;
    if (count <= 0 || !data) {
        *text = '\0';
        return 0;
    }
    _AppendHex(text, static_cast<const uint8_t*>(data), static_cast<size_t>(count));
    return 2 * count;
}

bool CGenUtil::BinToHexStrA(const void* data, uint32_t count, char* text, int32_t* size) {
    if (!data || !text || !size || *size < 2 * static_cast<int64_t>(count) + 1)
        return false;
    _AppendHex(text, static_cast<const uint8_t*>(data), count);
    *size = static_cast<int32_t>(2 * count);
    return true;
}

int32_t RatePinStrength(const wchar_t* pin, int32_t length) {
    if (!pin || length < kMinimumRatedLength)
        return -1;
    uint32_t mask = 0;
    for (int32_t i = 0; i < length; ++i)
        mask |= _PinClassOf(pin[i]);
    const PinRule& rule = kPinRules[mask];
    return length < rule.length ? rule.shorter : rule.longer;
}

void WipeStringW(std::wstring& text) {
    // The characters only need to differ from the PIN, so the runtime's generator serves.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    if (text.size() > 1) {
        // Through a volatile pointer, so that no optimiser drops the stores to storage that is about to be freed.
        volatile wchar_t* storage = text.data();
        for (size_t i = 0; i < text.size(); ++i)
            storage[i] = static_cast<wchar_t>(std::rand() % 94 + 32);
    }
    text.clear();
}

namespace {

// Names are blank-padded to the width of their group of rows, so that traced templates line up.
constexpr size_t kWidestName = 30;
using PaddedName = std::array<char, kWidestName + 1>;

consteval PaddedName _Padded(std::string_view name, size_t width) {
    if (name.size() > width || width > kWidestName)
        throw "the name is wider than its column";
    PaddedName padded{};
    std::fill_n(std::copy(name.begin(), name.end(), padded.begin()), width - name.size(), ' ');
    return padded;
}

struct AttrNameRow {
    CK_ATTRIBUTE_TYPE type;
    PaddedName name;
};

#define USEAL_ATTR_ROW(type, width)                                                                                    \
    AttrNameRow {                                                                                                      \
        type, _Padded(#type, width)                                                                                    \
    }

// Searched in order: of two rows for one type, the first answers.
constexpr AttrNameRow kAttrNames[] = {
    USEAL_ATTR_ROW(CKA_CLASS, 21),
    USEAL_ATTR_ROW(CKA_TOKEN, 21),
    USEAL_ATTR_ROW(CKA_PRIVATE, 21),
    USEAL_ATTR_ROW(CKA_LABEL, 21),
    USEAL_ATTR_ROW(CKA_APPLICATION, 21),
    USEAL_ATTR_ROW(CKA_VALUE, 21),
    USEAL_ATTR_ROW(CKA_OBJECT_ID, 21),
    USEAL_ATTR_ROW(CKA_CERTIFICATE_TYPE, 21),
    USEAL_ATTR_ROW(CKA_ISSUER, 21),
    USEAL_ATTR_ROW(CKA_SERIAL_NUMBER, 21),
    USEAL_ATTR_ROW(CKA_AC_ISSUER, 21),
    USEAL_ATTR_ROW(CKA_OWNER, 21),
    USEAL_ATTR_ROW(CKA_ATTR_TYPES, 21),
    USEAL_ATTR_ROW(CKA_KEY_TYPE, 21),
    USEAL_ATTR_ROW(CKA_SUBJECT, 21),
    USEAL_ATTR_ROW(CKA_ID, 21),
    USEAL_ATTR_ROW(CKA_SENSITIVE, 21),
    USEAL_ATTR_ROW(CKA_ENCRYPT, 21),
    USEAL_ATTR_ROW(CKA_DECRYPT, 21),
    USEAL_ATTR_ROW(CKA_WRAP, 21),
    USEAL_ATTR_ROW(CKA_UNWRAP, 21),
    USEAL_ATTR_ROW(CKA_SIGN, 21),
    USEAL_ATTR_ROW(CKA_SIGN_RECOVER, 21),
    USEAL_ATTR_ROW(CKA_VERIFY, 21),
    USEAL_ATTR_ROW(CKA_VERIFY_RECOVER, 21),
    USEAL_ATTR_ROW(CKA_DERIVE, 21),
    USEAL_ATTR_ROW(CKA_START_DATE, 21),
    USEAL_ATTR_ROW(CKA_END_DATE, 21),
    USEAL_ATTR_ROW(CKA_MODULUS, 21),
    USEAL_ATTR_ROW(CKA_MODULUS_BITS, 21),
    USEAL_ATTR_ROW(CKA_PUBLIC_EXPONENT, 21),
    USEAL_ATTR_ROW(CKA_PRIVATE_EXPONENT, 21),
    USEAL_ATTR_ROW(CKA_PRIME_1, 21),
    USEAL_ATTR_ROW(CKA_PRIME_2, 21),
    USEAL_ATTR_ROW(CKA_EXPONENT_1, 21),
    USEAL_ATTR_ROW(CKA_EXPONENT_2, 21),
    USEAL_ATTR_ROW(CKA_COEFFICIENT, 21),
    USEAL_ATTR_ROW(CKA_PRIME, 21),
    USEAL_ATTR_ROW(CKA_SUBPRIME, 21),
    USEAL_ATTR_ROW(CKA_BASE, 21),
    USEAL_ATTR_ROW(CKA_VALUE_BITS, 21),
    USEAL_ATTR_ROW(CKA_VALUE_LEN, 21),
    USEAL_ATTR_ROW(CKA_EXTRACTABLE, 21),
    USEAL_ATTR_ROW(CKA_LOCAL, 21),
    USEAL_ATTR_ROW(CKA_NEVER_EXTRACTABLE, 21),
    USEAL_ATTR_ROW(CKA_ALWAYS_SENSITIVE, 21),
    USEAL_ATTR_ROW(CKA_MODIFIABLE, 21),
    USEAL_ATTR_ROW(CKA_ECDSA_PARAMS, 21),
    USEAL_ATTR_ROW(CKA_EC_POINT, 21),
    USEAL_ATTR_ROW(CKA_SECONDARY_AUTH, 21),
    USEAL_ATTR_ROW(CKA_AUTH_PIN_FLAGS, 21),
    USEAL_ATTR_ROW(CKA_HW_FEATURE_TYPE, 21),
    USEAL_ATTR_ROW(CKA_RESET_ON_INIT, 21),
    USEAL_ATTR_ROW(CKA_HAS_RESET, 21),
    USEAL_ATTR_ROW(CKA_VENDOR_DEFINED, 21),
    USEAL_ATTR_ROW(CKA_FRIENDLY_NAME, 21),
    USEAL_ATTR_ROW(CKA_CONTAINER_NAME, 21),
    USEAL_ATTR_ROW(CKA_REAL_KEY_INDEX, 21),
    USEAL_ATTR_ROW(CKA_TRUSTED, 20),
    USEAL_ATTR_ROW(CKA_ALWAYS_AUTHENTICATE, 26),
    USEAL_ATTR_ROW(CKA_WRAP_WITH_TRUSTED, 26),
    USEAL_ATTR_ROW(CKA_WRAP_TEMPLATE, 26),
    USEAL_ATTR_ROW(CKA_UNWRAP_TEMPLATE, 26),
    USEAL_ATTR_ROW(CKA_REAL_KEY_INDEX, 26),
    USEAL_ATTR_ROW(CKA_CERTIFICATE_CATEGORY, 30),
    USEAL_ATTR_ROW(CKA_JAVA_MIDP_SECURITY_DOMAIN, 30),
    USEAL_ATTR_ROW(CKA_URL, 30),
    USEAL_ATTR_ROW(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, 30),
    USEAL_ATTR_ROW(CKA_HASH_OF_ISSUER_PUBLIC_KEY, 30),
    USEAL_ATTR_ROW(CKA_CHECK_VALUE, 30),
};

#undef USEAL_ATTR_ROW

static_assert(std::size(kAttrNames) == 70);

// Attributes that can hold a private or secret key, or a part of one: their values never reach the debugger.
constexpr CK_ATTRIBUTE_TYPE kSecretAttributes[] = {
    CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT,
};

bool _IsSecret(CK_ATTRIBUTE_TYPE type) {
    return std::find(std::begin(kSecretAttributes), std::end(kSecretAttributes), type) != std::end(kSecretAttributes);
}

// Attributes whose value is text, traced as text too.
bool _IsText(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_LABEL || type == CKA_CONTAINER_NAME;
}

constexpr size_t kDebugLineSize = 20480;
constexpr char kIndent[] = "      ";

// The hexadecimal text of a value, in the process heap; empty when there is none or no room for it.
class HexText {
public:
    HexText(const void* value, CK_ULONG size) {
        if (!value || size == 0)
            return;
        m_text = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, 2 * static_cast<size_t>(size) + 1));
        if (m_text)
            _AppendHex(m_text, static_cast<const uint8_t*>(value), size);
    }
    ~HexText() {
        if (m_text)
            HeapFree(GetProcessHeap(), 0, m_text);
    }
    HexText(const HexText&) = delete;
    HexText& operator=(const HexText&) = delete;

    const char* c_str() const { return m_text ? m_text : ""; }

private:
    char* m_text = nullptr;
};

} // namespace

void CGenUtil::DebugTrace(int32_t indent, const char* format, ...) {
    std::array<char, kDebugLineSize> line{};
    // The last two places stay for the line feed and the terminating zero.
    const size_t room = line.size() - 2;
    size_t used = static_cast<size_t>(
        std::max(0, std::snprintf(line.data(), room, "[%lu-%lu] ", GetCurrentProcessId(), GetCurrentThreadId())));
    for (int32_t level = 0; level < indent && used + std::size(kIndent) - 1 < room; ++level)
        used += std::snprintf(line.data() + used, room - used, "%s", kIndent);
    if (format && used < room) {
        va_list arguments;
        va_start(arguments, format);
        const int written = std::vsnprintf(line.data() + used, room - used, format, arguments);
        va_end(arguments);
        if (written > 0)
            used = std::min(used + static_cast<size_t>(written), room - 1);
    }
    line[used] = '\n';
    OutputDebugStringA(line.data());
}

void CGenUtil::DebugTraceNull(const char*, ...) {}

const char* CGenUtil::GetAttrName(CK_ATTRIBUTE_TYPE type) {
    for (const AttrNameRow& row : kAttrNames)
        if (row.type == type)
            return row.name.data();
    return "No Exsit";
}

void CGenUtil::DumpTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    if (!attributes || count == 0)
        return;
    // The address as the trace has always shown it: its low 32 bits.
    const auto address = static_cast<unsigned>(reinterpret_cast<uintptr_t>(attributes));
    DebugTrace(1, "******************pTemplate=%x,ulCount=%x ******************", address,
               static_cast<unsigned>(count));
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& attribute = attributes[i];
        const auto type = static_cast<unsigned>(attribute.type);
        const auto size = static_cast<unsigned>(attribute.ulValueLen);
        const char* name = GetAttrName(attribute.type);
        // A template traced after a call may hold the unavailable length beside the caller's buffer: that buffer
        // holds no value, and its length is not that one.
        const void* value = attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION ? nullptr : attribute.pValue;
        const HexText hex(_IsSecret(attribute.type) ? nullptr : value, attribute.ulValueLen);
        if (_IsText(attribute.type)) {
            const auto* text = value ? static_cast<const char*>(value) : "";
            const int shown = value ? static_cast<int>(std::min<CK_ULONG>(size, INT_MAX)) : 0;
            DebugTrace(1, "m_Template[%02d]:type[0x%08X]=%s,ulValueLen=0x%x,pValue=[%.*s]%s", static_cast<int>(i), type,
                       name, size, shown, text, hex.c_str());
        } else {
            DebugTrace(1, "m_Template[%02d]:type[0x%08X]=%s,ulValueLen=0x%x,pValue=%s", static_cast<int>(i), type, name,
                       size, hex.c_str());
        }
    }
    DebugTrace(1, "******************pTemplate=%x,ulCount=%x ******************\n", address,
               static_cast<unsigned>(count));
}

} // namespace useal
