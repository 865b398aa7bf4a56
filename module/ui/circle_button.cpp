#include "ui/circle_button.h"

#include <algorithm>
#include <vector>

namespace useal {

namespace {

using OwnedRegion = Owned<HRGN__, DeleteObject>;
using OwnedFont = Owned<HFONT__, DeleteObject>;

constexpr LONG Width(const RECT& rect) {
    return rect.right - rect.left;
}
constexpr LONG Height(const RECT& rect) {
    return rect.bottom - rect.top;
}

// The square of the smaller side, centred in the rectangle: the circle's bounds.
RECT CentredSquare(const RECT& rect) {
    const LONG side = std::max<LONG>(0, std::min(Width(rect), Height(rect)));
    const LONG left = rect.left + (Width(rect) - side) / 2;
    const LONG top = rect.top + (Height(rect) - side) / 2;
    return {left, top, left + side, top + side};
}

} // namespace

CMemDC::CMemDC(CDC& target, const RECT& rect)
    : CDC(CreateCompatibleDC(target.GetSafeHdc())), m_target(target), m_rect(rect) {
    if (m_hDC != nullptr)
        m_bitmap = CreateCompatibleBitmap(target.GetSafeHdc(), Width(rect), Height(rect));
    if (m_bitmap == nullptr) {
        // Without a bitmap the drawing goes straight to the target.
        if (m_hDC != nullptr)
            DeleteDC(m_hDC);
        m_hDC = target.GetSafeHdc();
        return;
    }
    m_previous = SelectObject(m_hDC, m_bitmap);
    // The bitmap holds the rectangle, in the target's coordinates.
    SetWindowOrgEx(m_hDC, rect.left, rect.top, nullptr);
}

CMemDC::~CMemDC() {
    if (m_bitmap == nullptr)
        return;
    BitBlt(m_target.GetSafeHdc(), m_rect.left, m_rect.top, Width(m_rect), Height(m_rect), m_hDC, m_rect.left,
           m_rect.top, SRCCOPY);
    SelectObject(m_hDC, m_previous);
    DeleteObject(m_bitmap);
    DeleteDC(m_hDC);
}

CCircleButton::CCircleButton() : m_colour(GetSysColor(COLOR_3DFACE)) {}

CCircleButton::~CCircleButton() = default;

void CCircleButton::DrawItem(const DRAWITEMSTRUCT& item) {
    CDC target(item.hDC);
    RECT rect = item.rcItem;
    {
        CMemDC dc(target, rect);
        dc.FillSolidRect(rect, GetSysColor(COLOR_3DFACE));
        if ((item.itemState & ODS_SELECTED) != 0 && (item.itemState & ODS_DISABLED) == 0) {
            const OwnedPen pen(CreatePen(PS_SOLID, 2, GetSysColor(COLOR_3DHIGHLIGHT)));
            CSelection selected(dc.GetSafeHdc(), pen.get());
            // The light edge of a pressed button, from the lower left round to the upper right.
            RECT ring = rect;
            InflateRect(&ring, -2, -2);
            Arc(dc.GetSafeHdc(), ring.left, ring.top, ring.right, ring.bottom, rect.left, rect.bottom, rect.right,
                rect.top);
            InflateRect(&rect, -2, -2);
        }
        _FillFace(dc, CentredSquare(rect));
        _SetRoundRegion();
        if (m_hWnd != nullptr && GetWindowTextLengthW(m_hWnd) > 0)
            _DrawCaption(dc, rect);
    }
}

void CCircleButton::_FillFace(CDC& dc, const RECT& square) {
    // The clipping region is in device units, which the off-screen bitmap counts from its own corner.
    RECT device = square;
    LPtoDP(dc.GetSafeHdc(), reinterpret_cast<POINT*>(&device), 2);
    const OwnedRegion circle(CreateEllipticRgn(device.left, device.top, device.right, device.bottom));
    if (circle == nullptr)
        return;
    SelectClipRgn(dc.GetSafeHdc(), circle.get());
    for (LONG y = square.top; y < square.bottom; ++y)
        dc.FillSolidRect({square.left, y, square.right, y + 1}, m_colour);
    SelectClipRgn(dc.GetSafeHdc(), nullptr);
}

void CCircleButton::_SetRoundRegion() {
    if (m_hWnd == nullptr)
        return;
    RECT client{};
    GetClientRect(m_hWnd, &client);
    const RECT square = CentredSquare(client);
    OwnedRegion round(CreateEllipticRgn(square.left, square.top, square.right, square.bottom));
    if (round == nullptr)
        return;
    // Setting a region redraws the button, which comes back here: only a change is set, so that drawing ends.
    const OwnedRegion current(CreateRectRgn(0, 0, 0, 0));
    if (current != nullptr && GetWindowRgn(m_hWnd, current.get()) != ERROR && EqualRgn(current.get(), round.get()))
        return;
    // The window owns the region from now on.
    if (SetWindowRgn(m_hWnd, round.get(), TRUE))
        round.release();
}

void CCircleButton::_DrawCaption(CDC& dc, const RECT& rect) {
    const int length = GetWindowTextLengthW(m_hWnd);
    std::vector<wchar_t> text(static_cast<size_t>(length) + 1);
    GetWindowTextW(m_hWnd, text.data(), length + 1);
    constexpr int kJapanese = 1041;
    const auto captionFont = [&](int height) {
        return OwnedFont(CreateFontW(-height, 0, 0, 0, FW_BOLD, TRUE, FALSE, FALSE,
                                     m_languageId == kJapanese ? SHIFTJIS_CHARSET : DEFAULT_CHARSET,
                                     OUT_CHARACTER_PRECIS, CLIP_CHARACTER_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH,
                                     L"Times New Roman"));
    };
    // 16 pixels high where the caption fits the circle; a smaller button, or a longer caption from a language file,
    // takes a smaller size rather than losing its first and last letters.
    constexpr int kCaptionHeight = 16;
    constexpr int kSmallestHeight = 7;
    // A font is measured while it is selected, and deselected before it may be deleted.
    const auto fits = [&](HFONT candidate) {
        SIZE extent{};
        const CSelection measured(dc.GetSafeHdc(), candidate);
        return GetTextExtentPoint32W(dc.GetSafeHdc(), text.data(), length, &extent) &&
               extent.cx <= std::min(rect.right - rect.left, rect.bottom - rect.top);
    };
    OwnedFont font = captionFont(kCaptionHeight);
    for (int height = kCaptionHeight - 1; height >= kSmallestHeight && font != nullptr && !fits(font.get()); --height)
        font = captionFont(height);
    CSelection selected(dc.GetSafeHdc(), font.get());
    SetBkMode(dc.GetSafeHdc(), TRANSPARENT);
    SetTextColor(dc.GetSafeHdc(), RGB(0xFF, 0xFF, 0xFF));
    RECT where = rect;
    DrawTextW(dc.GetSafeHdc(), text.data(), -1, &where, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

} // namespace useal
