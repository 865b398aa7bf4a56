// Owners for what OpenSSL hands out, so that every path of the card's cryptography releases what it took, and the
// one way in which the card runs a key operation.
#pragma once

#include "simulator/card/mq/bytes.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <optional>

namespace useal::simulator::mq {

template <auto Free>
struct Releaser {
    template <class T>
    void operator()(T* resource) const {
        Free(resource);
    }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Releaser<Free>>;

using OwnedPkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using OwnedPkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using OwnedBn = Owned<BIGNUM, BN_clear_free>;
using OwnedBnCtx = Owned<BN_CTX, BN_CTX_free>;
using OwnedGroup = Owned<EC_GROUP, EC_GROUP_free>;
using OwnedPoint = Owned<EC_POINT, EC_POINT_clear_free>;
using OwnedParamBuild = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using OwnedParams = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using OwnedCipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// An operation of an initialised key context that is asked its output size first, then run: a decryption or a
// signature.
using PkeyOperation = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
inline std::optional<SecretBytes> RunPkeyOperation(EVP_PKEY_CTX* context, PkeyOperation operation, ByteView input) {
    size_t size = 0;
    if (operation(context, nullptr, &size, input.data(), input.size()) != 1)
        return std::nullopt;
    SecretBytes output(size);
    if (operation(context, output.data(), &size, input.data(), input.size()) != 1)
        return std::nullopt;
    output.resize(size);
    return output;
}

} // namespace useal::simulator::mq
