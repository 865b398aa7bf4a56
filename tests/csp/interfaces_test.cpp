// One key pair of a provider container, seen and used through the module's other two interfaces: PKCS#11 signs with
// its private key, the provider verifies, and the GM/T 0016 interface exports the same public key.
#include "csp_fixture.h"
#include "support/shipped_dll.h"

#include <useal_pkcs11.h>
#include <useal_skf.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace useal::test {
namespace {

constexpr char kMessage[] = "one key, three interfaces";

// The modulus of an RSA public-key blob of the provider, big-endian.
Bytes ModulusOf(const std::vector<BYTE>& blob) {
    DWORD bits = 0;
    std::memcpy(&bits, blob.data() + 12, 4);
    Bytes modulus(blob.begin() + 20, blob.begin() + 20 + bits / 8);
    std::reverse(modulus.begin(), modulus.end());
    return modulus;
}

TEST_F(ContainerTest, AProviderKeySignsThroughPkcs11AndExportsThroughSkf) {
    Key pair;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_SIGNATURE, 1024 << 16, pair.out())) << std::hex << GetLastError();
    DWORD blobLength = 0;
    ASSERT_TRUE(CryptExportKey(pair, 0, PUBLICKEYBLOB, 0, nullptr, &blobLength));
    std::vector<BYTE> blob(blobLength);
    ASSERT_TRUE(CryptExportKey(pair, 0, PUBLICKEYBLOB, 0, blob.data(), &blobLength));
    const Bytes modulus = ModulusOf(blob);

    // PKCS#11 finds the signature key by the container's id and signs the message with it.
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    ASSERT_EQ(Export<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>("C_GetFunctionList")(&p11), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    CK_ULONG slots = 1;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, &slot, &slots), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    const std::string id = std::string(kContainer) + "2";
    CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &privateKey, sizeof privateKey},
                             {CKA_ID, const_cast<char*>(id.c_str()), static_cast<CK_ULONG>(id.size() + 1)}};
    ASSERT_EQ(p11->C_FindObjectsInit(session, wanted, 2), CKR_OK);
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    ASSERT_EQ(p11->C_FindObjects(session, &key, 1, &found), CKR_OK);
    p11->C_FindObjectsFinal(session);
    ASSERT_EQ(found, 1u);
    CK_MECHANISM sha1Rsa{CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(session, &sha1Rsa, key), CKR_OK);
    BYTE signature[128] = {};
    CK_ULONG signatureLength = sizeof signature;
    ASSERT_EQ(p11->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(kMessage)), sizeof kMessage - 1,
                          signature, &signatureLength),
              CKR_OK);
    p11->C_Finalize(nullptr);

    // The provider verifies it with the pair, in its own little-endian order.
    std::reverse(signature, signature + signatureLength);
    Hash hash;
    ASSERT_TRUE(CryptCreateHash(m_provider, CALG_SHA1, 0, 0, hash.out()));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(kMessage), sizeof kMessage - 1, 0));
    EXPECT_TRUE(CryptVerifySignatureA(hash, signature, signatureLength, pair, nullptr, 0))
        << std::hex << GetLastError();

    // GM/T 0016 opens the same container and exports the same public key.
    ULONG names = 0;
    ASSERT_EQ(Export<decltype(&SKF_EnumDev)>("SKF_EnumDev")(TRUE, nullptr, &names), SAR_OK);
    std::string deviceNames(names, '\0');
    ASSERT_EQ(Export<decltype(&SKF_EnumDev)>("SKF_EnumDev")(TRUE, deviceNames.data(), &names), SAR_OK);
    DEVHANDLE device = nullptr;
    ASSERT_EQ(Export<decltype(&SKF_ConnectDev)>("SKF_ConnectDev")(deviceNames.data(), &device), SAR_OK);
    HAPPLICATION application = nullptr;
    char pki[] = "KEYSTRAND-KSPK";
    ASSERT_EQ(Export<decltype(&SKF_OpenApplication)>("SKF_OpenApplication")(device, pki, &application), SAR_OK);
    HCONTAINER container = nullptr;
    std::string name = kContainer;
    ASSERT_EQ(Export<decltype(&SKF_OpenContainer)>("SKF_OpenContainer")(application, name.data(), &container), SAR_OK);
    RSAPUBLICKEYBLOB exported{};
    ULONG exportedLength = sizeof exported;
    ASSERT_EQ(Export<decltype(&SKF_ExportPublicKey)>("SKF_ExportPublicKey")(
                  container, TRUE, reinterpret_cast<BYTE*>(&exported), &exportedLength),
              SAR_OK);
    EXPECT_EQ(exported.BitLen, 1024u);
    const Bytes skfModulus(exported.Modulus + sizeof exported.Modulus - exported.BitLen / 8,
                           exported.Modulus + sizeof exported.Modulus);
    EXPECT_EQ(skfModulus, modulus);
    Export<decltype(&SKF_CloseContainer)>("SKF_CloseContainer")(container);
    Export<decltype(&SKF_CloseApplication)>("SKF_CloseApplication")(application);
    Export<decltype(&SKF_DisConnectDev)>("SKF_DisConnectDev")(device);
}

} // namespace
} // namespace useal::test
