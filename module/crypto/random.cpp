#include "crypto/random.h"

#include <windows.h>

#include <bcrypt.h>
#include <mbedtls/entropy.h>

#include <algorithm>

namespace useal {
namespace {

// Each call asks the system for every byte, so that no state of ours can repeat or leak.
bool FillFromSystem(uint8_t* buffer, ULONG length) {
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buffer, length, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

} // namespace

uint32_t GenerateRandomBytes(uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length == 0 || !FillFromSystem(buffer, length))
        return 0;
    return length;
}

int MbedTlsRandom(void*, unsigned char* output, size_t length) {
    if (output == nullptr && length != 0)
        return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
    // The system takes at most a ULONG of bytes at a time.
    constexpr size_t kLargestRequest = 0x40000000;
    for (size_t done = 0; done < length;) {
        const size_t piece = std::min(length - done, kLargestRequest);
        if (!FillFromSystem(output + done, static_cast<ULONG>(piece)))
            return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
        done += piece;
    }
    return 0;
}

} // namespace useal
