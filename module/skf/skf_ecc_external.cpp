// SM2 with keys that the caller passes in blobs: encryption and verification with a public key, decryption and
// signature with a private key, all in software. The device handle must name a device with its token present, and
// the call holds the device's slot lock throughout, as every SM2 call on a device does.
#include "skf/skf_frame.h"
#include "skf/skf_key_blobs.h"

#include "crypto/sm2_ext.h"
#include "foundation/bytes.h"

#include <cstring>
#include <new>
#include <optional>

namespace useal {
namespace {

constexpr ULONG kDigestSize = 32;
// The longest C2 that the software operations take: its ciphertext length must still fit their 32-bit lengths.
constexpr uint32_t kMaxSoftwareCipher = 0x7FFFFFFF - kSm2CiphertextOverhead;

// A working buffer of `size` bytes; false when there is no memory for it.
template <class Buffer>
bool Allocate(Buffer& buffer, size_t size) {
    try {
        buffer.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

ULONG _SKF_ExtECCVerify(DEVHANDLE device, const ECCPUBLICKEYBLOB* publicKey, const BYTE* data, ULONG dataLength,
                        const ECCSIGNATUREBLOB* signature) {
    if (!device || !publicKey || !data || !signature)
        return SAR_INVALIDPARAMERR;
    return OnDevice(device, [&](DeviceCall& call) -> ULONG {
        if (!call.slot.IsTokenRecognized())
            return SAR_DEVICE_REMOVED;
        const std::optional<Sm2Point> point = CheckedEccPointOf(*publicKey);
        if (!point)
            return SAR_INVALIDPARAMERR;
        // The caller passes e; any length is verified as it is, and a signature over other bytes fails.
        const Sm2Signature rs = SignatureOf(*signature);
        return SM2_ExtVerify(point->data(), data, dataLength, rs.data()) == 1 ? SAR_OK : SAR_FAIL;
    });
}

ULONG _SKF_ExtECCEncrypt(DEVHANDLE device, const ECCPUBLICKEYBLOB* publicKey, const BYTE* plaintext,
                         ULONG plaintextLength, ECCCIPHERBLOB* ciphertext) {
    if (!device || !publicKey || !ciphertext || !plaintext)
        return SAR_INVALIDPARAMERR;
    return OnDevice(device, [&](DeviceCall&) -> ULONG {
        const std::optional<Sm2Point> point = CheckedEccPointOf(*publicKey);
        if (!point)
            return SAR_INVALIDPARAMERR;
        // A length whose ciphertext would not fit the operation's 32-bit lengths; no plaintext at all is the
        // operation's own failure.
        if (plaintextLength > kMaxSoftwareCipher)
            return SAR_INDATALENERR;
        Bytes c1c2c3;
        if (!Allocate(c1c2c3, size_t{plaintextLength} + kSm2CiphertextOverhead))
            return SAR_MEMORYERR;
        const uint32_t made = SM2_ExtEncrypt(point->data(), plaintext, plaintextLength, c1c2c3.data());
        if (made == 0)
            return SAR_FAIL;
        const std::optional<Bytes> blob = EccCipherBlobOf(ByteView(c1c2c3).first(made));
        if (!blob)
            return SAR_BUFFER_TOO_SMALL;
        // The caller holds 164 + ulPlainTextLen bytes, as the standard has it.
        std::memcpy(ciphertext, blob->data(), blob->size());
        return SAR_OK;
    });
}

ULONG _SKF_ExtECCDecrypt(DEVHANDLE device, const ECCPRIVATEKEYBLOB* privateKey, const ECCCIPHERBLOB* ciphertext,
                         BYTE* plaintext, ULONG* plaintextLength) {
    if (!device || !privateKey || !ciphertext || !plaintextLength)
        return SAR_INVALIDPARAMERR;
    return OnDevice(device, [&](DeviceCall&) -> ULONG {
        // The blob comes without its length: a C2 of none, or of more than the operation can take, is refused
        // before a byte of it is read.
        if (ciphertext->CipherLen == 0)
            return SAR_INDATALENERR;
        std::optional<Bytes> c1c2c3;
        try {
            c1c2c3 = C1C2C3Of(*ciphertext, kMaxSoftwareCipher);
        } catch (const std::bad_alloc&) {
            return SAR_MEMORYERR;
        }
        if (!c1c2c3)
            return SAR_INDATALENERR;
        SecureBytes message;
        if (!Allocate(message, c1c2c3->size() - kSm2CiphertextOverhead))
            return SAR_MEMORYERR;
        const SecureArray<kSm2PrivateKeySize> key = EccPrivateKeyOf(*privateKey);
        const uint32_t length =
            SM2_ExtDecrypt(key.data(), c1c2c3->data(), static_cast<uint32_t>(c1c2c3->size()), message.data());
        if (length == 0)
            return SAR_FAIL;
        return SkfOutBuffer(plaintext, *plaintextLength).Put(ByteView(message).first(length));
    });
}

ULONG _SKF_ExtECCSign(DEVHANDLE device, const ECCPRIVATEKEYBLOB* privateKey, const BYTE* data, ULONG dataLength,
                      ECCSIGNATUREBLOB* signature) {
    if (!device || !privateKey || !data || !signature)
        return SAR_INVALIDPARAMERR;
    if (dataLength != kDigestSize)
        return SAR_INDATALENERR;
    return OnDevice(device, [&](DeviceCall&) -> ULONG {
        const SecureArray<kSm2PrivateKeySize> key = EccPrivateKeyOf(*privateKey);
        Sm2Signature rs{};
        if (SM2_ExtSign(key.data(), data, dataLength, rs.data()) != kSm2SignatureSize)
            return SAR_FAIL;
        const std::optional<ECCSIGNATUREBLOB> blob = EccSignatureBlobOf(rs);
        if (!blob)
            return SAR_FAIL;
        *signature = *blob;
        return SAR_OK;
    });
}

} // namespace
} // namespace useal

using namespace useal;

extern "C" {

ULONG __stdcall SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                              ECCSIGNATUREBLOB* pSignature) {
    return SkfExportScoped("SKF_ECCVerify",
                           [&] { return _SKF_ExtECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

ULONG __stdcall SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                 ECCSIGNATUREBLOB* pSignature) {
    return SkfExportScoped("SKF_ExtECCVerify",
                           [&] { return _SKF_ExtECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

ULONG __stdcall SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                  ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText) {
    return SkfExportScoped("SKF_ExtECCEncrypt", [&] {
        return _SKF_ExtECCEncrypt(hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText);
    });
}

ULONG __stdcall SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, ECCCIPHERBLOB* pCipherText,
                                  BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    return SkfExportScoped("SKF_ExtECCDecrypt", [&] {
        return _SKF_ExtECCDecrypt(hDev, pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen);
    });
}

ULONG __stdcall SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                               ECCSIGNATUREBLOB* pSignature) {
    return SkfExportScoped("SKF_ExtECCSign",
                           [&] { return _SKF_ExtECCSign(hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature); });
}

} // extern "C"
