#include "ui/drawing.h"

namespace useal {

void CDC::FillSolidRect(const RECT& rect, COLORREF colour) {
    const COLORREF previous = SetBkColor(m_hDC, colour);
    ExtTextOutW(m_hDC, 0, 0, ETO_OPAQUE, &rect, nullptr, 0, nullptr);
    SetBkColor(m_hDC, previous);
}

void CDC::Draw3dRect(const RECT& rect, COLORREF topLeft, COLORREF bottomRight) {
    const LONG width = rect.right - rect.left;
    const LONG height = rect.bottom - rect.top;
    FillSolidRect({rect.left, rect.top, rect.left + width - 1, rect.top + 1}, topLeft);
    FillSolidRect({rect.left, rect.top, rect.left + 1, rect.top + height - 1}, topLeft);
    FillSolidRect({rect.right - 1, rect.top, rect.right, rect.bottom}, bottomRight);
    FillSolidRect({rect.left, rect.bottom - 1, rect.right, rect.bottom}, bottomRight);
}

void CDC::FillRect(const RECT& rect, HBRUSH brush) {
    ::FillRect(m_hDC, &rect, brush);
}

void CDC::Ellipse(int left, int top, int right, int bottom) {
    ::Ellipse(m_hDC, left, top, right, bottom);
}

void CDC::Line(POINT from, POINT to) {
    MoveToEx(m_hDC, from.x, from.y, nullptr);
    LineTo(m_hDC, to.x, to.y);
}

} // namespace useal
