// Whether a secret was left in memory that the program freed: the test program's sized operator delete looks into
// each freed block while a watch is on.
#pragma once

#include <cstdint>
#include <span>

namespace useal::test {

class FreedMemoryWatch {
public:
    // The bytes must outlive the watch; one watch at a time.
    explicit FreedMemoryWatch(std::span<const uint8_t> secret);
    ~FreedMemoryWatch();
    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

    bool SecretWasFreed() const;
};

} // namespace useal::test
