// A token key's record holds its value; whatever the object frees must not hold it any more. The test binary's
// sized operator delete looks into each freed block while a test watches for a value.
#include "object_fixture.h"

#include "support/hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace useal::test {
namespace {

ByteView g_watched;
bool g_watchedWasFreed = false;

// Watches the frees of its lifetime for the bytes given.
class FreedMemoryWatch {
public:
    explicit FreedMemoryWatch(ByteView secret) {
        g_watched = secret;
        g_watchedWasFreed = false;
    }
    ~FreedMemoryWatch() { g_watched = {}; }
    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
    bool SecretWasFreed() const { return g_watchedWasFreed; }
};

} // namespace
} // namespace useal::test

void operator delete(void* memory, std::size_t size) noexcept {
    using namespace useal::test;
    if (memory && !g_watched.empty() && size >= g_watched.size()) {
        const auto* bytes = static_cast<const uint8_t*>(memory);
        if (!std::ranges::search(bytes, bytes + size, g_watched.begin(), g_watched.end()).empty())
            g_watchedWasFreed = true;
    }
    std::free(memory);
}

// Unsized frees cannot be looked into; they are not the vectors' way.
void operator delete(void* memory) noexcept {
    std::free(memory);
}

namespace useal::test {
namespace {

TEST(FreedMemory, AKeysRecordIsWipedWhenItIsRebuiltOrTheKeyEnds) {
    const Bytes secret = FromHex("5EC2E7005EC2E7005EC2E7005EC2E700");
    const Bytes token = Flag(true);
    FreedMemoryWatch watch(secret);
    {
        auto key = Made<TestSecretKey>(true, false);
        const CK_ATTRIBUTE entries[] = {Entry(CKA_TOKEN, token), Entry(CKA_VALUE, secret)};
        ASSERT_EQ(key->CreateModify(entries, 2), CKR_OK);
        ASSERT_EQ(key->SetObjID(9), CKR_OK);
        const uint8_t* record = nullptr;
        uint32_t length = 0;
        ASSERT_TRUE(key->Serialize(&record, &length));
        ASSERT_FALSE(std::ranges::search(ByteView(record, length), secret).empty());
        // A longer record takes a new buffer and frees the old one.
        const Bytes label(200, 'L');
        const CK_ATTRIBUTE rename[] = {Entry(CKA_LABEL, label)};
        ASSERT_EQ(key->SetAttributeValue(rename, 1), CKR_OK);
        ASSERT_TRUE(key->Serialize(&record, &length));
    }
    EXPECT_FALSE(watch.SecretWasFreed());
}

} // namespace
} // namespace useal::test
