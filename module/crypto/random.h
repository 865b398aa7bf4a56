// Random bytes from the platform's cryptographically secure generator: for key values, paddings and the provider's
// random-number export, and for Mbed TLS wherever it needs them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace useal {

// Fills `length` bytes. The length; 0 for a null buffer, a length of 0 or a failure of the generator.
uint32_t GenerateRandomBytes(uint8_t* buffer, uint32_t length);

// The random callback that Mbed TLS takes (its f_rng); the context is not used. 0 on success, else
// MBEDTLS_ERR_ENTROPY_SOURCE_FAILED.
int MbedTlsRandom(void* context, unsigned char* output, size_t length);

} // namespace useal
