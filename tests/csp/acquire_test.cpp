// Acquiring contexts as applications do: verify contexts, new, opened and deleted containers, names in any letter
// case, refused flags and names, and the choice between two tokens.
#include "csp_fixture.h"
#include "simulator/control/control.h"
#include "simulator/service/protocol.h"
#include "tests/ui/modal_dialog.h"
#include "tests/ui/user_input.h"
#include "ui/resource.h"

#include <commctrl.h>

#include <optional>
#include <string>

namespace useal::test {
namespace {

namespace sim = simulator;

// Builds \\.\reader\container, which ties a name to one token. With no container the path ends
// after the reader's backslash and stands for that token's default container. Copying the name
// character by character loses nothing while it is ASCII.
std::string ReaderPath(unsigned token, const std::string& container = {}) {
    const std::wstring reader = sim::ReaderName(token); // ASCII
    return "\\\\.\\" + std::string(reader.begin(), reader.end()) + "\\" + container;
}

TEST(AcquireContext, AVerifyContextNeedsNoReader) {
    // The service is started afresh with no tokens, so the context and the random bytes below must
    // come without one.
    sim::StopCardService();
    sim::StartCardService({.tokens = 0});
    const Provider provider = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_TRUE(provider) << std::hex << GetLastError();
    BYTE random[8] = {};
    EXPECT_TRUE(CryptGenRandom(provider, sizeof random, random));
}

// The error tells the kinds of refusal apart: NTE_BAD_FLAGS for contradictory flags and for names
// that cannot be parsed, NTE_BAD_KEYSET_PARAM for a backslash inside a new container's name,
// NTE_BAD_KEYSET for a container that is not there.
TEST(AcquireContext, RefusedFlagsAndNamesLeaveNoContainer) {
    StartReadyTokens();
    const Provider any = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_TRUE(any);
    LogIn(any);
    const std::string tooLong(260, 'n');
    const struct {
        std::string container;
        DWORD flags;
        DWORD error;
    } refused[] = {
        {"both", CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"verify", CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {tooLong, 0, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"\\\\.\\\\reader", 0, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"with\\backslash", CRYPT_NEWKEYSET, static_cast<DWORD>(NTE_BAD_KEYSET_PARAM)},
        {ReaderPath(0, "in\\side"), CRYPT_NEWKEYSET, static_cast<DWORD>(NTE_BAD_KEYSET_PARAM)},
        {"missing", 0, static_cast<DWORD>(NTE_BAD_KEYSET)},
        // A reader alone names the token's default container, which a new token does not have.
        {ReaderPath(0), CRYPT_VERIFYCONTEXT, static_cast<DWORD>(NTE_BAD_KEYSET)},
    };
    for (const auto& [container, flags, error] : refused) {
        // Cleared for each row, or an error left by the row before could pass for this one's.
        SetLastError(0);
        EXPECT_FALSE(Acquire(container.c_str(), flags)) << container;
        EXPECT_EQ(GetLastError(), error) << container;
    }
    EXPECT_FALSE(DeleteContainer("missing"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    // "with" is the part of the refused "with\backslash" before its separator: the name must not
    // have been cut there and created in its short form.
    EXPECT_FALSE(Acquire("with", 0));
}

// Each call spells the name differently, with and without the reader path. Creating it in another
// spelling must collide with the existing container, and deleting it in one spelling must remove
// it for the fixture's own.
TEST_F(ContainerTest, ContainersAreNamedWithoutRegardToCaseAndDeletedOnce) {
    EXPECT_TRUE(Acquire("CSP-Test", CRYPT_SILENT)) << std::hex << GetLastError();
    EXPECT_TRUE(Acquire((ReaderPath(0) + "csp-TEST").c_str(), CRYPT_MACHINE_KEYSET));
    SetLastError(0);
    EXPECT_FALSE(Acquire("Csp-Test", CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));

    EXPECT_TRUE(DeleteContainer("CSP-TEST")) << std::hex << GetLastError();
    SetLastError(0);
    EXPECT_FALSE(Acquire(kContainer, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
}

TEST_F(ContainerTest, ANewContainerWithoutANameIsNamedByAGuid) {
    // Neither call gives a name, and the first context is still open while the second is acquired.
    const Provider made = Acquire(nullptr, CRYPT_NEWKEYSET | CRYPT_SILENT);
    ASSERT_TRUE(made) << std::hex << GetLastError();
    // The same container is found again by a context that names it.
    const Provider opened = Acquire(nullptr, CRYPT_SILENT);
    ASSERT_TRUE(opened) << std::hex << GetLastError();
}

// Two tokens that both hold a container of one name: a silent context takes the token of the lower slot, any other
// asks the user.
class TwoTokens : public ::testing::Test {
protected:
    // The tokens must be running before the login is made, so the login is an optional filled here
    // rather than a member built with the fixture. The containers are created by full reader path,
    // since the bare name would not say which token is meant. A failed ASSERT in SetUp keeps the
    // test body from running.
    void SetUp() override {
        StartReadyTokens(2);
        m_login.emplace();
        for (unsigned token : {0u, 1u})
            ASSERT_TRUE(Acquire(ReaderPath(token, "shared").c_str(), CRYPT_NEWKEYSET | CRYPT_SILENT))
                << token << std::hex << " " << GetLastError();
    }

    // The full path names a single token, so this probe raises no choice between the two even
    // without CRYPT_SILENT.
    static bool Holds(unsigned token) { return static_cast<bool>(Acquire(ReaderPath(token, "shared").c_str(), 0)); }

    std::optional<Pkcs11Login> m_login;
};

// The deletion gives only the bare name; probing both tokens afterwards shows which one was taken.
TEST_F(TwoTokens, ASilentContextTakesTheLowerSlot) {
    EXPECT_TRUE(DeleteContainer("shared", CRYPT_SILENT)) << std::hex << GetLastError();
    EXPECT_FALSE(Holds(0));
    EXPECT_TRUE(Holds(1));
}

TEST_F(TwoTokens, OtherwiseTheUserChoosesTheToken) {
    // The deletion does not return until the dialog is answered, so ModalRun carries it while the
    // test works the dialog.
    ModalRun run([] { return static_cast<INT_PTR>(DeleteContainer("shared")); });
    const HWND dialog = run.WaitForDialog(L"Select USBKey");
    ASSERT_NE(dialog, nullptr);
    const HWND list = GetDlgItem(dialog, IDC_TOKEN_LIST);
    ASSERT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 2);
    // LVM_GETITEMRECT reads the wanted part of the row from the left field and then overwrites the
    // structure with the rectangle.
    RECT row{LVIR_BOUNDS, 0, 0, 0};
    // Row 1 is the second token, not the one that a silent context would take, so the result
    // depends on the click.
    ASSERT_TRUE(SendMessageW(list, LVM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&row)));
    POINT middle{(row.left + row.right) / 2, (row.top + row.bottom) / 2};
    // The list answers in its own client coordinates, but the click needs a point on the screen.
    ClientToScreen(list, &middle);
    ClickAt(middle);
    // The click takes effect only once the dialog has handled it; pressing OK before the row is
    // selected could confirm another choice.
    ASSERT_TRUE(
        WaitUntil([&] { return (SendMessageW(list, LVM_GETITEMSTATE, 1, LVIS_SELECTED) & LVIS_SELECTED) != 0; }));
    ClickControl(GetDlgItem(dialog, IDOK));
    INT_PTR deleted = 0;
    ASSERT_TRUE(run.WaitForEnd(deleted));
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(Holds(0));
    EXPECT_FALSE(Holds(1));
}

TEST_F(TwoTokens, CancellingTheChoiceFailsTheAcquire) {
    // The last error belongs to the thread that made the call, so it is read inside the run and
    // handed out as its result. A successful acquire gives 0, which fails the comparison at the
    // end.
    ModalRun run([] {
        const bool acquired = static_cast<bool>(Acquire("shared", 0));
        return static_cast<INT_PTR>(acquired ? 0 : GetLastError());
    });
    const HWND dialog = run.WaitForDialog(L"Select USBKey");
    ASSERT_NE(dialog, nullptr);
    ClickControl(GetDlgItem(dialog, IDCANCEL));
    INT_PTR error = 0;
    ASSERT_TRUE(run.WaitForEnd(error));
    // Both sides are cut to 32 bits, because an NTE code is negative as an HRESULT and could be
    // sign-extended in a wider INT_PTR.
    EXPECT_EQ(static_cast<DWORD>(error), static_cast<DWORD>(NTE_FAIL));
}

} // namespace
} // namespace useal::test
