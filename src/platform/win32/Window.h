#pragma once
// This system's side of a control: the window handle behind it, the messages its parent passes back
// to it, and the conversions every Win32 call of the window needs. The Win32 side of every control
// builds on it (its texts cross to the system through WinText); the Windows window tests reach a control's handle through Win32HandleOf.
//
// Include the contract headers before this one: <windows.h> defines MessageBox, MB_OK and IDOK as
// macros, which must not rewrite the contracts' own names of them.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <commctrl.h>
#undef MessageBox

#include <functional>
#include <string>

#include "platform/Controls.h"
#include "platform/win32/WinText.h"


class TNativeControl {
public:
    // Takes the window over: it goes with its control.
    explicit TNativeControl(HWND handle);
    ~TNativeControl();
    TNativeControl(const TNativeControl&) = delete;
    TNativeControl& operator=(const TNativeControl&) = delete;

    const HWND Handle;
    std::string Name;
    // Where the control stands, at 96 DPI; shown scaled by the window's DPI, and again when the
    // window moves to a screen of another DPI.
    RECT Bounds96{0, 0, 0, 0};
    bool HasBounds = false;
    // A form's font, which its controls take (owned by the form).
    HFONT Font = nullptr;

    // What the control makes of the notifications its parent receives for it (WM_COMMAND's code,
    // WM_NOTIFY's header); set by the control, cleared before the control goes.
    std::function<void(WORD code)> OnCommand;
    std::function<LRESULT(NMHDR* header)> OnNotify;
    // The messages of the window classes of our own (forms, frames, pictures, gauges): true when
    // handled, with result.
    std::function<bool(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)> OnMessage;

    // Places the window at Bounds96 for the DPI of the window it is on.
    void ApplyBounds() const;

    // What assistive tools are told of the window besides what they read off it (its text, its
    // class): kept here for a control that answers them itself (the gauge), and by the system's
    // annotation service, for as long as the window lives, for the stock ones. False when the
    // system keeps none.
    enum class EAccessibleText { Name, Description };
    bool SetAccessibleText(EAccessibleText which, const std::string& text);
    std::string AccessibleName;
    std::string AccessibleDescription;

private:
    bool FAnnotated = false;  // the annotation service holds something of the window
};

// The control behind a window of this program, or null.
TNativeControl* NativeOf(HWND handle);
inline HWND Win32HandleOf(const TControl& control) { return control.Native().Handle; }
// The window of the named control among root's descendants (root itself included), or null.
HWND Win32FindControl(HWND root, const std::string& name);

// The window to make a control's window a child of: its parent control's, or none.
inline HWND Win32ParentHandle(const TControl* parent) { return parent ? Win32HandleOf(*parent) : nullptr; }
// Makes a control's window: a child of parent, or, for a control made alone, a hidden window of its own.
HWND Win32CreateControl(const wchar_t* windowClass, HWND parent, DWORD style, DWORD exStyle = 0);

// The window's DPI (96 when the system cannot tell), and a size of 96 DPI scaled to it.
UINT Win32Dpi(HWND handle);
int Win32Scale(int pixels96, UINT dpi);

// The font the form of handle gives its controls, or null before it has one.
HFONT Win32FormFont(HWND handle);

// The window classes of our own: registered once, on first use.
extern const wchar_t* const Win32FormClass;
extern const wchar_t* const Win32FrameClass;
extern const wchar_t* const Win32ImageClass;
extern const wchar_t* const Win32GaugeClass;
void Win32RegisterClasses();
