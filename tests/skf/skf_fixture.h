// What the tests of the GM/T 0016 exports share: the shipped DLL, loaded by its name as a host program loads it, with
// its functions looked up by name; a token made ready in a process of its own; text helpers for the name lists.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"

#include <useal_pkcs11.h>
#include <useal_skf.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace useal::test {

#define USEAL_SKF_EXPORTS(X)                                                                                           \
    X(SKF_WaitForDevEvent)                                                                                             \
    X(SKF_CancelWaitForDevEvent)                                                                                       \
    X(SKF_EnumDev)                                                                                                     \
    X(SKF_ConnectDev)                                                                                                  \
    X(SKF_DisConnectDev)                                                                                               \
    X(SKF_GetDevState)                                                                                                 \
    X(SKF_SetLabel)                                                                                                    \
    X(SKF_GetDevInfo)                                                                                                  \
    X(SKF_LockDev)                                                                                                     \
    X(SKF_UnlockDev)                                                                                                   \
    X(SKF_Transmit)                                                                                                    \
    X(InitKey)                                                                                                         \
    X(SKF_ChangeDevAuthKey)                                                                                            \
    X(SKF_DevAuth)                                                                                                     \
    X(SKF_ChangePIN)                                                                                                   \
    X(SKF_GetPINInfo)                                                                                                  \
    X(SKF_VerifyPIN)                                                                                                   \
    X(SKF_UnblockPIN)                                                                                                  \
    X(SKF_ClearSecureState)                                                                                            \
    X(SKF_CreateApplication)                                                                                           \
    X(SKF_EnumApplication)                                                                                             \
    X(SKF_DeleteApplication)                                                                                           \
    X(SKF_OpenApplication)                                                                                             \
    X(SKF_CloseApplication)                                                                                            \
    X(SKF_CreateFile)                                                                                                  \
    X(SKF_DeleteFile)                                                                                                  \
    X(SKF_EnumFiles)                                                                                                   \
    X(SKF_GetFileInfo)                                                                                                 \
    X(SKF_ReadFile)                                                                                                    \
    X(SKF_WriteFile)                                                                                                   \
    X(SKF_CreateContainer)                                                                                             \
    X(SKF_DeleteContainer)                                                                                             \
    X(SKF_OpenContainer)                                                                                               \
    X(SKF_CloseContainer)                                                                                              \
    X(SKF_EnumContainer)                                                                                               \
    X(SKF_GetContainerType)                                                                                            \
    X(SKF_ImportCertificate)                                                                                           \
    X(SKF_ExportCertificate)                                                                                           \
    X(SKF_GenRandom)                                                                                                   \
    X(SKF_DigestInit)                                                                                                  \
    X(SKF_Digest)                                                                                                      \
    X(SKF_DigestUpdate)                                                                                                \
    X(SKF_DigestFinal)                                                                                                 \
    X(SKF_CloseHandle)                                                                                                 \
    X(SKF_GenExtRSAKey)                                                                                                \
    X(SKF_ExtRSAPubKeyOperation)                                                                                       \
    X(SKF_ExtRSAPriKeyOperation)                                                                                       \
    X(SKF_GenRSAKeyPair)                                                                                               \
    X(SKF_ImportRSAKeyPair)                                                                                            \
    X(SKF_RSASignData)                                                                                                 \
    X(SKF_RSAVerify)                                                                                                   \
    X(SKF_RSADecrypt)                                                                                                  \
    X(SKFEX_RSADecrypt)                                                                                                \
    X(SKF_ExportPublicKey)                                                                                             \
    X(SKF_GenECCKeyPair)                                                                                               \
    X(SKF_ImportECCKeyPair)                                                                                            \
    X(SKF_ECCSignData)                                                                                                 \
    X(SKF_ECCVerify)                                                                                                   \
    X(SKF_ExtECCVerify)                                                                                                \
    X(SKF_ExtECCEncrypt)                                                                                               \
    X(SKF_ExtECCDecrypt)                                                                                               \
    X(SKF_ExtECCSign)                                                                                                  \
    X(SKF_ECCDecrypt)                                                                                                  \
    X(SKFEX_ECCDecrypt)                                                                                                \
    X(SKF_GenerateAgreementDataWithECC)                                                                                \
    X(SKF_GenerateKeyWithECC)                                                                                          \
    X(SKF_GenerateAgreementDataAndKeyWithECC)                                                                          \
    X(SKF_ImportSessionKey)                                                                                            \
    X(SKF_RSAExportSessionKey)                                                                                         \
    X(SKF_RSAExportSessionKeyEx)                                                                                       \
    X(SKF_ECCExportSessionKey)                                                                                         \
    X(SKF_ECCExportSessionKeyEx)                                                                                       \
    X(SKF_SetSymmKey)                                                                                                  \
    X(SKF_EncryptInit)                                                                                                 \
    X(SKF_Encrypt)                                                                                                     \
    X(SKF_EncryptUpdate)                                                                                               \
    X(SKF_EncryptFinal)                                                                                                \
    X(SKF_DecryptInit)                                                                                                 \
    X(SKF_Decrypt)                                                                                                     \
    X(SKF_DecryptUpdate)                                                                                               \
    X(SKF_DecryptFinal)                                                                                                \
    X(SKF_MacInit)                                                                                                     \
    X(SKF_Mac)                                                                                                         \
    X(SKF_MacUpdate)                                                                                                   \
    X(SKF_MacFinal)

// One export of the loaded DLL, called as the function itself. Calling one that the DLL does not export fails the
// test, rather than the process.
template <class Function>
class SkfExport {
public:
    SkfExport() = default;
    SkfExport(const char* name, Function function) : m_name(name), m_function(function) {}

    template <class... Args>
    auto operator()(Args... args) const {
        using Result = decltype(m_function(args...));
        if (!m_function) {
            ADD_FAILURE() << "the DLL does not export " << m_name;
            return static_cast<Result>(SAR_NOTSUPPORTYETERR);
        }
        return m_function(args...);
    }
    explicit operator bool() const { return m_function != nullptr; }

private:
    const char* m_name = "";
    Function m_function = nullptr;
};

struct SkfFunctions {
#define USEAL_SKF_MEMBER(name) SkfExport<decltype(&::name)> name;
    USEAL_SKF_EXPORTS(USEAL_SKF_MEMBER)
#undef USEAL_SKF_MEMBER
    // The other interfaces of the same DLL, through which the tests look at the token independently.
    const CK_FUNCTION_LIST* p11 = nullptr;
    const AUX_FUNCTION_LIST* aux = nullptr;
};

// Loaded on first use, for the rest of the process.
const SkfFunctions& Skf();

// A started smart-card service with one token, initialised at low level with the build's defaults by another
// process before this one calls the DLL. Fails the test when it cannot.
// `card` is a kind that CardKinds (simulator/card/card.h) lists; empty for the default.
void StartReadyToken(const std::string& card = {});

// A name list as the interface writes it (each name followed by a zero, one more zero at the end), split; a list
// that is not closed that way fails the test.
std::vector<std::string> SplitNameList(const std::string& list);
// The names of the present devices, by SKF_EnumDev.
std::vector<std::string> DeviceNames();

// A connected device, the first one listed: what most tests start from.
DEVHANDLE ConnectFirstDevice();
// The PKCS#11 slot of the only present token; the library is initialised.
CK_SLOT_ID TokenSlot();

// The interface takes text as char*; these give a writable copy of a literal.
struct Text {
    explicit Text(std::string text) : value(std::move(text)) {}
    operator LPSTR() { return value.data(); }
    std::string value;
};

// The session key's cipher on its token, ECB without padding unless the parameter says otherwise: what the call
// writes, in room for the data and two blocks more.
Bytes EncryptOnToken(HANDLE key, ByteView data, const BLOCKCIPHERPARAM& parameter = {});
Bytes DecryptOnToken(HANDLE key, ByteView data, const BLOCKCIPHERPARAM& parameter = {});

class TraceTail;
// The key's value shows in the trace in none of the forms that a dump of it takes: upper- or lower-case hex, or
// spaced bytes. Its first eight bytes are looked for, so that a dump cut short is found as well.
void ExpectKeyNotTraced(const TraceTail& trace, ByteView key);

// The name of the PKI application that the low-level initialisation makes.
inline constexpr char kPkiApplication[] = "KEYSTRAND-KSPK";

// A ready token's device, connected, with its PKI application open: where the PIN, file and container tests start.
class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The kind of card to start with, for a test that sets it before SetUp; empty for the default.
    std::string m_card;
    DEVHANDLE m_device = nullptr;
    HAPPLICATION m_application = nullptr;
};

// The same with the user logged in and one new container: where the key tests start.
class ContainerTest : public ApplicationTest {
protected:
    void SetUp() override;
    void TearDown() override;

    static constexpr char kContainerName[] = "key-test";
    HCONTAINER m_container = nullptr;
};

} // namespace useal::test
