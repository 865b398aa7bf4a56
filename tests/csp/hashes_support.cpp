/*
 * Gives the tests a second opinion on the provider's signatures. TokenPublicKeyAttribute fetches a
 * modulus or point from the token, the blob functions pack it for import, and
 * OpenSslSm2VerifyMessage checks an SM2 signature from the raw point and message.
 */
#include "hashes_support.h"

#include "keys_support.h"
#include "support/openssl_sm2.h"

#include "csp/provider.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>

namespace useal::test {

Bytes TokenPublicKeyAttribute(CK_KEY_TYPE keyType, CK_ATTRIBUTE_TYPE attribute) {
    const TokenView token;
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    const std::vector<CK_OBJECT_HANDLE> found =
        token.Find({{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_KEY_TYPE, &keyType, sizeof keyType}});
    EXPECT_EQ(found.size(), 1u) << "public keys of type " << keyType;
    // The EXPECT above does not stop the function, so the size is tested again before found[0] is
    // touched.
    return found.size() == 1 ? token.Value(found[0], attribute).value_or(Bytes()) : Bytes();
}

Bytes RsaPublicKeyBlob(ByteView modulus) {
    const BLOBHEADER header{PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_KEYX};
    // The length field counts bits: a modulus of 128 bytes gives 1024.
    const RSAPUBKEY key{0x31415352, static_cast<DWORD>(modulus.size() * 8), 65537}; // "RSA1"
    // The blob holds the modulus with its least significant byte first.
    Bytes reversed = ToBytes(modulus);
    std::ranges::reverse(reversed);
    return Join(RecordBytes(header), RecordBytes(key), reversed);
}

Bytes Sm2PublicKeyBlob(ByteView point) {
    const BLOBHEADER header{PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, kCalgSm2PublicKey};
    return Join(RecordBytes(header), LittleEndian(uint32_t{kCalgSm2Signature}), LittleEndian(uint32_t{256}), point);
}

bool OpenSslSm2VerifyMessage(ByteView point, ByteView identity, ByteView message, ByteView rs) {
    if (rs.size() != 64)
        return false;
    const OpenSslSm2Key key = Sm2PublicKeyOf(point);
    const Owned<ECDSA_SIG, ECDSA_SIG_free> signature(ECDSA_SIG_new());
    // The signature takes over both numbers and frees them with itself: r from bytes 0 to 31, s
    // from 32 to 63.
    ECDSA_SIG_set0(signature.get(), BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With `der` null, OpenSSL allocates the buffer, which is freed below whatever the outcome.
    const int derLength = i2d_ECDSA_SIG(signature.get(), &der);
    // The key context carries the identity; the digest context borrows it and goes first.
    const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(EVP_PKEY_CTX_new(key.key.get(), nullptr));
    const Owned<EVP_MD_CTX, EVP_MD_CTX_free> digest(EVP_MD_CTX_new());
    bool valid = derLength > 0 && context && digest &&
                 EVP_PKEY_CTX_set1_id(context.get(), identity.data(), static_cast<int>(identity.size())) == 1;
    if (valid) {
        // Attached before the verify init, which otherwise makes a key context of its own, without
        // the identity.
        EVP_MD_CTX_set_pkey_ctx(digest.get(), context.get());
        valid =
            EVP_DigestVerifyInit(digest.get(), nullptr, EVP_sm3(), nullptr, key.key.get()) == 1 &&
            EVP_DigestVerify(digest.get(), der, static_cast<size_t>(derLength), message.data(), message.size()) == 1;
    }
    OPENSSL_free(der);
    return valid;
}

} // namespace useal::test
