/*
 * Checks the random generator and its mbedTLS callback by what can be seen from outside: draws
 * differ, the requested bytes and no others are written, and bad arguments are reported.
 */
#include "crypto/random.h"

#include "foundation/bytes.h"
#include "foundation/owned.h"

#include <gtest/gtest.h>
#include <mbedtls/bignum.h>

namespace useal::test {
namespace {

TEST(Random, NeverGivesTheSameBytesTwice) {
    Bytes first(32), second(32);
    ASSERT_EQ(GenerateRandomBytes(first.data(), 32), 32u);
    ASSERT_EQ(GenerateRandomBytes(second.data(), 32), 32u);
    EXPECT_NE(first, second);
    // Catches a first buffer left at its initial zeros, which would still differ from a filled
    // second one.
    EXPECT_FALSE(IsAllZero(first));
}

// Every requested byte is drawn, the tail of a length that is not a multiple of the system's word included, and
// not one byte more.
TEST(Random, FillsExactlyTheRequestedBytes) {
    for (const uint32_t length : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 37u}) {
        std::vector<bool> changed(length);
        // A random byte equals the 0xEE fill once in 256 draws, so one draw proves little. After
        // 16 draws an index that is still unchanged was almost surely not written.
        for (int draw = 0; draw < 16; ++draw) {
            Bytes buffer(length + 4, 0xEE);
            ASSERT_EQ(GenerateRandomBytes(buffer.data(), length), length);
            for (uint32_t i = 0; i < length; ++i)
                changed[i] = changed[i] || buffer[i] != 0xEE;
            EXPECT_EQ(Bytes(buffer.end() - 4, buffer.end()), Bytes(4, 0xEE)) << length;
        }
        EXPECT_EQ(std::ranges::count(changed, false), 0) << length;
    }
}

TEST(Random, AnswersZeroForNoBuffer) {
    Bytes buffer(8, 0xEE);
    EXPECT_EQ(GenerateRandomBytes(nullptr, 8), 0u);
    EXPECT_EQ(GenerateRandomBytes(buffer.data(), 0), 0u);
    EXPECT_EQ(buffer, Bytes(8, 0xEE));
}

TEST(Random, FeedsMbedTls) {
    using Number = OwnedContext<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;
    Number a, b;
    // mbedTLS expects 0 from its callback on success, whereas GenerateRandomBytes returns a byte
    // count. The null argument is the callback's context, which MbedTlsRandom does not need here.
    ASSERT_EQ(mbedtls_mpi_fill_random(a.get(), 64, MbedTlsRandom, nullptr), 0);
    ASSERT_EQ(mbedtls_mpi_fill_random(b.get(), 64, MbedTlsRandom, nullptr), 0);
    EXPECT_NE(mbedtls_mpi_cmp_mpi(a.get(), b.get()), 0);
    EXPECT_NE(mbedtls_mpi_cmp_int(a.get(), 0), 0);

    // A null buffer is fine when nothing is asked for, but asking for 8 bytes must give an error.
    EXPECT_EQ(MbedTlsRandom(nullptr, nullptr, 0), 0);
    EXPECT_NE(MbedTlsRandom(nullptr, nullptr, 8), 0);
}

} // namespace
} // namespace useal::test
