// What the DLL's thread-local and handle ledgers share: a set of small numbers kept as plain bits, and the lock that
// guards it. Both are plain data, ready before any constructor runs and still usable after the static destructors,
// as the ledgers are used from the DLL's entry on.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace useal {

template <size_t Count>
class LedgerBits {
public:
    static constexpr size_t kCount = Count;

    bool Has(size_t index) const { return index < Count && (m_words[index / kWordBits] >> (index % kWordBits)) & 1; }

    // A number beyond the set is not kept.
    void Put(size_t index, bool on) {
        if (index >= Count)
            return;
        const uint64_t bit = uint64_t{1} << (index % kWordBits);
        if (on)
            m_words[index / kWordBits] |= bit;
        else
            m_words[index / kWordBits] &= ~bit;
    }

    // Calls `take` with each number kept, lowest first, and empties the set.
    template <class Take>
    void TakeAll(Take take) {
        for (size_t word = 0; word < Count / kWordBits; ++word) {
            for (size_t bit = 0; bit < kWordBits; ++bit) {
                if (m_words[word] & (uint64_t{1} << bit))
                    take(word * kWordBits + bit);
            }
            m_words[word] = 0;
        }
    }

private:
    static constexpr size_t kWordBits = 64;
    static_assert(Count % kWordBits == 0);
    uint64_t m_words[Count / kWordBits] = {};
};

// Holds an SRW lock exclusively for its scope.
class SrwExclusive {
public:
    explicit SrwExclusive(SRWLOCK& lock) : m_lock(lock) { AcquireSRWLockExclusive(&m_lock); }
    ~SrwExclusive() { ReleaseSRWLockExclusive(&m_lock); }
    SrwExclusive(const SrwExclusive&) = delete;
    SrwExclusive& operator=(const SrwExclusive&) = delete;

private:
    SRWLOCK& m_lock;
};

} // namespace useal
