// Whether a secret was left in memory that the program gave back: while a watch lives, the test program's sized
// operator delete looks into each block freed, on any thread, for the watched bytes.
#pragma once

#include "foundation/bytes.h"

#include <vector>

namespace useal::test {

class FreedMemoryWatch {
public:
    // Any of these byte strings counts.
    explicit FreedMemoryWatch(std::vector<Bytes> secrets);
    ~FreedMemoryWatch();
    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

    bool SecretWasFreed() const;
};

} // namespace useal::test
