// A wide text for PINs in the clear: every character that leaves it, by erasing, clearing or growing, is wiped, and
// its storage is wiped when it goes.
#pragma once

#include "foundation/bytes.h"

#include <cstddef>
#include <string_view>

namespace useal {

class SecureText {
public:
    SecureText() { m_chars.push_back(L'\0'); }
    SecureText(const SecureText& other) = default;
    SecureText& operator=(const SecureText& other) = default;
    ~SecureText() { Wipe(m_chars.data(), m_chars.capacity() * sizeof(wchar_t)); }

    size_t size() const { return m_chars.size() - 1; }
    bool empty() const { return size() == 0; }
    // NUL-terminated.
    const wchar_t* c_str() const { return m_chars.data(); }
    std::wstring_view view() const { return {m_chars.data(), size()}; }
    wchar_t operator[](size_t index) const { return m_chars[index]; }

    void Assign(std::wstring_view text) {
        Clear();
        m_chars.insert(m_chars.begin(), text.begin(), text.end());
    }
    void Insert(size_t index, wchar_t c) { m_chars.insert(m_chars.begin() + index, c); }
    // Removes [index, index + count) and wipes the places that the tail leaves behind.
    void Erase(size_t index, size_t count) {
        const size_t oldSize = m_chars.size();
        m_chars.erase(m_chars.begin() + index, m_chars.begin() + index + count);
        Wipe(m_chars.data() + m_chars.size(), (oldSize - m_chars.size()) * sizeof(wchar_t));
    }
    void Clear() { Erase(0, size()); }

    bool operator==(std::wstring_view text) const { return view() == text; }

private:
    SecureVector<wchar_t> m_chars; // always ends with a NUL
};

} // namespace useal
