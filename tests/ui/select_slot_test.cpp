// The token selection dialog against the simulated service: which tokens it lists and how, what the user's choice,
// Cancel and the language file do.
#include "../p11/p11_fixture.h"
#include "foundation/branding.h"
#include "foundation/multi_language.h"
#include "foundation/text.h"
#include "modal_dialog.h"
#include "pin_dialog.h"
#include "simulator/control/control.h"
#include "support/hex.h"
#include "support/ready_token_params.h"
#include "ui/resource.h"
#include "ui/select_slot.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <string>
#include <vector>

namespace useal::test {
namespace {

namespace sim = simulator;

constexpr wchar_t kCaption[] = L"Select USBKey";

// One row of the list as the user sees it, with the slot id that it stands for.
struct Row {
    std::wstring label;
    std::wstring serialNumber;
    uint32_t slotId;
    bool selected;
    bool operator==(const Row&) const = default;
};

std::string Narrow(const std::wstring& text) {
    return WStringToString(text, 65001);
}

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << Narrow(row.label) << " | " << Narrow(row.serialNumber) << " | slot " << row.slotId
               << (row.selected ? " (selected)" : "");
}

std::wstring ItemText(HWND list, int index, int column) {
    wchar_t text[128] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = static_cast<int>(std::size(text));
    SendMessageW(list, LVM_GETITEMTEXTW, index, reinterpret_cast<LPARAM>(&item));
    return text;
}

std::vector<Row> Rows(HWND list) {
    std::vector<Row> rows;
    const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        LVITEMW item{};
        item.mask = LVIF_PARAM | LVIF_STATE;
        item.iItem = i;
        item.stateMask = LVIS_SELECTED;
        SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        rows.push_back({ItemText(list, i, 1), ItemText(list, i, 2), static_cast<uint32_t>(item.lParam),
                        (item.state & LVIS_SELECTED) != 0});
    }
    return rows;
}

std::vector<std::wstring> Headers(HWND list) {
    const auto header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    std::vector<std::wstring> headers;
    const int count = static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        wchar_t text[64] = {};
        HDITEMW item{};
        item.mask = HDI_TEXT;
        item.pszText = text;
        item.cchTextMax = static_cast<int>(std::size(text));
        SendMessageW(header, HDM_GETITEMW, i, reinterpret_cast<LPARAM>(&item));
        headers.push_back(text);
    }
    return headers;
}

void ClickRow(HWND list, int index) {
    RECT bounds{};
    bounds.left = LVIR_BOUNDS;
    ASSERT_TRUE(SendMessageW(list, LVM_GETITEMRECT, index, reinterpret_cast<LPARAM>(&bounds)));
    POINT middle{(bounds.left + bounds.right) / 2, (bounds.top + bounds.bottom) / 2};
    ClientToScreen(list, &middle);
    ClickAt(middle);
}

// The serial number that the token's initialisation wrote: its hardware serial number in hexadecimal.
std::wstring SerialText(unsigned token) {
    const std::string hex = ToHex(sim::SerialNumber(token));
    return {hex.begin(), hex.end()};
}

// ShowSelectSlot on a thread of its own, as the provider's caller would run it.
struct Selection {
    explicit Selection(const SlotMap& candidates, uint32_t initial = 0)
        : chosen(initial),
          run([this, candidates] { return static_cast<INT_PTR>(ShowSelectSlot(nullptr, candidates, &chosen)); }) {}

    uint32_t Result() const {
        INT_PTR result = -1;
        EXPECT_TRUE(run.WaitForEnd(result)) << "the dialog did not end";
        return static_cast<uint32_t>(result);
    }

    uint32_t chosen;
    ModalRun run;
};

// Several new tokens brought up in the environment: the slots in slot id order, each token initialised with the
// label of its place when it has one, the others left factory blank.
class SelectTokens : public testing::Test {
protected:
    void Start(unsigned tokens, const std::vector<std::string>& labels) {
        sim::StartCardService({.tokens = tokens});
        m_env = GetKSCSP11Env();
        SlotMap slots; // in slot id order
        for (unsigned i = 0; i < tokens; ++i) {
            CSlot* slot = PresentSlot(*m_env);
            ASSERT_NE(slot, nullptr);
            slots[slot->GetSlotID()] = slot;
        }
        for (const auto& entry : slots)
            m_slots.push_back(entry.second);
        for (size_t i = 0; i < labels.size(); ++i) {
            CSlot& slot = *m_slots[i];
            ASSERT_EQ(slot.Lock(), CKR_OK);
            const LockSlotHolder unlock(&slot);
            const LowLevelInitParams params = ReadyTokenParams(labels[i].c_str());
            ASSERT_EQ(slot.LowLevelPKIInitToken(&params), CKR_OK);
        }
    }

    // The simulator's number of the token in the slot.
    unsigned TokenOf(const CSlot& slot) const {
        for (unsigned token = 0; token < m_slots.size(); ++token)
            if (sim::ReaderName(token) == slot.GetSlotName())
                return token;
        ADD_FAILURE() << "no token in the slot's reader";
        return 0;
    }

    SlotMap Candidates() const {
        SlotMap candidates;
        for (CSlot* slot : m_slots)
            candidates[slot->GetSlotID()] = slot;
        return candidates;
    }

    KSCSP11Env* m_env = nullptr;
    std::vector<CSlot*> m_slots;
};

TEST_F(SelectTokens, TwoTokensShowInSlotOrderAndTheClickedOneIsChosen) {
    // The store keeps a label blank-padded in UTF-8; the list shows its characters without the blanks.
    Start(2, {"\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87 \xE4\xBB\xA4\xE7\x89\x8C  ", "Second token"});
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t first = m_slots[0]->GetSlotID();
    const uint32_t second = m_slots[1]->GetSlotID();
    ASSERT_LT(first, second);

    Selection selection(Candidates());
    const HWND dialog = selection.run.WaitForDialog(kCaption);
    ASSERT_NE(dialog, nullptr);
    const HWND list = GetDlgItem(dialog, IDC_TOKEN_LIST);
    const std::vector<Row> shown = {
        {L"\u041A\u043B\u044E\u0447 \u4EE4\u724C", SerialText(TokenOf(*m_slots[0])), first, true},
        {L"Second token", SerialText(TokenOf(*m_slots[1])), second, false},
    };
    EXPECT_EQ(Rows(list), shown);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));

    ClickRow(list, 1);
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<Row> rows = Rows(list);
        return rows.size() == 2 && !rows[0].selected && rows[1].selected;
    }));
    ClickControl(GetDlgItem(dialog, IDOK));
    EXPECT_EQ(selection.Result(), 0u);
    EXPECT_EQ(selection.chosen, second);
}

TEST_F(SelectTokens, PulledBlankAndMissingSlotsHaveNoRow) {
    Start(3, {"Stays", "Pulled"});
    ASSERT_FALSE(HasFatalFailure());
    CSlot& pulled = *m_slots[1];
    sim::Pull(TokenOf(pulled));
    CK_SLOT_ID removed = 0;
    ASSERT_EQ(m_env->m_slotMgr.WaitForSlotEvent(0, &removed), CKR_OK);
    ASSERT_EQ(removed, pulled.GetSlotID());
    ASSERT_FALSE(pulled.IsTokenPresent());

    SlotMap candidates = Candidates();
    candidates[99] = nullptr;
    {
        Selection selection(candidates);
        const HWND dialog = selection.run.WaitForDialog(kCaption);
        ASSERT_NE(dialog, nullptr);
        const std::vector<Row> shown = {{L"Stays", SerialText(TokenOf(*m_slots[0])), m_slots[0]->GetSlotID(), true}};
        EXPECT_EQ(Rows(GetDlgItem(dialog, IDC_TOKEN_LIST)), shown);
        ClickControl(GetDlgItem(dialog, IDOK));
        EXPECT_EQ(selection.Result(), 0u);
        EXPECT_EQ(selection.chosen, m_slots[0]->GetSlotID());
    }

    // Without a usable token the list is empty, and OK chooses no slot.
    candidates.erase(m_slots[0]->GetSlotID());
    Selection selection(candidates, 77);
    const HWND dialog = selection.run.WaitForDialog(kCaption);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(Rows(GetDlgItem(dialog, IDC_TOKEN_LIST)).empty());
    ASSERT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
    ClickControl(GetDlgItem(dialog, IDOK));
    EXPECT_EQ(selection.Result(), 0u);
    EXPECT_EQ(selection.chosen, 0u);
}

using SelectOneToken = ReadySlotTest;

TEST_F(SelectOneToken, CancelEscapeAndClosingLeaveTheSlotIdUntouched) {
    const struct {
        const char* how;
        void (*act)(HWND dialog);
    } ways[] = {
        {"Cancel", [](HWND dialog) { ClickControl(GetDlgItem(dialog, IDCANCEL)); }},
        {"Escape", [](HWND) { PressKey(VK_ESCAPE); }},
        {"Alt+F4", [](HWND) { PressWith(VK_MENU, VK_F4); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        Selection selection({{m_slot->GetSlotID(), m_slot}}, 77);
        const HWND dialog = selection.run.WaitForDialog(kCaption);
        ASSERT_NE(dialog, nullptr);
        ASSERT_EQ(Rows(GetDlgItem(dialog, IDC_TOKEN_LIST)).size(), 1u);
        way.act(dialog);
        EXPECT_EQ(selection.Result(), static_cast<uint32_t>(SCARD_W_CANCELLED_BY_USER));
        EXPECT_EQ(selection.chosen, 77u);
    }
}

TEST(SelectSlot, NoCandidatesOrNoPointerFailWithoutADialog) {
    uint32_t chosen = 77;
    EXPECT_EQ(ShowSelectSlot(nullptr, {}, &chosen), static_cast<uint32_t>(NTE_FAIL));
    EXPECT_EQ(ShowSelectSlot(nullptr, {{1, nullptr}}, nullptr), static_cast<uint32_t>(NTE_FAIL));
    EXPECT_EQ(chosen, 77u);
}

TEST_F(SelectOneToken, LanguageFileChangesCaptionPromptAndHeaders) {
    const auto texts = [&](const wchar_t* caption) {
        Selection selection({{m_slot->GetSlotID(), m_slot}});
        const HWND dialog = selection.run.WaitForDialog(caption);
        EXPECT_NE(dialog, nullptr) << Narrow(caption);
        std::vector<std::wstring> seen;
        if (dialog != nullptr) {
            seen.push_back(WindowText(GetDlgItem(dialog, IDC_SELECT_PROMPT)));
            for (const std::wstring& header : Headers(GetDlgItem(dialog, IDC_TOKEN_LIST)))
                seen.push_back(header);
        }
        return seen;
    };
    MultiLanguage::SetLanguageId(2052);
    MultiLanguage::SetPathFromRegistry(branding::RegistryKey(), branding::LanguageFileStem());
    EXPECT_EQ(texts(kCaption),
              (std::vector<std::wstring>{L"Select a USB Key to continue operate:", L" ", L"Name", L"Serial Number"}));

    wchar_t temp[MAX_PATH] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring folder = std::wstring(temp) + L"texts";
    const std::wstring file = folder + L"\\" + branding::LanguageFileStem() + L"_2052.lng";
    CreateDirectoryW(folder.c_str(), nullptr);
    for (size_t slash = folder.size() + 1; (slash = file.find(L'\\', slash)) != std::wstring::npos; ++slash)
        CreateDirectoryW(file.substr(0, slash).c_str(), nullptr); // the stem's own folder
    const std::wstring content = L"\uFEFF[settings]\r\nCodePage=2052\r\nLanguage=Test\r\n[strings]\r\n"
                                 L"106=\u9009\u62E9\u4EE4\u724C\r\n1007=\u8BF7\u9009\u62E9\u4EE4\u724C:\r\n"
                                 L"10000=\u540D\u79F0\r\n10001=\u5E8F\u5217\u53F7\r\n";
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(handle, content.data(), static_cast<DWORD>(content.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(handle);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, branding::RegistryKey().c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                             static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // A load that found no file leaves the built-in language in force: the id is asked for again.
    MultiLanguage::SetLanguageId(2052);
    MultiLanguage::SetPathFromRegistry(branding::RegistryKey(), branding::LanguageFileStem());
    EXPECT_EQ(texts(L"\u9009\u62E9\u4EE4\u724C"), (std::vector<std::wstring>{L"\u8BF7\u9009\u62E9\u4EE4\u724C:", L" ",
                                                                             L"\u540D\u79F0", L"\u5E8F\u5217\u53F7"}));
}

} // namespace
} // namespace useal::test
