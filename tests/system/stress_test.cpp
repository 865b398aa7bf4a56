// Four processes of four threads each sign and store through the three interfaces on one token while the test
// resets it, pulls and plugs it, kills one of them and stops and resumes the smart-card service. No
// process may hang or crash, every signature that a call returned must verify, every object whose creation succeeded
// must be on the card afterwards, and the user PIN must have as many tries left as before. A second test pulls the
// token after each count of commands of one object creation in turn.
#include "stress_support.h"

#include "simulator/control/control.h"
#include "support/hex.h"
#include "support/peer.h"
#include "support/shipped_dll.h"

#include <build_settings.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace useal::test::stress {
namespace {

namespace sim = simulator;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr unsigned kProcesses = 4;
// Work seeds its generator with 16 times the process number plus the thread number, so up to 16
// threads a process get seeds of their own; a seventeenth would repeat the first thread of the
// next process.
constexpr unsigned kThreads = 4;
// A process that says nothing for so long hangs; so does one that takes longer to stop.
constexpr auto kAnswerBound = std::chrono::seconds(20);
// After the last fault, how long the processes work on a token left alone: each must then succeed again.
constexpr auto kQuietTime = std::chrono::seconds(6);
// What a thread makes at most: the store and the application's file directory are finite, and so is a long run.
constexpr unsigned kObjectsPerThread = 3;
// Processes numbered 0 to 7 make objects and files; replacements of killed ones count on from 4,
// so later ones just use the keys. At three objects a thread and one file a process that bounds a
// run to 8 x 4 x 3 = 96 reported objects and 8 files.
constexpr unsigned kProcessesThatMake = 8;
constexpr DWORD kKilled = ERROR_PROCESS_ABORTED;

CK_UTF8CHAR_PTR UserPin() {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(settings::kDefaultUserPin));
}
// The terminator is not part of a PKCS#11 PIN, which goes with its length. This needs the setting
// to be an array: sizeof a pointer would compile and give a wrong length.
constexpr CK_ULONG kUserPinLength = sizeof settings::kDefaultUserPin - 1;

std::string PinText() {
    return settings::kDefaultUserPin;
}

// The flag lets the library use the system's locks. Without it and without lock functions, PKCS#11
// lets a library assume that no two threads call it at once, which the workers' threads do.
CK_RV InitialiseForThreads() {
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = CKF_OS_LOCKING_OK;
    return P11().C_Initialize(&arguments);
}

// Asks for slots with a token present. An empty list is a success to the library but a failure to
// the callers here, so it becomes CKR_TOKEN_NOT_PRESENT, a code that the table of expected
// failures accepts. The slot is left unset on failure.
CK_RV FirstSlot(CK_SLOT_ID& slot) {
    CK_SLOT_ID slots[4];
    CK_ULONG count = std::size(slots);
    if (const CK_RV rv = P11().C_GetSlotList(CK_TRUE, slots, &count); rv != CKR_OK)
        return rv;
    if (count == 0)
        return CKR_TOKEN_NOT_PRESENT;
    slot = slots[0];
    return CKR_OK;
}

// An attribute's value, or the call's failure.
CK_RV ReadAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes& value) {
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    if (const CK_RV rv = P11().C_GetAttributeValue(session, object, &attribute, 1); rv != CKR_OK)
        return rv;
    // The first call, without a buffer, gave the length; the second fills the buffer. If that one
    // fails, for example because the token left in between, value may hold nothing but these
    // zeros, so the caller must look at the result first.
    value.assign(attribute.ulValueLen, 0);
    attribute.pValue = value.data();
    return P11().C_GetAttributeValue(session, object, &attribute, 1);
}

CK_RV FindObjects(CK_SESSION_HANDLE session, std::span<CK_ATTRIBUTE> pattern, std::vector<CK_OBJECT_HANDLE>& found) {
    found.clear();
    if (const CK_RV rv = P11().C_FindObjectsInit(session, pattern.data(), static_cast<CK_ULONG>(pattern.size()));
        rv != CKR_OK)
        return rv;
    CK_RV rv = CKR_OK;
    for (;;) {
        CK_OBJECT_HANDLE some[32];
        CK_ULONG count = 0;
        rv = P11().C_FindObjects(session, some, std::size(some), &count);
        if (rv != CKR_OK || count == 0)
            break;
        found.insert(found.end(), some, some + count);
    }
    // Ends the search even after an error, because a session has room for one search at a time and
    // the next C_FindObjectsInit would otherwise answer CKR_OPERATION_ACTIVE. An error of the
    // search itself takes precedence over one of the ending.
    const CK_RV ended = P11().C_FindObjectsFinal(session);
    return rv != CKR_OK ? rv : ended;
}

// The class is part of the pattern because the public key carries the same label. A search that
// finds nothing is still CKR_OK, with the key set to CK_INVALID_HANDLE; P11Work::Ready needs that
// difference to tell a lost login from a failed call.
CK_RV FindSigningKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE& key) {
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE pattern[] = {
        {CKA_CLASS, &privateKey, sizeof privateKey},
        {CKA_LABEL, const_cast<char*>(kP11KeyLabel), sizeof kP11KeyLabel - 1},
    };
    std::vector<CK_OBJECT_HANDLE> found;
    if (const CK_RV rv = FindObjects(session, pattern, found); rv != CKR_OK)
        return rv;
    key = found.empty() ? CK_INVALID_HANDLE : found.front();
    return CKR_OK;
}

// ---- The process that makes the keys

void PrepareP11Key(PeerLink& parent) {
    ASSERT_EQ(InitialiseForThreads(), CKR_OK);
    CK_SLOT_ID slot = 0;
    ASSERT_EQ(FirstSlot(slot), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(P11().C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    // The SKF PIN verification before logged the token's user in.
    const CK_RV login = P11().C_Login(session, CKU_USER, UserPin(), kUserPinLength);
    ASSERT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << login;
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    char* label = const_cast<char*>(kP11KeyLabel);
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_MODULUS_BITS, &bits, sizeof bits},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
        {CKA_LABEL, label, sizeof kP11KeyLabel - 1},
    };
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_LABEL, label, sizeof kP11KeyLabel - 1},
    };
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    ASSERT_EQ(P11().C_GenerateKeyPair(session, &mechanism, publicTemplate, std::size(publicTemplate), privateTemplate,
                                      std::size(privateTemplate), &publicKey, &privateKey),
              CKR_OK);
    Bytes modulus;
    Bytes publicExponent;
    ASSERT_EQ(ReadAttribute(session, publicKey, CKA_MODULUS, modulus), CKR_OK);
    ASSERT_EQ(ReadAttribute(session, publicKey, CKA_PUBLIC_EXPONENT, publicExponent), CKR_OK);
    // The session must stay open here: closing a process's last session with the token ends its
    // login, which PrepareCspKey still needs. C_Finalize in the role closes it.
    parent.Send("key p11 " + ToHex(modulus) + " " + ToHex(publicExponent));
}

// Connects the first device, opens the test's application and tells the test the user PIN's tries left.
void OpenApplicationAndSendTries(PeerLink& parent, DEVHANDLE& device, HAPPLICATION& application) {
    // The handles go to the caller, which closes them. A failed assertion leaves just this
    // function, so the caller has to ask HasFatalFailure before it uses them. The names are copied
    // because the interface takes writable text.
    const std::optional<std::string> name = FirstDevice();
    ASSERT_TRUE(name);
    std::string deviceName = *name;
    ASSERT_EQ(Skf().ConnectDev(deviceName.data(), &device), SAR_OK);
    std::string applicationName = kSkfApplication;
    ASSERT_EQ(Skf().OpenApplication(device, applicationName.data(), &application), SAR_OK);
    ULONG most = 0;
    ULONG left = 0;
    BOOL isDefault = FALSE;
    // The tries are read before this process verifies a PIN, as a right PIN resets the counter and
    // would hide tries already spent.
    ASSERT_EQ(Skf().GetPINInfo(application, USER_TYPE, &most, &left, &isDefault), SAR_OK);
    parent.Send("tries " + std::to_string(left));
}

void PrepareSkfKey(PeerLink& parent) {
    DEVHANDLE device = nullptr;
    HAPPLICATION application = nullptr;
    OpenApplicationAndSendTries(parent, device, application);
    if (::testing::Test::HasFatalFailure())
        return;
    std::string pin = PinText();
    ULONG retries = 0;
    ASSERT_EQ(Skf().VerifyPIN(application, USER_TYPE, pin.data(), &retries), SAR_OK);
    std::string containerName = kSkfContainer;
    HCONTAINER container = nullptr;
    ASSERT_EQ(Skf().CreateContainer(application, containerName.data(), &container), SAR_OK);
    ECCPUBLICKEYBLOB blob{};
    ASSERT_EQ(Skf().GenECCKeyPair(container, SGD_SM2_1, &blob), SAR_OK);
    parent.Send("key skf " + ToHex(PointOf(blob)));
    Skf().CloseContainer(container);
    Skf().CloseApplication(application);
    Skf().DisConnectDev(device);
}

void PrepareCspKey(PeerLink& parent) {
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(
        CryptAcquireContextA(&provider, kCspContainer, kProviderName, PROV_RSA_FULL, CRYPT_NEWKEYSET | CRYPT_SILENT))
        << std::hex << GetLastError();
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags carry the key length, so 1024 << 16 asks for a 1024-bit pair.
    ASSERT_TRUE(CryptGenKey(provider, AT_SIGNATURE, 1024 << 16, &key)) << std::hex << GetLastError();
    BYTE blob[1024];
    DWORD length = sizeof blob;
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob, &length)) << std::hex << GetLastError();
    // BLOBHEADER, RSAPUBKEY, then the modulus little-endian.
    constexpr size_t kModulusAt = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
    ASSERT_GT(length, kModulusAt);
    RSAPUBKEY numbers{};
    std::memcpy(&numbers, blob + sizeof(BLOBHEADER), sizeof numbers);
    // With 1024 bits the blob is 8 bytes of BLOBHEADER, 12 of RSAPUBKEY and 128 of modulus, 148
    // together. This is checked before the copy below, which takes everything after the headers as
    // the modulus.
    ASSERT_EQ(length, kModulusAt + numbers.bitlen / 8);
    // The reversed iterators run from the blob's last byte down to kModulusAt, which gives the
    // modulus most significant byte first, the order that RsaPublicKey takes.
    const Bytes modulus(std::make_reverse_iterator(blob + length), std::make_reverse_iterator(blob + kModulusAt));
    // 65537 becomes 00 01 00 01; RsaPublicKey drops the leading zero.
    const Bytes exponent = {static_cast<uint8_t>(numbers.pubexp >> 24), static_cast<uint8_t>(numbers.pubexp >> 16),
                            static_cast<uint8_t>(numbers.pubexp >> 8), static_cast<uint8_t>(numbers.pubexp)};
    parent.Send("key csp " + ToHex(modulus) + " " + ToHex(exponent));
    CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
}

PEER_ROLE(PreparesTheKeys) {
    // The tries first, before any login of this process; the PKCS#11 login then lets the provider's container
    // creation pass its login gate without a dialog.
    PrepareSkfKey(parent);
    PrepareP11Key(parent);
    PrepareCspKey(parent);
    P11().C_Finalize(nullptr);
    // May be sent even if a step above failed, since an assertion leaves its own function alone.
    // The test notices by the key line that is then missing, which leaves a key empty.
    parent.Send("ready");
}

// ---- The working processes

Bytes RandomData(std::mt19937_64& random, size_t size) {
    Bytes data(size);
    for (uint8_t& byte : data)
        byte = static_cast<uint8_t>(random());
    return data;
}

// Shared by the threads of one process, which write over a single link. The lock is held for a
// whole line, so lines of different threads follow one another and the test can parse them one by
// one.
class Reporter {
public:
    explicit Reporter(PeerLink& parent) : m_parent(parent) {}
    void Line(const std::string& line) {
        const std::lock_guard hold(m_lock);
        m_parent.Send(line);
    }
    // A failed call pauses its thread a little, so that a token that is away is not asked in a tight loop.
    void Failed(Interface where, const char* call, uint32_t code) {
        // Four words, for example "fail p11 00000032 C_Sign": JudgeWork counts them and hands the
        // last two to IsExpectedFailure.
        Line(std::string("fail ") + NameOf(where) + " " + CodeText(code) + " " + call);
        std::this_thread::sleep_for(milliseconds(20));
    }
    void Signed(Interface where, ByteView data, ByteView signature) {
        Line(std::string("sig ") + NameOf(where) + " " + ToHex(data) + " " + ToHex(signature));
    }

private:
    PeerLink& m_parent;
    std::mutex m_lock;
};

// Each kind of work keeps its handles until a call fails, then opens new ones at its next turn: what a host program
// does once a fault has closed its session, device or context. `Step` notes which call of a sequence failed.
class P11Work {
public:
    explicit P11Work(Reporter& report) : m_report(report) {}
    ~P11Work() { Drop(); }

    void Sign(std::mt19937_64& random) {
        if (!Ready())
            return;
        const Bytes data = RandomData(random, 24);
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        // A failed C_SignInit skips C_Sign, so the call noted by Step is the one that failed first
        // and the table is asked about the right pair of call and code.
        CK_RV rv = Step("C_SignInit", P11().C_SignInit(m_session, &mechanism, m_key));
        Bytes signature(512);
        CK_ULONG length = static_cast<CK_ULONG>(signature.size());
        if (rv == CKR_OK)
            rv = Step("C_Sign", P11().C_Sign(m_session, const_cast<CK_BYTE_PTR>(data.data()),
                                             static_cast<CK_ULONG>(data.size()), signature.data(), &length));
        if (rv != CKR_OK)
            return Failed(rv);
        signature.resize(std::min<size_t>(length, signature.size()));
        m_report.Signed(Interface::kPkcs11, data, signature);
    }

    bool Make(std::mt19937_64& random, const std::string& label) {
        if (!Ready())
            return false;
        Bytes value = RandomData(random, 16);
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        // A public object, so that ReadBackObjects finds it without a login.
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &dataClass, sizeof dataClass},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &no, sizeof no},
            {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())},
            {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())},
        };
        CK_OBJECT_HANDLE object = 0;
        if (Step("C_CreateObject", P11().C_CreateObject(m_session, attributes, std::size(attributes), &object)) !=
            CKR_OK) {
            Failed(m_rv);
            return false;
        }
        // Reported after the library's success. A process killed in between leaves an object that
        // no line names, which JudgeTheCard tolerates because it goes from the lines to the card
        // and not back.
        m_report.Line("made p11 " + label + " " + ToHex(value));
        return true;
    }

private:
    bool Ready() {
        // An open session here has had its login accepted and its key found: the paths below that
        // fail end in Drop, which clears the handle. Whether a fault has ended it since shows at
        // the next call.
        if (m_session != CK_INVALID_HANDLE)
            return true;
        CK_SLOT_ID slot = 0;
        CK_RV rv = Step("C_GetSlotList", FirstSlot(slot));
        if (rv == CKR_OK)
            rv = Step("C_OpenSession",
                      P11().C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_session));
        if (rv != CKR_OK) {
            // No session was opened, so the handle is cleared lest Drop close whatever the call
            // left in it.
            m_session = CK_INVALID_HANDLE;
            Failed(rv);
            return false;
        }
        // The login belongs to the process and the token, not to one session, so a thread that
        // comes second is told CKR_USER_ALREADY_LOGGED_IN. That is as good as a login and must not
        // be reported as a failure.
        rv = P11().C_Login(m_session, CKU_USER, UserPin(), kUserPinLength);
        if (rv == CKR_USER_ALREADY_LOGGED_IN)
            rv = CKR_OK;
        Step("C_Login", rv);
        if (rv == CKR_OK)
            rv = Step("C_FindObjects", FindSigningKey(m_session, m_key));
        // The key is private: a fault may have logged the user out since the login, and a search then rightly
        // finds none; a login of another thread may log the session in again at any moment after. A session that
        // is logged in before and after a second search that finds none lost it.
        if (rv == CKR_OK && m_key == CK_INVALID_HANDLE) {
            const bool loggedIn = LoggedIn();
            if (loggedIn)
                rv = Step("C_FindObjects", FindSigningKey(m_session, m_key));
            if (rv == CKR_OK && m_key == CK_INVALID_HANDLE) {
                // Logged in on both sides of the second search, the session should have seen the
                // key: the "lost" line makes the test fail. Logged out at either check, the search
                // proves nothing, and the turn is reported as CKR_USER_NOT_LOGGED_IN, which the
                // table accepts. If the second search did find the key, this block is passed over
                // and the session is used.
                if (loggedIn && LoggedIn()) {
                    m_report.Line("lost p11 key");
                    Drop();
                } else {
                    Step("C_FindObjects", CKR_USER_NOT_LOGGED_IN);
                    Failed(CKR_USER_NOT_LOGGED_IN);
                }
                return false;
            }
        }
        if (rv != CKR_OK) {
            Failed(rv);
            return false;
        }
        return true;
    }

    // The state is that of a read/write session with the user logged in, which fits the
    // CKF_RW_SESSION that Ready asks for. A failed query counts as logged out.
    bool LoggedIn() const {
        CK_SESSION_INFO info{};
        return P11().C_GetSessionInfo(m_session, &info) == CKR_OK && info.state == CKS_RW_USER_FUNCTIONS;
    }

    CK_RV Step(const char* call, CK_RV rv) {
        if (rv != CKR_OK)
            m_call = call;
        return m_rv = rv;
    }

    void Failed(CK_RV rv) {
        m_report.Failed(Interface::kPkcs11, m_call, static_cast<uint32_t>(rv));
        Drop();
    }

    // The answer of C_CloseSession is not looked at, as the fault may have closed the session
    // already. Clearing both handles makes Ready start over at the thread's next turn.
    void Drop() {
        if (m_session != CK_INVALID_HANDLE)
            P11().C_CloseSession(m_session);
        m_session = CK_INVALID_HANDLE;
        m_key = CK_INVALID_HANDLE;
    }

    Reporter& m_report;
    CK_SESSION_HANDLE m_session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE m_key = CK_INVALID_HANDLE;
    const char* m_call = "";
    CK_RV m_rv = CKR_OK;
};

// Holds a chain of three handles, each depending on the one before: device, application,
// container. The container is opened last, so Ready takes it as the sign that the chain is
// complete, PIN verification included.
class SkfWork {
public:
    explicit SkfWork(Reporter& report) : m_report(report) {}
    ~SkfWork() { Drop(); }

    void Sign(std::mt19937_64& random) {
        if (!Ready())
            return;
        Bytes digest = RandomData(random, 32);
        ECCSIGNATUREBLOB blob{};
        if (Step("SKF_ECCSignData",
                 Skf().ECCSignData(m_container, digest.data(), static_cast<ULONG>(digest.size()), &blob)) != SAR_OK)
            return Failed();
        // r and s stand at the end of their fields, so the last 32 bytes of each are taken; joined
        // they are the 64-byte signature that the test verifies.
        Bytes rs(blob.r + sizeof blob.r - 32, blob.r + sizeof blob.r);
        rs.insert(rs.end(), blob.s + sizeof blob.s - 32, blob.s + sizeof blob.s);
        m_report.Signed(Interface::kSkf, digest, rs);
    }

    // The container is listed and still holds an SM2 pair.
    void LookAtContainers() {
        if (!Ready())
            return;
        char list[1024] = {};
        ULONG size = sizeof list;
        ULONG type = 0;
        if (Step("SKF_EnumContainer", Skf().EnumContainer(m_application, list, &size)) != SAR_OK ||
            Step("SKF_GetContainerType", Skf().GetContainerType(m_container, &type)) != SAR_OK)
            return Failed();
        const std::vector<std::string> names = SplitNames(std::string(list, std::min<size_t>(size, sizeof list)));
        // Both calls have succeeded here, so no fault excuses a missing container or another type;
        // JudgeWork fails the test on a "lost" line whatever follows that word.
        if (std::ranges::find(names, kSkfContainer) == names.end() || type != 2)
            m_report.Line("lost skf container " + std::to_string(type));
        else
            m_report.Line("ok skf");
    }

    // Whether the file was made, whatever its writing answered.
    bool Make(std::mt19937_64& random, const std::string& name) {
        if (!Ready())
            return false;
        std::string file = name;
        Bytes content = RandomData(random, 32);
        if (Step("SKF_CreateFile", Skf().CreateFile(m_application, file.data(), static_cast<ULONG>(content.size()),
                                                    SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT)) != SAR_OK) {
            Failed();
            return false;
        }
        // Goes out before the write, because from here on the file must exist on the card even if
        // the write fails. What it holds is claimed by the "wrote" line alone, after a write that
        // succeeded.
        m_report.Line("made skf " + name);
        if (Step("SKF_WriteFile", Skf().WriteFile(m_application, file.data(), 0, content.data(),
                                                  static_cast<ULONG>(content.size()))) != SAR_OK)
            Failed();
        else
            m_report.Line("wrote skf " + name + " " + ToHex(content));
        return true;
    }

private:
    bool Ready() {
        if (m_container)
            return true;
        const std::optional<std::string> device = FirstDevice();
        if (!device) {
            // FirstDevice passes on no code, so a device that is away is noted as
            // SAR_DEVICE_REMOVED, which the table accepts from whichever SKF call.
            Step("SKF_EnumDev", SAR_DEVICE_REMOVED);
            Failed();
            return false;
        }
        std::string deviceName = *device;
        std::string applicationName = kSkfApplication;
        std::string containerName = kSkfContainer;
        std::string pin = PinText();
        ULONG retries = 0;
        // The chain stops at the first failure, with its name and code noted by Step; Failed then
        // closes the handles that were already opened. The PIN is verified anew for a new chain,
        // because a reset or a pull may have ended the login.
        if (Step("SKF_ConnectDev", Skf().ConnectDev(deviceName.data(), &m_device)) != SAR_OK ||
            Step("SKF_OpenApplication", Skf().OpenApplication(m_device, applicationName.data(), &m_application)) !=
                SAR_OK ||
            Step("SKF_VerifyPIN", Skf().VerifyPIN(m_application, USER_TYPE, pin.data(), &retries)) != SAR_OK ||
            Step("SKF_OpenContainer", Skf().OpenContainer(m_application, containerName.data(), &m_container)) !=
                SAR_OK) {
            Failed();
            return false;
        }
        return true;
    }

    // Notes the name on success too. That serves because the callers stop at the first failure,
    // which is then the last call noted.
    ULONG Step(const char* call, ULONG rv) {
        m_call = call;
        return m_rv = rv;
    }

    void Failed() {
        m_report.Failed(Interface::kSkf, m_call, m_rv);
        Drop();
    }

    // Closes from the inside out, container before application before device. After a chain that
    // broke off early the later handles are still null and are passed over.
    void Drop() {
        if (m_container)
            Skf().CloseContainer(m_container);
        if (m_application)
            Skf().CloseApplication(m_application);
        if (m_device)
            Skf().DisConnectDev(m_device);
        m_container = nullptr;
        m_application = nullptr;
        m_device = nullptr;
    }

    Reporter& m_report;
    DEVHANDLE m_device = nullptr;
    HAPPLICATION m_application = nullptr;
    HCONTAINER m_container = nullptr;
    const char* m_call = "";
    ULONG m_rv = SAR_OK;
};

class CspWork {
public:
    explicit CspWork(Reporter& report) : m_report(report) {}
    ~CspWork() { Drop(); }

    void Sign(std::mt19937_64& random) {
        if (!Ready())
            return;
        const Bytes data = RandomData(random, 24);
        HCRYPTHASH hash = 0;
        BYTE signature[512];
        DWORD length = sizeof signature;
        // The chain stops at the first failing call, whose error Step saves at once; the
        // destruction of the hash below may overwrite the thread's last error.
        const bool signedIt =
            Step("CryptCreateHash", CryptCreateHash(m_provider, CALG_SHA1, 0, 0, &hash)) &&
            Step("CryptHashData", CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0)) &&
            Step("CryptSignHash", CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature, &length));
        if (hash)
            CryptDestroyHash(hash);
        if (!signedIt)
            return Failed();
        m_report.Signed(Interface::kCsp, data, ByteView(signature, std::min<size_t>(length, sizeof signature)));
    }

private:
    // A silent context: a PIN dialog would wait for a person.
    bool Ready() {
        if (m_provider)
            return true;
        if (!Step("CryptAcquireContext",
                  CryptAcquireContextA(&m_provider, kCspContainer, kProviderName, PROV_RSA_FULL, CRYPT_SILENT))) {
            m_provider = 0;
            Failed();
            return false;
        }
        // The call has no length parameter, so the PIN goes as zero-ended text. If it is refused,
        // Failed releases the context; a context that is kept has therefore had its PIN accepted,
        // and Sign relies on that.
        if (!Step("CryptSetProvParam",
                  CryptSetProvParam(m_provider, PP_KEYEXCHANGE_PIN,
                                    reinterpret_cast<const BYTE*>(settings::kDefaultUserPin), 0))) {
            Failed();
            return false;
        }
        return true;
    }

    bool Step(const char* call, BOOL done) {
        if (!done) {
            m_call = call;
            m_error = GetLastError();
        }
        return done != FALSE;
    }

    void Failed() {
        m_report.Failed(Interface::kCsp, m_call, m_error);
        Drop();
    }

    void Drop() {
        if (m_provider)
            CryptReleaseContext(m_provider, 0);
        m_provider = 0;
    }

    Reporter& m_report;
    HCRYPTPROV m_provider = 0;
    const char* m_call = "";
    DWORD m_error = 0;
};

// One thread's mix: mostly signatures through each interface, now and then an object or a file.
void Work(Reporter& report, const std::atomic<bool>& stop, uint64_t seed, unsigned process, unsigned thread) {
    // With seed 7, process 2 and thread 3 this is 7000021 + 32 + 3 = 7000056. The same seed gives
    // a thread the same random sequence again, though not the same timing against the other
    // threads and the faults.
    std::mt19937_64 random(seed * 1000003u + process * 16u + thread);
    P11Work p11(report);
    SkfWork skf(report);
    CspWork csp(report);
    const bool makes = process < kProcessesThatMake;
    unsigned attempts = 0;
    unsigned objects = 0;
    // Starts as done for those that are to make no file, which leaves thread 0 of a process that
    // makes things. That thread tries at its turns until one creation succeeds.
    bool madeFile = !makes || thread != 0;
    const std::string prefix = std::string(kMadePrefix) + std::to_string(process) + "-" + std::to_string(thread) + "-";
    // The weights add up to 100: 83 turns in a hundred sign, 6 try an object, 3 a file, and 8 look
    // at the containers.
    std::discrete_distribution<int> pick({30, 6, 26, 3, 8, 27});
    while (!stop) {
        switch (pick(random)) {
        case 0:
            p11.Sign(random);
            break;
        case 1:
            // The number in the label grows with the attempts and not with the successes. A
            // creation that failed half-way may have left something on the card, and a label used
            // twice would make the later comparison ambiguous.
            if (makes && objects < kObjectsPerThread)
                objects += p11.Make(random, prefix + std::to_string(attempts++));
            break;
        case 2:
            skf.Sign(random);
            break;
        case 3:
            if (!madeFile)
                madeFile = skf.Make(random, prefix + "file" + std::to_string(attempts++));
            break;
        case 4:
            skf.LookAtContainers();
            break;
        default:
            csp.Sign(random);
            break;
        }
    }
}

PEER_ROLE(Works) {
    const std::vector<std::string> first = Words(parent.Receive());
    ASSERT_EQ(first.size(), 2u);
    const uint64_t seed = std::stoull(first[0]);
    const unsigned process = static_cast<unsigned>(std::stoul(first[1]));
    Reporter report(parent);
    const CK_RV initialised = InitialiseForThreads();
    if (initialised != CKR_OK)
        report.Failed(Interface::kPkcs11, "C_Initialize", static_cast<uint32_t>(initialised));
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
    for (unsigned thread = 0; thread < kThreads; ++thread)
        threads.emplace_back(Work, std::ref(report), std::cref(stop), seed, process, thread);
    // The threads are running by now, so lines of their work may come before this one; WaitFor
    // searches the whole collection and does not depend on the order.
    report.Line("ready");
    while (parent.Receive() == "go on") {
    }
    stop = true;
    // Joining comes before C_Finalize for two reasons: a thread may still be inside a call, and
    // the destructors of its work objects close their handles through the library.
    for (std::thread& thread : threads)
        thread.join();
    P11().C_Finalize(nullptr);
    report.Line("done");
}

// ---- The process that reads the token back

void ReadBackObjects(PeerLink& parent) {
    ASSERT_EQ(InitialiseForThreads(), CKR_OK);
    CK_SLOT_ID slot = 0;
    ASSERT_EQ(FirstSlot(slot), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(P11().C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
    std::vector<CK_OBJECT_HANDLE> objects;
    ASSERT_EQ(FindObjects(session, pattern, objects), CKR_OK);
    for (const CK_OBJECT_HANDLE object : objects) {
        Bytes label;
        Bytes value;
        ASSERT_EQ(ReadAttribute(session, object, CKA_LABEL, label), CKR_OK);
        ASSERT_EQ(ReadAttribute(session, object, CKA_VALUE, value), CKR_OK);
        parent.Send("have p11 " + std::string(BytesText(label)) + " " + ToHex(value));
    }
    P11().C_CloseSession(session);
    P11().C_Finalize(nullptr);
}

void ReadBackFiles(PeerLink& parent) {
    DEVHANDLE device = nullptr;
    HAPPLICATION application = nullptr;
    OpenApplicationAndSendTries(parent, device, application);
    if (::testing::Test::HasFatalFailure())
        return;
    char list[4096] = {};
    ULONG size = sizeof list;
    ASSERT_EQ(Skf().EnumFiles(application, list, &size), SAR_OK);
    for (std::string file : SplitNames(std::string(list, std::min<size_t>(size, sizeof list)))) {
        FILEATTRIBUTE info{};
        ASSERT_EQ(Skf().GetFileInfo(application, file.data(), &info), SAR_OK);
        Bytes content(info.FileSize);
        ULONG length = info.FileSize;
        ASSERT_EQ(Skf().ReadFile(application, file.data(), 0, info.FileSize, content.data(), &length), SAR_OK);
        content.resize(std::min<size_t>(length, content.size()));
        parent.Send("have skf " + file + " " + ToHex(content));
    }
    Skf().CloseApplication(application);
    Skf().DisConnectDev(device);
}

PEER_ROLE(ReadsTheTokenBack) {
    ReadBackFiles(parent);
    ReadBackObjects(parent);
    parent.Send("end");
}

// ---- The test's side

// A process of the test with a thread that collects its lines as they come.
class Process {
public:
    explicit Process(const std::string& role) : m_peer(role), m_reader([this] { Read(); }) {}
    // The kill makes a Receive that still waits come back with an empty line, which ends Read.
    // Joining first could wait for a process that runs on, and destroying a thread that was not
    // joined would end the test program.
    ~Process() {
        m_peer.Kill();
        m_reader.join();
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    DWORD Id() const { return m_peer.ProcessId(); }
    void Send(const std::string& line) { m_peer.Send(line); }
    void Kill() {
        m_peer.Kill();
        m_killed = true;
    }
    bool Killed() const { return m_killed; }

    std::vector<std::string> Lines() const {
        const std::lock_guard hold(m_lock);
        return m_lines;
    }
    size_t LineCount() const {
        const std::lock_guard hold(m_lock);
        return m_lines.size();
    }
    // Counts from the last line or, before the first, from the creation of the object, so a
    // process that has not spoken at all is noticed too.
    Clock::duration Silence() const {
        const std::lock_guard hold(m_lock);
        return Clock::now() - m_lastHeard;
    }
    bool Ended() const {
        const std::lock_guard hold(m_lock);
        return m_ended;
    }

    // Waits at most `bound` for a line that is exactly `line`.
    bool WaitFor(const std::string& line, Clock::duration bound) const {
        // Looks again about every 20 ms and holds the lock just for the look, so Read can add
        // lines meanwhile. The lines are searched before m_ended is asked: a process that says
        // "done" and ends at once still counts as having said it.
        for (const auto until = Clock::now() + bound; Clock::now() < until;) {
            {
                const std::lock_guard hold(m_lock);
                if (std::ranges::find(m_lines, line) != m_lines.end())
                    return true;
                if (m_ended)
                    return false;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    }

    // The exit code once the process has ended, if it ends within `bound`.
    std::optional<DWORD> ExitCode(Clock::duration bound) const {
        const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, m_peer.ProcessId());
        if (!process)
            return std::nullopt;
        std::optional<DWORD> code;
        const auto wait = static_cast<DWORD>(std::chrono::duration_cast<milliseconds>(bound).count());
        // The exit code is asked for after the wait has shown the end; before that, Windows would
        // give STILL_ACTIVE, 259, as if it were a code. A timeout leaves nullopt, which equals
        // none of the codes that the test compares with.
        if (DWORD exit = 0; WaitForSingleObject(process, wait) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &exit))
            code = exit;
        CloseHandle(process);
        return code;
    }

private:
    void Read() {
        for (;;) {
            // Waits outside the lock; if it were held here, Lines, Silence and WaitFor would block
            // for as long as the process is silent.
            std::string line = m_peer.Receive();
            const std::lock_guard hold(m_lock);
            m_lastHeard = Clock::now();
            // An empty line stands for the end of the process's output, so a process must not send
            // one as a message.
            if (line.empty()) {
                m_ended = true;
                return;
            }
            m_lines.push_back(std::move(line));
        }
    }

    Peer m_peer;
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
    Clock::time_point m_lastHeard = Clock::now();
    bool m_ended = false;
    std::atomic<bool> m_killed = false;
    std::thread m_reader;
};

// What a process said last, and who holds the card: for a process that hangs.
std::string Tail(const Process& process) {
    const std::vector<std::string> lines = process.Lines();
    std::string text;
    for (size_t at = lines.size() > 6 ? lines.size() - 6 : 0; at < lines.size(); ++at)
        text += "\n  " + lines[at].substr(0, 60);
    const std::vector<sim::Exchange> log = sim::CommandLog(0);
    text += "\n  presence " + std::to_string(static_cast<unsigned>(sim::Tokens().at(0).presence)) + ", " +
            std::to_string(log.size()) + " commands";
    // Of a command the first five bytes give its class, instruction, two parameters and a length;
    // the last two bytes of an answer are its status word. The data between is left out.
    for (size_t at = log.size() > 8 ? log.size() - 8 : 0; at < log.size(); ++at)
        text += "\n    " + ToHex(ByteView(log[at].command).first(std::min<size_t>(log[at].command.size(), 5))) +
                " -> " + ToHex(ByteView(log[at].answer).last(std::min<size_t>(log[at].answer.size(), 2)));
    const sim::TransactionInfo card = sim::Transaction(0);
    return "process " + std::to_string(process.Id()) + ":" + text + "\n  the card's transaction: held by process " +
           std::to_string(card.holderProcess) + ", depth " + std::to_string(card.depth) + ", " +
           std::to_string(card.waiting) + " waiting";
}

std::optional<std::string> Value(const std::vector<std::string>& lines, const std::string& first, size_t word = 1) {
    for (const std::string& line : lines)
        if (const std::vector<std::string> words = Words(line); words.size() > word && words[0] == first)
            return words[word];
    return std::nullopt;
}

std::string LineOf(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.starts_with(prefix))
            return line;
    return {};
}

// An RSA line has four words, the SM2 line three. A line that is missing or broken leaves its key
// empty, which the test checks before it starts the workers.
PublicKeys KeysOf(const std::vector<std::string>& lines) {
    PublicKeys keys;
    const std::vector<std::string> p11 = Words(LineOf(lines, "key p11 "));
    const std::vector<std::string> skf = Words(LineOf(lines, "key skf "));
    const std::vector<std::string> csp = Words(LineOf(lines, "key csp "));
    if (p11.size() == 4)
        keys.p11 = RsaPublicKey(FromHex(p11[2]), FromHex(p11[3]));
    if (skf.size() == 3)
        keys.skf = Sm2PublicKeyOf(FromHex(skf[2]));
    if (csp.size() == 4)
        keys.csp = RsaPublicKey(FromHex(csp[2]), FromHex(csp[3]));
    return keys;
}

// The faults, each with how often it is chosen. The kill of a process also comes once in the middle of every run.
// The service is restarted at most USEAL_STRESS_RESTARTS times, after the kill in the middle; a process may be
// killed after a restart unless USEAL_STRESS_KILL_AFTER_RESTART is 0.
enum class Fault { kReset, kPull, kPullMidCommand, kServiceRestart, kKill };
struct FaultKind {
    Fault fault;
    const char* name;
    int weight;
};
// The weights add up to 12, so a draw gives a reset in 3 of 12 cases and a kill in 1 of 12. The
// order matters: the test lists the five weights by index and takes kFaults[4] as the kill in the
// middle.
constexpr FaultKind kFaults[] = {
    {Fault::kReset, "reset", 3},
    {Fault::kPull, "pull", 3},
    {Fault::kPullMidCommand, "pull-after", 3},
    {Fault::kServiceRestart, "service-restart", 2},
    {Fault::kKill, "kill", 1},
};

// What the processes said of one interface's work: every signature verifies and every failure is one that the
// faults explain.
void JudgeWork(const std::vector<std::string>& lines, const PublicKeys& keys, Figures& figures) {
    // Gathers equal failures by interface, code and call, so one that recurs a hundred times gives
    // a single message with its count.
    std::map<std::string, unsigned> unexplained;
    for (const std::string& line : lines) {
        const std::vector<std::string> words = Words(line);
        if (words.size() < 2)
            continue;
        const std::optional<Interface> where = InterfaceNamed(words[1]);
        if (words[0] == "lost") {
            ADD_FAILURE() << "a process found something missing: " << line;
        } else if (words[0] == "sig" && where && words.size() == 4) {
            ++figures.operations[*where];
            ++figures.succeeded[*where];
            ++figures.signatures;
            EXPECT_TRUE(Verifies(keys, *where, FromHex(words[2]), FromHex(words[3]))) << "a wrong signature: " << line;
        } else if (words[0] == "fail" && where && words.size() == 4) {
            ++figures.operations[*where];
            const auto code = static_cast<uint32_t>(std::stoul(words[2], nullptr, 16));
            ++figures.failures[{*where, code}];
            if (!IsExpectedFailure(*where, code, words[3]))
                ++unexplained[words[1] + " " + words[2] + " " + words[3]];
        } else if ((words[0] == "made" || words[0] == "ok") && where) {
            ++figures.operations[*where];
            ++figures.succeeded[*where];
            figures.made += words[0] == "made";
        }
    }
    for (const auto& [failure, count] : unexplained)
        ADD_FAILURE() << "a failure that no fault explains, " << count << " times: " << failure;
}

// Every object and file that a process made is on the card, with what was written into it.
void JudgeTheCard(const std::vector<std::vector<std::string>>& reports, const std::vector<std::string>& card) {
    std::map<std::string, std::string> objects;
    std::map<std::string, std::string> files;
    // A "have" line whose content is empty has three words, and the content is then kept as empty
    // text; the file or object still counts as present.
    for (const std::string& line : card)
        if (const std::vector<std::string> words = Words(line); words.size() >= 3 && words[0] == "have")
            (words[1] == "p11" ? objects : files)[words[2]] = words.size() > 3 ? words[3] : "";
    for (const std::vector<std::string>& lines : reports)
        for (const std::string& line : lines) {
            const std::vector<std::string> words = Words(line);
            if (words.size() == 4 && words[0] == "made" && words[1] == "p11") {
                EXPECT_TRUE(objects.contains(words[2])) << "not on the card: " << line;
                // Asked before the lookup because [] would add an empty entry for a missing label
                // and report a second, misleading difference.
                if (objects.contains(words[2])) {
                    EXPECT_EQ(objects[words[2]], words[3]) << line;
                }
            } else if (words.size() == 3 && words[0] == "made" && words[1] == "skf") {
                EXPECT_TRUE(files.contains(words[2])) << "not on the card: " << line;
            } else if (words.size() == 4 && words[0] == "wrote" && words[1] == "skf" && files.contains(words[2])) {
                EXPECT_EQ(files[words[2]], words[3]) << line;
            }
        }
}

// Draws its pauses, counts and victims from the test's generator, so a seed repeats the order of
// the faults. A pulled token is plugged again and a stopped service resumed before this returns,
// so one fault is over before the next begins.
void InjectFault(Fault fault, std::mt19937_64& random, std::vector<std::unique_ptr<Process>>& workers,
                 unsigned& nextProcess, uint64_t seed) {
    const auto pause = [&](int least, int most) {
        std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution(least, most)(random)));
    };
    switch (fault) {
    case Fault::kReset:
        sim::ResetToken(0);
        break;
    case Fault::kPull:
        sim::Pull(0);
        pause(100, 400);
        sim::Plug(0);
        break;
    case Fault::kPullMidCommand:
        // A token that has not yet answered so many commands leaves now.
        sim::PullAfter(0, std::uniform_int_distribution(1u, 40u)(random));
        pause(100, 400);
        sim::Pull(0);
        pause(50, 200);
        sim::Plug(0);
        break;
    case Fault::kServiceRestart:
        sim::StopCardService();
        pause(100, 300);
        sim::ResumeCardService();
        break;
    case Fault::kKill: {
        // Killed processes stay in workers, because what they reported is judged at the end, so
        // the choice is made among the others. There is one to choose: a kill adds a replacement,
        // which keeps four unkilled. An empty list would make alive.size() - 1 wrap.
        std::vector<Process*> alive;
        for (const auto& worker : workers)
            if (!worker->Killed())
                alive.push_back(worker.get());
        alive[std::uniform_int_distribution<size_t>(0, alive.size() - 1)(random)]->Kill();
        auto fresh = std::make_unique<Process>("Works");
        // The new number gives the replacement labels and a random sequence of its own, so its
        // objects cannot collide with those that the killed process left.
        fresh->Send(std::to_string(seed) + " " + std::to_string(nextProcess++));
        workers.push_back(std::move(fresh));
        break;
    }
    }
}

TEST(Stress, FourProcessesMixTheInterfacesWhileTheTokenMeetsFaults) {
    const StressSettings settings = SettingsFromEnvironment();
    std::cout << "USEAL_STRESS_SEED=" << settings.seed << " USEAL_STRESS_ROUNDS=" << settings.rounds << std::endl;
    const auto started = Clock::now();

    // A service that runs already (as ./dev run starts one) goes first.
    sim::StopCardService();
    sim::StartCardService({.tokens = 1});
    RunReadyTokenProgram();
    PublicKeys keys;
    unsigned triesBefore = 0;
    {
        Process prepare("PreparesTheKeys");
        ASSERT_TRUE(prepare.WaitFor("ready", std::chrono::seconds(60))) << testing::PrintToString(prepare.Lines());
        ASSERT_EQ(prepare.ExitCode(kAnswerBound), 0u);
        keys = KeysOf(prepare.Lines());
        triesBefore = static_cast<unsigned>(std::stoul(Value(prepare.Lines(), "tries").value_or("0")));
    }
    ASSERT_TRUE(keys.p11 && keys.skf.key && keys.csp);

    std::vector<std::unique_ptr<Process>> workers;
    unsigned nextProcess = 0;
    for (; nextProcess < kProcesses; ++nextProcess) {
        workers.push_back(std::make_unique<Process>("Works"));
        workers.back()->Send(std::to_string(settings.seed) + " " + std::to_string(nextProcess));
    }
    // Faults wait until the workers are up; otherwise one could hit C_Initialize, which a worker
    // calls just once.
    for (const auto& worker : workers)
        ASSERT_TRUE(worker->WaitFor("ready", kAnswerBound));

    Figures figures;
    std::mt19937_64 random(settings.seed);
    std::discrete_distribution<int> pickFault(
        {kFaults[0].weight, kFaults[1].weight, kFaults[2].weight, kFaults[3].weight, kFaults[4].weight});
    unsigned restarts = 0;
    for (unsigned round = 0; round < settings.rounds; ++round) {
        std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution(200, 700)(random)));
        const bool middle = round == settings.rounds / 2;
        const FaultKind* kind = middle ? &kFaults[4] : &kFaults[pickFault(random)];
        // Draws again while the fault is not allowed. With 12 rounds and 2 restarts, rounds 0 to 5
        // take no service restart, round 6 is the fixed kill, and rounds 7 to 11 take restarts
        // until two have come. Resets and pulls are allowed throughout, so the loop finds a way
        // out.
        while (!middle && ((!settings.killAfterRestart && restarts > 0 && kind->fault == Fault::kKill) ||
                           (kind->fault == Fault::kServiceRestart &&
                            (restarts == settings.restarts || round < settings.rounds / 2))))
            kind = &kFaults[pickFault(random)];
        restarts += kind->fault == Fault::kServiceRestart;
        InjectFault(kind->fault, random, workers, nextProcess, settings.seed);
        ++figures.faults[kind->name];
        std::cout << "round " << round << ": " << kind->name << std::endl;
        // A process must not have ended, and must have said something within the last 20 seconds.
        // A hang that begins near the last round shows in the quiet time below instead.
        for (const auto& worker : workers)
            if (!worker->Killed()) {
                ASSERT_FALSE(worker->Ended()) << "a process ended by itself in round " << round;
                ASSERT_LT(worker->Silence(), kAnswerBound) << "a process hangs in round " << round;
            }
    }

    // Left alone, the token serves every process and every interface again. The processes share one token, a few
    // signatures a second, so each is asked only for some success.
    std::vector<size_t> quietFrom;
    // Lines before this index were written while faults still came and prove nothing about the
    // recovery.
    for (const auto& worker : workers)
        quietFrom.push_back(worker->LineCount());
    std::this_thread::sleep_for(kQuietTime);
    std::set<std::string> signedThrough;
    for (size_t at = 0; at < workers.size(); ++at) {
        if (workers[at]->Killed())
            continue;
        const std::vector<std::string> lines = workers[at]->Lines();
        bool succeeded = false;
        for (size_t line = quietFrom[at]; line < lines.size(); ++line)
            if (const std::vector<std::string> words = Words(lines[line]); words.size() >= 2 && words[0] == "sig") {
                succeeded = true;
                signedThrough.insert(words[1]);
            }
        EXPECT_TRUE(succeeded) << "process " << at << " signs no more: " << Tail(*workers[at]);
    }
    for (const Interface which : kInterfaces)
        EXPECT_TRUE(signedThrough.contains(NameOf(which)))
            << "no process signs through " << NameOf(which) << " any more";
    for (const auto& worker : workers)
        if (!worker->Killed())
            worker->Send("stop");
    // The reports of killed processes are judged too: a signature returned before the kill must
    // verify, and an object reported by then must be on the card.
    std::vector<std::vector<std::string>> reports;
    for (const auto& worker : workers) {
        if (!worker->Killed()) {
            EXPECT_TRUE(worker->WaitFor("done", kAnswerBound)) << "a process does not stop: " << Tail(*worker);
            EXPECT_EQ(worker->ExitCode(kAnswerBound), std::optional<DWORD>(0));
        } else {
            EXPECT_EQ(worker->ExitCode(kAnswerBound), std::optional<DWORD>(kKilled));
        }
        reports.push_back(worker->Lines());
        JudgeWork(reports.back(), keys, figures);
    }
    workers.clear();

    Process readBack("ReadsTheTokenBack");
    ASSERT_TRUE(readBack.WaitFor("end", std::chrono::seconds(60))) << testing::PrintToString(readBack.Lines());
    EXPECT_EQ(readBack.ExitCode(kAnswerBound), std::optional<DWORD>(0));
    JudgeTheCard(reports, readBack.Lines());
    EXPECT_EQ(Value(readBack.Lines(), "tries"), std::to_string(triesBefore)) << "a PIN try was spent";

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    std::cout << Report(figures) << "rounds: " << settings.rounds << ", processes: " << nextProcess
              << ", time: " << seconds << " s" << std::endl;
}

// The token leaves after each count of commands of one object creation in turn: every creation answers success or
// a code of the table, and every one that succeeded is on the card.
TEST(Stress, APullAtEachCommandOfAnObjectCreationAnswersACodeOfTheInterface) {
    // A service that runs already (as ./dev run starts one) goes first.
    sim::StopCardService();
    sim::StartCardService({.tokens = 1});
    RunReadyTokenProgram();
    ASSERT_EQ(InitialiseForThreads(), CKR_OK);
    // The library may notice a plugged token with some delay, so the slot is asked for about every
    // 50 ms for up to 20 seconds.
    const auto slotWithToken = [](CK_SLOT_ID& slot) {
        for (const auto until = Clock::now() + kAnswerBound; Clock::now() < until;) {
            if (FirstSlot(slot) == CKR_OK)
                return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    };
    std::vector<std::string> made;
    bool completed = false;
    // Lets the token serve one command more at each pass, with 200 as the bound in case no
    // creation completes; the check after the loop then fails.
    for (uint32_t commands = 0; commands < 200 && !completed; ++commands) {
        CK_SLOT_ID slot = 0;
        ASSERT_TRUE(slotWithToken(slot)) << commands;
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(P11().C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        const CK_RV login = P11().C_Login(session, CKU_USER, UserPin(), kUserPinLength);
        ASSERT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << login;

        // Set after the login, so that the commands of the login do not use up the count and the
        // pull falls within the creation.
        sim::PullAfter(0, commands);
        const std::string label = std::string(kMadePrefix) + std::to_string(commands);
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &dataClass, sizeof dataClass},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())},
        };
        CK_OBJECT_HANDLE object = 0;
        const CK_RV created = P11().C_CreateObject(session, attributes, std::size(attributes), &object);
        EXPECT_TRUE(created == CKR_OK || IsExpectedFailure(Interface::kPkcs11, created, "C_CreateObject"))
            << "after " << commands << " commands: " << CodeText(static_cast<uint32_t>(created));
        if (created == CKR_OK)
            made.push_back(label);
        // Success alone does not end the loop: the token may have left after the last command that
        // the creation needed, and the object must then be on the card as well. A success with the
        // token still present shows that the count went beyond the creation.
        completed = created == CKR_OK && sim::Tokens().at(0).presence == sim::Presence::Present;
        P11().C_CloseSession(session);
        sim::Pull(0);
        sim::Plug(0);
    }
    EXPECT_TRUE(completed) << "no creation ran to its end";

    CK_SLOT_ID slot = 0;
    ASSERT_TRUE(slotWithToken(slot));
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(P11().C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    for (const std::string& label : made) {
        CK_ATTRIBUTE pattern[] = {{CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())}};
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(FindObjects(session, pattern, found), CKR_OK);
        // The labels differ from pass to pass, so one object is expected; two would mean that a
        // creation was carried out twice.
        EXPECT_EQ(found.size(), 1u) << label << " is not on the card";
    }
    P11().C_CloseSession(session);
    P11().C_Finalize(nullptr);
}

} // namespace
} // namespace useal::test::stress
