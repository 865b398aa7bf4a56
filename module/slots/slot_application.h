// The SKF applications of a slot's token: at most three, as the token's application list holds them, each a
// directory on the card with its own PINs, containers and files.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace useal {

inline constexpr uint32_t kApplicationNameSize = 33; // 32 characters and the terminator

struct KSApplication {
    char name[kApplicationNameSize] = {};
    uint32_t handle = 0; // the id in the token's list, 1 to 3; 0 for a free place of that list
    uint32_t slotId = 0; // 0 in a free entry
};

// An owning list in the order of appending. Elements are never removed one by one, so a pointer that First or Next
// gave stays valid until Clear.
template <class T>
class DList {
public:
    DList() = default;
    virtual ~DList() = default;
    DList(const DList&) = delete;
    DList& operator=(const DList&) = delete;

    T* First() const { return m_elements.empty() ? nullptr : m_elements.front().get(); }
    // The element after `element`; null for the last, for null and for an element of another list.
    T* Next(const T* element) const {
        for (size_t i = 0; element && i + 1 < m_elements.size(); ++i)
            if (m_elements[i].get() == element)
                return m_elements[i + 1].get();
        return nullptr;
    }
    void Append(std::unique_ptr<T> element) {
        if (element)
            m_elements.push_back(std::move(element));
    }
    void Clear() { m_elements.clear(); }
    size_t Size() const { return m_elements.size(); }

private:
    std::vector<std::unique_ptr<T>> m_elements;
};

} // namespace useal
