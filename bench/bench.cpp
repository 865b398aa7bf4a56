// ./dev bench: how fast the shipped DLL is, each row a ratio of two times taken in this one run.
//
// The program is a host program of the DLL: it loads it by name and reaches the PKCS#11 and GM/T 0016 functions by
// name and the CryptoAPI provider through the platform's Crypt* functions, on the simulated token that ./dev has
// brought up from factory blank with the default PINs. The other side of each row is called directly: Mbed TLS and
// OpenSSL, linked into this program, built as the DLL's own copies are.
//
// How each row is measured (every time is the best of a few runs, and where two times make a ratio their runs take
// turns, so that a busy spell of the machine weighs on both alike):
//   - Throughput rows (SHA-256, AES-CBC, SM3, SM2): the same input on both sides; the ratio is their time / ours, so
//     1.0 is as fast as the library called directly. Each side's result is checked against the other's. SHA-256 and
//     AES run as one C_Digest and one C_Encrypt of 64 MiB in a session of the logged-in user (the token uses no key
//     before the login, not even a session key), AES-128 with a session key. SM2 is one signature and one
//     verification of a 32-byte digest with the caller's key pair (SKF_ExtECCSign and SKF_ExtECCVerify), against
//     EVP_PKEY_sign and EVP_PKEY_verify with one context each, 200 times; OpenSSL verifies our signature once. Under
//     the SHA-256, SM3 and SM2 rows: the trace entries of one run of ours (one digest, one pair) at the cost of an
//     entry as the signature rows take it, and the library's time over the rest of ours, since every call of the
//     interface writes its entries.
//   - One signature through each interface, each with an RSA 2048 key pair generated on the token for it: C_SignInit
//     and C_Sign (SHA-256 with PKCS #1 v1.5); SKF_RSASignData of a SHA-256 DigestInfo; CryptCreateHash,
//     CryptHashData, CryptSignHash and CryptDestroyHash (SHA-1: the provider signs no SHA-256 hash). What a signature
//     cannot avoid is modelled as its trace entries times the cost of one entry, plus the time of its card commands;
//     the ratio is its time / that model, so 1.25 leaves a quarter on top for the module's own work. The entries are
//     counted in today's trace file; one costs the time of C_GetInfo, whose own work is a few checks in memory, over
//     the entries that C_GetInfo writes. The commands are those that the simulator's command log holds for the
//     signature, sent again by this program through SCardTransmit and timed: so the card's own work on them (its RSA
//     private-key operation) counts as the card's, not the module's. Should the card answer one of them otherwise
//     the second time, each command is taken at the cost of a cheap one (GET CHALLENGE) instead, and the row says so.
//   - C_Sign under load: C_SignInit and C_Sign with one session and one key pair on the token, and again with the
//     public and the private store filled with data objects until the token refused one for want of memory and 1000
//     sessions open; the ratio is loaded time / plain time. The store is emptied after each loaded turn, since the
//     other interfaces' key pairs need room.
//   - Memory and handles: the process's private bytes and handle count after 100 and after 5000 C_Sign calls.
//     "No growth" allows 256 KiB of private bytes (about 50 bytes a signature over the 4900, well below any buffer
//     left behind by a call) and 3 handles (a handle left by each call would show thousands), since the heap and the
//     platform's own threads move a little on their own. The private bytes are first seen to grow by a 1 MiB block
//     that is committed and written; where the platform gives no handle count, the handles are counted by asking
//     after each possible handle value.
//
// The table goes to the standard output; the exit code is 0 once every row was measured, whether or not its goal
// holds, and 1 when a step failed (which it says).
#include "measure.h"

#include "foundation/cryptoki.h"
#include "simulator/control/control.h"

#include <build_settings.h>
#include <useal_skf.h>

#include <wincrypt.h>
#include <winscard.h>

#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace useal::bench {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr wchar_t kDllName[] = L"PXTrambleCsp_6200MQ.dll";
// The name under which the installer registers the provider.
constexpr char kProviderName[] = "Keystrand uSeal6200MQ CSP For PX";
constexpr size_t kBulkBytes = 64u << 20;
constexpr int kBulkRuns = 5;
constexpr unsigned kToken = 0;

Bytes Pattern(size_t size) {
    Bytes data(size);
    uint32_t state = 0x12345678;
    for (uint8_t& byte : data) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return data;
}

CK_UTF8CHAR_PTR UserPin() {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(settings::kDefaultUserPin));
}
constexpr CK_ULONG kUserPinLength = sizeof settings::kDefaultUserPin - 1;

// ---- The DLL's exports

// After a call of the platform's, whose error code is read only once the call has returned.
void CheckWin(BOOL ok, const char* what) {
    if (!ok)
        Fail(what, GetLastError());
}

template <class Function>
Function Export(HMODULE dll, const char* name) {
    const auto function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    Check(function != nullptr, std::string("looking up ") + name);
    return function;
}

struct Skf {
#define USEAL_BENCH_SKF(X)                                                                                             \
    X(SKF_EnumDev)                                                                                                     \
    X(SKF_ConnectDev)                                                                                                  \
    X(SKF_DisConnectDev)                                                                                               \
    X(SKF_EnumApplication)                                                                                             \
    X(SKF_OpenApplication)                                                                                             \
    X(SKF_CloseApplication)                                                                                            \
    X(SKF_VerifyPIN)                                                                                                   \
    X(SKF_CreateContainer)                                                                                             \
    X(SKF_CloseContainer)                                                                                              \
    X(SKF_GenRSAKeyPair)                                                                                               \
    X(SKF_RSASignData)                                                                                                 \
    X(SKF_DigestInit)                                                                                                  \
    X(SKF_Digest)                                                                                                      \
    X(SKF_CloseHandle)                                                                                                 \
    X(SKF_ExtECCSign)                                                                                                  \
    X(SKF_ExtECCVerify)
#define USEAL_BENCH_SKF_MEMBER(name) decltype(&::name) name = nullptr;
    USEAL_BENCH_SKF(USEAL_BENCH_SKF_MEMBER)
#undef USEAL_BENCH_SKF_MEMBER
};

struct Dll {
    const CK_FUNCTION_LIST* p11 = nullptr;
    const AUX_FUNCTION_LIST* aux = nullptr;
    Skf skf;
};

Dll Load() {
    const HMODULE dll = LoadLibraryW(kDllName);
    CheckWin(dll != nullptr, "loading the DLL");
    Dll loaded;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_RV rv = Export<CK_C_GetFunctionList>(dll, "C_GetFunctionList")(&p11);
    Check(rv == CKR_OK, "C_GetFunctionList", rv);
    loaded.p11 = p11;
    AUX_FUNCTION_LIST* aux = nullptr;
    rv = Export<CK_E_GetAuxFunctionList>(dll, "E_GetAuxFunctionList")(&aux);
    Check(rv == CKR_OK, "E_GetAuxFunctionList", rv);
    loaded.aux = aux;
#define USEAL_BENCH_SKF_LOOKUP(name) loaded.skf.name = Export<decltype(&::name)>(dll, #name);
    USEAL_BENCH_SKF(USEAL_BENCH_SKF_LOOKUP)
#undef USEAL_BENCH_SKF_LOOKUP
    return loaded;
}

void CheckRv(CK_RV rv, const char* what) {
    Check(rv == CKR_OK, what, rv);
}
void CheckSar(ULONG result, const char* what) {
    Check(result == SAR_OK, what, result);
}

// ---- Throughput

// A trace entry's cost is the time of C_GetInfo, whose own work is a few checks in memory, over the entries that it
// writes: the entries of one call, and the time of one call as the best of a batch.
double InfoEntries(const CK_FUNCTION_LIST& p11) {
    CK_INFO info{};
    CheckRv(p11.C_GetInfo(&info), "C_GetInfo");
    const TraceCounter trace;
    CheckRv(p11.C_GetInfo(&info), "C_GetInfo");
    const double entries = static_cast<double>(trace.Entries());
    Check(entries > 0, "C_GetInfo writing a trace entry");
    return entries;
}

double InfoTime(const CK_FUNCTION_LIST& p11) {
    constexpr int kInfoBatch = 10;
    CK_INFO info{};
    return BestOf(1,
                  [&] {
                      for (int i = 0; i < kInfoBatch; ++i)
                          CheckRv(p11.C_GetInfo(&info), "C_GetInfo");
                  }) /
           kInfoBatch;
}

// Under a throughput row of an interface whose every call writes trace entries: the entries of one run of ours at
// the cost of one, and their time over the rest of ours.
std::string TraceDetail(const CK_FUNCTION_LIST& p11, const char* run, double entries, double ours, double theirs,
                        const std::function<std::string(double)>& shown) {
    const double infoEntries = InfoEntries(p11);
    double infoTime = 1e9;
    for (int round = 0; round < 5; ++round)
        infoTime = std::min(infoTime, InfoTime(p11));
    const double unit = infoTime / infoEntries;
    const double trace = entries * unit;
    char detail[200];
    std::snprintf(detail, sizeof detail,
                  "%.0f trace entries %s (%s, %.0f%% of ours, at %s each); the rest of ours is %s, theirs / that is "
                  "%.2f",
                  entries, run, shown(trace).c_str(), 100 * trace / ours, Micros(unit).c_str(),
                  shown(ours - trace).c_str(), theirs / (ours - trace));
    return detail;
}

Row DigestRow(const CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, const Bytes& data) {
    std::array<uint8_t, 32> ours{}, theirs{};
    const auto ourRun = [&] {
        CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
        CheckRv(p11.C_DigestInit(session, &mechanism), "C_DigestInit");
        CK_ULONG length = ours.size();
        CheckRv(p11.C_Digest(session, const_cast<uint8_t*>(data.data()), static_cast<CK_ULONG>(data.size()),
                             ours.data(), &length),
                "C_Digest");
    };
    const auto theirRun = [&] {
        Check(mbedtls_sha256_ret(data.data(), data.size(), theirs.data(), 0) == 0, "mbedtls_sha256_ret");
    };
    const auto [ourTime, theirTime] = BestInTurn(kBulkRuns, ourRun, theirRun);
    Check(ours == theirs, "comparing the SHA-256 digests");
    const TraceCounter trace;
    ourRun();
    const double entries = static_cast<double>(trace.Entries());
    return {"SHA-256 of 64 MiB, C_Digest / Mbed TLS",
            Millis(ourTime),
            Millis(theirTime),
            theirTime / ourTime,
            ">= 0.95",
            theirTime / ourTime >= 0.95,
            TraceDetail(p11, "a run", entries, ourTime, theirTime, Millis)};
}

Row EncryptRow(const CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, const Bytes& data) {
    Bytes keyValue = Pattern(16 + 16);
    const Bytes iv(keyValue.begin() + 16, keyValue.end());
    keyValue.resize(16);
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE keyTemplate[] = {
        {CKA_CLASS, &secret, sizeof secret},
        {CKA_KEY_TYPE, &aes, sizeof aes},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_VALUE, keyValue.data(), static_cast<CK_ULONG>(keyValue.size())},
    };
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CheckRv(p11.C_CreateObject(session, keyTemplate, std::size(keyTemplate), &key), "C_CreateObject of an AES key");

    Bytes ours(data.size()), theirs(data.size());
    const auto ourRun = [&] {
        CK_MECHANISM mechanism{CKM_AES_CBC, const_cast<uint8_t*>(iv.data()), static_cast<CK_ULONG>(iv.size())};
        CheckRv(p11.C_EncryptInit(session, &mechanism, key), "C_EncryptInit");
        CK_ULONG length = static_cast<CK_ULONG>(ours.size());
        CheckRv(p11.C_Encrypt(session, const_cast<uint8_t*>(data.data()), static_cast<CK_ULONG>(data.size()),
                              ours.data(), &length),
                "C_Encrypt");
        Check(length == data.size(), "the length of C_Encrypt's answer", length);
    };
    mbedtls_aes_context context;
    mbedtls_aes_init(&context);
    Check(mbedtls_aes_setkey_enc(&context, keyValue.data(), 128) == 0, "mbedtls_aes_setkey_enc");
    const auto theirRun = [&] {
        uint8_t chain[16];
        std::memcpy(chain, iv.data(), sizeof chain);
        Check(mbedtls_aes_crypt_cbc(&context, MBEDTLS_AES_ENCRYPT, data.size(), chain, data.data(), theirs.data()) == 0,
              "mbedtls_aes_crypt_cbc");
    };
    const auto [ourTime, theirTime] = BestInTurn(kBulkRuns, ourRun, theirRun);
    mbedtls_aes_free(&context);
    p11.C_DestroyObject(session, key);
    Check(ours == theirs, "comparing the AES-CBC ciphertexts");
    return {"AES-128-CBC of 64 MiB, C_Encrypt / Mbed TLS",
            Millis(ourTime),
            Millis(theirTime),
            theirTime / ourTime,
            ">= 0.9",
            theirTime / ourTime >= 0.9};
}

Row Sm3Row(const CK_FUNCTION_LIST& p11, const Skf& skf, DEVHANDLE device, const Bytes& data) {
    std::array<uint8_t, 32> ours{}, theirs{};
    const auto ourRun = [&] {
        HANDLE hash = nullptr;
        CheckSar(skf.SKF_DigestInit(device, SGD_SM3, nullptr, nullptr, 0, &hash), "SKF_DigestInit");
        ULONG length = ours.size();
        CheckSar(skf.SKF_Digest(hash, const_cast<uint8_t*>(data.data()), static_cast<ULONG>(data.size()), ours.data(),
                                &length),
                 "SKF_Digest");
        skf.SKF_CloseHandle(hash);
    };
    const auto theirRun = [&] {
        unsigned length = 0;
        Check(EVP_Digest(data.data(), data.size(), theirs.data(), &length, EVP_sm3(), nullptr) == 1, "EVP_Digest");
    };
    const auto [ourTime, theirTime] = BestInTurn(kBulkRuns, ourRun, theirRun);
    Check(ours == theirs, "comparing the SM3 digests");
    const TraceCounter trace;
    ourRun();
    const double entries = static_cast<double>(trace.Entries());
    return {"SM3 of 64 MiB, SKF_Digest / OpenSSL",
            Millis(ourTime),
            Millis(theirTime),
            theirTime / ourTime,
            ">= 1.0",
            theirTime / ourTime >= 1.0,
            TraceDetail(p11, "a run", entries, ourTime, theirTime, Millis)};
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The DER signature that OpenSSL verifies, of r || s as the interface gives them in 64-byte fields.
Bytes DerSignature(const ECCSIGNATUREBLOB& signature) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.r + 32, 32, nullptr), BN_bin2bn(signature.s + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + std::max(length, 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

Row Sm2Row(const CK_FUNCTION_LIST& p11, const Skf& skf, DEVHANDLE device) {
    constexpr int kPairs = 200;
    const Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    Check(key != nullptr, "generating an SM2 key with OpenSSL");
    // The interface's blobs hold each number right-aligned in a 64-byte field.
    ECCPRIVATEKEYBLOB privateBlob{};
    ECCPUBLICKEYBLOB publicBlob{};
    privateBlob.BitLen = publicBlob.BitLen = 256;
    uint8_t point[65];
    size_t size = 0;
    Check(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size) &&
              size == sizeof point,
          "reading the SM2 public key");
    std::memcpy(publicBlob.XCoordinate + 32, point + 1, 32);
    std::memcpy(publicBlob.YCoordinate + 32, point + 33, 32);
    BIGNUM* d = nullptr;
    Check(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1, "reading the SM2 private key");
    BN_bn2binpad(d, privateBlob.PrivateKey + 32, 32);
    BN_clear_free(d);
    Bytes digest = Pattern(32);

    ECCSIGNATUREBLOB signature{};
    const auto ourRun = [&] {
        for (int i = 0; i < kPairs; ++i) {
            CheckSar(skf.SKF_ExtECCSign(device, &privateBlob, digest.data(), 32, &signature), "SKF_ExtECCSign");
            CheckSar(skf.SKF_ExtECCVerify(device, &publicBlob, digest.data(), 32, &signature), "SKF_ExtECCVerify");
        }
    };
    const PkeyContext signing(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    const PkeyContext verifying(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    Check(signing && verifying && EVP_PKEY_sign_init(signing.get()) == 1 && EVP_PKEY_verify_init(verifying.get()) == 1,
          "making OpenSSL's SM2 contexts");
    CheckSar(skf.SKF_ExtECCSign(device, &privateBlob, digest.data(), 32, &signature), "SKF_ExtECCSign");
    const Bytes ourDer = DerSignature(signature);
    Check(EVP_PKEY_verify(verifying.get(), ourDer.data(), ourDer.size(), digest.data(), 32) == 1,
          "OpenSSL's verification of our SM2 signature");
    uint8_t der[80];
    const auto theirRun = [&] {
        for (int i = 0; i < kPairs; ++i) {
            size_t length = sizeof der;
            Check(EVP_PKEY_sign(signing.get(), der, &length, digest.data(), 32) == 1, "EVP_PKEY_sign");
            Check(EVP_PKEY_verify(verifying.get(), der, length, digest.data(), 32) == 1, "EVP_PKEY_verify");
        }
    };
    const auto [ourTime, theirTime] = BestInTurn(3, ourRun, theirRun);

    const TraceCounter trace;
    CheckSar(skf.SKF_ExtECCSign(device, &privateBlob, digest.data(), 32, &signature), "SKF_ExtECCSign");
    CheckSar(skf.SKF_ExtECCVerify(device, &publicBlob, digest.data(), 32, &signature), "SKF_ExtECCVerify");
    const double entries = static_cast<double>(trace.Entries());
    const double pair = ourTime / kPairs;
    return {"SM2 sign + verify, SKF_ExtECC* / OpenSSL",
            Micros(pair),
            Micros(theirTime / kPairs),
            theirTime / ourTime,
            ">= 0.8",
            theirTime / ourTime >= 0.8,
            TraceDetail(p11, "a pair", entries, pair, theirTime / kPairs, Micros)};
}

// ---- One signature through each interface

// This program's own link to the token's card, beside the module's, through the platform's smart-card functions.
class CardLink {
public:
    CardLink() {
        LONG result = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context);
        Check(result == SCARD_S_SUCCESS, "SCardEstablishContext", result);
        wchar_t readers[1024] = {};
        DWORD size = static_cast<DWORD>(std::size(readers));
        result = SCardListReadersW(m_context, nullptr, readers, &size);
        Check(result == SCARD_S_SUCCESS, "SCardListReaders", result);
        DWORD protocol = 0;
        result = SCardConnectW(m_context, readers, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_card,
                               &protocol);
        Check(result == SCARD_S_SUCCESS, "SCardConnect", result);
        m_sending = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    }
    ~CardLink() {
        SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        SCardReleaseContext(m_context);
    }
    CardLink(const CardLink&) = delete;
    CardLink& operator=(const CardLink&) = delete;

    // The card's answer, status word included.
    Bytes Send(const Bytes& command) const {
        Bytes answer(4096);
        DWORD length = static_cast<DWORD>(answer.size());
        const LONG sent = SCardTransmit(m_card, m_sending, command.data(), static_cast<DWORD>(command.size()), nullptr,
                                        answer.data(), &length);
        Check(sent == SCARD_S_SUCCESS, "SCardTransmit", sent);
        answer.resize(length);
        return answer;
    }

private:
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_card = 0;
    const SCARD_IO_REQUEST* m_sending = nullptr;
};

// The cost of a cheap card command's round trip: GET CHALLENGE, sent by this program itself.
double CommandUnit(const CardLink& card) {
    constexpr int kBatch = 50;
    const Bytes getChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};
    const double time = BestOf(5, [&] {
        for (int i = 0; i < kBatch; ++i)
            Check(card.Send(getChallenge).size() == 10, "GET CHALLENGE");
    });
    std::printf("a cheap card command's round trip: %s (GET CHALLENGE through SCardTransmit)\n",
                Micros(time / kBatch).c_str());
    return time / kBatch;
}

uint16_t StatusWord(const Bytes& answer) {
    return answer.size() < 2 ? 0 : static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

// A signature's trace share is its entries at the cost of one, which is the time of C_GetInfo (whose own work is a
// few checks in memory) over the entries that it writes, timed in turn with the signature so that a busy spell of the
// machine weighs on both alike. Its card share is the time of its own commands, as the simulator logged them, sent
// again by this program: the card's work on them (the RSA private-key operation above all) counts as the card's.
// When the card answers a command sent again otherwise than it answered the module, the share falls back to the
// cheap command's cost for each command.
Row SignatureRow(const char* what, const CK_FUNCTION_LIST& p11, const CardLink& card, double commandUnit,
                 const std::function<void()>& sign) {
    sign();
    simulator::ClearCommandLog(kToken);
    const TraceCounter trace;
    sign();
    std::vector<Bytes> commands;
    std::vector<uint16_t> statusWords;
    for (const simulator::Exchange& exchange : simulator::CommandLog(kToken)) {
        commands.push_back(exchange.command);
        statusWords.push_back(StatusWord(exchange.answer));
    }
    const double entries = static_cast<double>(trace.Entries());
    bool replayed = true;
    for (size_t i = 0; i < commands.size(); ++i)
        replayed = replayed && StatusWord(card.Send(commands[i])) == statusWords[i];
    double cardTime = static_cast<double>(commands.size()) * commandUnit;
    if (replayed)
        cardTime = BestOf(5, [&] {
            for (const Bytes& command : commands)
                card.Send(command);
        });

    const double infoEntries = InfoEntries(p11);
    double time = 1e9, infoTime = 1e9;
    for (int round = 0; round < 15; ++round) {
        time = std::min(time, BestOf(1, sign));
        infoTime = std::min(infoTime, InfoTime(p11));
    }
    const double entryUnit = infoTime / infoEntries;
    const double traceTime = entries * entryUnit;
    const double ratio = time / (traceTime + cardTime);
    char detail[320];
    std::snprintf(detail, sizeof detail,
                  "%.0f trace entries (%s, %.0f%% of the signature, at %s each), %zu card commands (%s, %.0f%%, %s)",
                  entries, Millis(traceTime).c_str(), 100 * traceTime / time, Micros(entryUnit).c_str(),
                  commands.size(), Millis(cardTime).c_str(), 100 * cardTime / time,
                  replayed ? "sent again" : "at the cheap command's cost");
    return {what, Millis(time), Millis(traceTime + cardTime), ratio, "<= 1.25", ratio <= 1.25, detail};
}

// A SHA-256 with PKCS #1 v1.5 signature of the message by the token's key.
void P11Sign(const CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    static const char kMessage[] = "I agree to the terms of this contract.";
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CheckRv(p11.C_SignInit(session, &mechanism, key), "C_SignInit");
    uint8_t signature[256];
    CK_ULONG length = sizeof signature;
    CheckRv(p11.C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(kMessage)), sizeof kMessage - 1,
                       signature, &length),
            "C_Sign");
}

CK_OBJECT_HANDLE GenerateP11Pair(const CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    char label[] = "bench";
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes},          {CKA_VERIFY, &yes, sizeof yes},
        {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
        {CKA_LABEL, label, sizeof label - 1},
    };
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &yes, sizeof yes},      {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},  {CKA_LABEL, label, sizeof label - 1},
    };
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
    CheckRv(p11.C_GenerateKeyPair(session, &mechanism, publicTemplate, std::size(publicTemplate), privateTemplate,
                                  std::size(privateTemplate), &publicKey, &privateKey),
            "C_GenerateKeyPair");
    return privateKey;
}

struct SkfContainer {
    HAPPLICATION application = nullptr;
    HCONTAINER container = nullptr;
};

SkfContainer SkfSigningContainer(const Skf& skf, DEVHANDLE device) {
    char names[256] = {};
    ULONG size = sizeof names;
    CheckSar(skf.SKF_EnumApplication(device, names, &size), "SKF_EnumApplication");
    SkfContainer opened;
    CheckSar(skf.SKF_OpenApplication(device, names, &opened.application), "SKF_OpenApplication");
    ULONG tries = 0;
    CheckSar(skf.SKF_VerifyPIN(opened.application, USER_TYPE, const_cast<char*>(settings::kDefaultUserPin), &tries),
             "SKF_VerifyPIN");
    CheckSar(skf.SKF_CreateContainer(opened.application, const_cast<char*>("bench"), &opened.container),
             "SKF_CreateContainer");
    RSAPUBLICKEYBLOB blob{};
    CheckSar(skf.SKF_GenRSAKeyPair(opened.container, 2048, &blob), "SKF_GenRSAKeyPair");
    return opened;
}

void SkfSign(const Skf& skf, HCONTAINER container) {
    // The DER prefix of a SHA-256 DigestInfo, then a digest.
    static const uint8_t kDigestInfo[51] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20, 0x5A};
    uint8_t signature[256];
    ULONG length = sizeof signature;
    CheckSar(skf.SKF_RSASignData(container, const_cast<uint8_t*>(kDigestInfo), sizeof kDigestInfo, signature, &length),
             "SKF_RSASignData");
}

HCRYPTPROV CspSigningContext() {
    HCRYPTPROV any = 0, context = 0;
    CheckWin(CryptAcquireContextA(&any, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT),
             "CryptAcquireContext without container");
    CheckWin(CryptSetProvParam(any, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(settings::kDefaultUserPin), 0),
             "giving the PIN to the provider");
    CheckWin(CryptAcquireContextA(&context, "bench-csp", kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET | CRYPT_SILENT),
             "CryptAcquireContext of a new container");
    CryptReleaseContext(any, 0);
    HCRYPTKEY pair = 0;
    CheckWin(CryptGenKey(context, AT_SIGNATURE, 2048u << 16, &pair), "CryptGenKey");
    CryptDestroyKey(pair);
    return context;
}

void CspSign(HCRYPTPROV context) {
    static const char kMessage[] = "I agree to the terms of this contract.";
    HCRYPTHASH hash = 0;
    CheckWin(CryptCreateHash(context, CALG_SHA1, 0, 0, &hash), "CryptCreateHash");
    CheckWin(CryptHashData(hash, reinterpret_cast<const BYTE*>(kMessage), sizeof kMessage - 1, 0), "CryptHashData");
    BYTE signature[256];
    DWORD length = sizeof signature;
    CheckWin(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, signature, &length), "CryptSignHash");
    CryptDestroyHash(hash);
}

// ---- C_Sign under load, and what 5000 signatures leave behind

Row GrowthRow(const std::function<void()>& sign) {
    // The counter must see a growth of the size allowed, or "no growth" would say nothing.
    const ProcessFigures before = Figures();
    void* probe = VirtualAlloc(nullptr, 1 << 20, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    Check(probe != nullptr, "committing a probe of 1 MiB", GetLastError());
    std::memset(probe, 1, 1 << 20);
    const double probeGrowth = static_cast<double>(Figures().privateBytes) - static_cast<double>(before.privateBytes);
    VirtualFree(probe, 0, MEM_RELEASE);
    Check(probeGrowth >= 1 << 20, "the private bytes seeing 1 MiB committed", static_cast<unsigned long>(probeGrowth));

    for (int i = 0; i < 100; ++i)
        sign();
    const ProcessFigures early = Figures();
    for (int i = 100; i < 5000; ++i)
        sign();
    const ProcessFigures late = Figures();
    const double bytesGrowth = static_cast<double>(late.privateBytes) - static_cast<double>(early.privateBytes);
    const long handleGrowth = static_cast<long>(late.handles) - static_cast<long>(early.handles);
    const bool met = bytesGrowth <= 256.0 * 1024 && handleGrowth <= 3;
    char ours[64], theirs[64], detail[160];
    std::snprintf(ours, sizeof ours, "%.0f KiB, %lu handles", late.privateBytes / 1024.0,
                  static_cast<unsigned long>(late.handles));
    std::snprintf(theirs, sizeof theirs, "%.0f KiB, %lu handles", early.privateBytes / 1024.0,
                  static_cast<unsigned long>(early.handles));
    std::snprintf(detail, sizeof detail, "%+.0f KiB of private bytes and %+ld handles from 100 to 5000 C_Sign calls%s",
                  bytesGrowth / 1024, handleGrowth,
                  late.handlesProbed ? " (handles counted by probing: the platform gives no count)" : "");
    return {"private bytes, handles: 5000 / 100 C_Sign",
            ours,
            theirs,
            static_cast<double>(late.privateBytes) / static_cast<double>(std::max<uint64_t>(early.privateBytes, 1)),
            "no growth (+256 KiB, +3)",
            met,
            detail};
}

// Data objects until the token refuses one: so many in each store.
struct Filled {
    int publicObjects = 0;
    int privateObjects = 0;
    std::vector<CK_OBJECT_HANDLE> handles;
};

Filled FillStore(const CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session) {
    Filled filled;
    const Bytes value = Pattern(64);
    for (const bool inPrivate : {false, true}) {
        int& count = inPrivate ? filled.privateObjects : filled.publicObjects;
        for (; count < 4000; ++count) {
            CK_OBJECT_CLASS data = CKO_DATA;
            CK_BBOOL yes = CK_TRUE, isPrivate = inPrivate ? CK_TRUE : CK_FALSE;
            char label[32];
            const int labelLength = std::snprintf(label, sizeof label, "fill-%d-%d", inPrivate, count);
            CK_ATTRIBUTE object[] = {
                {CKA_CLASS, &data, sizeof data},
                {CKA_TOKEN, &yes, sizeof yes},
                {CKA_PRIVATE, &isPrivate, sizeof isPrivate},
                {CKA_LABEL, label, static_cast<CK_ULONG>(labelLength)},
                {CKA_VALUE, const_cast<uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())},
            };
            CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
            const CK_RV rv = p11.C_CreateObject(session, object, std::size(object), &handle);
            if (rv == CKR_DEVICE_MEMORY)
                break;
            CheckRv(rv, "C_CreateObject of a data object");
            filled.handles.push_back(handle);
        }
    }
    return filled;
}

int Run() {
    const Dll dll = Load();
    const CK_FUNCTION_LIST& p11 = *dll.p11;
    const Skf& skf = dll.skf;
    std::vector<Row> rows;

    CheckRv(p11.C_Initialize(nullptr), "C_Initialize");
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CheckRv(p11.C_GetSlotList(CK_TRUE, &slot, &count), "C_GetSlotList");
    Check(count == 1, "finding the token", count);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CheckRv(p11.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), "C_OpenSession");

    char devices[256] = {};
    ULONG size = sizeof devices;
    CheckSar(skf.SKF_EnumDev(TRUE, devices, &size), "SKF_EnumDev");
    DEVHANDLE device = nullptr;
    CheckSar(skf.SKF_ConnectDev(devices, &device), "SKF_ConnectDev");

    // The token lets no key be used before its user logs in, not even a session key.
    CheckRv(p11.C_Login(session, CKU_USER, UserPin(), kUserPinLength), "C_Login");

    std::printf("bench: throughput, %d runs of each side\n", kBulkRuns);
    std::fflush(stdout);
    {
        const Bytes data = Pattern(kBulkBytes);
        rows.push_back(DigestRow(p11, session, data));
        rows.push_back(EncryptRow(p11, session, data));
        rows.push_back(Sm3Row(p11, skf, device, data));
    }
    rows.push_back(Sm2Row(p11, skf, device));

    std::printf("bench: 5000 times C_Sign\n");
    std::fflush(stdout);
    const CK_OBJECT_HANDLE key = GenerateP11Pair(p11, session);
    const auto p11Sign = [&] { P11Sign(p11, session, key); };
    p11Sign();
    const Row growth = GrowthRow(p11Sign);

    std::printf("bench: one signature through each interface\n");
    std::fflush(stdout);
    const CardLink card;
    const double commandUnit = CommandUnit(card);
    rows.push_back(SignatureRow("one signature, C_Sign / trace + card", p11, card, commandUnit, p11Sign));

    std::printf("bench: C_Sign with a full store and 1000 sessions\n");
    std::fflush(stdout);
    // In turn with the plain case, three times, so that a busy spell of the machine does not decide the ratio; the
    // store is emptied again after each, since the other interfaces' key pairs need room.
    double plainSign = 1e9, loadedSign = 1e9;
    Filled filled;
    for (int round = 0; round < 3; ++round) {
        plainSign = std::min(plainSign, BestOf(15, p11Sign));
        filled = FillStore(p11, session);
        std::vector<CK_SESSION_HANDLE> sessions;
        for (int i = 1; i < 1000; ++i) {
            CK_SESSION_HANDLE more = CK_INVALID_HANDLE;
            CheckRv(p11.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &more),
                    "C_OpenSession of the 1000");
            sessions.push_back(more);
        }
        loadedSign = std::min(loadedSign, BestOf(15, p11Sign));
        for (const CK_SESSION_HANDLE more : sessions)
            CheckRv(p11.C_CloseSession(more), "C_CloseSession");
        for (const CK_OBJECT_HANDLE object : filled.handles)
            CheckRv(p11.C_DestroyObject(session, object), "C_DestroyObject of a data object");
    }
    char detail[160];
    std::snprintf(detail, sizeof detail,
                  "%d public and %d private data objects of 64 bytes filled the store beside the key pair; 1000 "
                  "sessions",
                  filled.publicObjects, filled.privateObjects);
    const Row loaded{"C_Sign, 1000 sessions + full store / one",
                     Millis(loadedSign),
                     Millis(plainSign),
                     loadedSign / plainSign,
                     "<= 1.2",
                     loadedSign / plainSign <= 1.2,
                     detail};

    const SkfContainer container = SkfSigningContainer(skf, device);
    rows.push_back(SignatureRow("one signature, SKF_RSASignData / trace + card", p11, card, commandUnit,
                                [&] { SkfSign(skf, container.container); }));
    const HCRYPTPROV provider = CspSigningContext();
    rows.push_back(SignatureRow("one signature, CryptSignHash / trace + card", p11, card, commandUnit,
                                [&] { CspSign(provider); }));

    rows.push_back(loaded);
    rows.push_back(growth);

    PrintTable(rows);

    CryptReleaseContext(provider, 0);
    skf.SKF_CloseContainer(container.container);
    skf.SKF_CloseApplication(container.application);
    skf.SKF_DisConnectDev(device);
    p11.C_Finalize(nullptr);
    return 0;
}

} // namespace
} // namespace useal::bench

int main() {
    return useal::bench::Run();
}
