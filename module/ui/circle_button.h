// The round coloured buttons of the PIN strength indicator, drawn off-screen and shown through a circular window
// region.
#pragma once

#include "ui/drawing.h"
#include "ui/window.h"

#include <windows.h>

namespace useal {

// An off-screen copy of a rectangle of a device context: drawing goes to a bitmap, which is copied to the target when
// the object goes.
class CMemDC : public CDC {
public:
    CMemDC(CDC& target, const RECT& rect);
    ~CMemDC();

private:
    CDC& m_target;
    RECT m_rect;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_previous = nullptr;
};

class CCircleButton : public CButton {
public:
    CCircleButton();
    ~CCircleButton() override;

    void SetColor(COLORREF colour) { m_colour = colour; }
    COLORREF GetColor() const { return m_colour; }
    // 1041 draws the caption with a Japanese character set.
    void SetLanguageId(int languageId) { m_languageId = languageId; }

protected:
    void DrawItem(const DRAWITEMSTRUCT& item) override;

private:
    void _FillFace(CDC& dc, const RECT& square);
    void _SetRoundRegion();
    void _DrawCaption(CDC& dc, const RECT& rect);

    COLORREF m_colour;
    int m_languageId = 0;
};

} // namespace useal
