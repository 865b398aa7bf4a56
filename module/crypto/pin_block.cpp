/*
 * Masks the block in place first, then hands the same buffer to SM2_ExtEncrypt, whose zero on
 * failure is passed straight on.
 */
#include "crypto/pin_block.h"

#include "crypto/sm2_ext.h"

namespace useal {

uint32_t SM2_EncryptPinBlock(const uint8_t* tokenPublicKey, uint8_t* data, const uint8_t* mask, uint32_t length,
                             uint8_t* output) {
    if (!tokenPublicKey || !data || !mask || !output || length == 0)
        return 0;
    for (uint32_t i = 0; i < length; ++i)
        data[i] ^= mask[i];
    return SM2_ExtEncrypt(tokenPublicKey, data, length, output);
}

} // namespace useal
