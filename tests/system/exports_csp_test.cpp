// The provider's exports called by name, as the platform's provider host calls them, with context, key and hash
// handles that are not the caller's: made up, released or destroyed, a pointer, another interface's, the platform
// provider's; and, with good handles, null pointers. The provider's error code each time, and the container's key
// still signs afterwards. CPHashSessionKey, which answers E_NOTIMPL to anything, is left to the provider's own tests.
#include "borders_support.h"
#include "support/shipped_dll.h"

#include "csp/provider.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace useal::test {
namespace {

// Drives the provider's exports from one table, so that each call can be repeated with good and
// bad arguments. A row wraps one export in a function that takes a CspArguments, and its Takes
// value tells which handle tests apply to it. The fixture logs in, opens a new container and makes
// a signature pair, a session key and a hash; the tests then swap one handle at a time, or null
// the pointers, and pass the row to ExpectError. ExpectSigns closes each test, because a refusal
// is worth little if the container's key was lost on the way.
#define CP(name) ShippedExport<decltype(&::name)>(LoadShippedDll(), #name)

constexpr char kProvider[] = "Keystrand uSeal6200MQ CSP For PX";

// The tests fill this by position, so the order of the fields matters. With just the three handles
// given, every pointer stays null, which the null pointer test relies on.
struct CspArguments {
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    BYTE* data = nullptr;
    DWORD* length = nullptr;
    HCRYPTKEY* keyOut = nullptr;
    HCRYPTHASH* hashOut = nullptr;
};

// What a row's handles are: the context alone, or a key or a hash of it besides.
enum class Takes { Context, Key, Hash };
// The name goes into the messages, and the null pointer test also picks the rows it leaves out by
// it.
struct Row {
    const char* name;
    Takes takes;
    std::function<BOOL(const CspArguments&)> call;
};

// The lambda's parameter is called a, so the arguments written in a row are expressions on it,
// evaluated at each call and not when the table is built.
#define ROW(takes, name, ...)                                                                                          \
    Row {                                                                                                              \
#name, Takes::takes, [](const CspArguments& a) { return CP(name)(__VA_ARGS__); }                               \
    }

// The literal lengths of 16 match the sixteen bytes of the guarded data buffer. The calls that end
// a handle stand last, so that one which wrongly succeeds on the good key or hash does not spoil
// the other rows of the same pass.
const Row kRows[] = {
    ROW(Context, CPGetProvParam, a.provider, PP_CONTAINER, a.data, a.length, 0),
    ROW(Context, CPSetProvParam, a.provider, PP_KEYEXCHANGE_PIN, a.data, 0),
    ROW(Context, CPGenKey, a.provider, CALG_AES_128, 0, a.keyOut),
    ROW(Context, CPGetUserKey, a.provider, AT_SIGNATURE, a.keyOut),
    ROW(Context, CPGenRandom, a.provider, 16, a.data),
    ROW(Context, CPImportKey, a.provider, a.data, 16, 0, 0, a.keyOut),
    ROW(Context, CPCreateHash, a.provider, CALG_SHA_256, 0, 0, a.hashOut),
    ROW(Key, CPSetKeyParam, a.provider, a.key, KP_IV, a.data, 0),
    ROW(Key, CPGetKeyParam, a.provider, a.key, KP_ALGID, a.data, a.length, 0),
    ROW(Key, CPExportKey, a.provider, a.key, 0, PUBLICKEYBLOB, 0, a.data, a.length),
    ROW(Key, CPEncrypt, a.provider, a.key, 0, TRUE, 0, a.data, a.length, 16),
    ROW(Key, CPDecrypt, a.provider, a.key, 0, TRUE, 0, a.data, a.length),
    ROW(Hash, CPHashData, a.provider, a.hash, a.data, 16, 0),
    ROW(Hash, CPSetHashParam, a.provider, a.hash, HP_HASHVAL, a.data, 0),
    ROW(Hash, CPGetHashParam, a.provider, a.hash, HP_HASHVAL, a.data, a.length, 0),
    ROW(Hash, CPSignHash, a.provider, a.hash, AT_SIGNATURE, nullptr, 0, a.data, a.length),
    ROW(Hash, CPVerifySignature, a.provider, a.hash, a.data, 16, a.key, nullptr, 0),
    ROW(Hash, CPDeriveKey, a.provider, CALG_AES_128, a.hash, 0, a.keyOut),
    ROW(Key, CPDestroyKey, a.provider, a.key),
    ROW(Hash, CPDestroyHash, a.provider, a.hash),
    ROW(Context, CPReleaseContext, a.provider, 0),
};

// A context on a container whose signature pair the user made, with a key and a hash.
class CspBorders : public ::testing::Test {
protected:
    void SetUp() override {
        StartReadyToken();
        HCRYPTPROV any = 0;
        // The user logs in through a context without a container, because the container is then
        // created with CRYPT_SILENT, which leaves no way to ask for the PIN.
        ASSERT_TRUE(CP(CPAcquireContext)(&any, nullptr, CRYPT_VERIFYCONTEXT, nullptr)) << std::hex << GetLastError();
        ASSERT_TRUE(
            CP(CPSetProvParam)(any, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(settings::kDefaultUserPin), 0));
        ASSERT_TRUE(CP(CPAcquireContext)(&m_provider, "borders", CRYPT_NEWKEYSET | CRYPT_SILENT, nullptr))
            << std::hex << GetLastError();
        ASSERT_TRUE(CP(CPReleaseContext)(any, 0));
        ASSERT_TRUE(CP(CPGenKey)(m_provider, AT_SIGNATURE, 1024 << 16, &m_pair)) << std::hex << GetLastError();
        ASSERT_TRUE(CP(CPGenKey)(m_provider, CALG_AES_128, 0, &m_key)) << std::hex << GetLastError();
        ASSERT_TRUE(CP(CPCreateHash)(m_provider, CALG_SHA_256, 0, 0, &m_hash)) << std::hex << GetLastError();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an ASSERT stopped SetUp, so the context may still be
        // zero here.
        if (m_provider)
            CP(CPReleaseContext)(m_provider, 0);
    }

    // The container's signature key still signs a fresh hash.
    void ExpectSigns() {
        // A hash of its own, since the rows were also run on m_hash and may have changed its
        // state.
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CP(CPCreateHash)(m_provider, CALG_SHA1, 0, 0, &hash));
        const BYTE data[] = "signed after the borders";
        EXPECT_TRUE(CP(CPHashData)(m_provider, hash, data, sizeof data, 0));
        // Exactly the 128 bytes that a signature with the 1024-bit pair from SetUp takes.
        BYTE signature[128];
        DWORD length = sizeof signature;
        EXPECT_TRUE(CP(CPSignHash)(m_provider, hash, AT_SIGNATURE, nullptr, 0, signature, &length))
            << std::hex << GetLastError();
        CP(CPDestroyHash)(m_provider, hash);
    }

    HCRYPTPROV m_provider = 0;
    HCRYPTKEY m_pair = 0;
    // The handle test also passes this key where a hash belongs, and m_hash where a key belongs,
    // so both must stay live throughout.
    HCRYPTKEY m_key = 0;
    HCRYPTHASH m_hash = 0;
};

void ExpectError(const Row& row, const CspArguments& arguments, std::initializer_list<DWORD> errors, const char* what) {
    // Cleared first, so that a call which fails without setting a code shows as 0 and not as an
    // older error. The code is then read before the expectations, whose own work could change it.
    SetLastError(0);
    const BOOL done = row.call(arguments);
    const DWORD error = GetLastError();
    EXPECT_FALSE(done) << row.name << " with " << what;
    EXPECT_NE(std::ranges::find(errors, error), errors.end())
        << row.name << " with " << what << ": " << std::hex << error;
}

TEST_F(CspBorders, HandlesThatAreNotTheCallersAreRefused) {
    GuardedPages data, length, keyOut, hashOut;
    // Builds the arguments anew for each call and puts the length back to 16, because an earlier
    // call may have written to it. The buffers are the same pages each time, so two results cannot
    // be in use together.
    const auto guarded = [&](HCRYPTPROV provider, HCRYPTKEY key, HCRYPTHASH hash) {
        CspArguments arguments{provider,
                               key,
                               hash,
                               data.Tail(16),
                               length.TailOf<DWORD>(),
                               keyOut.TailOf<HCRYPTKEY>(),
                               hashOut.TailOf<HCRYPTHASH>()};
        *arguments.length = 16;
        return arguments;
    };
    // The three dead handles are made after the fixture's live ones, and no later context, key or
    // hash of the provider is kept open, so none of their numbers should have passed to a live
    // one.
    HCRYPTPROV released = 0;
    ASSERT_TRUE(CP(CPAcquireContext)(&released, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
    ASSERT_TRUE(CP(CPReleaseContext)(released, 0));
    HCRYPTKEY destroyed = 0;
    ASSERT_TRUE(CP(CPGenKey)(m_provider, CALG_AES_128, 0, &destroyed));
    ASSERT_TRUE(CP(CPDestroyKey)(m_provider, destroyed));
    HCRYPTHASH gone = 0;
    ASSERT_TRUE(CP(CPCreateHash)(m_provider, CALG_SHA_256, 0, 0, &gone));
    ASSERT_TRUE(CP(CPDestroyHash)(m_provider, gone));
    // A hash that the context does not hold is answered as an unknown context is. A PKCS#11 session of the same DLL,
    // and a handle of the platform's own provider.
    ASSERT_EQ(P11List().C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    // Room for one slot, so the setup needs no more than one token present.
    CK_ULONG count = 1;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(P11List().C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    ASSERT_EQ(P11List().C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    HCRYPTPROV platform = 0;
    ASSERT_TRUE(CryptAcquireContextA(&platform, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));

    const std::pair<HCRYPTPROV, const char*> contexts[] = {
        {released, "a released context"},
        {platform, "the platform provider's context"},
        {session, "a PKCS#11 session"},
        {0, "a null context"},
        {0x7FFF1234, "a made-up context"},
        {~HCRYPTPROV{0}, "a made-up context"},
        {reinterpret_cast<HCRYPTPROV>(data.Tail(16)), "a pointer at a guard page"},
    };
    // The key and the hash are good here, so the context is the one thing wrong: 21 rows with 7
    // contexts make 147 calls, and each must answer NTE_BAD_UID.
    for (const Row& row : kRows)
        for (const auto& [context, what] : contexts)
            ExpectError(row, guarded(context, m_key, m_hash), {static_cast<DWORD>(NTE_BAD_UID)}, what);

    const std::pair<HCRYPTKEY, const char*> keys[] = {
        {destroyed, "a destroyed key"}, {m_hash, "a hash"}, {0x7FFF1234, "a made-up key"}, {0, "a null key"}};
    const std::pair<HCRYPTHASH, const char*> hashes[] = {
        {gone, "a destroyed hash"}, {m_key, "a key"}, {0x7FFF1234, "a made-up hash"}, {0, "a null hash"}};
    // Rows that take the context alone have nothing to swap and fall through both branches. In a
    // key row the hash stays good, and in a hash row the key does, so a refusal can be traced to
    // one handle.
    for (const Row& row : kRows) {
        if (row.takes == Takes::Key)
            for (const auto& [key, what] : keys)
                ExpectError(row, guarded(m_provider, key, m_hash), {static_cast<DWORD>(NTE_BAD_KEY)}, what);
        if (row.takes == Takes::Hash)
            for (const auto& [hash, what] : hashes)
                ExpectError(row, guarded(m_provider, m_key, hash), {static_cast<DWORD>(NTE_BAD_UID)}, what);
    }
    CryptReleaseContext(platform, 0);
    P11List().C_Finalize(nullptr);
    // This comes after the PKCS#11 side of the DLL was finalised, so it also shows that the
    // provider's context outlives that.
    ExpectSigns();
}

TEST_F(CspBorders, NullPointersAreRefused) {
    const CspArguments nulls{m_provider, m_key, m_hash};
    for (const Row& row : kRows) {
        // Left out: the calls that take no pointer, and the PIN, whose null logs the token out by design.
        if (std::string_view(row.name).starts_with("CPDestroy") || std::string_view(row.name) == "CPReleaseContext" ||
            std::string_view(row.name) == "CPSetProvParam")
            continue;
        ExpectError(row, nulls,
                    {ERROR_INVALID_PARAMETER, static_cast<DWORD>(NTE_BAD_DATA), static_cast<DWORD>(NTE_BAD_LEN),
                     ERROR_MORE_DATA},
                    "null pointers");
    }
    // CPAcquireContext has no row, since it makes the handle that the rows take, so its null
    // output pointer is tried apart.
    SetLastError(0);
    EXPECT_FALSE(CP(CPAcquireContext)(nullptr, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ExpectSigns();
}

} // namespace
} // namespace useal::test
