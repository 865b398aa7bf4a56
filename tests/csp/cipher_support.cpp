/*
 * Gives the cipher tests two views of a key that the provider made: its raw value, read through
 * PKCS#11, and a second key of that value in the software provider. A TokenObjects opens the
 * interface in its constructor, and its lookups go from a class and key type to handles and from a
 * handle to bytes. The cipher helpers work in place on a copy of the input and cut it to the
 * length that the call reports. Setup problems are reported as non-fatal test failures, while a
 * refused cipher call comes back as an empty optional for the test to judge.
 */
#include "cipher_support.h"

#include "foundation/owned.h"
#include "support/shipped_dll.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

namespace useal::test {

TokenObjects::TokenObjects() {
    using GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR);
    const auto getList = ShippedExport<GetFunctionList>(LoadShippedDll(), "C_GetFunctionList");
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (!getList || getList(&list) != CKR_OK || list->C_Initialize(nullptr) != CKR_OK) {
        ADD_FAILURE() << "no PKCS#11 interface in the DLL";
        return;
    }
    // Set once C_Initialize has succeeded, so the destructor finalizes just what this object
    // initialized. If opening the session fails afterwards, the module is still finalized.
    m_p11 = list;
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    // The count goes in as the room in `slot`, one handle, and comes out as the number of slots
    // with a token.
    if (list->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count == 0 ||
        list->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &m_session) != CKR_OK)
        ADD_FAILURE() << "no session on the token";
}

TokenObjects::~TokenObjects() {
    if (!m_p11)
        return;
    if (m_session)
        m_p11->C_CloseSession(m_session);
    m_p11->C_Finalize(nullptr);
}

std::vector<CK_OBJECT_HANDLE> TokenObjects::Find(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType) {
    std::vector<CK_OBJECT_HANDLE> found;
    if (!m_session)
        return found;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_KEY_TYPE, &keyType, sizeof keyType}};
    if (m_p11->C_FindObjectsInit(m_session, search, 2) != CKR_OK)
        return found;
    CK_OBJECT_HANDLE handles[16];
    CK_ULONG count = 0;
    // Handles come in batches of up to 16, and a count of 0 ends the loop: 20 objects arrive as
    // 16, 4 and 0.
    while (m_p11->C_FindObjects(m_session, handles, 16, &count) == CKR_OK && count > 0)
        found.insert(found.end(), handles, handles + count);
    // A session holds one search at a time, so a search left open would make the next
    // C_FindObjectsInit fail.
    m_p11->C_FindObjectsFinal(m_session);
    return found;
}

Bytes TokenObjects::Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    // The first call has no buffer and asks for the length. A length of -1 is how PKCS#11 marks a
    // value that is unavailable.
    if (!m_session || m_p11->C_GetAttributeValue(m_session, object, &attribute, 1) != CKR_OK ||
        attribute.ulValueLen == static_cast<CK_ULONG>(-1))
        return {};
    Bytes value(attribute.ulValueLen);
    attribute.pValue = value.data();
    if (m_p11->C_GetAttributeValue(m_session, object, &attribute, 1) != CKR_OK)
        return {};
    // The second call reports the bytes it really wrote, which may be fewer than the length
    // announced.
    value.resize(attribute.ulValueLen);
    return value;
}

Bytes TokenObjects::OnlyAttribute(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, CK_ATTRIBUTE_TYPE type) {
    const std::vector<CK_OBJECT_HANDLE> found = Find(objectClass, keyType);
    if (found.size() != 1) {
        ADD_FAILURE() << found.size() << " objects of class " << objectClass << " and key type 0x" << std::hex
                      << keyType;
        return {};
    }
    Bytes value = Attribute(found.front(), type);
    EXPECT_FALSE(value.empty()) << "attribute 0x" << std::hex << type;
    return value;
}

Provider AesSoftwareProvider() {
    HCRYPTPROV handle = 0;
    // A verify context has no stored key container, so the keys made in it are gone when it is
    // released.
    EXPECT_TRUE(CryptAcquireContextA(&handle, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        << std::hex << GetLastError();
    return Provider(handle);
}

void ImportPlainKey(HCRYPTPROV provider, ALG_ID algid, ByteView value, HCRYPTKEY* key) {
    // The blob is a BLOBHEADER, a DWORD with the key's length, then the key: 8 + 4 + 16 = 28 bytes
    // for AES-128.
    Bytes blob(sizeof(BLOBHEADER) + sizeof(DWORD));
    const BLOBHEADER header{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, algid};
    const auto length = static_cast<DWORD>(value.size());
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, &length, sizeof length);
    blob.insert(blob.end(), value.begin(), value.end());
    EXPECT_TRUE(CryptImportKey(provider, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, key))
        << std::hex << GetLastError();
}

bool SetIvAndMode(HCRYPTKEY key, ByteView iv, DWORD mode) {
    // An empty IV leaves the key's current one in place.
    if (!iv.empty() && !CryptSetKeyParam(key, KP_IV, iv.data(), 0))
        return false;
    return CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0) != FALSE;
}

std::optional<Bytes> EncryptPart(HCRYPTKEY key, ByteView data, bool final, size_t room) {
    // CryptEncrypt overwrites its input, so one buffer has to hold the data first and the
    // ciphertext afterwards.
    Bytes buffer(std::max(room, data.size()));
    std::ranges::copy(data, buffer.begin());
    DWORD length = static_cast<DWORD>(data.size());
    if (!CryptEncrypt(key, 0, final, 0, buffer.data(), &length, static_cast<DWORD>(buffer.size())))
        return std::nullopt;
    buffer.resize(length);
    return buffer;
}

std::optional<Bytes> Encrypt(HCRYPTKEY key, ByteView data, bool final) {
    return EncryptPart(key, data, final, data.size() + 128);
}

std::optional<Bytes> Decrypt(HCRYPTKEY key, ByteView data, bool final) {
    Bytes buffer(data.begin(), data.end());
    DWORD length = static_cast<DWORD>(data.size());
    if (!CryptDecrypt(key, 0, final, 0, buffer.data(), &length))
        return std::nullopt;
    buffer.resize(length);
    return buffer;
}

Bytes OpenSslRsaEncrypt(ByteView modulus, ByteView exponent, ByteView data) {
    Owned<BIGNUM, BN_free> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    Owned<BIGNUM, BN_free> e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
    // The builder refers to the numbers until OSSL_PARAM_BLD_to_param copies them, so n and e must
    // live until then.
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
    Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> make(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata_init(make.get()) != 1 ||
        EVP_PKEY_fromdata(make.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ADD_FAILURE() << "no RSA key of the numbers";
        return {};
    }
    Owned<EVP_PKEY, EVP_PKEY_free> key(raw);
    Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t length = 0;
    // Without an output buffer the call gives the room needed, the size of the modulus: 128 bytes
    // for 1024 bits.
    if (EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(context.get(), nullptr, &length, data.data(), data.size()) != 1) {
        ADD_FAILURE() << "OpenSSL's RSA encryption";
        return {};
    }
    Bytes out(length);
    EXPECT_EQ(EVP_PKEY_encrypt(context.get(), out.data(), &length, data.data(), data.size()), 1);
    out.resize(length);
    return out;
}

// CryptoAPI keeps RSA ciphertext little-endian and OpenSSL big-endian, so this turns one into the
// other.
Bytes Reversed(ByteView bytes) {
    return Bytes(bytes.rbegin(), bytes.rend());
}

} // namespace useal::test
