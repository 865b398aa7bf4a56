#include "screenshot.h"

#include <algorithm>
#include <cstdlib>

namespace useal::test {

namespace {

std::wstring Describe(HWND control) {
    return L"control " + std::to_wstring(GetDlgCtrlID(control));
}

RECT ClientRectOnScreen(HWND window) {
    RECT rect{};
    GetClientRect(window, &rect);
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

bool Inside(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, static_cast<int>(std::size(name)));
    return name;
}

// The room that a control of its kind leaves for its text, beside the check mark of a check box.
LONG TextRoom(HWND control, const RECT& rect) {
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    const LONG type = style & BS_TYPEMASK;
    const bool checkBox =
        ClassOf(control) == L"Button" && (type == BS_AUTOCHECKBOX || type == BS_CHECKBOX || type == BS_AUTORADIOBUTTON);
    return rect.right - rect.left - (checkBox ? GetSystemMetrics(SM_CXMENUCHECK) + 4 : 4);
}

// The text of a static, a button or a check box, as wide as its font draws it on one line.
bool TextCutOff(HWND control, const RECT& rect) {
    const std::wstring kind = ClassOf(control);
    if (kind != L"Static" && kind != L"Button")
        return false;
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    if (kind == L"Button" && (style & BS_TYPEMASK) == BS_OWNERDRAW)
        return false;
    if (kind == L"Static" && (style & SS_TYPEMASK) == SS_ICON)
        return false;
    wchar_t text[256] = {};
    GetWindowTextW(control, text, static_cast<int>(std::size(text)));
    if (text[0] == 0)
        return false;
    const HDC dc = GetDC(control);
    const HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
    const LONG room = TextRoom(control, rect);
    // A static that wraps may take more lines where its height allows them.
    RECT needed{0, 0, room, 0};
    const bool wraps =
        kind == L"Static" && (style & SS_LEFTNOWORDWRAP) != SS_LEFTNOWORDWRAP && (style & SS_TYPEMASK) != SS_SIMPLE;
    DrawTextW(dc, text, -1, &needed, DT_CALCRECT | DT_HIDEPREFIX | (wraps ? DT_WORDBREAK : DT_SINGLELINE));
    SelectObject(dc, previous);
    ReleaseDC(control, dc);
    return needed.right > room || needed.bottom > rect.bottom - rect.top;
}

// Whether the window or one of its children has a part that it has not drawn yet.
bool StillToDraw(HWND window) {
    if (GetUpdateRect(window, nullptr, FALSE))
        return true;
    for (HWND child = GetWindow(window, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        if (IsWindowVisible(child) && StillToDraw(child))
            return true;
    return false;
}

std::wstring ScreenshotFolder() {
    const wchar_t* folder = _wgetenv(L"USEAL_SCREENSHOTS");
    if (folder == nullptr || folder[0] == 0)
        return {};
    std::wstring path = folder;
    if (path[0] == L'/') {
        std::replace(path.begin(), path.end(), L'/', L'\\');
        path = L"Z:" + path;
    }
    return path;
}

} // namespace

std::vector<std::wstring> LayoutProblems(HWND dialog) {
    std::vector<std::wstring> problems;
    const RECT client = ClientRectOnScreen(dialog);
    std::vector<std::pair<HWND, RECT>> shown;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        if (!IsWindowVisible(child))
            continue;
        RECT rect{};
        GetWindowRect(child, &rect);
        if (!Inside(rect, client))
            problems.push_back(Describe(child) + L" reaches outside the dialog");
        if (TextCutOff(child, rect))
            problems.push_back(Describe(child) + L" cuts its text off");
        for (const auto& [other, otherRect] : shown) {
            RECT common{};
            // A panel holds no controls of the dialog: whatever lies on it hides a key.
            if (IntersectRect(&common, &rect, &otherRect))
                problems.push_back(Describe(child) + L" overlaps " + Describe(other));
        }
        shown.emplace_back(child, rect);
    }
    return problems;
}

bool SaveScreenshot(HWND dialog, const std::wstring& name) {
    const std::wstring folder = ScreenshotFolder();
    if (folder.empty())
        return true;
    // Everything is drawn anew, and the picture waits until the dialog's thread has drawn it all.
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_FRAME);
    const ULONGLONG deadline = GetTickCount64() + 5000;
    while (StillToDraw(dialog) && GetTickCount64() < deadline)
        Sleep(10);
    RECT rect{};
    GetWindowRect(dialog, &rect);
    const LONG width = rect.right - rect.left;
    const LONG height = rect.bottom - rect.top;
    const HDC screen = GetDC(nullptr);
    const HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HGDIOBJ previous = SelectObject(memory, bitmap);
    const bool copied = BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != FALSE;
    GdiFlush();
    const DWORD rowSize = static_cast<DWORD>((width * 3 + 3) & ~3);
    const DWORD imageSize = rowSize * static_cast<DWORD>(height);
    BITMAPFILEHEADER file{0x4D42, static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + imageSize),
                          0, 0, sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)};
    const std::wstring path = folder + L"\\" + name + L".bmp";
    const HANDLE out = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    bool written = out != INVALID_HANDLE_VALUE;
    for (const auto& [part, size] : {std::pair<const void*, DWORD>{&file, sizeof file},
                                     {&info.bmiHeader, sizeof info.bmiHeader},
                                     {bits, imageSize}}) {
        DWORD done = 0;
        written = written && WriteFile(out, part, size, &done, nullptr) && done == size;
    }
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return copied && written;
}

} // namespace useal::test
