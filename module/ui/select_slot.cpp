#include "ui/select_slot.h"

#include "foundation/multi_language.h"
#include "foundation/trace.h"
#include "slots/store_base.h"
#include "ui/resource.h"

#include <commctrl.h>

namespace useal {

namespace {

constexpr uint32_t kPromptText = 1007;
constexpr uint32_t kNameHeaderText = 10000;
constexpr uint32_t kSerialHeaderText = 10001;
// The prompt comes from a language file and goes back through the dialog data.
constexpr int kPromptMaxChars = 200;

enum Column { kBlankColumn, kNameColumn, kSerialColumn };
constexpr int kBlankColumnWidth = 35;
constexpr int kNameColumnWidth = 100;

} // namespace

CSelectSlotUI::CSelectSlotUI(const SlotMap& candidates, CWnd* parent)
    : CDialog(IDD_SELECT_SLOT, parent), m_candidates(candidates) {}

CSelectSlotUI::~CSelectSlotUI() = default;

void CSelectSlotUI::DoDataExchange(CDataExchange& dx) {
    DDX_Control(dx, IDC_TOKEN_LIST, m_list);
    DDX_Text(dx, IDC_SELECT_PROMPT, m_prompt, kPromptMaxChars);
}

BOOL CSelectSlotUI::OnInitDialog() {
    CDialog::OnInitDialog();
    m_prompt = MultiLanguage::GetString(kPromptText, L"Select a USB Key to continue operate:");
    MultiLanguage::TranslateDialog(m_hWnd, IDD_SELECT_SLOT);
    _BuildItems();
    _InitColumns();
    _FillList();
    UpdateData(FALSE);
    _BringToFront();
    return TRUE;
}

BOOL CSelectSlotUI::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    if (message == WM_NOTIFY && lParam != 0) {
        const auto& header = *reinterpret_cast<const NMHDR*>(lParam);
        if (header.idFrom == IDC_TOKEN_LIST && (header.code == LVN_ITEMCHANGED || header.code == LVN_DELETEITEM)) {
            if (header.code == LVN_ITEMCHANGED)
                OnItemChanged();
            result = 0;
            return TRUE;
        }
    }
    if (message == WM_SHOWWINDOW) {
        OnShowWindow(wParam != FALSE);
        return FALSE; // and the default processing
    }
    return CDialog::OnMessage(message, wParam, lParam, result);
}

void CSelectSlotUI::OnOK() {
    // A prompt longer than the dialog data take is refused here, and the dialog stays.
    if (UpdateData(TRUE))
        EndDialog(IDOK);
}

void CSelectSlotUI::OnCancel() {
    m_chosenSlotId = 0;
    EndDialog(IDCANCEL);
}

void CSelectSlotUI::OnItemChanged() {
    const int selected = m_list.GetSelectedCount() != 0 ? m_list.GetNextItem(-1, LVNI_SELECTED) : -1;
    EnableItem(IDOK, selected != -1);
    if (selected != -1)
        m_chosenSlotId = static_cast<uint32_t>(m_list.GetItemData(selected));
}

void CSelectSlotUI::OnShowWindow(bool shown) {
    if (shown)
        SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
}

void CSelectSlotUI::_BuildItems() {
    const ThreadMutexHolder hold(m_rowsLock);
    m_rows.clear();
    for (const auto& [slotId, slot] : m_candidates) {
        if (slot == nullptr)
            continue;
        // The reader monitor deletes a pulled token's store under the slot lock, so the store is read under it too:
        // one slot at a time, and never while the user chooses.
        if (slot->Lock() != CKR_OK)
            continue;
        const LockSlotHolder unlock(slot);
        CStoreBase* store = slot->GetStore();
        if (store == nullptr || !store->IsTokenInfoValid() || !slot->IsTokenPresent() || !slot->IsTokenRecognized())
            continue;
        std::wstring serialNumber = store->GetTokenSerial();
        if (serialNumber.empty())
            continue;
        std::wstring label = store->GetTokenLabel();
        if (label.empty())
            continue;
        m_rows.push_back({slotId, std::move(label), std::move(serialNumber)});
    }
}

void CSelectSlotUI::_InitColumns() {
    RECT client{};
    m_list.GetClientRect(&client);
    const std::wstring name = MultiLanguage::GetString(kNameHeaderText, L"Name");
    const std::wstring serialNumber = MultiLanguage::GetString(kSerialHeaderText, L"Serial Number");
    m_list.InsertColumn(kBlankColumn, L" ", LVCFMT_LEFT, kBlankColumnWidth);
    m_list.InsertColumn(kNameColumn, name.c_str(), LVCFMT_LEFT, kNameColumnWidth);
    m_list.InsertColumn(kSerialColumn, serialNumber.c_str(), LVCFMT_LEFT,
                        client.right - client.left - kBlankColumnWidth - kNameColumnWidth);
    m_list.SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
}

void CSelectSlotUI::_FillList() {
    m_list.DeleteAllItems();
    int index = 0;
    for (const SelectSlotItem& row : m_rows) {
        m_list.InsertItem(index, L"", static_cast<LPARAM>(row.slotId));
        m_list.SetItemText(index, kNameColumn, row.label.c_str());
        m_list.SetItemText(index, kSerialColumn, row.serialNumber.c_str());
        ++index;
    }
    if (!m_rows.empty()) {
        // Whole labels, however long; the serial numbers take the width that is left, or more.
        m_list.SetColumnWidth(kNameColumn, LVSCW_AUTOSIZE_USEHEADER);
        m_list.SetColumnWidth(kSerialColumn, LVSCW_AUTOSIZE_USEHEADER);
        m_list.SetItemState(0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    }
}

void CSelectSlotUI::_BringToFront() {
    SetActiveWindow(m_hWnd);
    BringToFront();
}

uint32_t ShowSelectSlot(CCspContext*, const SlotMap& candidates, uint32_t* chosenSlotId) {
    TRACE_SCOPE("ShowSelectSlot");
    if (candidates.empty() || chosenSlotId == nullptr)
        return static_cast<uint32_t>(NTE_FAIL);
    // The template's list view needs its window class.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&controls);
    CSelectSlotUI dialog(candidates, nullptr);
    if (dialog.DoModal() == IDCANCEL)
        return static_cast<uint32_t>(SCARD_W_CANCELLED_BY_USER);
    *chosenSlotId = dialog.GetChosenSlotId();
    TRACE("chosen slot: %u", *chosenSlotId);
    return 0;
}

} // namespace useal
