// Every GM/T 0016 export that takes a handle, with handles that are not handles of its kind: made up, closed, a
// pointer to readable bytes, another interface's; and, with good handles, null pointers and buffers that end at a
// guard page. An error code each time, no crash, no PIN sent to the card, and the token's key still signs afterwards.
#include "borders_support.h"
#include "support/card_commands.h"
#include "support/shipped_dll.h"

#include <build_settings.h>
#include <gtest/gtest.h>
#include <useal_skf.h>
#include <windows.h>

#include <wincrypt.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

namespace useal::test {
namespace {

#define SKF(name) ShippedExport<decltype(&::name)>(LoadShippedDll(), #name)

// The pointers that a row passes besides its handle: all null, or all to buffers that end at a guard page.
struct SkfArguments {
    LPSTR name = nullptr;
    BYTE* in = nullptr;
    ULONG inLength = 16;
    BYTE* out = nullptr;
    ULONG* outLength = nullptr;
    ULONG* number = nullptr;
    BOOL* flag = nullptr;
    HANDLE* handleOut = nullptr;
    DEVINFO* devInfo = nullptr;
    FILEATTRIBUTE* fileInfo = nullptr;
    BLOCKCIPHERPARAM* parameter = nullptr;
    RSAPUBLICKEYBLOB* rsaPublic = nullptr;
    RSAPRIVATEKEYBLOB* rsaPrivate = nullptr;
    ECCPUBLICKEYBLOB* eccPublic = nullptr;
    ECCPRIVATEKEYBLOB* eccPrivate = nullptr;
    ECCCIPHERBLOB* eccCipher = nullptr;
    ECCSIGNATUREBLOB* eccSignature = nullptr;
    ENVELOPEDKEYBLOB* enveloped = nullptr;
};

enum class Kind { Device, Application, Container, Key };
struct Row {
    const char* name;
    Kind kind;
    std::function<ULONG(HANDLE, const SkfArguments&)> call;
    // A call that takes nothing but its handle is left out of the null-pointer pass.
    bool pointers = true;
    // The answer of a call that the module does not offer, whatever its arguments.
    std::optional<ULONG> fixed = std::nullopt;
};

#define ROW(kind, name, ...)                                                                                           \
    Row {                                                                                                              \
#name, Kind::kind, [](HANDLE h, [[maybe_unused]] const SkfArguments& a) { return SKF(name)(__VA_ARGS__); }     \
    }
#define BARE_ROW(kind, name)                                                                                           \
    Row {                                                                                                              \
#name, Kind::kind, [](HANDLE h, const SkfArguments&) { return SKF(name)(h); }, false                           \
    }

const Row kRows[] = {
    ROW(Device, SKF_SetLabel, h, a.name),
    ROW(Device, SKF_GetDevInfo, h, a.devInfo),
    Row{"SKF_LockDev", Kind::Device, [](HANDLE h, const SkfArguments&) { return SKF(SKF_LockDev)(h, 0); }, false},
    BARE_ROW(Device, SKF_UnlockDev),
    Row{"SKF_Transmit", Kind::Device,
        [](HANDLE h, const SkfArguments& a) { return SKF(SKF_Transmit)(h, a.in, a.inLength, a.out, a.outLength); },
        true, SAR_NOTSUPPORTYETERR},
    ROW(Device, SKF_ChangeDevAuthKey, h, a.in, a.inLength),
    ROW(Device, SKF_DevAuth, h, a.in, a.inLength),
    ROW(Device, SKF_CreateApplication, h, a.name, a.name, 5, a.name, 5, SECURE_ANYONE_ACCOUNT, a.handleOut),
    ROW(Device, SKF_EnumApplication, h, reinterpret_cast<LPSTR>(a.out), a.outLength),
    ROW(Device, SKF_DeleteApplication, h, a.name),
    ROW(Device, SKF_OpenApplication, h, a.name, a.handleOut),
    ROW(Device, SKF_GenRandom, h, a.out, a.inLength),
    ROW(Device, SKF_DigestInit, h, SGD_SM3, a.eccPublic, a.in, a.inLength, a.handleOut),
    ROW(Device, SKF_GenExtRSAKey, h, 1024, a.rsaPrivate),
    ROW(Device, SKF_ExtRSAPubKeyOperation, h, a.rsaPublic, a.in, a.inLength, a.out, a.outLength),
    ROW(Device, SKF_ExtRSAPriKeyOperation, h, a.rsaPrivate, a.in, a.inLength, a.out, a.outLength),
    ROW(Device, SKF_RSAVerify, h, a.rsaPublic, a.in, a.inLength, a.in, a.inLength),
    ROW(Device, SKF_ECCVerify, h, a.eccPublic, a.in, a.inLength, a.eccSignature),
    ROW(Device, SKF_ExtECCVerify, h, a.eccPublic, a.in, a.inLength, a.eccSignature),
    ROW(Device, SKF_ExtECCEncrypt, h, a.eccPublic, a.in, a.inLength, a.eccCipher),
    ROW(Device, SKF_ExtECCDecrypt, h, a.eccPrivate, a.eccCipher, a.out, a.outLength),
    ROW(Device, SKF_ExtECCSign, h, a.eccPrivate, a.in, a.inLength, a.eccSignature),
    ROW(Device, SKF_SetSymmKey, h, a.in, SGD_SMS4_ECB, a.handleOut),

    ROW(Application, SKF_ChangePIN, h, USER_TYPE, a.name, a.name, a.number),
    ROW(Application, SKF_GetPINInfo, h, USER_TYPE, a.number, a.number, a.flag),
    ROW(Application, SKF_VerifyPIN, h, USER_TYPE, a.name, a.number),
    ROW(Application, SKF_UnblockPIN, h, a.name, a.name, a.number),
    BARE_ROW(Application, SKF_ClearSecureState),
    ROW(Application, SKF_CreateFile, h, a.name, 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
    ROW(Application, SKF_DeleteFile, h, a.name),
    ROW(Application, SKF_EnumFiles, h, reinterpret_cast<LPSTR>(a.out), a.outLength),
    ROW(Application, SKF_GetFileInfo, h, a.name, a.fileInfo),
    ROW(Application, SKF_ReadFile, h, a.name, 0, a.inLength, a.out, a.outLength),
    ROW(Application, SKF_WriteFile, h, a.name, 0, a.in, a.inLength),
    ROW(Application, SKF_CreateContainer, h, a.name, a.handleOut),
    ROW(Application, SKF_DeleteContainer, h, a.name),
    ROW(Application, SKF_OpenContainer, h, a.name, a.handleOut),
    ROW(Application, SKF_EnumContainer, h, reinterpret_cast<LPSTR>(a.out), a.outLength),

    ROW(Container, SKF_GetContainerType, h, a.number),
    ROW(Container, SKF_ImportCertificate, h, TRUE, a.in, a.inLength),
    ROW(Container, SKF_ExportCertificate, h, TRUE, a.out, a.outLength),
    ROW(Container, SKF_GenRSAKeyPair, h, 1024, a.rsaPublic),
    ROW(Container, SKF_ImportRSAKeyPair, h, SGD_SMS4_ECB, a.in, a.inLength, a.in, a.inLength),
    ROW(Container, SKF_RSASignData, h, a.in, a.inLength, a.out, a.outLength),
    ROW(Container, SKF_RSADecrypt, h, a.in, a.inLength, a.out, a.outLength, 1),
    ROW(Container, SKFEX_RSADecrypt, h, a.in, a.inLength, a.out, a.outLength, 1),
    ROW(Container, SKF_ExportPublicKey, h, TRUE, a.out, a.outLength),
    ROW(Container, SKF_GenECCKeyPair, h, SGD_SM2_1, a.eccPublic),
    ROW(Container, SKF_ImportECCKeyPair, h, a.enveloped),
    ROW(Container, SKF_ECCSignData, h, a.in, a.inLength, a.eccSignature),
    ROW(Container, SKF_ECCDecrypt, h, 1, a.eccCipher, a.out, a.outLength),
    ROW(Container, SKFEX_ECCDecrypt, h, 1, a.eccCipher, a.out, a.outLength),
    ROW(Container, SKF_GenerateAgreementDataWithECC, h, SGD_SMS4_ECB, a.eccPublic, a.in, a.inLength, a.handleOut),
    ROW(Container, SKF_GenerateAgreementDataAndKeyWithECC, h, SGD_SMS4_ECB, a.eccPublic, a.eccPublic, a.eccPublic, a.in,
        a.inLength, a.in, a.inLength, a.handleOut),
    ROW(Container, SKF_ImportSessionKey, h, SGD_SMS4_ECB, a.in, a.inLength, a.handleOut),
    ROW(Container, SKF_RSAExportSessionKey, h, SGD_SMS4_ECB, a.rsaPublic, a.out, a.outLength, a.handleOut),
    ROW(Container, SKF_ECCExportSessionKey, h, SGD_SMS4_ECB, a.eccPublic, a.eccCipher, a.handleOut),

    ROW(Key, SKF_Digest, h, a.in, a.inLength, a.out, a.outLength),
    ROW(Key, SKF_DigestUpdate, h, a.in, a.inLength),
    ROW(Key, SKF_DigestFinal, h, a.out, a.outLength),
    Row{"SKF_EncryptInit", Kind::Key, [](HANDLE h, const SkfArguments&) { return SKF(SKF_EncryptInit)(h, {}); }, false},
    ROW(Key, SKF_Encrypt, h, a.in, a.inLength, a.out, a.outLength),
    ROW(Key, SKF_EncryptUpdate, h, a.in, a.inLength, a.out, a.outLength),
    ROW(Key, SKF_EncryptFinal, h, a.out, a.outLength),
    Row{"SKF_DecryptInit", Kind::Key, [](HANDLE h, const SkfArguments&) { return SKF(SKF_DecryptInit)(h, {}); }, false},
    ROW(Key, SKF_Decrypt, h, a.in, a.inLength, a.out, a.outLength),
    ROW(Key, SKF_DecryptUpdate, h, a.in, a.inLength, a.out, a.outLength),
    ROW(Key, SKF_DecryptFinal, h, a.out, a.outLength),
    ROW(Key, SKF_MacInit, h, a.parameter, a.handleOut),
    ROW(Key, SKF_Mac, h, a.in, a.inLength, a.out, a.outLength),
    ROW(Key, SKF_MacUpdate, h, a.in, a.inLength),
    ROW(Key, SKF_MacFinal, h, a.out, a.outLength),
    ROW(Key, SKF_GenerateKeyWithECC, h, a.eccPublic, a.eccPublic, a.in, a.inLength, a.handleOut),
    ROW(Key, SKF_RSAExportSessionKeyEx, h, a.rsaPublic, a.out, a.outLength),
    ROW(Key, SKF_ECCExportSessionKeyEx, h, a.eccPublic, a.out, a.outLength),

    // The closing calls last, since a good handle goes with them.
    BARE_ROW(Key, SKF_CloseHandle),
    BARE_ROW(Container, SKF_CloseContainer),
    BARE_ROW(Application, SKF_CloseApplication),
    BARE_ROW(Device, SKF_DisConnectDev),
};

class GuardedSkfArguments {
public:
    GuardedSkfArguments() {
        m_arguments.name = reinterpret_cast<LPSTR>(m_name.Tail(sizeof "no-such-name"));
        std::memcpy(m_arguments.name, "no-such-name", sizeof "no-such-name");
        m_arguments.in = m_in.Tail(16);
        m_arguments.out = m_out.Tail(16);
        m_arguments.outLength = m_outLength.TailOf<ULONG>();
        m_arguments.number = m_number.TailOf<ULONG>();
        m_arguments.flag = m_flag.TailOf<BOOL>();
        m_arguments.handleOut = m_handleOut.TailOf<HANDLE>();
        m_arguments.devInfo = m_devInfo.TailOf<DEVINFO>();
        m_arguments.fileInfo = m_fileInfo.TailOf<FILEATTRIBUTE>();
        m_arguments.parameter = m_parameter.TailOf<BLOCKCIPHERPARAM>();
        *m_arguments.parameter = {};
        m_arguments.rsaPublic = m_rsaPublic.TailOf<RSAPUBLICKEYBLOB>();
        m_arguments.rsaPrivate = m_rsaPrivate.TailOf<RSAPRIVATEKEYBLOB>();
        m_arguments.eccPublic = m_eccPublic.TailOf<ECCPUBLICKEYBLOB>();
        m_arguments.eccPrivate = m_eccPrivate.TailOf<ECCPRIVATEKEYBLOB>();
        m_arguments.eccCipher = m_eccCipher.TailOf<ECCCIPHERBLOB>();
        m_arguments.eccSignature = m_eccSignature.TailOf<ECCSIGNATUREBLOB>();
        m_arguments.enveloped = m_enveloped.TailOf<ENVELOPEDKEYBLOB>();
    }
    const SkfArguments& Get() {
        *m_arguments.outLength = 16;
        return m_arguments;
    }

private:
    GuardedPages m_name, m_in, m_out, m_outLength, m_number, m_flag, m_handleOut, m_devInfo, m_fileInfo, m_parameter,
        m_rsaPublic, m_rsaPrivate, m_eccPublic, m_eccPrivate, m_eccCipher, m_eccSignature, m_enveloped;
    SkfArguments m_arguments;
};

constexpr char kApplication[] = "KEYSTRAND-KSPK";

char* Text(const char* text) {
    return const_cast<char*>(text);
}

// A device, its PKI application with the user logged in, a container with a signature pair, a session key and a
// hash: one good handle of each kind.
struct GoodHandles {
    DEVHANDLE device = nullptr;
    HAPPLICATION application = nullptr;
    HCONTAINER container = nullptr;
    HANDLE key = nullptr;
    HANDLE hash = nullptr;

    void Open(const char* container) {
        char names[256] = {};
        ULONG size = sizeof names;
        ASSERT_EQ(SKF(SKF_EnumDev)(TRUE, names, &size), SAR_OK);
        ASSERT_EQ(SKF(SKF_ConnectDev)(names, &device), SAR_OK);
        ASSERT_EQ(SKF(SKF_OpenApplication)(device, Text(kApplication), &application), SAR_OK);
        ULONG tries = 0;
        ASSERT_EQ(SKF(SKF_VerifyPIN)(application, USER_TYPE, Text(settings::kDefaultUserPin), &tries), SAR_OK);
        if (SKF(SKF_OpenContainer)(application, Text(container), &this->container) != SAR_OK) {
            ASSERT_EQ(SKF(SKF_CreateContainer)(application, Text(container), &this->container), SAR_OK);
            ECCPUBLICKEYBLOB publicKey{};
            ASSERT_EQ(SKF(SKF_GenECCKeyPair)(this->container, SGD_SM2_1, &publicKey), SAR_OK);
        }
        BYTE value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_EQ(SKF(SKF_SetSymmKey)(device, value, SGD_SMS4_ECB, &key), SAR_OK);
        ASSERT_EQ(SKF(SKF_DigestInit)(device, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    }
    HANDLE Of(Kind kind) const {
        switch (kind) {
        case Kind::Device:
            return device;
        case Kind::Application:
            return application;
        case Kind::Container:
            return container;
        case Kind::Key:
            return key;
        }
        return nullptr;
    }
    // The container's key still signs.
    void ExpectSigns() const {
        ULONG tries = 0;
        EXPECT_EQ(SKF(SKF_VerifyPIN)(application, USER_TYPE, Text(settings::kDefaultUserPin), &tries), SAR_OK);
        BYTE digest[32] = {0x42};
        ECCSIGNATUREBLOB signature{};
        EXPECT_EQ(SKF(SKF_ECCSignData)(container, digest, sizeof digest, &signature), SAR_OK);
    }
};

class SkfBorders : public ::testing::Test {
protected:
    void SetUp() override {
        StartReadyToken();
        ASSERT_NO_FATAL_FAILURE(m_good.Open("borders"));
    }

    GoodHandles m_good;
};

TEST_F(SkfBorders, HandlesThatAreNotOfTheirKindAreRefused) {
    GuardedSkfArguments guarded;
    // Handles of every kind that have gone.
    GoodHandles gone;
    char names[256] = {};
    ULONG size = sizeof names;
    ASSERT_EQ(SKF(SKF_EnumDev)(TRUE, names, &size), SAR_OK);
    ASSERT_EQ(SKF(SKF_ConnectDev)(names, &gone.device), SAR_OK);
    ASSERT_EQ(SKF(SKF_OpenApplication)(gone.device, Text(kApplication), &gone.application), SAR_OK);
    ASSERT_EQ(SKF(SKF_CreateContainer)(gone.application, Text("gone"), &gone.container), SAR_OK);
    BYTE value[16] = {};
    ASSERT_EQ(SKF(SKF_SetSymmKey)(gone.device, value, SGD_SMS4_ECB, &gone.key), SAR_OK);
    ASSERT_EQ(SKF(SKF_CloseHandle)(gone.key), SAR_OK);
    ASSERT_EQ(SKF(SKF_CloseContainer)(gone.container), SAR_OK);
    ASSERT_EQ(SKF(SKF_CloseApplication)(gone.application), SAR_OK);
    ASSERT_EQ(SKF(SKF_DisConnectDev)(gone.device), SAR_OK);
    for (const Kind kind : {Kind::Application, Kind::Container, Kind::Key})
        ASSERT_NE(gone.Of(kind), m_good.Of(kind)) << "a closed handle was given out again: " << static_cast<int>(kind);
    // Handles of the other two interfaces of the same DLL.
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(P11List().C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    ASSERT_EQ(P11List().C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    ASSERT_EQ(P11List().C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    HCRYPTPROV context = 0;
    ASSERT_TRUE(
        CryptAcquireContextA(&context, nullptr, "Keystrand uSeal6200MQ CSP For PX", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        << std::hex << GetLastError();

    simulator::ClearCommandLog(0);
    for (const Row& row : kRows) {
        // A hash handle is its device's handle by design; a closed session key stands in for a closed hash.
        const HANDLE closed = gone.Of(row.kind);
        // A good handle of the next kind round.
        const HANDLE otherKind = m_good.Of(static_cast<Kind>((static_cast<int>(row.kind) + 1) % 4));
        // Handles that no call may take: each is refused with some code. Which code depends on what a call checks
        // first (its name, its data, its handle), and is the business of the interface's own tests.
        const std::pair<HANDLE, const char*> refused[] = {
            {closed, "a closed handle"},
            {reinterpret_cast<HANDLE>(context), "a provider context"},
            {reinterpret_cast<HANDLE>(0x12345678), "a made-up handle"},
            {reinterpret_cast<HANDLE>(~uintptr_t{0}), "a made-up handle"},
            {guarded.Get().out, "a pointer to sixteen bytes at a guard page"},
        };
        for (const auto& [handle, what] : refused) {
            // By design a device handle names its slot and a container handle its container, and neither goes with
            // the closing; the closing calls release nothing and answer success for any handle but null; the
            // software RSA key generation looks at no device.
            const std::string_view name = row.name;
            if ((handle == closed && (row.kind == Kind::Device || row.kind == Kind::Container)) ||
                name.starts_with("SKF_Close") || name == "SKF_DisConnectDev" || name == "SKF_GenExtRSAKey")
                continue;
            EXPECT_NE(row.call(handle, guarded.Get()), SAR_OK) << row.name << " with " << what;
        }
        // Handles that a call may take by design (an application is its PKCS#11 session, a container names its
        // application's session too): whatever the answer, the process lives. Not the PIN calls, whose made-up PIN
        // would spend a try.
        if (std::string_view(row.name).find("PIN") == std::string_view::npos) {
            row.call(otherKind, guarded.Get());
            row.call(reinterpret_cast<HANDLE>(session), guarded.Get());
        }
        if (std::string_view(row.name) != "SKF_GenExtRSAKey") {
            EXPECT_NE(row.call(nullptr, guarded.Get()), SAR_OK) << row.name << " with a null handle";
        }
    }
    EXPECT_EQ(PinCommands(), 0u) << "a PIN reached the card";
    CryptReleaseContext(context, 0);
    P11List().C_Finalize(nullptr);
    m_good.ExpectSigns();
}

TEST_F(SkfBorders, NullPointersAreRefused) {
    // Where a call answers otherwise by design: a key pair's public key is optional, an SM2 container takes no RSA
    // pair, and a missing length counts as a missing container. The card's raw channel is not offered at all.
    struct Otherwise {
        std::string_view name;
        ULONG answer;
    };
    constexpr Otherwise kOtherwise[] = {{"SKF_GenECCKeyPair", SAR_OK},
                                        {"SKF_GenRSAKeyPair", SAR_OBJERR},
                                        {"SKF_ExportPublicKey", SAR_INVALIDHANDLEERR}};
    const SkfArguments nulls;
    for (const Row& row : kRows) {
        if (!row.pointers)
            continue;
        if (row.fixed) {
            EXPECT_EQ(row.call(m_good.Of(row.kind), nulls), *row.fixed) << row.name;
            continue;
        }
        if (const auto* otherwise = std::ranges::find(kOtherwise, row.name, &Otherwise::name);
            otherwise != std::end(kOtherwise)) {
            EXPECT_EQ(row.call(m_good.Of(row.kind), nulls), otherwise->answer) << row.name;
            continue;
        }
        const HANDLE good = row.kind == Kind::Key && std::string_view(row.name).starts_with("SKF_Digest")
                                ? m_good.hash
                                : m_good.Of(row.kind);
        const ULONG rv = row.call(good, nulls);
        EXPECT_TRUE(rv == SAR_INVALIDPARAMERR || rv == SAR_INDATALENERR || rv == SAR_NOTINITIALIZEERR)
            << row.name << ": " << std::hex << rv;
    }
    m_good.ExpectSigns();

    // The calls without a handle.
    EXPECT_EQ(SKF(SKF_EnumDev)(TRUE, nullptr, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF(SKF_ConnectDev)(nullptr, nullptr), SAR_NAMELENERR);
    EXPECT_EQ(SKF(SKF_GetDevState)(nullptr, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF(SKF_WaitForDevEvent)(nullptr, nullptr, nullptr), SAR_INVALIDPARAMERR);
}

// Outputs at a guard page with a stated length one short: too small, not a byte past it written; then exact.
TEST_F(SkfBorders, OutputsStopAtTheStatedLength) {
    GuardedPages out, length, names;
    ULONG* stated = length.TailOf<ULONG>();

    *stated = 0;
    ASSERT_EQ(SKF(SKF_EnumDev)(TRUE, nullptr, stated), SAR_OK);
    const ULONG listSize = *stated;
    *stated = listSize - 1;
    EXPECT_EQ(SKF(SKF_EnumDev)(TRUE, reinterpret_cast<LPSTR>(out.Tail(listSize - 1)), stated), SAR_BUFFER_TOO_SMALL);
    *stated = listSize;
    EXPECT_EQ(SKF(SKF_EnumDev)(TRUE, reinterpret_cast<LPSTR>(out.Tail(listSize)), stated), SAR_OK);

    BYTE data[20] = {'d'};
    *stated = 31;
    EXPECT_EQ(SKF(SKF_Digest)(m_good.hash, data, sizeof data, out.Tail(31), stated), SAR_BUFFER_TOO_SMALL);
    *stated = 32;
    EXPECT_EQ(SKF(SKF_Digest)(m_good.hash, data, sizeof data, out.Tail(32), stated), SAR_OK);

    *stated = 0;
    ASSERT_EQ(SKF(SKF_ExportPublicKey)(m_good.container, TRUE, nullptr, stated), SAR_OK);
    const ULONG blobSize = *stated;
    *stated = blobSize - 1;
    EXPECT_EQ(SKF(SKF_ExportPublicKey)(m_good.container, TRUE, out.Tail(blobSize - 1), stated), SAR_BUFFER_TOO_SMALL);
    *stated = blobSize;
    EXPECT_EQ(SKF(SKF_ExportPublicKey)(m_good.container, TRUE, out.Tail(blobSize), stated), SAR_OK);

    EXPECT_EQ(SKF(SKF_GenRandom)(m_good.device, out.Tail(16), 16), SAR_OK);
    EXPECT_EQ(SKF(SKF_GetDevInfo)(m_good.device, out.TailOf<DEVINFO>()), SAR_OK);

    // A name that ends at the guard page, its zero the last byte there.
    LPSTR name = reinterpret_cast<LPSTR>(names.Tail(sizeof kApplication));
    std::memcpy(name, kApplication, sizeof kApplication);
    HAPPLICATION again = nullptr;
    EXPECT_EQ(SKF(SKF_OpenApplication)(m_good.device, name, &again), SAR_OK);
    if (again)
        SKF(SKF_CloseApplication)(again);
    m_good.ExpectSigns();
}

} // namespace
} // namespace useal::test
