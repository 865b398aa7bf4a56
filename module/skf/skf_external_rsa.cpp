// RSA with keys that the caller holds: key generation, the public operation and the private one, all in software.
// The device handle is not used, and no slot, lock or token is touched, so any number of threads may call at once.

#include "skf/skf_frame.h"
#include "skf/skf_key_blobs.h"

#include "foundation/trace.h"
#include "share/SM2/sm2_arith.h"

#include <openssl/bn.h>

#include <cstring>

namespace useal {
namespace {

constexpr unsigned long kExponent = 65537;

OwnedRsa GenerateKey(uint32_t bits) {
    OwnedRsa key(RSA_new());
    const OwnedBignum exponent(BN_new());
    if (!key || !exponent || !BN_set_word(exponent.get(), kExponent) ||
        RSA_generate_key_ex(key.get(), static_cast<int>(bits), exponent.get(), nullptr) != 1)
        return nullptr;
    return key;
}

ULONG _SKF_GenExtRSAKey(ULONG bits, RSAPRIVATEKEYBLOB* out) {
    if (!out)
        return SAR_INVALIDPARAMERR;
    // Above 2048 bits the fields are too short; at lengths that are no multiple of 16 the readers, which take
    // BitLen / 16 bytes of each prime, would not find the key that was written.
    if (!RsaBlobHoldsBits(bits))
        return SAR_INVALIDPARAMERR;
    const OwnedRsa key = GenerateKey(bits);
    if (!key) {
        TRACE_ERROR("RSA key generation of %u bits failed", static_cast<unsigned>(bits));
        return SAR_FAIL;
    }
    SecretBlob<RSAPRIVATEKEYBLOB> blob;
    if (!WriteRsaPrivateBlob(*key, bits, blob.value))
        return SAR_FAIL;
    std::memcpy(out, &blob.value, sizeof blob.value);
    return SAR_OK;
}

ULONG _SKF_ExtRSAPubKeyOperation(const RSAPUBLICKEYBLOB* blob, const uint8_t* input, ULONG inputLength, uint8_t* output,
                                 ULONG* outputLength) {
    if (!blob || !input || !outputLength)
        return SAR_INVALIDPARAMERR;
    if (blob->BitLen != 1024 && blob->BitLen != 2048)
        return SAR_INDATAERR;
    const size_t size = blob->BitLen / 8;
    if (!output) {
        *outputLength = static_cast<ULONG>(size);
        return SAR_OK;
    }
    if (*outputLength < size)
        return SAR_BUFFER_TOO_SMALL;

    const OwnedRsa key = RsaPublicKeyOf(*blob);
    // A modulus shorter than BitLen says would give a shorter result than the caller was promised.
    if (!key || static_cast<size_t>(RSA_size(key.get())) != size)
        return SAR_INDATAERR;
    // A whole block goes through raw; anything shorter is a message to pad with block type 2.
    const int padding = inputLength == size ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
    Bytes result(size);
    if (inputLength > size || RSA_public_encrypt(static_cast<int>(inputLength), input, result.data(), key.get(),
                                                 padding) != static_cast<int>(size))
        return SAR_INDATAERR;
    std::ranges::copy(result, output);
    *outputLength = static_cast<ULONG>(size);
    return SAR_OK;
}

ULONG _SKF_ExtRSAPriKeyOperation(const RSAPRIVATEKEYBLOB* blob, const uint8_t* input, ULONG inputLength,
                                 uint8_t* output, ULONG* outputLength) {
    if (!blob || !input || !outputLength || blob->BitLen > kRsaBlobMaxBits || blob->BitLen / 8 != inputLength)
        return SAR_INVALIDPARAMERR;
    if (!output || *outputLength < inputLength) {
        const ULONG result = output ? SAR_BUFFER_TOO_SMALL : SAR_OK;
        *outputLength = inputLength;
        return result;
    }

    const OwnedRsa key = RsaPrivateKeyOf(*blob);
    if (!key)
        return SAR_INDATAERR;
    SecureBytes message(RSA_size(key.get()));
    const int length = message.size() < inputLength ? -1
                                                    : RSA_private_decrypt(static_cast<int>(inputLength), input,
                                                                          message.data(), key.get(), RSA_PKCS1_PADDING);
    if (length < 0)
        return SAR_INDATAERR;
    std::copy_n(message.begin(), length, output);
    *outputLength = static_cast<ULONG>(length);
    return SAR_OK;
}

} // namespace
} // namespace useal

using namespace useal;

extern "C" {

ULONG __stdcall SKF_GenExtRSAKey(DEVHANDLE, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
    return SkfExportScoped("SKF_GenExtRSAKey", [&] { return _SKF_GenExtRSAKey(ulBitsLen, pBlob); });
}

ULONG __stdcall SKF_ExtRSAPubKeyOperation(DEVHANDLE, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                          BYTE* pbOutput, ULONG* pulOutputLen) {
    return SkfExportScoped("SKF_ExtRSAPubKeyOperation", [&] {
        return _SKF_ExtRSAPubKeyOperation(pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
    });
}

ULONG __stdcall SKF_ExtRSAPriKeyOperation(DEVHANDLE, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                          BYTE* pbOutput, ULONG* pulOutputLen) {
    return SkfExportScoped("SKF_ExtRSAPriKeyOperation", [&] {
        return _SKF_ExtRSAPriKeyOperation(pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
    });
}

} // extern "C"
