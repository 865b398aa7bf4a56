#include "ui/kb_input.h"

#include "ui/drawing.h"

#include <windowsx.h>

#include <algorithm>

namespace useal {

namespace {

constexpr COLORREF kShade = RGB(0x96, 0x96, 0x96);
constexpr COLORREF kLight = RGB(0xDC, 0xDC, 0xDC);
constexpr COLORREF kWhite = RGB(0xFF, 0xFF, 0xFF);
constexpr COLORREF kBlack = RGB(0, 0, 0);

} // namespace

CKBInput::~CKBInput() {
    UnsubclassWindow();
}

void CKBInput::PreSubclassWindow() {
    CButton::PreSubclassWindow();
    AddStyle(BS_OWNERDRAW);
}

void CKBInput::InputKey(wchar_t key, BOOL function) {
    const int length = _Length();
    if (!function) {
        if (m_maxLength >= 1 && length >= m_maxLength)
            return;
        if (m_caret >= length) {
            m_strText.Insert(static_cast<size_t>(length), key);
            m_caret = length + 1;
            m_caretColumn = _Column(m_caret);
        } else {
            m_strText.Insert(static_cast<size_t>(std::max(m_caret, 0)), key);
            ++m_caret;
            m_caretColumn = std::min(m_caretColumn + 1, m_visibleCells);
        }
    } else {
        m_caretShown = FALSE;
        _DrawCaret(m_caretPoint);
        switch (key) {
        case kBackspace:
            if (length == 0)
                break;
            if (m_caret <= 0) {
                m_caretColumn = 0;
                break;
            }
            if (m_caret > length) {
                m_caret = length;
                m_caretColumn = _Column(length);
            }
            m_strText.Erase(static_cast<size_t>(m_caret - 1), 1);
            --m_caret;
            m_caretColumn = _Column(m_caret);
            break;
        case kEnd:
            m_caret = length;
            m_caretColumn = _Column(length);
            break;
        case kHome:
            m_caret = 0;
            m_caretColumn = 0;
            break;
        case kDelete:
            if (length == 0)
                break;
            if (m_caret <= 0) {
                m_strText.Erase(0, 1);
                m_caret = 0;
                m_caretColumn = 0;
            } else if (m_caret < length) {
                m_strText.Erase(static_cast<size_t>(m_caret), 1);
                if (m_caret > _Length()) {
                    m_caret = _Length();
                    m_caretColumn = _Column(m_caret);
                }
            }
            break;
        default:
            break;
        }
    }
    m_caretShown = TRUE;
    _Redraw();
}

void CKBInput::SetText(const wchar_t* text, int caret) {
    std::wstring_view value = text != nullptr ? std::wstring_view(text) : std::wstring_view();
    if (m_maxLength >= 1 && value.size() > static_cast<size_t>(m_maxLength))
        value = value.substr(0, static_cast<size_t>(m_maxLength));
    m_strText.Assign(value);
    MoveCaret(caret);
    _Redraw();
}

void CKBInput::MoveCaret(int position) {
    const int length = _Length();
    if (length == 0) {
        m_caret = 0;
        m_caretColumn = 0;
    } else if (position <= 0) {
        m_caret -= m_caretColumn;
        m_caretColumn = 0;
    } else if (position >= length) {
        m_caret = length;
        m_caretColumn = _Column(length);
    } else {
        m_caret = position;
        m_caretColumn = _Column(position);
    }
    _Redraw();
}

void CKBInput::Clear() {
    m_strText.Clear();
    m_caret = 0;
    m_caretColumn = 0;
    _Redraw();
}

void CKBInput::ShowCaretMark(BOOL show) {
    m_caretShown = show;
    _Redraw();
}

LRESULT CKBInput::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_TIMER:
        _DrawCaret(m_caretPoint);
        break;
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
        const LRESULT result = Default(message, wParam, lParam);
        m_caretShown = message == WM_SETFOCUS;
        _Redraw();
        return result;
    }
    case WM_LBUTTONDOWN:
        _OnLButtonDown({GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        break;
    default:
        break;
    }
    return Default(message, wParam, lParam);
}

void CKBInput::_OnLButtonDown(POINT point) {
    m_caretShown = FALSE;
    _DrawCaret(m_caretPoint);
    const int length = _Length();
    if (length > 0 && m_cellAdvance > 0) {
        if (point.x <= m_cellAdvance * length + 2) {
            int cell = point.x / m_cellAdvance;
            if (point.x % m_cellAdvance > m_cellAdvance / 2)
                ++cell;
            cell = std::min(cell, m_visibleCells);
            m_caret = cell;
            m_caretColumn = cell;
        } else {
            m_caret = length;
            m_caretColumn = _Column(length);
        }
    }
    m_caretShown = TRUE;
    _Redraw();
}

void CKBInput::DrawItem(const DRAWITEMSTRUCT& item) {
    RECT rect = item.rcItem;
    if (!m_layoutDone) {
        m_cellHeight = (rect.bottom - rect.top) - 10;
        m_diameter = m_cellHeight - 4;
        m_cellAdvance = m_cellHeight - 2;
        m_visibleCells = m_cellAdvance > 0 ? static_cast<int>((rect.right - rect.left) - 4) / m_cellAdvance : 0;
        m_caretOrigin = {rect.left + 3, (rect.bottom - m_cellHeight - rect.top) / 2};
        m_caretPoint = m_caretOrigin;
        m_layoutDone = TRUE;
    }
    CDC dc(item.hDC);
    dc.Draw3dRect(rect, kShade, kWhite);
    InflateRect(&rect, -1, -1);
    dc.Draw3dRect(rect, kShade, kLight);
    InflateRect(&rect, -1, -1);
    dc.FillRect(rect, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    InflateRect(&rect, -1, -1);
    {
        CSelection brush(dc.GetSafeHdc(), GetStockObject(BLACK_BRUSH));
        // Only how many characters there are is ever shown.
        const int circles = std::min(_Length(), m_visibleCells);
        const int top = (rect.bottom - m_diameter - rect.top) / 2;
        for (int i = 0; i < circles; ++i) {
            const int left = rect.left + i * m_cellAdvance;
            dc.Ellipse(left, top, left + m_diameter, top + m_diameter);
        }
    }
    m_caretColumn = std::max(m_caretColumn, 0);
    m_caretPoint = m_caretColumn == 0 ? m_caretOrigin
                                      : POINT{m_caretOrigin.x + 1 + m_caretColumn * m_cellAdvance, m_caretOrigin.y};
    _DrawCaret(m_caretPoint);
}

void CKBInput::_DrawCaret(POINT point) {
    if (m_hWnd == nullptr || !m_layoutDone)
        return;
    CClientDC dc(m_hWnd);
    if (dc.GetSafeHdc() == nullptr)
        return;
    const OwnedPen pen(CreatePen(PS_SOLID, 1, m_caretShown ? kBlack : kWhite));
    CSelection selected(dc.GetSafeHdc(), pen.get());
    dc.Line(point, {point.x, point.y + m_cellHeight});
}

void CKBInput::_Redraw() {
    if (m_hWnd != nullptr)
        InvalidateRect(m_hWnd, nullptr, TRUE);
}

} // namespace useal
