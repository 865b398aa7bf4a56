// Private key pairs imported into the token, which takes them only enciphered under a key that it unwraps itself.
//
// RSA: the pair travels as a PKCS #1 RSAPrivateKey encoding, enciphered with SSF33 under a fresh 16-byte key K that
// travels wrapped under a public key of the container. SM2: K is SM2-encrypted under the public key of the pair that
// is to be filled, and d travels enciphered with SM1 under it. In both, the blob is checked whole before the token is
// asked anything, and the imported key goes into a new pair of the kind that the blob names: the old pair goes only
// once the new one stands, unless the token has no room for two, when the old pair's key slot takes the import (the
// card replaces a key there only once it has deciphered and checked the new one).
#include "csp/context.h"

#include "crypto/sm2_ext.h"
#include "foundation/byte_reader.h"
#include "foundation/owned.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "objects/obj_rsa_key.h"
#include "objects/object_base.h"
#include "slots/slot.h"
#include "slots/store_base.h"
#include "token/token_base.h"

#include <useal_pkcs11.h>
#include <useal_skf.h>

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace useal {
namespace {

#pragma pack(push, 1)
struct PrivateBlobHead {
    uint8_t bType;
    uint8_t bVersion;
    uint16_t reserved;
    uint32_t aiKeyAlg;
    uint32_t magic;
    uint32_t bitLength;
    uint32_t exponent;
};
struct Sm2PrivateBlob {
    uint8_t bType;
    uint8_t bVersion;
    uint16_t reserved;
    uint32_t aiKeyAlg;
    uint32_t algorithm;
    uint32_t bitLength;
    uint8_t x[32];
    uint8_t y[32];
    uint32_t algorithmAgain;
    uint32_t unused;
    uint8_t d[32];
};
#pragma pack(pop)
static_assert(sizeof(PrivateBlobHead) == 20);
static_assert(sizeof(Sm2PrivateBlob) == 120 && offsetof(Sm2PrivateBlob, algorithmAgain) == 80 &&
              offsetof(Sm2PrivateBlob, d) == 88);

using OwnedRsa = Owned<RSA, RSA_free>;
using OwnedBn = Owned<BIGNUM, BN_clear_free>;

constexpr size_t kSessionKeySize = 16;
constexpr size_t kCipherBlock = 16;
constexpr uint32_t kSsf33Algorithm = 10;     // the token's SSF33 cipher of the encoding
constexpr uint32_t kSm1EcbAlgorithm = 0x101; // the session key of an SM2 import is an SM1 key
constexpr uint8_t kEncipher = 1;
constexpr uint8_t kImportRsaPairInstruction = 0xD5;
constexpr uint32_t kImportAnswerRoom = 280;
// The pair that an import fills is made at this length; the token then installs the imported key in its slot.
constexpr CK_ULONG kImportedPairBits = 1024;
constexpr size_t kSm2Half = 32;
constexpr uint8_t kDerSequence = 0x30;
constexpr uint8_t kDerInteger = 0x02;

CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
    return {type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}
template <class T>
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const T& value) {
    return Entry(type, &value, sizeof value);
}

OwnedBn NumberOf(ByteView littleEndian) {
    const SecureBytes bigEndian(littleEndian.rbegin(), littleEndian.rend());
    return OwnedBn(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
}

// The content length from a DER element's length octets, `element` at its tag; `count` takes the number of length
// octets. Nothing when the octets run past the element's bytes.
std::optional<size_t> _DerReadLength(ByteView element, size_t& count) {
    if (element.size() < 2)
        return std::nullopt;
    const uint8_t first = element[1];
    if (first == 0x81) {
        count = 2;
        return element.size() < 3 ? std::nullopt : std::optional<size_t>(element[2]);
    }
    if (first == 0x82) {
        count = 3;
        return element.size() < 4 ? std::nullopt : std::optional<size_t>(element[2] * 256u + element[3]);
    }
    count = 1;
    return first;
}

// The token reads the CRT values of an imported key at half the modulus length each: shorter ones are widened
// with zero bytes in front, and the outer length grows with them. An encoding that is not the expected shape stays
// as it is, for the token to judge.
void _ParseRSAPrivateKeyDer(SecureBytes& der) {
    size_t count = 0;
    const std::optional<size_t> outer = _DerReadLength(der, count);
    if (der.empty() || der[0] != kDerSequence || !outer || count == 1)
        return;
    const size_t outerCount = count;
    size_t at = 1 + outerCount;
    size_t halfModulus = 0;
    size_t inserted = 0;
    // version, modulus, publicExponent, privateExponent, prime1, prime2, exponent1, exponent2, coefficient
    for (int field = 0; field < 9; ++field) {
        if (at >= der.size() || der[at] != kDerInteger)
            return;
        const std::optional<size_t> length = _DerReadLength(ByteView(der).subspan(at), count);
        if (!length || at + 1 + count + *length > der.size())
            return;
        if (field == 1) {
            const size_t modulus = *length & ~size_t{1};
            if (modulus != 64 && modulus != 128 && modulus != 256)
                return;
            halfModulus = modulus / 2;
        }
        size_t content = *length;
        if (field >= 4 && content < halfModulus && count == 1) {
            const size_t widen = halfModulus - content;
            der.insert(der.begin() + static_cast<ptrdiff_t>(at + 2), widen, 0);
            der[at + 1] = static_cast<uint8_t>(halfModulus);
            inserted += widen;
            content = halfModulus;
        }
        at += 1 + count + content;
    }
    if (inserted == 0)
        return;
    const size_t total = *outer + inserted;
    if (outerCount == 2 && total <= 0xFF) {
        der[2] = static_cast<uint8_t>(total);
    } else if (outerCount == 3 && total <= 0xFFFF) {
        der[2] = static_cast<uint8_t>(total >> 8);
        der[3] = static_cast<uint8_t>(total);
    }
}

// Checks the RSA PRIVATEKEYBLOB whole and makes its padded PKCS #1 encoding: the pair handle that the blob names,
// or 0 with the error stored.
uint32_t _RSAPrivateKeyBlobEncode(ByteView blob, SecureBytes& encoding) {
    TRACE_SCOPE("_RSAPrivateKeyBlobEncode");
    TRACE("the pbData is %0x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(blob.data())));
    ByteReader reader(blob);
    const auto head = reader.Read<PrivateBlobHead>();
    if (!reader.Ok() || head.bType != PRIVATEKEYBLOB) {
        SetCspLastError(NTE_BAD_DATA);
        return 0;
    }
    TRACE("Get AlgId");
    if (head.aiKeyAlg != CALG_RSA_KEYX && head.aiKeyAlg != CALG_RSA_SIGN) {
        SetCspLastError(NTE_BAD_ALGID);
        return 0;
    }
    const size_t size = head.bitLength / 8;
    const size_t half = head.bitLength / 16;
    // The fields end exactly at the blob's end.
    if (head.bitLength == 0 || head.bitLength % 16 != 0 || head.bitLength > 4096 ||
        reader.Remaining() != 2 * size + 5 * half) {
        SetCspLastError(NTE_BAD_DATA);
        return 0;
    }
    OwnedRsa rsa(RSA_new());
    if (!rsa) {
        SetCspLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    OwnedBn n = NumberOf(reader.Take(size));
    OwnedBn p = NumberOf(reader.Take(half));
    OwnedBn q = NumberOf(reader.Take(half));
    OwnedBn dp = NumberOf(reader.Take(half));
    OwnedBn dq = NumberOf(reader.Take(half));
    OwnedBn qinv = NumberOf(reader.Take(half));
    OwnedBn d = NumberOf(reader.Take(size));
    OwnedBn e(BN_new());
    if (!n || !p || !q || !dp || !dq || !qinv || !d || !e || BN_set_word(e.get(), head.exponent) != 1) {
        SetCspLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (RSA_set0_key(rsa.get(), n.get(), e.get(), d.get()) != 1) {
        SetCspLastError(NTE_BAD_DATA);
        return 0;
    }
    (void)n.release(), (void)e.release(), (void)d.release();
    if (RSA_set0_factors(rsa.get(), p.get(), q.get()) != 1) {
        SetCspLastError(NTE_BAD_DATA);
        return 0;
    }
    (void)p.release(), (void)q.release();
    if (RSA_set0_crt_params(rsa.get(), dp.get(), dq.get(), qinv.get()) != 1) {
        SetCspLastError(NTE_BAD_DATA);
        return 0;
    }
    (void)dp.release(), (void)dq.release(), (void)qinv.release();
    // Numbers that are no key, or a modulus that does not fill its field, would cost the old pair for nothing.
    if (RSA_check_key(rsa.get()) != 1 || static_cast<size_t>(RSA_size(rsa.get())) != size) {
        SetCspLastError(NTE_BAD_DATA);
        return 0;
    }
    const int length = i2d_RSAPrivateKey(rsa.get(), nullptr);
    if (length <= 0) {
        SetCspLastError(NTE_BAD_DATA);
        return 0;
    }
    encoding.assign(static_cast<size_t>(length), 0);
    uint8_t* out = encoding.data();
    if (i2d_RSAPrivateKey(rsa.get(), &out) != length) {
        SetCspLastError(NTE_BAD_DATA);
        return 0;
    }
    _ParseRSAPrivateKeyDer(encoding);
    const size_t padding = kCipherBlock - encoding.size() % kCipherBlock;
    encoding.insert(encoding.end(), padding, static_cast<uint8_t>(padding));
    return head.aiKeyAlg == CALG_RSA_KEYX ? kExchangePairHandle : kSignaturePairHandle;
}

// The encoding enciphered with SSF33 in ECB under K, on the token.
bool _EncryptRSAPrivateKeyBlobEncode(CTokenBase& token, ByteView key, ByteView in, SecureBytes& out) {
    out.assign(in.size(), 0);
    return token.SSF33EcbCipher(kSsf33Algorithm, key.data(), static_cast<uint32_t>(key.size()), in.data(), out.data(),
                                static_cast<uint32_t>(in.size()), kEncipher, 0) == CKR_OK;
}

bool _ImportSecretKeyWithPrvKey(CP11Obj_RSAPrvKey* key, uint32_t keyType, ByteView wrapped) {
    return key && key->ImportSecretKey(keyType, wrapped.data(), static_cast<uint32_t>(wrapped.size()));
}

bool _ImportSelfWithPrvKey(CP11Obj_RSAPrvKey* key, uint8_t instruction, ByteView data, uint8_t* out,
                           uint32_t* outLength) {
    return key && key->ImportSelf(instruction, data.data(), static_cast<uint32_t>(data.size()), out, outLength);
}

// The pair that an import fills, made on the token and filed by the slot in the container of the name, with the
// attributes of a pair that the container generates: its id (the container's name and the pair's kind) is what ties
// a certificate and other callers' searches to the keys.
CK_RV GeneratePair(CSlot& slot, const ISlotSession* session, const std::string& name, bool rsa, bool exchange) {
    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    const CK_KEY_TYPE keyType = rsa ? CKK_RSA : CKK_EC;
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const CK_BBOOL forExchange = exchange ? CK_TRUE : CK_FALSE;
    // Both kinds of RSA pair sign; an SM2 pair does one job.
    const CK_BBOOL forSignature = rsa || !exchange ? CK_TRUE : CK_FALSE;
    const CK_ULONG bits = kImportedPairBits;
    static constexpr uint8_t kExponent65537[] = {0x01, 0x00, 0x01};
    std::string id = name.substr(0, name.find('\0')) + (exchange ? '1' : '2');
    id.push_back('\0');
    CK_ATTRIBUTE publicTemplate[] = {
        Entry(CKA_CLASS, publicClass),
        Entry(CKA_KEY_TYPE, keyType),
        Entry(CKA_TOKEN, yes),
        Entry(CKA_PRIVATE, no),
        Entry(CKA_ENCRYPT, forExchange),
        Entry(CKA_VERIFY, forSignature),
        Entry(CKA_ID, id.data(), id.size()),
        Entry(CKA_CONTAINER_NAME, name.data(), name.size()),
        Entry(CKA_VERIFY_RECOVER, yes),
        Entry(CKA_WRAP, yes),
        Entry(CKA_MODULUS_BITS, bits),
        Entry(CKA_PUBLIC_EXPONENT, kExponent65537),
    };
    CK_ATTRIBUTE privateTemplate[] = {
        Entry(CKA_CLASS, privateClass),
        Entry(CKA_KEY_TYPE, keyType),
        Entry(CKA_TOKEN, yes),
        Entry(CKA_PRIVATE, yes),
        Entry(CKA_DECRYPT, forExchange),
        Entry(CKA_SIGN, forSignature),
        Entry(CKA_ID, id.data(), id.size()),
        Entry(CKA_CONTAINER_NAME, name.data(), name.size()),
        Entry(CKA_SENSITIVE, yes),
        Entry(CKA_SIGN_RECOVER, yes),
        Entry(CKA_UNWRAP, yes),
    };
    const CK_MECHANISM mechanism{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    uint32_t publicKey = 0, privateKey = 0;
    // An SM2 pair takes only the first eight attributes: no recovery, wrapping, length or exponent.
    constexpr CK_ULONG kSm2Count = 8;
    const CK_ULONG publicCount = rsa ? std::size(publicTemplate) : kSm2Count;
    const CK_ULONG privateCount = rsa ? std::size(privateTemplate) : kSm2Count;
    return slot.GenerateKeyPair(&mechanism, publicTemplate, publicCount, privateTemplate, privateCount, &publicKey,
                                &privateKey, session);
}

CK_RV FlushObjects(CSlot& slot, std::initializer_list<CP11ObjBase*> objects) {
    for (CP11ObjBase* object : objects)
        if (const CK_RV rv = slot.UpdateObject(object); rv != CKR_OK)
            return rv;
    return slot.GetStore() ? slot.GetStore()->FlushDirtyMemToToken() : CKR_GENERAL_ERROR;
}

// K under the new pair's own public key, then d enciphered under K, installed in the pair's key slot; the key objects
// then carry the imported public key.
BOOL InstallSm2Pair(const CCspContext& context, CSlot& slot, CTokenBase& token, uint32_t bitLength, const uint8_t* x,
                    const uint8_t* y, ByteView key, ByteView field, uint32_t fieldLength, const PairPositions& target) {
    CP11ObjBase* publicKey = context._GetContainerObject(target.publicKey);
    CP11ObjBase* privateKey = context._GetContainerObject(target.privateKey);
    const CP11ObjAttr* index = publicKey ? publicKey->GetAttr(CKA_REAL_KEY_INDEX) : nullptr;
    const CP11ObjAttr* point = publicKey ? publicKey->GetAttr(CKA_EC_POINT) : nullptr;
    if (!privateKey || !index || index->Length() != 1 || !point || point->Length() != kSm2PublicKeySize)
        return CspFail(NTE_BAD_KEY);
    const uint8_t keyIndex = index->Bytes()[0];

    // K under the pair's own public key, as the GM/T 0016 cipher blob that the token's import reads.
    SecureArray<kSessionKeySize + kSm2CiphertextOverhead> ciphertext;
    if (SM2_ExtEncrypt(point->Value(), key.data(), static_cast<uint32_t>(key.size()), ciphertext.data()) !=
        ciphertext.size())
        return CspFail(NTE_FAIL);
    alignas(ECCCIPHERBLOB) std::array<uint8_t, sizeof(ECCCIPHERBLOB) - 1 + kSessionKeySize> cipherBlob{};
    auto* wrapped = reinterpret_cast<ECCCIPHERBLOB*>(cipherBlob.data());
    std::memcpy(wrapped->XCoordinate + sizeof wrapped->XCoordinate - kSm2Half, ciphertext.data() + 1, kSm2Half);
    std::memcpy(wrapped->YCoordinate + sizeof wrapped->YCoordinate - kSm2Half, ciphertext.data() + 1 + kSm2Half,
                kSm2Half);
    std::memcpy(wrapped->HASH, ciphertext.data() + 1 + 2 * kSm2Half + kSessionKeySize, sizeof wrapped->HASH);
    wrapped->CipherLen = kSessionKeySize;
    std::memcpy(wrapped->Cipher, ciphertext.data() + 1 + 2 * kSm2Half, kSessionKeySize);
    if (token.ImportSM1Key(keyIndex, kSm1EcbAlgorithm, wrapped) != CKR_OK)
        return CspFail(NTE_FAIL);

    ECCPUBLICKEYBLOB pair{};
    pair.BitLen = bitLength;
    std::memcpy(pair.XCoordinate + sizeof pair.XCoordinate - kSm2Half, x, kSm2Half);
    std::memcpy(pair.YCoordinate + sizeof pair.YCoordinate - kSm2Half, y, kSm2Half);
    if (token.ImportECCKeyPair(keyIndex, field.data(), fieldLength, &pair) != CKR_OK)
        return CspFail(NTE_FAIL);

    std::array<uint8_t, kSm2PublicKeySize> imported{};
    std::memcpy(imported.data(), x, kSm2Half);
    std::memcpy(imported.data() + kSm2Half, y, kSm2Half);
    for (CP11ObjBase* object : {publicKey, privateKey})
        if (object->SetAttrValue(CKA_EC_POINT, imported.data(), static_cast<uint32_t>(imported.size())) != CKR_OK ||
            slot.UpdateObject(object) != CKR_OK)
            return CspFail(NTE_FAIL);
    if (const CK_RV rv = slot.GetStore() ? slot.GetStore()->FlushDirtyMemToToken() : CKR_GENERAL_ERROR; rv != CKR_OK) {
        TRACE_ERROR("SetAttributeValue_FlushDirtyMemToToken return 0x%08X", static_cast<unsigned>(rv));
        return CspFail(NTE_FAIL);
    }
    return TRUE;
}

} // namespace

// The replacement of one pair of the container: the pair that was there, and whether a new one was made for the
// import or the old one's key slot takes it.
struct CCspContext::PairReplacement {
    PairPositions positions;
    uint32_t oldPublic = 0;
    uint32_t oldPrivate = 0;
    bool madeNew = false;
};

BOOL CCspContext::_BeginPairReplacement(CSlot& slot, bool rsa, bool exchange, PairReplacement& replacement) {
    replacement.positions = exchange ? kExchangePositions : kSignaturePositions;
    if (!_LoadContainerObj())
        return CspFail(NTE_BAD_KEYSET);
    const auto live = [&](uint32_t position) {
        const uint32_t handle = m_containerObject->GetHandle(static_cast<int32_t>(position));
        return handle != 0 && slot.GetObject(handle) ? handle : 0;
    };
    replacement.oldPublic = live(replacement.positions.publicKey);
    replacement.oldPrivate = live(replacement.positions.privateKey);
    std::string name = _ContainerNameA();
    name.push_back('\0');
    const CK_RV made = GeneratePair(slot, this, name, rsa, exchange);
    if (made == CKR_DEVICE_MEMORY && replacement.oldPrivate != 0) {
        TRACE_WARN("No room for two key pairs, the import goes into the old one.");
        replacement.madeNew = false;
    } else if (made != CKR_OK) {
        return CspFail(rsa ? NTE_BAD_KEYSET : NTE_FAIL);
    } else {
        replacement.madeNew = true;
    }
    if (!_LoadContainerObj())
        return CspFail(NTE_BAD_KEYSET);
    return TRUE;
}

void CCspContext::_EndPairReplacement(CSlot& slot, const PairReplacement& replacement, bool installed) {
    if (!replacement.madeNew)
        return;
    CP11Obj_Container* container = _LoadContainerObj();
    const auto destroy = [&](uint32_t handle) {
        if (handle != 0 && slot.GetObject(handle) && slot.DestroyObject(handle, nullptr, false) != CKR_OK)
            TRACE_ERROR("Can not destroy the key 0x%08X.", static_cast<unsigned>(handle));
    };
    if (installed) {
        destroy(replacement.oldPublic);
        destroy(replacement.oldPrivate);
        return;
    }
    // The container names its old pair (or none) again, and the pair made for the import goes.
    if (!container)
        return;
    const PairPositions& at = replacement.positions;
    const uint32_t madePublic = container->GetHandle(static_cast<int32_t>(at.publicKey));
    const uint32_t madePrivate = container->GetHandle(static_cast<int32_t>(at.privateKey));
    for (const uint32_t handle : {madePublic, madePrivate})
        if (handle != replacement.oldPublic && handle != replacement.oldPrivate)
            destroy(handle);
    const auto still = [&](uint32_t handle) { return handle != 0 && slot.GetObject(handle) ? handle : 0; };
    if (container->SetHandle(static_cast<int32_t>(at.publicKey), still(replacement.oldPublic)) != CKR_OK ||
        container->SetHandle(static_cast<int32_t>(at.privateKey), still(replacement.oldPrivate)) != CKR_OK ||
        FlushObjects(slot, {container}) != CKR_OK)
        TRACE_ERROR("Can not give the container its old key pair back.");
}

uint32_t CCspContext::_EncryptSessionKeyByKey(ByteView key, Bytes& wrapped) {
    // The signature pair wraps when it can, else the exchange pair: whichever is an RSA pair with its private key.
    for (const auto& [pair, positions] :
         {std::pair{kSignaturePairHandle, kSignaturePositions}, std::pair{kExchangePairHandle, kExchangePositions}}) {
        auto* publicKey = dynamic_cast<CP11Obj_RSAPubKey*>(_GetContainerObject(positions.publicKey));
        if (!publicKey || !dynamic_cast<CP11Obj_RSAPrvKey*>(_GetContainerObject(positions.privateKey)))
            continue;
        const CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        const uint32_t size = publicKey->GetModulusLen();
        wrapped.assign(size, 0);
        uint32_t length = size;
        if (size == 0 || publicKey->PrepareKey(&mechanism) != CKR_OK ||
            !publicKey->Encrypt_Pad_PKCS(key.data(), static_cast<uint32_t>(key.size()), wrapped.data(), &length) ||
            length != size) {
            SetCspLastError(NTE_BAD_KEY);
            return 0;
        }
        return pair;
    }
    SetCspLastError(NTE_BAD_KEY);
    return 0;
}

BOOL CCspContext::_ImportRSAPrivateKeyBlobEncode(CSlot& slot, uint32_t wrappingPair, ByteView wrappedKey,
                                                 ByteView enciphered, const PairPositions& target, uint32_t exponent) {
    const PairPositions& unwrapping = wrappingPair == kSignaturePairHandle ? kSignaturePositions : kExchangePositions;
    auto* unwrappingKey = dynamic_cast<CP11Obj_RSAPrvKey*>(_GetContainerObject(unwrapping.privateKey));
    auto* privateKey = dynamic_cast<CP11Obj_RSAPrvKey*>(_GetContainerObject(target.privateKey));
    auto* publicKey = _GetContainerObject(target.publicKey);
    if (!unwrappingKey || !privateKey || !publicKey)
        return CspFail(NTE_BAD_KEY);
    // The token unwraps K with the private key and keeps it for the one import that follows.
    if (!_ImportSecretKeyWithPrvKey(unwrappingKey, CKK_SSF33, wrappedKey))
        return CspFail(NTE_NO_MEMORY);
    std::array<uint8_t, kImportAnswerRoom> modulus{};
    uint32_t modulusLength = kImportAnswerRoom;
    if (!_ImportSelfWithPrvKey(privateKey, kImportRsaPairInstruction, enciphered, modulus.data(), &modulusLength) ||
        modulusLength == 0 || modulusLength > modulus.size())
        return CspFail(NTE_NO_MEMORY);
    const auto bits = LittleEndian<uint32_t>(8 * modulusLength);
    Bytes exponentBytes;
    for (const uint8_t byte : BigEndian<uint32_t>(exponent))
        if (byte != 0 || !exponentBytes.empty())
            exponentBytes.push_back(byte);
    if (publicKey->SetAttrValue(CKA_MODULUS, modulus.data(), modulusLength) != CKR_OK ||
        publicKey->SetAttrValue(CKA_MODULUS_BITS, bits.data(), bits.size()) != CKR_OK ||
        publicKey->SetAttrValue(CKA_PUBLIC_EXPONENT, exponentBytes.data(),
                                static_cast<uint32_t>(exponentBytes.size())) != CKR_OK ||
        FlushObjects(slot, {publicKey}) != CKR_OK ||
        privateKey->SetAttrValue(CKA_MODULUS, modulus.data(), modulusLength) != CKR_OK ||
        FlushObjects(slot, {privateKey}) != CKR_OK)
        return CspFail(NTE_NO_MEMORY);
    return TRUE;
}

BOOL CCspContext::_ImportRSAPrivateKeyBlob(const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY* phKey) {
    if (!_LoginWithUIMgr())
        return FALSE;
    TRACE("longin statas checked!");
    const ByteView blob(pbData, cbDataLen);
    // The algorithm is judged before the lengths, as callers know it: the header is there whatever follows it.
    if (blob.size() < offsetof(PrivateBlobHead, magic))
        return CspFail(NTE_BAD_DATA);
    ALG_ID algid = 0;
    std::memcpy(&algid, pbData + offsetof(PrivateBlobHead, aiKeyAlg), sizeof algid);
    if (algid != CALG_RSA_KEYX && algid != CALG_RSA_SIGN)
        return CspFail(NTE_BAD_ALGID);
    TRACE("_RSAPrivateKeyBlobEncode ......start.........");
    SecureBytes encoding;
    const uint32_t pair = _RSAPrivateKeyBlobEncode(blob, encoding);
    if (pair == 0)
        return FALSE;
    uint32_t exponent = 0;
    std::memcpy(&exponent, pbData + offsetof(PrivateBlobHead, exponent), sizeof exponent);

    CSlot* slot = _GetSlot();
    CTokenBase* token = slot ? slot->GetToken() : nullptr;
    if (!token)
        return CspFail(NTE_KEYSET_ENTRY_BAD);
    TRACE("ContainerName = %s", _ContainerNameA().c_str());
    if (m_containerName.empty())
        return CspFail(NTE_BAD_KEYSET);

    SecureArray<kSessionKeySize> key;
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return CspFail(NTE_FAIL);
    SecureBytes enciphered;
    if (!_EncryptRSAPrivateKeyBlobEncode(*token, key, encoding, enciphered))
        return CspFail(SCARD_E_UNKNOWN_CARD);

    TRACE("Get Old objects");
    PairReplacement replacement;
    if (!_BeginPairReplacement(*slot, true, pair == kExchangePairHandle, replacement))
        return FALSE;
    Bytes wrapped;
    const uint32_t wrappingPair = _EncryptSessionKeyByKey(key, wrapped);
    const bool installed = wrappingPair != 0 && _ImportRSAPrivateKeyBlobEncode(*slot, wrappingPair, wrapped, enciphered,
                                                                               replacement.positions, exponent);
    const DWORD error = installed ? 0 : GetCspLastError();
    _EndPairReplacement(*slot, replacement, installed);
    TRACE("Delete Old objects");
    if (!installed)
        return CspFail(error);
    *phKey = pair;
    return TRUE;
}

BOOL CCspContext::SM2_ImportKeypair(const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey) {
    TRACE_SCOPE("SM2_ImportKeypair");
    // The layout is fixed: a blob too short for it is refused, bytes after it are not read.
    if (cbDataLen < sizeof(Sm2PrivateBlob))
        return CspFail(NTE_BAD_DATA);
    Sm2PrivateBlob blob{};
    std::memcpy(&blob, pbData, sizeof blob);
    const auto wipeBlob = [&] { Wipe(blob.d, sizeof blob.d); };
    if (blob.algorithm != blob.algorithmAgain ||
        (blob.algorithm != kCalgSm2Signature && blob.algorithm != kCalgSm2Exchange &&
         blob.algorithm != kCalgSm2Encrypt)) {
        wipeBlob();
        return CspFail(NTE_BAD_KEY);
    }
    const bool exchange = blob.algorithm != kCalgSm2Signature;
    CSlot* slot = _GetSlot();
    CTokenBase* token = slot ? slot->GetToken() : nullptr;
    if (!token) {
        wipeBlob();
        return CspFail(NTE_BAD_KEYSET);
    }

    // K: the caller's session key, under which d already travels enciphered, or a fresh one.
    SecureArray<kSessionKeySize> key;
    SecureArray<2 * kSm2Half> field;
    uint32_t fieldLength = 0;
    if (hPubKey != 0) {
        const CP11ObjBase* sessionKey = hPubKey <= UINT32_MAX && _FindKeyRecord(static_cast<uint32_t>(hPubKey))
                                            ? slot->GetObject(static_cast<uint32_t>(hPubKey))
                                            : nullptr;
        const CP11ObjAttr* value = sessionKey ? sessionKey->GetAttr(CKA_VALUE) : nullptr;
        if (!value || value->Length() != key.size()) {
            wipeBlob();
            return CspFail(NTE_BAD_KEY);
        }
        std::ranges::copy(value->Bytes(), key.begin());
        std::memcpy(field.data() + kSm2Half, blob.d, kSm2Half);
        fieldLength = static_cast<uint32_t>(field.size());
    } else {
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 ||
            token->SCB2EcbCipher(kSm1EcbAlgorithm, key.data(), static_cast<uint32_t>(key.size()), blob.d, field.data(),
                                 kSm2Half, kEncipher, 0) != CKR_OK) {
            wipeBlob();
            return CspFail(NTE_FAIL);
        }
        fieldLength = kSm2Half;
    }
    wipeBlob();

    if (!_LoginWithUIMgr())
        return FALSE;
    PairReplacement replacement;
    if (!_BeginPairReplacement(*slot, false, exchange, replacement))
        return FALSE;
    const BOOL installed = InstallSm2Pair(*this, *slot, *token, blob.bitLength, blob.x, blob.y, key, field, fieldLength,
                                          replacement.positions);
    const DWORD error = installed ? 0 : GetCspLastError();
    _EndPairReplacement(*slot, replacement, installed);
    return installed ? TRUE : CspFail(error);
}

} // namespace useal
