#include "platform/Gauge.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/DisplayText.h"
#include "platform/win32/Window.h"

#include <oleacc.h>

namespace {

constexpr UINT_PTR RefreshTimer = 1;

COLORREF Rgb(TColor color) { return RGB(color.R, color.G, color.B); }

// The figure goes to the screen, and into the window's text, where tools outside the program (the
// end-to-end tests' probe) read it, and to assistive tools as the progress bar's value, which
// they are told has changed: at the screen's pace, as the figure.
void ShowFigure(HWND handle, int percent) {
    SetWindowTextW(handle, (std::to_wstring(percent) + L"%").c_str());
    if (TNativeControl* native = NativeOf(handle))
        if (native->SetAccessibleText(TNativeControl::EAccessibleText::Value, std::to_string(percent) + "%"))
            NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, handle, OBJID_CLIENT, CHILDID_SELF);
    InvalidateRect(handle, nullptr, FALSE);
}

}  // namespace

struct TGauge::TImpl {
    std::int64_t MinValue = 0;
    std::int64_t MaxValue = 100;
    std::int64_t Progress = 0;
    TColor Fore = clBlack;
    TColor Back = clWhite;
    HFONT Font = nullptr;     // the form's, as WM_SETFONT gives it
    bool Refreshing = false;  // the refresh timer runs: the screen follows the value at display rate
};

namespace {

// The gauge as the Linux side paints it: a black frame, the empty part in the back colour, the bar
// in the fore colour, and the figure in the middle, drawn twice: dark over the empty part and in the
// back colour over the bar. Painted off screen first, so it never flickers.
void Paint(HWND handle, const TGauge& gauge, TColor fore, TColor back, HFONT font) {
    PAINTSTRUCT paint;
    HDC screen = BeginPaint(handle, &paint);
    RECT frame;
    GetClientRect(handle, &frame);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, std::max<LONG>(frame.right, 1), std::max<LONG>(frame.bottom, 1));
    HGDIOBJ oldBitmap = SelectObject(dc, bitmap);

    HBRUSH black = CreateSolidBrush(RGB(0, 0, 0));
    FillRect(dc, &frame, black);
    RECT inner{frame.left + 1, frame.top + 1, frame.right - 1, frame.bottom - 1};
    HBRUSH backBrush = CreateSolidBrush(Rgb(back));
    HBRUSH foreBrush = CreateSolidBrush(Rgb(fore));
    FillRect(dc, &inner, backBrush);
    const int percent = gauge.PercentDone();
    RECT bar = inner;
    bar.right = inner.left + (inner.right - inner.left) * percent / 100;
    FillRect(dc, &bar, foreBrush);

    const std::wstring text = std::to_wstring(percent) + L"%";
    HGDIOBJ oldFont = font ? SelectObject(dc, font) : nullptr;
    SetBkMode(dc, TRANSPARENT);
    HRGN clip = CreateRectRgnIndirect(&inner);
    SelectClipRgn(dc, clip);
    SetTextColor(dc, RGB(0, 0, 0));
    RECT place = inner;
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &place, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SetRectRgn(clip, bar.left, bar.top, bar.right, bar.bottom);
    SelectClipRgn(dc, clip);
    SetTextColor(dc, Rgb(back));
    place = inner;
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &place, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectClipRgn(dc, nullptr);
    DeleteObject(clip);
    if (oldFont) SelectObject(dc, oldFont);

    BitBlt(screen, 0, 0, frame.right, frame.bottom, dc, 0, 0, SRCCOPY);
    SelectObject(dc, oldBitmap);
    DeleteObject(bitmap);
    DeleteDC(dc);
    DeleteObject(black);
    DeleteObject(backBrush);
    DeleteObject(foreBrush);
    EndPaint(handle, &paint);
}

}  // namespace

TGauge::TGauge(TControl* parent)
    : TControl(parent, std::make_unique<TNativeControl>(Win32CreateControl(Win32GaugeClass, Win32ParentHandle(parent), 0))),
      FImpl(std::make_unique<TImpl>()) {
    HWND handle = Native().Handle;
    FImpl->Font = Win32FormFont(handle);
    SetWindowTextW(handle, L"0%");
    // A progress bar to assistive tools, whose value is the figure shown.
    Native().SetAccessibleRole(ROLE_SYSTEM_PROGRESSBAR);
    Native().SetAccessibleText(TNativeControl::EAccessibleText::Value, "0%");
    Native().OnMessage = [this, handle](UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
        result = 0;
        switch (message) {
            case WM_PAINT: Paint(handle, *this, FImpl->Fore, FImpl->Back, FImpl->Font); return true;
            case WM_ERASEBKGND: result = 1; return true;  // the paint covers every pixel
            case WM_SETFONT:
                FImpl->Font = reinterpret_cast<HFONT>(wParam);
                if (LOWORD(lParam)) InvalidateRect(handle, nullptr, FALSE);
                return true;
            case WM_GETFONT: result = reinterpret_cast<LRESULT>(FImpl->Font); return true;
            case WM_TIMER:
                if (wParam != RefreshTimer) return false;
                KillTimer(handle, RefreshTimer);
                FImpl->Refreshing = false;
                ShowFigure(handle, PercentDone());
                return true;
            case WM_MOUSEACTIVATE: result = MA_NOACTIVATE; return true;  // it never takes the focus
            default: return false;
        }
    };
}

TGauge::~TGauge() {
    Native().OnMessage = nullptr;
    KillTimer(Native().Handle, RefreshTimer);
}

std::int64_t TGauge::MinValue() const { return FImpl->MinValue; }
std::int64_t TGauge::MaxValue() const { return FImpl->MaxValue; }
std::int64_t TGauge::Progress() const { return FImpl->Progress; }

int TGauge::PercentDone() const {
    const TImpl& g = *FImpl;
    if (g.MaxValue <= g.MinValue) return 0;
    // The differences can exceed the signed range when the bounds are far apart.
    const std::uint64_t range = static_cast<std::uint64_t>(g.MaxValue) - static_cast<std::uint64_t>(g.MinValue);
    const std::uint64_t done = static_cast<std::uint64_t>(g.Progress) - static_cast<std::uint64_t>(g.MinValue);
    if (range <= std::numeric_limits<std::uint64_t>::max() / 100) return static_cast<int>(done * 100 / range);
    return static_cast<int>(static_cast<long double>(done) * 100 / static_cast<long double>(range));
}

namespace {

// Progress moves every block of a download: repaint only when the figure or bar would change, at
// most every DisplayRefreshMs.
void Changed(HWND handle, bool& refreshing, int oldPercent, int newPercent) {
    if (newPercent == oldPercent || refreshing) return;
    refreshing = SetTimer(handle, RefreshTimer, DisplayRefreshMs, nullptr) != 0;
    if (!refreshing) ShowFigure(handle, newPercent);
}

}  // namespace

void TGauge::SetMinValue(std::int64_t value) {
    const int old = PercentDone();
    FImpl->MinValue = value;
    FImpl->MaxValue = std::max(FImpl->MaxValue, FImpl->MinValue);
    FImpl->Progress = std::clamp(FImpl->Progress, FImpl->MinValue, FImpl->MaxValue);
    Changed(Native().Handle, FImpl->Refreshing, old, PercentDone());
}

void TGauge::SetMaxValue(std::int64_t value) {
    const int old = PercentDone();
    FImpl->MaxValue = value;
    FImpl->MinValue = std::min(FImpl->MinValue, FImpl->MaxValue);
    FImpl->Progress = std::clamp(FImpl->Progress, FImpl->MinValue, FImpl->MaxValue);
    Changed(Native().Handle, FImpl->Refreshing, old, PercentDone());
}

void TGauge::SetProgress(std::int64_t value) {
    const int old = PercentDone();
    FImpl->Progress = std::clamp(value, FImpl->MinValue, FImpl->MaxValue);
    Changed(Native().Handle, FImpl->Refreshing, old, PercentDone());
}

void TGauge::SetForeColor(TColor color) {
    FImpl->Fore = color;
    InvalidateRect(Native().Handle, nullptr, FALSE);
}

void TGauge::SetBackColor(TColor color) {
    FImpl->Back = color;
    InvalidateRect(Native().Handle, nullptr, FALSE);
}
