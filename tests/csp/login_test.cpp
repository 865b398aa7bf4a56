// The login gate as applications meet it: the PIN given as a parameter, the user already logged in through another
// interface, the PIN that the last login left, and the module's own PIN dialog; silent contexts are refused instead
// of asked.
#include "csp_fixture.h"
#include "simulator/control/control.h"
#include "support/shipped_dll.h"
#include "tests/ui/modal_dialog.h"
#include "tests/ui/user_input.h"
#include "ui/resource.h"

#include <build_settings.h>

#include <string>

namespace useal::test {
namespace {

namespace sim = simulator;

const BYTE* Pin(const char* text) {
    return reinterpret_cast<const BYTE*>(text);
}

// A context without a container on a ready token where nobody is logged in.
class ProviderLogin : public ::testing::Test {
protected:
    void SetUp() override {
        StartReadyTokens();
        m_any = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
        ASSERT_TRUE(m_any) << std::hex << GetLastError();
    }

    // Whether a silent context can pass the gate now: it may create a container only as the logged-in user.
    static DWORD SilentCreation(const char* name) {
        SetLastError(0);
        return Acquire(name, CRYPT_NEWKEYSET | CRYPT_SILENT) ? 0 : GetLastError();
    }

    Provider m_any;
};

TEST_F(ProviderLogin, ThePinParametersLogInAndANullPinLogsOut) {
    EXPECT_EQ(SilentCreation("first"), static_cast<DWORD>(SCARD_W_CARD_NOT_AUTHENTICATED));
    EXPECT_CSP_ERROR(CryptSetProvParam(m_any, PP_SIGNATURE_PIN, Pin("000000"), 0), SCARD_W_WRONG_CHV);
    EXPECT_CSP_ERROR(CryptSetProvParam(m_any, PP_KEYEXCHANGE_PIN, Pin("12"), 0), SCARD_E_INVALID_CHV);
    ASSERT_TRUE(CryptSetProvParam(m_any, PP_SIGNATURE_PIN, Pin(settings::kDefaultUserPin), 0))
        << std::hex << GetLastError();
    EXPECT_EQ(SilentCreation("first"), 0u);

    EXPECT_TRUE(CryptSetProvParam(m_any, PP_KEYEXCHANGE_PIN, nullptr, 0)) << std::hex << GetLastError();
    EXPECT_EQ(SilentCreation("second"), static_cast<DWORD>(SCARD_W_CARD_NOT_AUTHENTICATED));

    for (const DWORD other : {static_cast<DWORD>(PP_ADMIN_PIN), static_cast<DWORD>(PP_KEYSET_SEC_DESCR), 77ul})
        EXPECT_CSP_ERROR(CryptSetProvParam(m_any, other, Pin(settings::kDefaultUserPin), 0), NTE_BAD_TYPE);
}

TEST_F(ProviderLogin, AUserLoggedInThroughPkcs11PassesAtOnce) {
    const Pkcs11Login login;
    EXPECT_EQ(SilentCreation("through-pkcs11"), 0u);
}

TEST_F(ProviderLogin, APinGivenWhileTheSecurityOfficerIsLoggedInIsRefused) {
    using GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR);
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    ASSERT_EQ(ShippedExport<GetFunctionList>(LoadShippedDll(), "C_GetFunctionList")(&p11), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(p11->C_Login(session, CKU_SO,
                           reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(settings::kDefaultSoPin)),
                           sizeof settings::kDefaultSoPin - 1),
              CKR_OK);
    EXPECT_CSP_ERROR(CryptSetProvParam(m_any, PP_KEYEXCHANGE_PIN, Pin(settings::kDefaultUserPin), 0),
                     SCARD_W_SECURITY_VIOLATION);
    CK_SESSION_INFO info{};
    EXPECT_EQ(p11->C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_SO_FUNCTIONS));
    p11->C_Finalize(nullptr);
}

// The PIN dialog of a context that may ask, on the thread that called, while the test plays the user.
INT_PTR AcquireAsking(const char* name) {
    SetLastError(0);
    return Acquire(name, CRYPT_NEWKEYSET) ? 0 : static_cast<INT_PTR>(GetLastError());
}

TEST_F(ProviderLogin, TheDialogAsksWhenNoPinIsKnown) {
    {
        ModalRun run([] { return AcquireAsking("asked"); });
        const HWND dialog = run.WaitForDialog(L"Verify User PIN");
        ASSERT_NE(dialog, nullptr);
        ClickControl(GetDlgItem(dialog, IDC_LOGIN_CANCEL));
        INT_PTR error = 0;
        ASSERT_TRUE(run.WaitForEnd(error));
        EXPECT_EQ(static_cast<DWORD>(error), static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
    }
    ModalRun run([] { return AcquireAsking("asked"); });
    const HWND dialog = run.WaitForDialog(L"Verify User PIN");
    ASSERT_NE(dialog, nullptr);
    const HWND edit = GetDlgItem(dialog, IDC_LOGIN_PIN_EDIT);
    const std::string pin = settings::kDefaultUserPin;
    for (size_t typed = 0; typed < pin.size(); ++typed) {
        TypeText(std::wstring(1, static_cast<wchar_t>(pin[typed])));
        ASSERT_TRUE(WaitUntil([&] { return WindowText(edit).size() == typed + 1; })) << typed;
    }
    // The edit's window never holds the PIN itself.
    EXPECT_EQ(WindowText(edit), std::wstring(pin.size(), L'*'));
    ClickControl(GetDlgItem(dialog, IDC_LOGIN_BUTTON));
    INT_PTR error = -1;
    ASSERT_TRUE(run.WaitForEnd(error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(SilentCreation("after-the-dialog"), 0u);
}

TEST_F(ProviderLogin, ThePinOfTheLastLoginIsTriedBeforeTheDialog) {
    LogIn(m_any);
    // A reset of the card forgets its security state; the store still holds the PIN that logged in.
    sim::ResetToken(0);
    ASSERT_TRUE(WaitUntil([&] { return SilentCreation("after-reset") != 0; }));
    ModalRun run([] { return AcquireAsking("cached"); });
    INT_PTR error = -1;
    ASSERT_TRUE(run.WaitForEnd(error));
    EXPECT_EQ(error, 0);
}

TEST_F(ProviderLogin, UserKeysNameThePairsThatTheContainerHolds) {
    LogIn(m_any);
    const Provider provider = Acquire("user-keys", CRYPT_NEWKEYSET | CRYPT_SILENT);
    ASSERT_TRUE(provider);
    HCRYPTKEY key = 0;
    EXPECT_CSP_ERROR(CryptGetUserKey(provider, AT_SIGNATURE, &key), NTE_NO_KEY);
    EXPECT_CSP_ERROR(CryptGetUserKey(provider, AT_KEYEXCHANGE, &key), NTE_BAD_KEYSET);
    EXPECT_CSP_ERROR(CryptGetUserKey(provider, 3, &key), NTE_BAD_KEYSET);
    EXPECT_CSP_ERROR(CryptGetUserKey(provider, 4, &key), NTE_FAIL);
    EXPECT_CSP_ERROR(CryptGetUserKey(m_any, AT_SIGNATURE, &key), NTE_FAIL);
}

} // namespace
} // namespace useal::test
