// What the stress test of the three interfaces is made of: its seed and round count from the environment, the
// failures that a fault may cause in each interface, the lines in which its processes report, and the keys and
// checks with which the test judges what they report.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"
#include "support/skf_enrolment.h"

#include <windows.h>

#include <useal_skf.h>

#include <wincrypt.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace useal::test::stress {

// USEAL_STRESS_SEED chooses every random step (else one from the clock, which the test prints); USEAL_STRESS_ROUNDS
// the number of faults (else a count that keeps the test within about a minute); USEAL_STRESS_RESTARTS the most
// service restarts, all in the second half of the rounds (else two); USEAL_STRESS_KILL_AFTER_RESTART=0 keeps any
// process from being killed after a restart.
struct StressSettings {
    uint64_t seed = 0;
    unsigned rounds = 0;
    unsigned restarts = 0;
    bool killAfterRestart = true;
};
inline constexpr unsigned kDefaultRounds = 12;
inline constexpr unsigned kDefaultRestarts = 2;
StressSettings SettingsFromEnvironment();

// ---- The interfaces

enum class Interface { kPkcs11, kSkf, kCsp };
inline constexpr Interface kInterfaces[] = {Interface::kPkcs11, Interface::kSkf, Interface::kCsp};
const char* NameOf(Interface which);
std::optional<Interface> InterfaceNamed(const std::string& name);

// A failure that a reset, a pulled token or a stopped service may cause, of any call of the interface or of the one
// named, and why. Any other failure is a fault of the module.
struct ExpectedFailure {
    Interface where;
    uint32_t code;
    const char* call;
    const char* why;
};
bool IsExpectedFailure(Interface where, uint32_t code, const std::string& call);

// The names under which the keys and objects of the test live on the token.
inline constexpr char kP11KeyLabel[] = "stress-p11-key";
inline constexpr char kSkfApplication[] = "KEYSTRAND-KSPK";
inline constexpr char kSkfContainer[] = "stress-skf";
inline constexpr char kCspContainer[] = "stress-csp";
inline constexpr char kProviderName[] = "Keystrand uSeal6200MQ CSP For PX";
// The prefix of the labels of the data objects and of the names of the files that the processes make.
inline constexpr char kMadePrefix[] = "stress-";

// The exports of the shipped DLL that the test calls, looked up by name once per process; the provider is reached
// through the platform's Crypt* functions.
struct SkfExports {
    decltype(&::SKF_EnumDev) EnumDev = nullptr;
    decltype(&::SKF_ConnectDev) ConnectDev = nullptr;
    decltype(&::SKF_DisConnectDev) DisConnectDev = nullptr;
    decltype(&::SKF_OpenApplication) OpenApplication = nullptr;
    decltype(&::SKF_CloseApplication) CloseApplication = nullptr;
    decltype(&::SKF_VerifyPIN) VerifyPIN = nullptr;
    decltype(&::SKF_GetPINInfo) GetPINInfo = nullptr;
    decltype(&::SKF_CreateContainer) CreateContainer = nullptr;
    decltype(&::SKF_OpenContainer) OpenContainer = nullptr;
    decltype(&::SKF_CloseContainer) CloseContainer = nullptr;
    decltype(&::SKF_EnumContainer) EnumContainer = nullptr;
    decltype(&::SKF_GetContainerType) GetContainerType = nullptr;
    decltype(&::SKF_GenECCKeyPair) GenECCKeyPair = nullptr;
    decltype(&::SKF_ECCSignData) ECCSignData = nullptr;
    decltype(&::SKF_ExportPublicKey) ExportPublicKey = nullptr;
    decltype(&::SKF_CreateFile) CreateFile = nullptr;
    decltype(&::SKF_WriteFile) WriteFile = nullptr;
    decltype(&::SKF_ReadFile) ReadFile = nullptr;
    decltype(&::SKF_EnumFiles) EnumFiles = nullptr;
    decltype(&::SKF_GetFileInfo) GetFileInfo = nullptr;
};
// Null members, with a failed test, for what the DLL does not export.
const CK_FUNCTION_LIST& P11();
const SkfExports& Skf();

// The name of the first present device, if there is one.
std::optional<std::string> FirstDevice();
// Names in a list of zero-ended names.
std::vector<std::string> SplitNames(const std::string& list);

// ---- The lines of the report
//
// A working process reports every operation in one line: "sig INTERFACE DATA SIGNATURE" (hex), "made p11 LABEL VALUE",
// "made skf NAME", "wrote skf NAME CONTENT", "ok INTERFACE" for other work that succeeded, "fail INTERFACE CODE" (hex)
// for a call that failed. The process that reads the token back reports "have p11 LABEL VALUE", "have skf NAME
// CONTENT" and "tries LEFT".
std::vector<std::string> Words(const std::string& line);
std::string CodeText(uint32_t code);

// ---- The keys, as read from the token, and the checks

struct PublicKeys {
    OwnedPkey p11;     // RSA, signs SHA-256 with PKCS #1 v1.5 (CKM_SHA256_RSA_PKCS)
    OpenSslSm2Key skf; // SM2, signs a 32-byte digest as given
    OwnedPkey csp;     // RSA, the container's signature key, signs a SHA-1 hash (the provider's PKCS #1 kind)
};
// An RSA public key of big-endian numbers.
OwnedPkey RsaPublicKey(ByteView modulus, ByteView exponent);
// Whether the signature of the line verifies under the key of its interface. The provider's RSA signature comes
// little-endian, as the platform gives it.
bool Verifies(const PublicKeys& keys, Interface where, ByteView data, ByteView signature);

// What the test counted, for its report.
struct Figures {
    std::map<Interface, unsigned> operations;
    std::map<Interface, unsigned> succeeded;
    std::map<std::pair<Interface, uint32_t>, unsigned> failures;
    std::map<std::string, unsigned> faults;
    unsigned signatures = 0;
    unsigned made = 0;
};
std::string Report(const Figures& figures);

} // namespace useal::test::stress
