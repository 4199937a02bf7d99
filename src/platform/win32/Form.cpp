/*
 * Turns a TForm into a top-level window and its messages into the form's life-cycle calls.
 * MakeFormWindow creates the window with a TFormNative beside it that holds both the TFormEvents
 * and the per-window TState; its OnMessage hook sends every message to TFormEvents::Message. The
 * form's setters store their values in TState and reapply them through ApplyFont, ApplySize and
 * ApplyIcons at the window's current DPI. WM_DPICHANGED reruns the font and icon steps and
 * repositions every child. TForm reaches that state through FormNative, a static cast that holds
 * because the form's native control comes from MakeFormWindow.
 */
#include "platform/Form.h"

#include <algorithm>

#include "platform/Application.h"
#include "platform/win32/Window.h"

namespace {

// The id of the one-shot timer that the first WM_PAINT starts and WM_TIMER kills before calling
// FormActivate.
constexpr UINT_PTR ActivationTimer = 1;

DWORD StyleFor(int icons) {
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_CLIPCHILDREN;
    if (icons & biSystemMenu) style |= WS_SYSMENU;
    if (icons & biMinimize) style |= WS_MINIMIZEBOX;
    if (icons & biMaximize) style |= WS_MAXIMIZEBOX;
    return style;
}

bool HasFace(const std::wstring& face) {
    // Only a face that scales with the DPI counts: a raster font of that name would show blurred or
    // at the wrong size on any screen but one of 96 DPI.
    LOGFONTW wanted{};
    wanted.lfCharSet = DEFAULT_CHARSET;
    // lfFaceName needs room for its terminating null, so a name of LF_FACESIZE characters or more
    // is refused, not cut.
    if (face.size() >= LF_FACESIZE) return false;
    std::copy(face.begin(), face.end(), wanted.lfFaceName);
    HDC screen = GetDC(nullptr);
    bool found = false;
    EnumFontFamiliesExW(
        screen, &wanted,
        [](const LOGFONTW*, const TEXTMETRICW*, DWORD type, LPARAM data) -> int {
            // Returning 1 goes on to the next match; returning 0 stops at the first face that is
            // not raster.
            if (type & RASTER_FONTTYPE) return 1;
            *reinterpret_cast<bool*>(data) = true;
            return 0;
        },
        reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, screen);
    return found;
}

}  // namespace

// The form's window: its messages become the form's life-cycle events.
class TFormEvents {
public:
    explicit TFormEvents(TForm& form) : FForm(form) {}

    // Where the window's state lives beside its handle.
    struct TState {
        // Matches the style MakeFormWindow creates the window with.
        int BorderIcons = biSystemMenu | biMinimize | biMaximize;
        // The client size in pixels at 96 DPI; ApplySize scales it to the window's DPI each time.
        SIZE Client96{0, 0};
        // Set on the first paint, so FormActivate runs once per form however often the window
        // repaints.
        bool Activated = false;
        TFont Font;
        bool HasFont = false;
        HWND Focus = nullptr;  // the control that had the focus when the window lost it
        HICON BigIcon = nullptr;
        HICON SmallIcon = nullptr;
    };

    static TState& State(const TForm& form);

    // Returns true when the message is handled and result is set; false leaves it to default
    // processing.
    bool Message(HWND handle, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
        switch (message) {
            case WM_CLOSE: Close(); result = 0; return true;
            case WM_PAINT: {
                PAINTSTRUCT paint;
                // Begin and end validate the update region; without them WM_PAINT would arrive
                // again and again.
                BeginPaint(handle, &paint);
                EndPaint(handle, &paint);
                TState& state = State(FForm);
                if (!state.Activated) {
                    state.Activated = true;
                    // Deferred, so that the first frame reaches the screen before a long handler
                    // starts; from a timer, never a queued call (see TForm::FormActivate).
                    SetTimer(handle, ActivationTimer, USER_TIMER_MINIMUM, nullptr);
                }
                result = 0;
                return true;
            }
            case WM_TIMER:
                if (wParam != ActivationTimer) return false;
                KillTimer(handle, ActivationTimer);
                Application->Protect([this] { FForm.FormActivate(); });
                result = 0;
                return true;
            case WM_ACTIVATE:
                // On losing activation the focused child is remembered, so WM_SETFOCUS can give it
                // back; false keeps the default handling.
                if (LOWORD(wParam) == WA_INACTIVE) {
                    HWND focus = GetFocus();
                    State(FForm).Focus = focus && IsChild(handle, focus) ? focus : nullptr;
                }
                return false;
            case WM_SETFOCUS: {
                HWND focus = State(FForm).Focus;
                // If the remembered control is gone or disabled, the first tab stop takes the
                // focus instead.
                if (!focus || !IsWindow(focus) || !IsWindowEnabled(focus)) focus = GetNextDlgTabItem(handle, nullptr, FALSE);
                if (focus) SetFocus(focus);
                result = 0;
                return true;
            }
            case WM_DPICHANGED: {
                // lParam holds the window rectangle the system suggests for the new DPI.
                const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
                ApplyFont(handle);
                EnumChildWindows(
                    handle,
                    [](HWND child, LPARAM) -> BOOL {
                        if (const TNativeControl* native = NativeOf(child)) native->ApplyBounds();
                        return TRUE;
                    },
                    0);
                ApplyIcons(handle);
                SetWindowPos(handle, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                             suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
                result = 0;
                return true;
            }
            default: return false;
        }
    }

    void Close() {
        TCloseAction action = TCloseAction::caFree;
        bool handled = false;
        Application->Protect([&] {
            FForm.FormClose(action);
            handled = true;
        });
        if (!handled) action = TCloseAction::caNone;  // a failing handler keeps the window
        // The window itself never closes here: any action but caNone only ends the application, and
        // the window goes when the loop has ended.
        if (action != TCloseAction::caNone) Application->Terminate();
    }

    void Show() { Application->Protect([this] { FForm.FormShow(); }); }

    // The font of the form at the window's DPI: the first of its names that the system has, else the
    // system's message font, at the form's size in pixels of 96 DPI; every control takes it.
    void ApplyFont(HWND handle) {
        TState& state = State(FForm);
        TNativeControl& native = FForm.Native();
        const UINT dpi = Win32Dpi(handle);
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof metrics;
        SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi);
        LOGFONTW font = metrics.lfMessageFont;
        if (state.HasFont) {
            for (const std::string& name : state.Font.Names) {
                const std::wstring face = WinText::Wide(name);
                if (!HasFace(face)) continue;
                // Clearing the whole name first leaves no tail of the longer message-font name;
                // HasFace has checked that the new name fits with its null.
                std::fill(std::begin(font.lfFaceName), std::end(font.lfFaceName), L'\0');
                std::copy(face.begin(), face.end(), font.lfFaceName);
                break;
            }
            // A negative height asks for the character height rather than the cell height, so the
            // size is the form's PixelSize scaled to the DPI.
            font.lfHeight = -Win32Scale(state.Font.PixelSize, dpi);
            font.lfWidth = 0;
        }
        HFONT made = CreateFontIndirectW(&font);
        // If the font cannot be made, the windows keep the one they have.
        if (!made) return;
        HFONT old = native.Font;
        native.Font = made;
        SendMessageW(handle, WM_SETFONT, reinterpret_cast<WPARAM>(made), FALSE);
        EnumChildWindows(
            handle,
            [](HWND child, LPARAM font) -> BOOL {
                SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(made));
        // The old font is deleted only after the form and every child have switched, so no window
        // holds a deleted font.
        if (old) DeleteObject(old);
    }

    void ApplyIcons(HWND handle) {
        TState& state = State(FForm);
        const UINT dpi = Win32Dpi(handle);
        HINSTANCE instance = GetModuleHandleW(nullptr);
        // Each icon is loaded at the size the system uses at this DPI, so taskbar and caption
        // icons stay sharp after a DPI change.
        HICON big = static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON, GetSystemMetricsForDpi(SM_CXICON, dpi),
                                                  GetSystemMetricsForDpi(SM_CYICON, dpi), 0));
        HICON small = static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON,
                                                    GetSystemMetricsForDpi(SM_CXSMICON, dpi),
                                                    GetSystemMetricsForDpi(SM_CYSMICON, dpi), 0));
        if (big) SendMessageW(handle, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
        if (small) SendMessageW(handle, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
        if (state.BigIcon) DestroyIcon(state.BigIcon);
        if (state.SmallIcon) DestroyIcon(state.SmallIcon);
        state.BigIcon = big;
        state.SmallIcon = small;
    }

    // Sizes the window for its client area at its DPI, keeping its centre where SetClientSizeCentred
    // put it.
    void ApplySize(HWND handle, bool centre) {
        TState& state = State(FForm);
        const UINT dpi = Win32Dpi(handle);
        RECT frame{0, 0, Win32Scale(state.Client96.cx, dpi), Win32Scale(state.Client96.cy, dpi)};
        // Grows the client rectangle by the frame and caption the window's current styles have at
        // this DPI.
        AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongPtrW(handle, GWL_STYLE)), FALSE,
                                 static_cast<DWORD>(GetWindowLongPtrW(handle, GWL_EXSTYLE)), dpi);
        const int width = frame.right - frame.left, height = frame.bottom - frame.top;
        UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED;
        int left = 0, top = 0;
        if (centre) {
            MONITORINFO monitor{};
            monitor.cbSize = sizeof monitor;
            // Centres on the primary monitor's full area, taskbar included: for a monitor 1920
            // wide and a window 800 wide, left is (1920 - 800) / 2 = 560.
            GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
            const RECT& area = monitor.rcMonitor;
            left = area.left + (area.right - area.left - width) / 2;
            top = area.top + (area.bottom - area.top - height) / 2;
        } else {
            // Uncentred, only the size changes and the window stays where it is.
            flags |= SWP_NOMOVE;
        }
        SetWindowPos(handle, nullptr, left, top, width, height, flags);
    }

private:
    TForm& FForm;
};

namespace {

// The state of each form, beside its native control; one per form, gone with it.
struct TFormNative : TNativeControl {
    TFormNative(HWND handle, TForm& form) : TNativeControl(handle), Events(form) {}
    ~TFormNative() {
        // Cleared first so that no message reaching the window during teardown calls into Events
        // or the form.
        OnMessage = nullptr;
        if (Font) DeleteObject(Font);
        if (State.BigIcon) DestroyIcon(State.BigIcon);
        if (State.SmallIcon) DestroyIcon(State.SmallIcon);
    }
    TFormEvents Events;
    TFormEvents::TState State;
};

std::unique_ptr<TNativeControl> MakeFormWindow(TForm& form) {
    Win32RegisterClasses();
    // The size stays zero until SetClientSizeCentred gives the client area one.
    HWND handle = CreateWindowExW(WS_EX_CONTROLPARENT, Win32FormClass, L"", StyleFor(biSystemMenu | biMinimize | biMaximize),
                                  CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!handle) throw std::runtime_error("Cannot create the window (system error " + std::to_string(GetLastError()) + ")");
    auto native = std::make_unique<TFormNative>(handle, form);
    TFormNative* self = native.get();
    // The hook keeps a raw pointer to its own TFormNative; it is valid because the destructor
    // clears the hook.
    native->OnMessage = [self, handle](UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
        return self->Events.Message(handle, message, wParam, lParam, result);
    };
    return native;
}

TFormNative& FormNative(const TForm& form) { return static_cast<TFormNative&>(form.Native()); }

}  // namespace

TFormEvents::TState& TFormEvents::State(const TForm& form) { return FormNative(form).State; }

TForm::TForm() : TControl(nullptr, MakeFormWindow(*this)) {
    // Font and icons are applied at the DPI of the monitor the window was created on.
    FormNative(*this).Events.ApplyFont(Native().Handle);
    FormNative(*this).Events.ApplyIcons(Native().Handle);
}

// Stops messages from reaching FormClose or FormActivate once the form is being destroyed.
TForm::~TForm() { Native().OnMessage = nullptr; }

std::string TForm::Caption() const {
    HWND handle = Native().Handle;
    // One more slot for the null; the resize keeps only the characters actually copied, which may
    // be fewer.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(handle)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(handle, text.data(), static_cast<int>(text.size()))));
    return WinText::Utf8(text);
}

void TForm::SetCaption(const std::string& caption) { SetWindowTextW(Native().Handle, WinText::Wide(caption).c_str()); }

void TForm::SetBorderIcons(int icons) {
    HWND handle = Native().Handle;
    FormNative(*this).State.BorderIcons = icons;
    const LONG_PTR style = GetWindowLongPtrW(handle, GWL_STYLE);
    // Only these state bits survive; every other style bit comes from the new border icons.
    const LONG_PTR kept = style & (WS_VISIBLE | WS_DISABLED | WS_MINIMIZE);
    SetWindowLongPtrW(handle, GWL_STYLE, static_cast<LONG_PTR>(StyleFor(icons)) | kept);
    // A changed frame changes the window size a client size needs, so the same client size is
    // applied again in place.
    FormNative(*this).Events.ApplySize(handle, false);
}

void TForm::SetFont(const TFont& font) {
    FormNative(*this).State.Font = font;
    FormNative(*this).State.HasFont = true;
    FormNative(*this).Events.ApplyFont(Native().Handle);
}

void TForm::SetClientSizeCentred(int width, int height) {
    FormNative(*this).State.Client96 = {width, height};
    FormNative(*this).Events.ApplySize(Native().Handle, true);
}

void TForm::SetTabOrder(const std::vector<TControl*>& order) {
    // The dialog manager tabs through the tab stops in their Z order: the first goes on top, each
    // next one below the one before it.
    HWND previous = HWND_TOP;
    for (const TControl* control : order) {
        HWND handle = control->Native().Handle;
        // The first control goes to HWND_TOP, each later one just below the one before, giving the
        // order of the list.
        SetWindowPos(handle, previous, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        previous = handle;
    }
}

void TForm::Show() {
    HWND handle = Native().Handle;
    // FormShow runs only when a hidden form becomes visible, and before its window reaches the
    // screen.
    if (IsWindowVisible(handle)) return;
    FormNative(*this).Events.Show();
    ShowWindow(handle, SW_SHOW);
    UpdateWindow(handle);
}

void TForm::Hide() { ShowWindow(Native().Handle, SW_HIDE); }

bool TForm::Visible() const { return IsWindowVisible(Native().Handle) != FALSE; }

// Takes the same path as the close box, through FormClose and its close action.
void TForm::Close() { SendMessageW(Native().Handle, WM_CLOSE, 0, 0); }

HFONT Win32FormFont(HWND handle) {
    // A control reaches its form's font through the root window; the result is nullptr if that
    // root has no native control.
    const TNativeControl* form = NativeOf(GetAncestor(handle, GA_ROOT));
    return form ? form->Font : nullptr;
}
