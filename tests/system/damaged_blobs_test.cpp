// Key blobs that lie: the provider's blob headers with lengths and bit lengths that do not fit what follows, and the
// GM/T 0016 blobs filled with the seed's random bytes. An error each time, no crash, and the container's key still
// signs afterwards.
#include "borders_support.h"
#include "support/shipped_dll.h"

#include "csp/provider.h"

#include <build_settings.h>
#include <gtest/gtest.h>
#include <useal_skf.h>

#include <cstring>

namespace useal::test {
namespace {

// Feeds malformed key blobs to the shipped DLL, first through the CryptoAPI provider's exports and
// then through the SKF ones. Each test logs in, makes a container with a key pair, runs a loop of
// random blobs and then signs with that same pair. The blobs are copied to the tail of a guarded
// page, so a read past their end faults instead of going unnoticed. The provider loop tolerates an
// import that succeeds, while the SKF loop demands a failure from every call.
#define CP(name) ShippedExport<decltype(&::name)>(LoadShippedDll(), #name)
#define SKF(name) ShippedExport<decltype(&::name)>(LoadShippedDll(), #name)

TEST(DamagedBlobs, LyingProviderBlobsAreRefused) {
    StartReadyToken();
    HCRYPTPROV any = 0;
    // This context has no container and serves to hand over the PIN, since CRYPT_SILENT on the
    // next acquire rules out a prompt while the container is made.
    ASSERT_TRUE(CP(CPAcquireContext)(&any, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
    ASSERT_TRUE(
        CP(CPSetProvParam)(any, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(settings::kDefaultUserPin), 0));
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CP(CPAcquireContext)(&provider, "blobs", CRYPT_NEWKEYSET | CRYPT_SILENT, nullptr));
    HCRYPTKEY pair = 0;
    // The upper sixteen bits of the flags carry the key size, here 1024, so the signature made at
    // the end takes 1024 / 8 = 128 bytes.
    ASSERT_TRUE(CP(CPGenKey)(provider, AT_KEYEXCHANGE, (1024 << 16) | CRYPT_EXPORTABLE, &pair));

    std::mt19937 random = SeededRandom();
    GuardedPages page;
    const BYTE types[] = {PUBLICKEYBLOB, SIMPLEBLOB, PRIVATEKEYBLOB, PLAINTEXTKEYBLOB};
    const ALG_ID algorithms[] = {CALG_RSA_KEYX, CALG_RSA_SIGN, CALG_AES_128, CALG_3DES, kCalgSm2PublicKey, 0};
    const unsigned rounds = BorderRounds(300);
    for (unsigned round = 0; round < rounds; ++round) {
        // A header, then random bytes; the length given is anything from the header alone to all the bytes, and the
        // blob ends at the guard page.
        const size_t size = sizeof(BLOBHEADER) + random() % 700;
        Bytes blob = RandomBytes(random, size);
        BLOBHEADER header{types[random() % std::size(types)], CUR_BLOB_VERSION, 0,
                          algorithms[random() % std::size(algorithms)]};
        std::memcpy(blob.data(), &header, sizeof header);
        if (size >= sizeof header + 12 && random() % 2) {
            // A believable RSA or SM2 header whose bit length lies.
            const DWORD magic[] = {0x31415352, 0x32415352, 0x33314d53};
            // Bit lengths that are zero, not a whole byte, plausible, or so large that rounding up
            // to bytes in 32 bits wraps: 0xFFFFFFFF + 7 becomes 6.
            const DWORD bits[] = {0, 1, 512, 1024, 2048, 0xFFFFFFFF, 0x80000000};
            std::memcpy(blob.data() + sizeof header, &magic[random() % 3], 4);
            std::memcpy(blob.data() + sizeof header + 4, &bits[random() % std::size(bits)], 4);
        }
        // The header has 8 bytes, so a blob of size 108 is cut to anything from 8 to 108 bytes,
        // and the cut can fall inside the believable header.
        const DWORD length = static_cast<DWORD>(sizeof header + random() % (size - sizeof header + 1));
        BYTE* at = page.Tail(length);
        std::memcpy(at, blob.data(), length);
        HCRYPTKEY key = 0;
        // A SIMPLEBLOB carries a session key encrypted under an exchange key, so it needs the
        // pair's handle to get as far as decryption; the other types are given no key.
        const HCRYPTKEY importer = header.bType == SIMPLEBLOB ? pair : 0;
        if (CP(CPImportKey)(provider, at, length, importer, 0, &key)) {
            // Random bytes that make a well-formed blob are rare but possible, for a plain key.
            CP(CPDestroyKey)(provider, key);
        }
    }
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CP(CPCreateHash)(provider, CALG_SHA1, 0, 0, &hash));
    const BYTE data[] = "signed after the blobs";
    EXPECT_TRUE(CP(CPHashData)(provider, hash, data, sizeof data, 0));
    BYTE signature[128];
    DWORD length = sizeof signature;
    EXPECT_TRUE(CP(CPSignHash)(provider, hash, AT_KEYEXCHANGE, nullptr, 0, signature, &length))
        << std::hex << GetLastError();
    CP(CPDestroyHash)(provider, hash);
    CP(CPReleaseContext)(provider, 0);
    CP(CPReleaseContext)(any, 0);
}

TEST(DamagedBlobs, RandomSkfBlobsAreRefused) {
    StartReadyToken();
    char names[256] = {};
    ULONG size = sizeof names;
    // The names in the list each end in a null, so the buffer passed on as a string connects to
    // the first device.
    ASSERT_EQ(SKF(SKF_EnumDev)(TRUE, names, &size), SAR_OK);
    DEVHANDLE device = nullptr;
    ASSERT_EQ(SKF(SKF_ConnectDev)(names, &device), SAR_OK);
    HAPPLICATION application = nullptr;
    ASSERT_EQ(SKF(SKF_OpenApplication)(device, const_cast<char*>("KEYSTRAND-KSPK"), &application), SAR_OK);
    ULONG tries = 0;
    ASSERT_EQ(SKF(SKF_VerifyPIN)(application, USER_TYPE, const_cast<char*>(settings::kDefaultUserPin), &tries), SAR_OK);
    HCONTAINER container = nullptr;
    ASSERT_EQ(SKF(SKF_CreateContainer)(application, const_cast<char*>("blobs"), &container), SAR_OK);
    // Kept for the byte comparison after the loop, which tells an untouched pair from a replaced
    // one that also signs.
    ECCPUBLICKEYBLOB signer{};
    ASSERT_EQ(SKF(SKF_GenECCKeyPair)(container, SGD_SM2_1, &signer), SAR_OK);

    std::mt19937 random = SeededRandom();
    // The input blobs share one page and each ends at its guard, so a new blob overlays the last
    // one, which has to be used up first. The output is apart because it is in use together with
    // the key.
    GuardedPages page, out;
    const unsigned rounds = BorderRounds(100);
    for (unsigned round = 0; round < rounds; ++round) {
        BYTE data[32];
        std::memcpy(data, RandomBytes(random, 32).data(), 32);
        auto* rsa = reinterpret_cast<RSAPUBLICKEYBLOB*>(page.Tail(sizeof(RSAPUBLICKEYBLOB)));
        const Bytes rsaBytes = RandomBytes(random, sizeof *rsa);
        std::memcpy(rsa, rsaBytes.data(), sizeof *rsa);
        const ULONG bits[] = {0, 1, 1024, 2048, 4096, 0xFFFFFFFF};
        rsa->BitLen = bits[random() % std::size(bits)];
        // Sixteen bytes are too few even for a 1024-bit result, which takes 128, so writing the
        // whole of it would run into the guard page.
        ULONG outLength = 16;
        EXPECT_NE(SKF(SKF_ExtRSAPubKeyOperation)(device, rsa, data, sizeof data, out.Tail(16), &outLength), SAR_OK);
        EXPECT_NE(SKF(SKF_RSAVerify)(device, rsa, data, sizeof data, data, sizeof data), SAR_OK);

        auto* ecc = reinterpret_cast<ECCPUBLICKEYBLOB*>(page.Tail(sizeof(ECCPUBLICKEYBLOB)));
        const Bytes eccBytes = RandomBytes(random, sizeof *ecc);
        std::memcpy(ecc, eccBytes.data(), sizeof *ecc);
        // About half the rounds state the true SM2 size, so that the refusal has to come from the
        // random coordinates or signature and not from the bit length.
        ecc->BitLen = random() % 2 ? 256 : static_cast<ULONG>(random());
        ECCSIGNATUREBLOB signature{};
        std::memcpy(&signature, RandomBytes(random, sizeof signature).data(), sizeof signature);
        EXPECT_NE(SKF(SKF_ECCVerify)(device, ecc, data, sizeof data, &signature), SAR_OK);

        auto* enveloped = reinterpret_cast<ENVELOPEDKEYBLOB*>(page.Tail(sizeof(ENVELOPEDKEYBLOB)));
        const Bytes envelopedBytes = RandomBytes(random, sizeof *enveloped);
        std::memcpy(enveloped, envelopedBytes.data(), sizeof *enveloped);
        EXPECT_NE(SKF(SKF_ImportECCKeyPair)(container, enveloped), SAR_OK);

        const ULONG wrappedLength = 1 + random() % 200;
        BYTE* wrapped = page.Tail(wrappedLength);
        std::memcpy(wrapped, RandomBytes(random, wrappedLength).data(), wrappedLength);
        HANDLE key = nullptr;
        EXPECT_NE(SKF(SKF_ImportSessionKey)(container, SGD_SMS4_ECB, wrapped, wrappedLength, &key), SAR_OK);
    }
    // The signature pair is the one made before the blobs.
    BYTE digest[32] = {1};
    ECCSIGNATUREBLOB signature{};
    EXPECT_EQ(SKF(SKF_ECCSignData)(container, digest, sizeof digest, &signature), SAR_OK);
    ECCPUBLICKEYBLOB now{};
    ULONG length = sizeof now;
    // TRUE asks for the signature key, not for the encryption key that SKF_ImportECCKeyPair sets.
    EXPECT_EQ(SKF(SKF_ExportPublicKey)(container, TRUE, reinterpret_cast<BYTE*>(&now), &length), SAR_OK);
    EXPECT_EQ(std::memcmp(&now, &signer, sizeof now), 0) << "the signature pair changed";
    SKF(SKF_CloseContainer)(container);
    SKF(SKF_CloseApplication)(application);
}

} // namespace
} // namespace useal::test
