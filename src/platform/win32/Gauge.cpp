#include "platform/Gauge.h"

#include <algorithm>
#include <string>

#include "platform/DisplayText.h"
#include "platform/GaugeScale.h"
#include "platform/win32/Window.h"

#include <oleacc.h>

namespace {

constexpr UINT_PTR RefreshTimer = 1;

COLORREF Rgb(TColor color) { return RGB(color.R, color.G, color.B); }

// The figure goes to the screen, and into the window's text, where tools outside the program (the
// end-to-end tests' probe) read it; assistive tools read it as the progress bar's value (see
// TAccessibleGauge) and are told that it changed: at the screen's pace, as the figure.
void ShowFigure(HWND handle, int percent) {
    SetWindowTextW(handle, (std::to_wstring(percent) + L"%").c_str());
    NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, handle, OBJID_CLIENT, CHILDID_SELF);
    InvalidateRect(handle, nullptr, FALSE);
}

// The gauge as assistive tools see it: the system's own object for a window (place, state, parent,
// focus), except that it is a progress bar, named and described as its control is, whose value is
// the figure shown (its window's text). It reads the window at each question, so a client that
// keeps it past the gauge gets the system object's answers for a window that is gone.
class TAccessibleGauge final : public IAccessible {
public:
    TAccessibleGauge(HWND handle, IAccessible* system) : FHandle(handle), FSystem(system) {}
    TAccessibleGauge(const TAccessibleGauge&) = delete;
    TAccessibleGauge& operator=(const TAccessibleGauge&) = delete;

    // IUnknown; the system object's window interface (IOleWindow) goes with it, as clients ask
    // any window's object for its window.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IDispatch) || iid == __uuidof(IAccessible)) {
            *object = static_cast<IAccessible*>(this);
            AddRef();
            return S_OK;
        }
        if (iid == __uuidof(IOleWindow)) return FSystem->QueryInterface(iid, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&FReferences)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&FReferences);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    // IDispatch, as the system object has it.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override { return FSystem->GetTypeInfoCount(count); }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override {
        return FSystem->GetTypeInfo(index, locale, info);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) override {
        return FSystem->GetIDsOfNames(iid, names, count, locale, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, UINT* argument) override {
        return FSystem->Invoke(id, iid, locale, flags, params, result, exception, argument);
    }

    // What makes it the gauge.
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override {
        if (!Self(child) || !role) return FSystem->get_accRole(child, role);
        VariantInit(role);
        role->vt = VT_I4;
        role->lVal = ROLE_SYSTEM_PROGRESSBAR;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override {
        if (!Self(child) || !value || !IsWindow(FHandle)) return FSystem->get_accValue(child, value);
        std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(FHandle)) + 1, L'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(FHandle, text.data(), static_cast<int>(text.size()))));
        return Text(text, value);
    }
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override {
        const TNativeControl* native = Self(child) && name ? NativeOf(FHandle) : nullptr;
        if (!native || native->AccessibleName.empty()) return FSystem->get_accName(child, name);
        return Text(WinText::Wide(native->AccessibleName), name);
    }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* description) override {
        const TNativeControl* native = Self(child) && description ? NativeOf(FHandle) : nullptr;
        if (!native || native->AccessibleDescription.empty()) return FSystem->get_accDescription(child, description);
        return Text(WinText::Wide(native->AccessibleDescription), description);
    }

    // The rest, as the system object answers for any window.
    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override { return FSystem->get_accParent(parent); }
    HRESULT STDMETHODCALLTYPE get_accChildCount(LONG* count) override { return FSystem->get_accChildCount(count); }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** object) override {
        return FSystem->get_accChild(child, object);
    }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override { return FSystem->get_accState(child, state); }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* help) override { return FSystem->get_accHelp(child, help); }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT child, LONG* topic) override {
        return FSystem->get_accHelpTopic(file, child, topic);
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* shortcut) override {
        return FSystem->get_accKeyboardShortcut(child, shortcut);
    }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* child) override { return FSystem->get_accFocus(child); }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* children) override { return FSystem->get_accSelection(children); }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* action) override {
        return FSystem->get_accDefaultAction(child, action);
    }
    HRESULT STDMETHODCALLTYPE accSelect(LONG flags, VARIANT child) override { return FSystem->accSelect(flags, child); }
    HRESULT STDMETHODCALLTYPE accLocation(LONG* left, LONG* top, LONG* width, LONG* height, VARIANT child) override {
        return FSystem->accLocation(left, top, width, height, child);
    }
    HRESULT STDMETHODCALLTYPE accNavigate(LONG direction, VARIANT start, VARIANT* end) override {
        return FSystem->accNavigate(direction, start, end);
    }
    HRESULT STDMETHODCALLTYPE accHitTest(LONG x, LONG y, VARIANT* child) override { return FSystem->accHitTest(x, y, child); }
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override { return FSystem->accDoDefaultAction(child); }
    // A gauge's texts are the program's: a client sets neither.
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }

private:
    ~TAccessibleGauge() { FSystem->Release(); }

    static bool Self(const VARIANT& child) { return child.vt == VT_I4 && child.lVal == CHILDID_SELF; }
    static HRESULT Text(const std::wstring& text, BSTR* out) {
        *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    LONG FReferences = 1;
    const HWND FHandle;
    IAccessible* const FSystem;  // owned
};

// The answer to WM_GETOBJECT for the gauge's client area, or 0 to leave it to the system.
LRESULT AccessibleGaugeFor(HWND handle, WPARAM wParam) {
    IAccessible* system = nullptr;
    if (FAILED(CreateStdAccessibleObject(handle, OBJID_CLIENT, __uuidof(IAccessible), reinterpret_cast<void**>(&system))))
        return 0;
    auto* gauge = new TAccessibleGauge(handle, system);
    const LRESULT result = LresultFromObject(__uuidof(IAccessible), wParam, static_cast<IAccessible*>(gauge));
    gauge->Release();
    return result > 0 ? result : 0;
}

}  // namespace

struct TGauge::TImpl {
    TGaugeScale Scale;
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
            case WM_GETOBJECT:
                if (static_cast<LONG>(lParam) != OBJID_CLIENT) return false;
                result = AccessibleGaugeFor(handle, wParam);
                return result != 0;
            default: return false;
        }
    };
}

TGauge::~TGauge() {
    Native().OnMessage = nullptr;
    KillTimer(Native().Handle, RefreshTimer);
}

std::int64_t TGauge::MinValue() const { return FImpl->Scale.Min; }
std::int64_t TGauge::MaxValue() const { return FImpl->Scale.Max; }
std::int64_t TGauge::Progress() const { return FImpl->Scale.Progress; }
int TGauge::PercentDone() const { return FImpl->Scale.Percent(); }

namespace {

// Progress moves every block of a download: repaint only when the figure or bar would change, at
// most every DisplayRefreshMs.
void Changed(HWND handle, bool& refreshing, bool changed, int percent) {
    if (!changed || refreshing) return;
    refreshing = SetTimer(handle, RefreshTimer, DisplayRefreshMs, nullptr) != 0;
    if (!refreshing) ShowFigure(handle, percent);
}

}  // namespace

void TGauge::SetMinValue(std::int64_t value) {
    const bool changed = FImpl->Scale.SetMin(value);
    Changed(Native().Handle, FImpl->Refreshing, changed, PercentDone());
}

void TGauge::SetMaxValue(std::int64_t value) {
    const bool changed = FImpl->Scale.SetMax(value);
    Changed(Native().Handle, FImpl->Refreshing, changed, PercentDone());
}

void TGauge::SetProgress(std::int64_t value) {
    const bool changed = FImpl->Scale.SetProgress(value);
    Changed(Native().Handle, FImpl->Refreshing, changed, PercentDone());
}

void TGauge::SetForeColor(TColor color) {
    FImpl->Fore = color;
    InvalidateRect(Native().Handle, nullptr, FALSE);
}

void TGauge::SetBackColor(TColor color) {
    FImpl->Back = color;
    InvalidateRect(Native().Handle, nullptr, FALSE);
}
