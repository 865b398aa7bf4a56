// After a run that gives and changes every kind of PIN and brings known secret keys in through every interface,
// neither the trace files nor the debugger output hold any of them: not as bytes, not in hexadecimal of either case,
// with or without spaces.
#include "borders_support.h"
#include "support/debug_output.h"

#include "csp/provider.h"
#include "support/shipped_dll.h"

#include <build_settings.h>
#include <gtest/gtest.h>
#include <useal_skf.h>

#include <cstring>
#include <string>
#include <vector>

namespace useal::test {
namespace {

#define SKF(name) ShippedExport<decltype(&::name)>(LoadShippedDll(), #name)
#define CP(name) ShippedExport<decltype(&::name)>(LoadShippedDll(), #name)

// The PINs of the run: distinctive, so that a find is never a coincidence.
constexpr char kUserPin1[] = "Qv7Lp2Xz";
constexpr char kUserPin2[] = "Mw4Ke8Jr";
constexpr char kSoPin1[] = "Hk3Rw9Tb5M";
constexpr char kSoPin2[] = "Zc6Nq1Yd8P";

CK_UTF8CHAR_PTR Utf8(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}
CK_ULONG Length(const char* text) {
    return static_cast<CK_ULONG>(std::strlen(text));
}
char* Text(const char* text) {
    return const_cast<char*>(text);
}

// The PINs through PKCS#11: the SO's and the user's, each given and changed.
void ChangePinsThroughPkcs11(CK_SLOT_ID slot, const Bytes& aesKey) {
    const CK_FUNCTION_LIST& p11 = P11List();
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(p11.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(p11.C_Login(session, CKU_SO, Utf8(settings::kDefaultSoPin), Length(settings::kDefaultSoPin)), CKR_OK);
    ASSERT_EQ(p11.C_SetPIN(session, Utf8(settings::kDefaultSoPin), Length(settings::kDefaultSoPin), Utf8(kSoPin1),
                           Length(kSoPin1)),
              CKR_OK);
    ASSERT_EQ(p11.C_Logout(session), CKR_OK);
    ASSERT_EQ(p11.C_Login(session, CKU_USER, Utf8(settings::kDefaultUserPin), Length(settings::kDefaultUserPin)),
              CKR_OK);
    ASSERT_EQ(p11.C_SetPIN(session, Utf8(settings::kDefaultUserPin), Length(settings::kDefaultUserPin), Utf8(kUserPin1),
                           Length(kUserPin1)),
              CKR_OK);
    // A secret key of the caller's, made an object.
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE key[] = {{CKA_CLASS, &secret, sizeof secret},
                          {CKA_KEY_TYPE, &aes, sizeof aes},
                          {CKA_ENCRYPT, &yes, sizeof yes},
                          {CKA_VALUE, const_cast<uint8_t*>(aesKey.data()), static_cast<CK_ULONG>(aesKey.size())}};
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    ASSERT_EQ(p11.C_CreateObject(session, key, std::size(key), &handle), CKR_OK);
    CK_BYTE iv[16] = {}, data[32] = {}, out[48];
    CK_MECHANISM cbc{CKM_AES_CBC, iv, sizeof iv};
    CK_ULONG length = sizeof out;
    ASSERT_EQ(p11.C_EncryptInit(session, &cbc, handle), CKR_OK);
    EXPECT_EQ(p11.C_Encrypt(session, data, sizeof data, out, &length), CKR_OK);
    EXPECT_EQ(p11.C_CloseSession(session), CKR_OK);
}

// The PINs through GM/T 0016: the administrator's and the user's, and a session key of the caller's.
void ChangePinsThroughSkf(const Bytes& sessionKey) {
    char names[256] = {};
    ULONG size = sizeof names;
    ASSERT_EQ(SKF(SKF_EnumDev)(TRUE, names, &size), SAR_OK);
    DEVHANDLE device = nullptr;
    ASSERT_EQ(SKF(SKF_ConnectDev)(names, &device), SAR_OK);
    HAPPLICATION application = nullptr;
    ASSERT_EQ(SKF(SKF_OpenApplication)(device, Text("KEYSTRAND-KSPK"), &application), SAR_OK);
    ULONG tries = 0;
    ASSERT_EQ(SKF(SKF_VerifyPIN)(application, ADMIN_TYPE, Text(kSoPin1), &tries), SAR_OK);
    ASSERT_EQ(SKF(SKF_ChangePIN)(application, ADMIN_TYPE, Text(kSoPin1), Text(kSoPin2), &tries), SAR_OK);
    ASSERT_EQ(SKF(SKF_VerifyPIN)(application, USER_TYPE, Text(kUserPin1), &tries), SAR_OK);
    ASSERT_EQ(SKF(SKF_ChangePIN)(application, USER_TYPE, Text(kUserPin1), Text(kUserPin2), &tries), SAR_OK);
    HANDLE key = nullptr;
    ASSERT_EQ(SKF(SKF_SetSymmKey)(device, const_cast<uint8_t*>(sessionKey.data()), SGD_SMS4_ECB, &key), SAR_OK);
    BLOCKCIPHERPARAM parameter{};
    ASSERT_EQ(SKF(SKF_EncryptInit)(key, parameter), SAR_OK);
    BYTE data[16] = {}, out[32];
    ULONG length = sizeof out;
    EXPECT_EQ(SKF(SKF_Encrypt)(key, data, sizeof data, out, &length), SAR_OK);
    EXPECT_EQ(SKF(SKF_CloseHandle)(key), SAR_OK);
    EXPECT_EQ(SKF(SKF_CloseApplication)(application), SAR_OK);
}

// The provider: the user's PIN, a plain AES key and an RSA private key that the platform's provider made.
void ImportKeysThroughProvider(const Bytes& plainKey, Bytes& privateBlob) {
    HCRYPTPROV any = 0;
    ASSERT_TRUE(CP(CPAcquireContext)(&any, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
    ASSERT_TRUE(CP(CPSetProvParam)(any, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kUserPin2), 0))
        << std::hex << GetLastError();
    struct {
        BLOBHEADER header;
        DWORD size;
        BYTE key[16];
    } plain{{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, CALG_AES_128}, 16, {}};
    std::memcpy(plain.key, plainKey.data(), 16);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CP(CPImportKey)(any, reinterpret_cast<const BYTE*>(&plain), sizeof plain, 0, 0, &key))
        << std::hex << GetLastError();
    EXPECT_TRUE(CP(CPDestroyKey)(any, key));

    HCRYPTPROV platform = 0;
    ASSERT_TRUE(CryptAcquireContextA(&platform, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY pair = 0;
    ASSERT_TRUE(CryptGenKey(platform, AT_KEYEXCHANGE, (1024 << 16) | CRYPT_EXPORTABLE, &pair));
    DWORD length = 0;
    ASSERT_TRUE(CryptExportKey(pair, 0, PRIVATEKEYBLOB, 0, nullptr, &length));
    privateBlob.resize(length);
    ASSERT_TRUE(CryptExportKey(pair, 0, PRIVATEKEYBLOB, 0, privateBlob.data(), &length));
    CryptDestroyKey(pair);
    CryptReleaseContext(platform, 0);

    HCRYPTPROV container = 0;
    ASSERT_TRUE(CP(CPAcquireContext)(&container, "secrets", CRYPT_NEWKEYSET | CRYPT_SILENT, nullptr))
        << std::hex << GetLastError();
    HCRYPTKEY imported = 0;
    EXPECT_TRUE(CP(CPImportKey)(container, privateBlob.data(), length, 0, 0, &imported)) << std::hex << GetLastError();
    if (imported)
        CP(CPDestroyKey)(container, imported);
    CP(CPReleaseContext)(container, 0);
    CP(CPReleaseContext)(any, 0);
}

// The private numbers of a PRIVATEKEYBLOB of 1024 bits after its header and modulus: prime 1 and the private exponent,
// each in the blob's order and reversed, which is how the card and a dump would see them.
std::vector<Bytes> PrivateNumbers(const Bytes& blob) {
    const size_t header = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY), modulus = 128, half = 64;
    const size_t prime1 = header + modulus, exponent = prime1 + 5 * half;
    std::vector<Bytes> numbers;
    for (const size_t at : {prime1, exponent}) {
        Bytes number(blob.begin() + static_cast<ptrdiff_t>(at), blob.begin() + static_cast<ptrdiff_t>(at + 16));
        numbers.push_back(number);
        Bytes end(blob.begin() + static_cast<ptrdiff_t>(at + (at == exponent ? modulus : half) - 16),
                  blob.begin() + static_cast<ptrdiff_t>(at + (at == exponent ? modulus : half)));
        numbers.emplace_back(end.rbegin(), end.rend());
    }
    return numbers;
}

TEST(Secrets, NoPinAndNoSecretKeyReachesTheTraceOrTheDebuggerOutput) {
    StartReadyToken();
    const DebugOutput debugger;
    std::mt19937 random = SeededRandom();
    const Bytes aesKey = RandomBytes(random, 16), sessionKey = RandomBytes(random, 16),
                plainKey = RandomBytes(random, 16);
    Bytes privateBlob;

    ASSERT_EQ(P11List().C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    ASSERT_EQ(P11List().C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(ChangePinsThroughPkcs11(slot, aesKey));
    ASSERT_NO_FATAL_FAILURE(ChangePinsThroughSkf(sessionKey));
    ASSERT_NO_FATAL_FAILURE(ImportKeysThroughProvider(plainKey, privateBlob));
    P11List().C_Finalize(nullptr);

    const std::string trace = AllTraceFiles();
    const std::string output = debugger.All();
    ASSERT_GT(trace.size(), 10000u) << "the run left hardly any trace: the test would prove nothing";
    std::printf("trace %zu bytes, debugger output %zu bytes\n", trace.size(), output.size());
    const std::pair<const char*, const char*> pins[] = {{settings::kDefaultUserPin, "the default user PIN"},
                                                        {settings::kDefaultSoPin, "the default SO PIN"},
                                                        {kUserPin1, "a user PIN"},
                                                        {kUserPin2, "a user PIN"},
                                                        {kSoPin1, "an SO PIN"},
                                                        {kSoPin2, "an SO PIN"}};
    std::vector<std::pair<Bytes, std::string>> secrets;
    for (const auto& [pin, what] : pins)
        secrets.emplace_back(ToBytes(TextBytes(pin)), what);
    secrets.emplace_back(aesKey, "the AES key object");
    secrets.emplace_back(sessionKey, "the SKF session key");
    secrets.emplace_back(plainKey, "the plain-text key blob's key");
    for (const Bytes& number : PrivateNumbers(privateBlob))
        secrets.emplace_back(number, "the imported private key");
    for (const auto& [secret, what] : secrets) {
        ExpectSecretAbsent(trace, secret, what + " in the trace");
        ExpectSecretAbsent(output, secret, what + " in the debugger output");
    }
}

} // namespace
} // namespace useal::test
