/*
 * Loads the DLL as a host program would, at run time and by export name, and wraps its function
 * lists in helpers for tests. The DLL handle and both lists are obtained on first use and kept for
 * the life of the process, so every helper works on the same module. The session, login, key and
 * signing helpers go through FunctionList() and mostly hand the CK_RV back for the test to judge.
 * Signatures can then be checked without the DLL: ReadPublicNumbers fetches the public key, and
 * OpenSslVerifiesSha256 does the arithmetic in OpenSSL.
 */
#include "host_program.h"

#include "foundation/owned.h"
#include "support/ready_token_params.h"

#include <build_settings.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <windows.h>

#include <bit>
#include <cstring>

namespace useal::test {
namespace {

constexpr wchar_t kDllName[] = L"PXTrambleCsp_6200MQ.dll";

// The static is set once, so a failed load is remembered and not tried again. The handle is not
// released here, which keeps the function pointers taken from it valid.
HMODULE Dll() {
    static const HMODULE dll = LoadLibraryW(kDllName);
    return dll;
}

// Function cannot be deduced and must be named by the caller; nothing checks that it matches the
// export's real signature. A DLL that did not load and a name that is not exported both give null.
template <class Function>
Function Export(const char* name) {
    const HMODULE dll = Dll();
    return dll ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(dll, name))) : nullptr;
}

const CK_FUNCTION_LIST* LoadFunctionList() {
    const auto getFunctionList = Export<CK_C_GetFunctionList>("C_GetFunctionList");
    CK_FUNCTION_LIST_PTR list = nullptr;
    // A missing export, an error code and a success that leaves the pointer null all end as one
    // null result.
    if (!getFunctionList || getFunctionList(&list) != CKR_OK || !list)
        return nullptr;
    return list;
}

const AUX_FUNCTION_LIST* LoadExtensions() {
    const auto getList = Export<CK_E_GetAuxFunctionList>("E_GetAuxFunctionList");
    AUX_FUNCTION_LIST* list = nullptr;
    // A null list needs no test here: it is returned as it is, and Extensions() treats it as a
    // failure.
    if (!getList || getList(&list) != CKR_OK)
        return nullptr;
    return list;
}

} // namespace

const CK_FUNCTION_LIST& FunctionList() {
    static const CK_FUNCTION_LIST* const list = LoadFunctionList();
    // The load happens once, but the failure is reported on every call, so each test that needs
    // the list is marked. The reference then leads to a zeroed list whose entries are null.
    if (!list) {
        ADD_FAILURE() << "the DLL hands out no function list";
        static const CK_FUNCTION_LIST none{};
        return none;
    }
    return *list;
}

const AUX_FUNCTION_LIST& Extensions() {
    static const AUX_FUNCTION_LIST* const list = LoadExtensions();
    if (!list) {
        ADD_FAILURE() << "the DLL hands out no extension list";
        static const AUX_FUNCTION_LIST none{};
        return none;
    }
    return *list;
}

// The module takes the caller's record as its own, field for field.
LOWLEVEL_INIT_PARAM DefaultInitRecord(const char* label) {
    // Compiles only if both records have the same size and are trivially copyable. The order of
    // the fields is not checked.
    return std::bit_cast<LOWLEVEL_INIT_PARAM>(ReadyTokenParams(label));
}

CK_SLOT_ID FirstTokenSlot() {
    CK_SLOT_ID slot = 0;
    // Goes in as the room in the array, one slot, and comes out as the number of slots with a
    // token. With no token the slot stays 0 and the count check fails.
    CK_ULONG count = 1;
    EXPECT_EQ(FunctionList().C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    return slot;
}

OpenSession::OpenSession(CK_SLOT_ID slot)
    : m_opened(FunctionList().C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_handle)) {}

OpenSession::~OpenSession() {
    // A session that failed to open has no handle to close.
    if (m_opened == CKR_OK)
        FunctionList().C_CloseSession(m_handle);
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, const char* pin) {
    return FunctionList().C_Login(session, user, Utf8(pin), static_cast<CK_ULONG>(std::strlen(pin)));
}

CK_RV GenerateRsaPair(CK_SESSION_HANDLE session, CK_ULONG bits, RsaPair& pair) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    // The attributes point at locals and at the by-value parameter bits, which all live until the
    // call returns.
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_MODULUS_BITS, &bits, sizeof bits},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
    };
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},
    };
    return FunctionList().C_GenerateKeyPair(session, &mechanism, publicTemplate, std::size(publicTemplate),
                                            privateTemplate, std::size(privateTemplate), &pair.publicKey,
                                            &pair.privateKey);
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, ByteView data, Bytes& signature) {
    const CK_FUNCTION_LIST& p11 = FunctionList();
    CK_MECHANISM mechanism{type, nullptr, 0};
    if (const CK_RV rv = p11.C_SignInit(session, &mechanism, key); rv != CKR_OK)
        return rv;
    // Room for a 4096-bit key's signature. C_Sign replaces length with the real size, so a
    // 2048-bit key leaves 256 bytes after the resize, and an error leaves none. If C_SignInit
    // fails, the caller's buffer is not touched.
    signature.assign(512, 0);
    CK_ULONG length = static_cast<CK_ULONG>(signature.size());
    const CK_RV rv = p11.C_Sign(session, const_cast<CK_BYTE_PTR>(data.data()), static_cast<CK_ULONG>(data.size()),
                                signature.data(), &length);
    signature.resize(rv == CKR_OK ? length : 0);
    return rv;
}

CK_RV ReadPublicNumbers(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, RsaNumbers& numbers) {
    const CK_FUNCTION_LIST& p11 = FunctionList();
    // Null value pointers make the first call report only the lengths; the second call fills
    // buffers of exactly that size.
    CK_ATTRIBUTE sizes[] = {{CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}};
    if (const CK_RV rv = p11.C_GetAttributeValue(session, publicKey, sizes, std::size(sizes)); rv != CKR_OK)
        return rv;
    numbers.modulus.assign(sizes[0].ulValueLen, 0);
    numbers.exponent.assign(sizes[1].ulValueLen, 0);
    CK_ATTRIBUTE values[] = {{CKA_MODULUS, numbers.modulus.data(), sizes[0].ulValueLen},
                             {CKA_PUBLIC_EXPONENT, numbers.exponent.data(), sizes[1].ulValueLen}};
    return p11.C_GetAttributeValue(session, publicKey, values, std::size(values));
}

bool OpenSslVerifiesSha256(const RsaNumbers& key, ByteView data, ByteView signature) {
    Owned<RSA, RSA_free> rsa(RSA_new());
    BIGNUM* n = BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(key.exponent.data(), static_cast<int>(key.exponent.size()), nullptr);
    // On success the RSA object owns n and e, and they must not be freed here. On failure they are
    // still ours, and BN_free accepts null for one that was never made.
    if (!rsa || !n || !e || RSA_set0_key(rsa.get(), n, e, nullptr) != 1) {
        BN_free(n);
        BN_free(e);
        return false;
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The data is hashed here, so pass the message itself and not its digest. RSA_verify expects
    // PKCS#1 v1.5 padding around a SHA-256 DigestInfo.
    return EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) == 1 &&
           RSA_verify(NID_sha256, digest, length, signature.data(), static_cast<unsigned>(signature.size()),
                      rsa.get()) == 1;
}

} // namespace useal::test
