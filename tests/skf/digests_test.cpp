// Random bytes and digests through the shipped DLL: SM3, SHA-1 and SHA-256 against OpenSSL, SM3 with the signer's Z
// against OpenSSL's own SM2 signature, and the hash handle's rules.
#include "skf_fixture.h"
#include "support/hex.h"
#include "support/openssl_sm2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>

namespace useal::test {
namespace {

// The reference value for the module's digests. The buffer starts at OpenSSL's largest digest size
// and is cut to the real length; a failure gives an empty result, which matches no digest.
Bytes OpenSslDigest(const EVP_MD* md, ByteView data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1)
        return {};
    out.resize(length);
    return out;
}

// The signer's public key as the interface carries it: 256 bits, each coordinate right-aligned in 64 bytes.
ECCPUBLICKEYBLOB BlobOf(const OpenSslSm2Key& key) {
    // Zero-initialised, which supplies the 32 leading zero bytes of each coordinate.
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    // The key holds X and then Y, 32 bytes each. X lands in bytes 32 to 63 of its field, and Y
    // likewise in its own.
    std::copy_n(key.publicKey.begin(), 32, blob.XCoordinate + 32);
    std::copy_n(key.publicKey.begin() + 32, 32, blob.YCoordinate + 32);
    return blob;
}

// OpenSSL's SM2 signature of the message, with Z from the identity, as DER.
Bytes OpenSslSignWithId(const OpenSslSm2Key& key, ByteView id, ByteView message) {
    // The key context is made by hand because the identity has to be in place before the signing
    // starts. The digest context only refers to it and does not own it, so both are released here.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.key.get(), nullptr);
    // Enough for any SM2 signature in DER: two integers of at most 33 bytes with 2 header bytes
    // each, plus 2 for the sequence, make 72.
    Bytes signature(80);
    size_t length = signature.size();
    EVP_MD_CTX_set_pkey_ctx(digest.get(), context);
    // The order matters: Z is computed from the identity when the message is hashed, so the
    // identity is set first. A failing step skips those after it, and the result is empty.
    const bool signed_ = EVP_PKEY_CTX_set1_id(context, id.data(), id.size()) == 1 &&
                         EVP_DigestSignInit(digest.get(), nullptr, EVP_sm3(), nullptr, key.key.get()) == 1 &&
                         EVP_DigestSign(digest.get(), signature.data(), &length, message.data(), message.size()) == 1;
    // The digest context goes first, as it still points to the key context that is freed next.
    digest.reset();
    EVP_PKEY_CTX_free(context);
    if (!signed_)
        return {};
    signature.resize(length);
    return signature;
}

// Whether the DER signature signs the digest e as it is given.
bool OpenSslVerifiesDigest(const OpenSslSm2Key& key, ByteView e, ByteView der) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key.key.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
    // No digest algorithm or identity is set, so OpenSSL hashes nothing itself. The check passes
    // only if e already covers both Z and the message.
    return EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_verify(context.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

class Digests : public ::testing::Test {
protected:
    void SetUp() override {
        StartReadyToken();
        m_device = ConnectFirstDevice();
        ASSERT_NE(m_device, nullptr);
    }

    // The digest of the data in one call, or empty with the failure recorded.
    Bytes Digest(ULONG algId, ByteView data, ECCPUBLICKEYBLOB* key = nullptr, ByteView id = {}) {
        HANDLE hash = nullptr;
        // The C interface takes pointers to non-const bytes even for input, hence the casts here
        // and below.
        EXPECT_EQ(Skf().SKF_DigestInit(m_device, algId, key, const_cast<BYTE*>(id.data()),
                                       static_cast<ULONG>(id.size()), &hash),
                  SAR_OK);
        Bytes out(64);
        ULONG length = static_cast<ULONG>(out.size());
        // This call also ends the digest. That matters because a device runs one at a time, and
        // the tests call this helper repeatedly.
        EXPECT_EQ(Skf().SKF_Digest(hash, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), out.data(),
                                   &length),
                  SAR_OK);
        out.resize(length);
        return out;
    }

    DEVHANDLE m_device = nullptr;
};

TEST_F(Digests, MatchOpenSslInOneCallAndInParts) {
    struct Row {
        ULONG algId;
        const EVP_MD* (*md)();
        ULONG size;
    };
    const Row rows[] = {{SGD_SM3, EVP_sm3, 32}, {SGD_SHA1, EVP_sha1, 20}, {SGD_SHA256, EVP_sha256, 32}};
    const Bytes data = Pattern(1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.algId);
        const Bytes expected = OpenSslDigest(row.md(), data);
        EXPECT_EQ(ToHex(Digest(row.algId, data)), ToHex(expected));

        HANDLE hash = nullptr;
        ASSERT_EQ(Skf().SKF_DigestInit(m_device, row.algId, nullptr, nullptr, 0, &hash), SAR_OK);
        // The hash handle is the device handle itself, which is why a device can have only one
        // digest running.
        EXPECT_EQ(hash, m_device);
        // The parts are 1, 0 and 999 bytes, together the 1000 of the single call. The empty part
        // must be accepted and must not change the result.
        EXPECT_EQ(Skf().SKF_DigestUpdate(hash, const_cast<BYTE*>(data.data()), 1), SAR_OK);
        EXPECT_EQ(Skf().SKF_DigestUpdate(hash, const_cast<BYTE*>(data.data()) + 1, 0), SAR_OK);
        EXPECT_EQ(Skf().SKF_DigestUpdate(hash, const_cast<BYTE*>(data.data()) + 1, 999), SAR_OK);
        // The size query and a short buffer keep the digest running.
        ULONG length = 0;
        EXPECT_EQ(Skf().SKF_DigestFinal(hash, nullptr, &length), SAR_OK);
        EXPECT_EQ(length, row.size);
        Bytes out(64);
        // One byte too few, such as 19 for SHA-1; the call corrects the length to 20.
        length = row.size - 1;
        EXPECT_EQ(Skf().SKF_DigestFinal(hash, out.data(), &length), SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, row.size);
        length = static_cast<ULONG>(out.size());
        ASSERT_EQ(Skf().SKF_DigestFinal(hash, out.data(), &length), SAR_OK);
        out.resize(length);
        // Equality also proves that neither the size query nor the refused call disturbed the
        // running state.
        EXPECT_EQ(ToHex(out), ToHex(expected));
    }
}

TEST_F(Digests, Sm3OfAbcIsTheStandardsValue) {
    const Bytes abc = {'a', 'b', 'c'};
    EXPECT_EQ(ToHex(Digest(SGD_SM3, abc)), "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
}

TEST_F(Digests, Sm3WithKeyAndIdentityIsWhatAnSm2SignatureSigns) {
    const OpenSslSm2Key signer = GenerateSm2Key();
    ECCPUBLICKEYBLOB blob = BlobOf(signer);
    const std::string idText = "1234567812345678";
    const Bytes id(idText.begin(), idText.end());
    const Bytes message = Pattern(200, 7);
    const Bytes signature = OpenSslSignWithId(signer, id, message);
    ASSERT_FALSE(signature.empty());

    // Verifying against OpenSSL's signature checks the module's Z indirectly: a wrong Z would give
    // another digest, and the signature would not fit it.
    EXPECT_TRUE(OpenSslVerifiesDigest(signer, Digest(SGD_SM3, message, &blob, id), signature));
    // Key and message stay the same; the identity alone changes Z and with it the digest.
    const Bytes otherId = {'A', 'L', 'I', 'C', 'E'};
    EXPECT_FALSE(OpenSslVerifiesDigest(signer, Digest(SGD_SM3, message, &blob, otherId), signature));
    // Z needs both: with the key alone SM3 runs plain.
    EXPECT_EQ(ToHex(Digest(SGD_SM3, message, &blob)), ToHex(OpenSslDigest(EVP_sm3(), message)));
}

TEST_F(Digests, OneDigestPerDeviceUntilItEndsOrItsHandleCloses) {
    HANDLE hash = nullptr;
    // A refused algorithm must not occupy the device, or the next SKF_DigestInit would fail.
    EXPECT_EQ(Skf().SKF_DigestInit(m_device, 3, nullptr, nullptr, 0, &hash), SAR_INVALIDPARAMERR);
    ASSERT_EQ(Skf().SKF_DigestInit(m_device, SGD_SHA1, nullptr, nullptr, 0, &hash), SAR_OK);
    HANDLE second = nullptr;
    EXPECT_EQ(Skf().SKF_DigestInit(m_device, SGD_SM3, nullptr, nullptr, 0, &second), SAR_FAIL);

    // Closing the hash handle abandons the digest, so the next one starts fresh.
    const Bytes data = Pattern(10);
    EXPECT_EQ(Skf().SKF_DigestUpdate(hash, const_cast<BYTE*>(data.data()), 10), SAR_OK);
    // Although the handle equals the device's, closing it ends the digest only: m_device goes on
    // working below.
    EXPECT_EQ(Skf().SKF_CloseHandle(hash), SAR_OK);
    ULONG length = 0;
    // The handle is still valid as the device's, so the answer is a failure for want of a running
    // digest and not a handle error.
    EXPECT_EQ(Skf().SKF_DigestFinal(hash, nullptr, &length), SAR_FAIL);
    const Bytes next = Pattern(5, 9);
    EXPECT_EQ(ToHex(Digest(SGD_SM3, next)), ToHex(OpenSslDigest(EVP_sm3(), next)));
}

TEST_F(Digests, HashHandlesThatTheModuleDidNotGiveAreRefused) {
    // The address of a local variable is a non-null handle that the module does not know. Such
    // handles get SAR_INVALIDHANDLEERR, while a null one gets SAR_HASHOBJERR from the digest
    // calls.
    int notADevice = 0;
    const HANDLE stranger = &notADevice;
    BYTE data[4] = {};
    ULONG length = sizeof data;
    EXPECT_EQ(Skf().SKF_DigestUpdate(nullptr, data, 4), SAR_HASHOBJERR);
    EXPECT_EQ(Skf().SKF_DigestFinal(nullptr, data, &length), SAR_HASHOBJERR);
    EXPECT_EQ(Skf().SKF_Digest(nullptr, data, 4, data, &length), SAR_HASHOBJERR);
    EXPECT_EQ(Skf().SKF_DigestUpdate(stranger, data, 4), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Skf().SKF_DigestFinal(stranger, data, &length), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Skf().SKF_Digest(stranger, data, 4, data, &length), SAR_INVALIDHANDLEERR);
    HANDLE hash = nullptr;
    EXPECT_EQ(Skf().SKF_DigestInit(stranger, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Skf().SKF_DigestInit(m_device, SGD_SM3, nullptr, nullptr, 0, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_CloseHandle(nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(Digests, RandomBytesFillExactlyTheAskedLength) {
    // 20 bytes take three challenges of eight; the byte after them stays as it was.
    Bytes first(21, 0xA5);
    Bytes second(21, 0xA5);
    ASSERT_EQ(Skf().SKF_GenRandom(m_device, first.data(), 20), SAR_OK);
    ASSERT_EQ(Skf().SKF_GenRandom(m_device, second.data(), 20), SAR_OK);
    EXPECT_EQ(first[20], 0xA5);
    // Both buffers end in the same untouched byte, so a difference can only come from the 20
    // random ones.
    EXPECT_NE(ToHex(first), ToHex(second));
    EXPECT_EQ(Skf().SKF_GenRandom(m_device, nullptr, 20), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_GenRandom(nullptr, first.data(), 20), SAR_INVALIDPARAMERR);
}

} // namespace
} // namespace useal::test
