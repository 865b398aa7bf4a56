// The dialog "Select USBKey": when more than one token could serve a provider context, the user picks one from a
// list of the tokens' labels and serial numbers. The dialog only reads the slots; it logs nobody in.
#pragma once

#include "foundation/threads.h"
#include "slots/slot_manager.h"
#include "ui/dialog.h"
#include "ui/list_ctrl.h"

#include <cstdint>
#include <string>
#include <vector>

namespace useal {

class CCspContext;

// One row of the list.
struct SelectSlotItem {
    uint32_t slotId;
    std::wstring label;
    std::wstring serialNumber;
};

class CSelectSlotUI : public CDialog {
public:
    // `candidates` in ascending slot id order; the dialog keeps its own copy.
    CSelectSlotUI(const SlotMap& candidates, CWnd* parent);
    ~CSelectSlotUI() override;

    // The slot id of the row selected last; 0 before any and after Cancel.
    uint32_t GetChosenSlotId() const { return m_chosenSlotId; }

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange& dx) override;
    BOOL OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void OnOK() override;
    void OnCancel() override;

private:
    void OnItemChanged();
    void OnShowWindow(bool shown);

    void _BuildItems();
    void _InitColumns();
    void _FillList();
    void _BringToFront();

    CListCtrl m_list;
    std::wstring m_prompt;
    uint32_t m_chosenSlotId = 0;
    SlotMap m_candidates;
    std::vector<SelectSlotItem> m_rows;
    ThreadMutex m_rowsLock;
};

// Lets the user choose one of `candidates`; `context` is not used. 0 with the chosen slot id stored (0 when the list
// was empty); SCARD_W_CANCELLED_BY_USER when the user cancelled, the chosen slot id untouched; NTE_FAIL, without a
// dialog, for no candidates or a null `chosenSlotId`.
uint32_t ShowSelectSlot(CCspContext* context, const SlotMap& candidates, uint32_t* chosenSlotId);

} // namespace useal
