#include "freed_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace useal::test {
namespace {

// Set before the watch begins and cleared after it ends, while the threads that free are the watch's own.
std::vector<Bytes> g_watched;
std::atomic<bool> g_watching = false;
std::atomic<bool> g_freed = false;

} // namespace

FreedMemoryWatch::FreedMemoryWatch(std::vector<Bytes> secrets) {
    g_watched = std::move(secrets);
    g_freed = false;
    g_watching = true;
}

FreedMemoryWatch::~FreedMemoryWatch() {
    g_watching = false;
    g_watched.clear();
}

bool FreedMemoryWatch::SecretWasFreed() const {
    return g_freed;
}

} // namespace useal::test

void operator delete(void* memory, std::size_t size) noexcept {
    using namespace useal::test;
    if (memory != nullptr && g_watching) {
        const auto* bytes = static_cast<const uint8_t*>(memory);
        for (const useal::Bytes& secret : g_watched)
            if (size >= secret.size() &&
                !std::ranges::search(bytes, bytes + size, secret.begin(), secret.end()).empty())
                g_freed = true;
    }
    std::free(memory);
}

// Unsized frees cannot be looked into; they are not the containers' way.
void operator delete(void* memory) noexcept {
    std::free(memory);
}
