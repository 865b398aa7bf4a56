/*
 * Brackets the module's OpenSSL use with explicit start and cleanup calls.
 */
#include "crypto/openssl_lifetime.h"

#include <openssl/crypto.h>

namespace useal {

bool StartOpenSsl() {
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

void StopOpenSsl() {
    OPENSSL_cleanup();
}

} // namespace useal
