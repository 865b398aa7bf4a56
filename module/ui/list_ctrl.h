// A list-view control in report view, as the token selection dialog uses it: columns, one row per token with a
// value of its own, and the selection.
#pragma once

#include "ui/window.h"

#include <windows.h>

#include <commctrl.h>

namespace useal {

class CListCtrl : public CWnd {
public:
    // The new column's index, or -1.
    int InsertColumn(int column, const wchar_t* heading, int format = LVCFMT_LEFT, int width = -1);
    // The extended style before.
    DWORD SetExtendedStyle(DWORD style);
    BOOL DeleteAllItems();
    // A row at `index` with the text of its first column and its value; the row's index, or -1.
    int InsertItem(int index, const wchar_t* text, LPARAM data);
    BOOL SetItemText(int index, int subItem, const wchar_t* text);
    // The states of `mask` become those of `state`.
    BOOL SetItemState(int index, UINT state, UINT mask);
    UINT GetSelectedCount() const;
    // The next row after `start` (-1: from the first) that has the LVNI_ flags, or -1.
    int GetNextItem(int start, int flags) const;
    // The row's value; 0 for a row that is not there.
    LPARAM GetItemData(int index) const;
    // A width in pixels, or LVSCW_AUTOSIZE / LVSCW_AUTOSIZE_USEHEADER.
    BOOL SetColumnWidth(int column, int width);
    void GetClientRect(RECT* rect) const;
};

} // namespace useal
