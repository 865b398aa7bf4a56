/*
 * Gives the stress test and its worker processes their common ground: settings from the
 * environment, access to the shipped DLL, parsers for the report lines, and the judgement of what
 * those lines claim. A worker reaches the token through two function tables, looked up at first
 * use and then kept for the life of the process. The test turns the reported keys into OpenSSL
 * keys, checks the reported signatures against them, and looks up reported codes in a table of
 * failures that faults explain.
 */
#include "stress_support.h"

#include "support/hex.h"
#include "support/shipped_dll.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace useal::test::stress {
namespace {

// Gives nullopt for a variable that is unset or empty, for one of more than 31 characters, and for
// text that is not wholly a number; the caller then takes its default. Base 0 lets the prefix
// choose: "16", "0x10" and "020" all give 16.
std::optional<uint64_t> NumberFromEnvironment(const char* name) {
    char text[32] = {};
    const DWORD length = GetEnvironmentVariableA(name, text, sizeof text);
    if (length == 0 || length >= sizeof text)
        return std::nullopt;
    char* end = nullptr;
    const uint64_t value = std::strtoull(text, &end, 0);
    // The first test catches text without digits, such as "abc"; the second catches a rest after
    // the number, as in "12x". The failure is not fatal: the run goes on with the default but ends
    // as failed.
    if (end == text || *end != '\0') {
        ADD_FAILURE() << name << " is no number: " << text;
        return std::nullopt;
    }
    return value;
}

// What a fault may make a call answer, for any call of the interface or for the one named. A call that meets a pulled
// token, a reset card or a stopped service fails with what the card's state is; one that runs on a session, device
// or context that the fault ended says that its handle is gone (the process then opens a new one). Some codes say
// less than they could, as the interfaces answer them for any failure of the step (a failed PIN transmission is a
// wrong PIN; a failed signature a general error): those count only for the call named. What a fault cannot explain
// is not here: an exception, a wrong argument, a bad signature, a code outside the interface's.
constexpr ExpectedFailure kExpectedFailures[] = {
    {Interface::kPkcs11, CKR_DEVICE_REMOVED, nullptr, "the token was pulled during the call"},
    {Interface::kPkcs11, CKR_TOKEN_NOT_PRESENT, nullptr, "the token is away"},
    {Interface::kPkcs11, CKR_DEVICE_ERROR, nullptr, "the card or the service went away during a command"},
    {Interface::kPkcs11, CKR_SESSION_HANDLE_INVALID, nullptr, "a pull or a reset closed the session"},
    {Interface::kPkcs11, CKR_SESSION_CLOSED, nullptr, "a pull or a reset closed the session during the call"},
    {Interface::kPkcs11, CKR_SLOT_ID_INVALID, nullptr, "the slot went with its reader"},
    {Interface::kPkcs11, CKR_TOKEN_NOT_RECOGNIZED, nullptr,
     "the card, connected again, did not answer the selection of its application"},
    {Interface::kPkcs11, CKR_USER_NOT_LOGGED_IN, nullptr, "a reset ended the login before the kept PIN renewed it"},
    {Interface::kPkcs11, CKR_GENERAL_ERROR, "C_Sign",
     "the card's signature failed, which the interface answers as a general error whatever the cause"},
    {Interface::kPkcs11, CKR_PIN_INCORRECT, "C_Login",
     "a PIN verification that did not reach the card counts as a wrong PIN; no try is spent (the test counts them)"},
    {Interface::kPkcs11, CKR_OBJECT_HANDLE_INVALID, "C_SignInit",
     "the slot's objects went with the token while the session stayed; they are read again once it is back"},
    {Interface::kPkcs11, CKR_KEY_HANDLE_INVALID, "C_Sign",
     "the key went with the token, or with the login that a fault ended, between C_SignInit and C_Sign; the "
     "signature operation ends"},

    {Interface::kSkf, SAR_DEVICE_REMOVED, nullptr, "the token was pulled or the service stopped"},
    {Interface::kSkf, SAR_INVALIDHANDLEERR, nullptr, "a pull or a reset closed the device handle"},
    {Interface::kSkf, SAR_USER_NOT_LOGGED_IN, nullptr, "a reset ended the login"},
    {Interface::kSkf, SAR_FAIL, nullptr, "a device error, which the interface answers as a failure"},
    {Interface::kSkf, SAR_APPLICATION_EXISTS, nullptr,
     "the card did not answer the application's selection: the interface's code for that"},
    {Interface::kSkf, SAR_OBJERR, nullptr, "the container's object went with the token"},
    {Interface::kSkf, SAR_UNKNOWNERR, "SKF_VerifyPIN", "the PIN's counters could not be read after the verification"},
    {Interface::kSkf, SAR_PIN_INCORRECT, "SKF_VerifyPIN",
     "a PIN verification that did not reach the card counts as a wrong PIN; no try is spent (the test counts them)"},
    {Interface::kSkf, SAR_APPLICATION_NOT_EXISTS, nullptr, "the token's application list could not be read"},
    {Interface::kSkf, SAR_FILEERR, "SKF_CreateFile", "the card did not create the file"},
    {Interface::kSkf, SAR_FILEERR, "SKF_WriteFile",
     "the card went away while the file directory was read or the file written, which the interface answers as a "
     "file error; the file may be partly cleared, and the process does not count it as written"},

    {Interface::kCsp, static_cast<uint32_t>(SCARD_W_REMOVED_CARD), nullptr, "the token was pulled during the call"},
    {Interface::kCsp, static_cast<uint32_t>(SCARD_E_NO_SMARTCARD), nullptr, "the token is away"},
    {Interface::kCsp, static_cast<uint32_t>(NTE_BAD_KEYSET), nullptr,
     "the container is not found while the token is away"},
    {Interface::kCsp, static_cast<uint32_t>(NTE_FAIL), "CryptAcquireContext",
     "no slot with a token could be chosen, or its refresh failed"},
    {Interface::kCsp, static_cast<uint32_t>(NTE_FAIL), "CryptCreateHash", "the refresh of the slot's objects failed"},
    {Interface::kCsp, static_cast<uint32_t>(NTE_FAIL), "CryptHashData", "the refresh of the slot's objects failed"},
    {Interface::kCsp, static_cast<uint32_t>(NTE_FAIL), "CryptSignHash", "the refresh of the slot's objects failed"},
    {Interface::kCsp, static_cast<uint32_t>(NTE_FAIL), "CryptSetProvParam", "the refresh of the slot's objects failed"},
    {Interface::kCsp, static_cast<uint32_t>(SCARD_W_WRONG_CHV), "CryptSetProvParam",
     "the provider takes a PIN verification that did not reach the card for a wrong PIN; no try is spent (the test "
     "counts them)"},
    {Interface::kCsp, static_cast<uint32_t>(NTE_BAD_KEY), "CryptSignHash", "the container's key went with the token"},
    {Interface::kCsp, static_cast<uint32_t>(SCARD_W_CARD_NOT_AUTHENTICATED), "CryptSignHash",
     "a reset ended the login, and a silent context asks for no PIN"},
};

} // namespace

StressSettings SettingsFromEnvironment() {
    StressSettings settings;
    const auto clock = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    settings.seed = NumberFromEnvironment("USEAL_STRESS_SEED").value_or(clock % 1000000007u);
    settings.rounds = static_cast<unsigned>(NumberFromEnvironment("USEAL_STRESS_ROUNDS").value_or(kDefaultRounds));
    settings.restarts =
        static_cast<unsigned>(NumberFromEnvironment("USEAL_STRESS_RESTARTS").value_or(kDefaultRestarts));
    settings.killAfterRestart = NumberFromEnvironment("USEAL_STRESS_KILL_AFTER_RESTART").value_or(1) != 0;
    return settings;
}

// These are the second words of the report lines, and InterfaceNamed finds an interface by
// comparing with them, so a change here changes what both sides write and read. "?" belongs to a
// value outside the enumeration and is not found again.
const char* NameOf(Interface which) {
    switch (which) {
    case Interface::kPkcs11:
        return "p11";
    case Interface::kSkf:
        return "skf";
    case Interface::kCsp:
        return "csp";
    }
    return "?";
}

std::optional<Interface> InterfaceNamed(const std::string& name) {
    for (const Interface which : kInterfaces)
        if (name == NameOf(which))
            return which;
    return std::nullopt;
}

// One matching row is enough, and a row without a call matches them all. So CKR_DEVICE_ERROR
// passes from whichever PKCS#11 call, while CKR_GENERAL_ERROR passes from C_Sign and is refused
// from C_SignInit. The call must be spelt as the workers report it, since the texts are compared.
bool IsExpectedFailure(Interface where, uint32_t code, const std::string& call) {
    return std::ranges::any_of(kExpectedFailures, [&](const ExpectedFailure& row) {
        return row.where == where && row.code == code && (!row.call || call == row.call);
    });
}

// The lambda runs once, at the first call; the language makes threads that arrive meanwhile wait
// for it, so the workers' threads need no lock of their own.
const CK_FUNCTION_LIST& P11() {
    static const CK_FUNCTION_LIST* const list = [] {
        CK_FUNCTION_LIST* found = nullptr;
        const auto getList = ShippedExport<CK_C_GetFunctionList>(LoadShippedDll(), "C_GetFunctionList");
        if (!getList || getList(&found) != CKR_OK || !found)
            ADD_FAILURE() << "the DLL gives no PKCS#11 function list";
        return found;
    }();
    // A reference cannot stand for a missing list, and a failed test alone would not stop the
    // caller from using it, so the process ends here.
    if (!list)
        std::abort();
    return *list;
}

const SkfExports& Skf() {
    static const SkfExports exports = [] {
        SkfExports found;
        const HMODULE dll = LoadShippedDll();
// One argument gives both the member and the export's name: EnumDev fills found.EnumDev from
// "SKF_EnumDev". The # operator takes the argument unexpanded, so "SKF_CreateFile" stays right
// even where the platform header makes CreateFile a macro; the member's name is then replaced here
// just as in its declaration.
#define USEAL_STRESS_LOOKUP(name)                                                                                      \
    found.name = ShippedExport<decltype(found.name)>(dll, "SKF_" #name);                                               \
    if (!found.name)                                                                                                   \
        ADD_FAILURE() << "the DLL does not export SKF_" #name;
        USEAL_STRESS_LOOKUP(EnumDev)
        USEAL_STRESS_LOOKUP(ConnectDev)
        USEAL_STRESS_LOOKUP(DisConnectDev)
        USEAL_STRESS_LOOKUP(OpenApplication)
        USEAL_STRESS_LOOKUP(CloseApplication)
        USEAL_STRESS_LOOKUP(VerifyPIN)
        USEAL_STRESS_LOOKUP(GetPINInfo)
        USEAL_STRESS_LOOKUP(CreateContainer)
        USEAL_STRESS_LOOKUP(OpenContainer)
        USEAL_STRESS_LOOKUP(CloseContainer)
        USEAL_STRESS_LOOKUP(EnumContainer)
        USEAL_STRESS_LOOKUP(GetContainerType)
        USEAL_STRESS_LOOKUP(GenECCKeyPair)
        USEAL_STRESS_LOOKUP(ECCSignData)
        USEAL_STRESS_LOOKUP(ExportPublicKey)
        USEAL_STRESS_LOOKUP(CreateFile)
        USEAL_STRESS_LOOKUP(WriteFile)
        USEAL_STRESS_LOOKUP(ReadFile)
        USEAL_STRESS_LOOKUP(EnumFiles)
        USEAL_STRESS_LOOKUP(GetFileInfo)
#undef USEAL_STRESS_LOOKUP
        return found;
    }();
    return exports;
}

// An empty name ends the list. For "a" and "bc", each with its zero, and one closing zero, six
// bytes in all, the loop takes byte 0, then bytes 2 and 3, meets the zero at byte 5 and stops.
std::vector<std::string> SplitNames(const std::string& list) {
    std::vector<std::string> names;
    for (size_t at = 0; at < list.size() && list[at] != '\0';) {
        // Without a closing zero find gives npos; the minimum turns that into the end of the text,
        // so the last name is still taken and nothing is read beyond it.
        const size_t end = std::min(list.find('\0', at), list.size());
        names.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

std::optional<std::string> FirstDevice() {
    ULONG size = 0;
    if (Skf().EnumDev(TRUE, nullptr, &size) != SAR_OK || size == 0)
        return std::nullopt;
    std::string list(size, '\0');
    if (Skf().EnumDev(TRUE, list.data(), &size) != SAR_OK)
        return std::nullopt;
    // The second call may answer with fewer bytes than the first asked for, as a token can leave
    // in between; the minimum also keeps the list from growing past what was allocated.
    list.resize(std::min<size_t>(size, list.size()));
    const std::vector<std::string> names = SplitNames(list);
    if (names.empty())
        return std::nullopt;
    return names.front();
}

// Splits at white space, so an empty last field disappears: "have skf NAME " gives three words,
// not four. The readers of the lines tell their kinds apart by that count as well.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::string CodeText(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(code));
    return text;
}

// Gives an empty key when a number is zero or does not fit its field; KeysOf passes that on, and
// the test then stops at its check of the three keys.
OwnedPkey RsaPublicKey(ByteView modulus, ByteView exponent) {
    const ByteView n = WithoutLeadingZeros(modulus);
    const ByteView e = WithoutLeadingZeros(exponent);
    RSAPUBLICKEYBLOB blob{};
    if (n.empty() || n.size() > sizeof blob.Modulus || e.empty() || e.size() > sizeof blob.PublicExponent)
        return OwnedPkey();
    blob.AlgID = SGD_RSA;
    // Needs the stripped modulus: 128 bytes give 1024 bits, whereas one leading zero byte would
    // make it 1032.
    blob.BitLen = static_cast<ULONG>(n.size() * 8);
    // Both numbers are set against the end of their fields, with the zeros of the blob before
    // them. An exponent 01 00 01 thus takes the last three bytes.
    std::ranges::copy(n, blob.Modulus + sizeof blob.Modulus - n.size());
    std::ranges::copy(e, blob.PublicExponent + sizeof blob.PublicExponent - e.size());
    return RsaKeyOf(blob);
}

namespace {

// For an RSA key OpenSSL uses PKCS #1 v1.5 padding unless told otherwise, which is what both RSA
// interfaces sign with. The message is hashed here, so the caller passes the data and not its
// digest.
bool RsaPkcs1Verifies(const EVP_PKEY& key, const EVP_MD* digest, ByteView message, ByteView signature) {
    const Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    return context && EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, const_cast<EVP_PKEY*>(&key)) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

} // namespace

bool Verifies(const PublicKeys& keys, Interface where, ByteView data, ByteView signature) {
    switch (where) {
    case Interface::kPkcs11:
        return keys.p11 && RsaPkcs1Verifies(*keys.p11, EVP_sha256(), data, signature);
    case Interface::kSkf:
        return data.size() == 32 && OpenSslSm2Verify(keys.skf, data, signature);
    case Interface::kCsp: {
        // CryptoAPI puts the least significant byte first and OpenSSL expects the most significant
        // one first, so the bytes are turned round: 01 02 03 becomes 03 02 01.
        Bytes bigEndian(signature.rbegin(), signature.rend());
        return keys.csp && RsaPkcs1Verifies(*keys.csp, EVP_sha1(), data, bigEndian);
    }
    }
    return false;
}

std::string Report(const Figures& figures) {
    const auto count = [](const std::map<Interface, unsigned>& counts, Interface which) {
        const auto found = counts.find(which);
        return found == counts.end() ? 0u : found->second;
    };
    std::ostringstream out;
    for (const Interface which : kInterfaces)
        out << NameOf(which) << ": " << count(figures.operations, which) << " operations, "
            << count(figures.succeeded, which) << " succeeded\n";
    out << "signatures verified: " << figures.signatures << ", objects made: " << figures.made << "\n";
    for (const auto& [key, count] : figures.failures)
        out << "failed " << NameOf(key.first) << " " << CodeText(key.second) << ": " << count << "\n";
    out << "faults:";
    for (const auto& [fault, count] : figures.faults)
        out << " " << fault << " " << count;
    out << "\n";
    return out.str();
}

} // namespace useal::test::stress
