#include "freed_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace useal::test {
namespace {

// Set before the threads that free start, cleared after they end.
std::span<const uint8_t> g_watched;
std::atomic<bool> g_watchedWasFreed = false;

} // namespace

FreedMemoryWatch::FreedMemoryWatch(std::span<const uint8_t> secret) {
    g_watched = secret;
    g_watchedWasFreed = false;
}

FreedMemoryWatch::~FreedMemoryWatch() {
    g_watched = {};
}

bool FreedMemoryWatch::SecretWasFreed() const {
    return g_watchedWasFreed;
}

} // namespace useal::test

void operator delete(void* memory, std::size_t size) noexcept {
    using namespace useal::test;
    if (memory != nullptr && !g_watched.empty() && size >= g_watched.size()) {
        const auto* bytes = static_cast<const uint8_t*>(memory);
        if (!std::ranges::search(bytes, bytes + size, g_watched.begin(), g_watched.end()).empty())
            g_watchedWasFreed = true;
    }
    std::free(memory);
}

// Unsized frees cannot be looked into; they are not the containers' way.
void operator delete(void* memory) noexcept {
    std::free(memory);
}
