// Drawing over a device context: frames, fills, circles and lines, with the objects it selects put
// back and the ones it makes deleted.
#pragma once

#include "foundation/owned.h"

#include <windows.h>

namespace useal {

using OwnedPen = Owned<HPEN__, DeleteObject>;

// Draws on a device context that someone else owns, as the owner-draw record gives it.
class CDC {
public:
    explicit CDC(HDC dc) : m_hDC(dc) {}
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    HDC GetSafeHdc() const { return m_hDC; }

    void FillSolidRect(const RECT& rect, COLORREF colour);
    // A one-pixel frame: top and left in one colour, bottom and right in the other.
    void Draw3dRect(const RECT& rect, COLORREF topLeft, COLORREF bottomRight);
    void FillRect(const RECT& rect, HBRUSH brush);
    void Ellipse(int left, int top, int right, int bottom);
    void Line(POINT from, POINT to);

protected:
    HDC m_hDC;
};

// The device context of a window's client area, released at the end.
class CClientDC : public CDC {
public:
    explicit CClientDC(HWND window) : CDC(GetDC(window)), m_window(window) {}
    ~CClientDC() {
        if (m_hDC != nullptr)
            ReleaseDC(m_window, m_hDC);
    }

private:
    HWND m_window;
};

// Selects an object into a device context for the scope, and the earlier one back at its end.
class CSelection {
public:
    CSelection(HDC dc, HGDIOBJ object) : m_dc(dc), m_previous(SelectObject(dc, object)) {}
    ~CSelection() {
        if (m_previous != nullptr && m_previous != HGDI_ERROR)
            SelectObject(m_dc, m_previous);
    }
    CSelection(const CSelection&) = delete;
    CSelection& operator=(const CSelection&) = delete;

private:
    HDC m_dc;
    HGDIOBJ m_previous;
};

} // namespace useal
