/*
 * Backs the portable controls with Win32 windows: each TControl owns a TNativeControl that wraps
 * one HWND made by Win32CreateControl. That function registers the program's window classes once,
 * gives each child a fresh command identifier and sets the form font. A window property ties each
 * window to its TNativeControl, so NativeOf and ControlProc can find it from a handle. ControlProc
 * hands WM_COMMAND and WM_NOTIFY from a parent to the child's OnCommand or OnNotify, then offers
 * other messages to the window's own OnMessage. Bounds are kept at 96 DPI and scaled when applied,
 * and the destructor removes the name atom and the accessibility annotations before destroying the
 * window.
 */
#include "platform/Controls.h"

#include <iterator>

#include "base/SysUtils.h"
#include "platform/Application.h"
#include "platform/win32/Window.h"

#include <oleacc.h>

// Class names registered by Win32RegisterClasses; the form class alone carries the program icon.
const wchar_t* const Win32FormClass = L"ZelvorForm";
const wchar_t* const Win32FrameClass = L"ZelvorFrame";
const wchar_t* const Win32ImageClass = L"ZelvorImage";
const wchar_t* const Win32GaugeClass = L"ZelvorGauge";

namespace {

// Holds the TNativeControl pointer: set by its constructor, read by NativeOf, removed by its
// destructor.
const wchar_t* const NativeProperty = L"ZelvorNative";
// The control's name for other processes (the end-to-end tests' probe): a global atom of it.
const wchar_t* const NameProperty = L"ZelvorName";
// The command identifiers of controls start past IDOK and IDCANCEL, which the dialog manager sends
// for Enter and Esc.
int NextControlId = 100;

// The window procedure of every window class of our own. A parent passes its children's
// notifications back to them, so that each control handles its own.
LRESULT CALLBACK ControlProc(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null for messages sent while CreateWindowExW runs, because the constructor sets the property
    // only after it returns; those messages reach DefWindowProcW.
    TNativeControl* native = NativeOf(handle);
    switch (message) {
        case WM_COMMAND: {
            HWND child = reinterpret_cast<HWND>(lParam);
            // Enter on a focused push button that is no default one comes as IDOK without a window.
            if (!child && LOWORD(wParam) == IDOK && HIWORD(wParam) == 0) {
                // Only a focused window inside this one gets the click, and 0 is returned either
                // way, so this IDOK never reaches OnMessage.
                child = GetFocus();
                if (child && IsChild(handle, child)) {
                    if (TNativeControl* focused = NativeOf(child); focused && focused->OnCommand) focused->OnCommand(BN_CLICKED);
                }
                return 0;
            }
            // The notification code is in the high word; a child without OnCommand lets the
            // message fall through to this window's own handler.
            if (TNativeControl* target = child ? NativeOf(child) : nullptr; target && target->OnCommand) {
                target->OnCommand(HIWORD(wParam));
                return 0;
            }
            break;
        }
        case WM_NOTIFY: {
            auto* header = reinterpret_cast<NMHDR*>(lParam);
            if (TNativeControl* target = header ? NativeOf(header->hwndFrom) : nullptr; target && target->OnNotify)
                return target->OnNotify(header);
            break;
        }
        default: break;
    }
    // Every message not consumed above reaches the window's own handler, and DefWindowProcW gets
    // whatever that handler leaves.
    if (native && native->OnMessage) {
        LRESULT result = 0;
        // A copy: the handler may replace itself.
        const auto handler = native->OnMessage;
        if (handler(message, wParam, lParam, result)) return result;
    }
    return DefWindowProcW(handle, message, wParam, lParam);
}

// A frame's sunken edge of one pixel: shadow above and left, light below and right.
bool PaintFrame(HWND handle, UINT message) {
    // Returns false for every other message, so ControlProc passes it on to DefWindowProcW.
    if (message != WM_PAINT) return false;
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(handle, &paint);
    RECT area;
    GetClientRect(handle, &area);
    DrawEdge(dc, &area, BDR_SUNKENOUTER, BF_RECT);
    EndPaint(handle, &paint);
    return true;
}

// Shared by TPanel and TBevel; WS_CLIPCHILDREN keeps the edge drawing off the children.
std::unique_ptr<TNativeControl> SunkenFrame(TControl* parent) {
    auto native = std::make_unique<TNativeControl>(
        Win32CreateControl(Win32FrameClass, Win32ParentHandle(parent), WS_CLIPCHILDREN));
    HWND handle = native->Handle;
    native->OnMessage = [handle](UINT message, WPARAM, LPARAM, LRESULT& result) {
        result = 0;
        return PaintFrame(handle, message);
    };
    return native;
}

// A picture of the program's resources, released with the last window that shows it.
struct TPicture {
    // Null when LoadImageW fails; painting then draws nothing.
    HBITMAP Bitmap = nullptr;
    ~TPicture() {
        if (Bitmap) DeleteObject(Bitmap);
    }
};

}  // namespace

void Win32RegisterClasses() {
    // A function-local static, so registration runs once per process and later calls do nothing.
    // Failed registrations are not checked here; they surface as the exception in
    // Win32CreateControl.
    static const bool registered = [] {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW frame{};
        frame.cbSize = sizeof frame;
        frame.lpfnWndProc = ControlProc;
        frame.hInstance = instance;
        frame.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // System colour brushes are given as the colour index plus one.
        frame.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        for (const wchar_t* name : {Win32FrameClass, Win32ImageClass, Win32GaugeClass}) {
            frame.lpszClassName = name;
            RegisterClassExW(&frame);
        }
        // The form copies every frame setting and adds the icon.
        WNDCLASSEXW form = frame;
        form.lpszClassName = Win32FormClass;
        form.hIcon = static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
        RegisterClassExW(&form);
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
        return true;
    }();
    (void)registered;
}

HWND Win32CreateControl(const wchar_t* windowClass, HWND parent, DWORD style, DWORD exStyle) {
    Win32RegisterClasses();
    // With a parent: a child with the next command identifier; without one: a top-level popup.
    // Both start at zero size until SetBounds.
    HWND handle = parent
        ? CreateWindowExW(exStyle, windowClass, L"", style | WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(NextControlId++)), GetModuleHandleW(nullptr), nullptr)
        : CreateWindowExW(exStyle, windowClass, L"", style | WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
    if (!handle) throw Exception("Cannot create a control of the window (system error " + std::to_string(GetLastError()) + ")");
    // When Win32FormFont returns null, the control keeps the system font.
    if (HFONT font = Win32FormFont(handle)) SendMessageW(handle, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return handle;
}

UINT Win32Dpi(HWND handle) {
    // GetDpiForWindow gives 0 for an invalid handle, so both a null and a bad handle fall back to
    // 96.
    const UINT dpi = handle ? GetDpiForWindow(handle) : 0;
    return dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
}

// MulDiv rounds rather than truncates: 75 pixels at 144 DPI is 112.5, giving 113.
int Win32Scale(int pixels96, UINT dpi) { return MulDiv(pixels96, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }

namespace {

// The system's annotation service, which answers assistive tools for a window with what the window
// does not say itself. Made on first use on the window's thread, which stays in COM's apartment
// for the program's life (the shell's calls there share it); null when the system has none.
IAccPropServices* AccessibleProperties() {
    // Tried once: a null result stays null for the rest of the run.
    static IAccPropServices* const services = [] {
        IAccPropServices* made = nullptr;
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        // RPC_E_CHANGED_MODE means the thread already joined another apartment; creating the
        // service is still tried.
        if (FAILED(com) && com != RPC_E_CHANGED_MODE) return made;
        if (FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER, IID_IAccPropServices,
                                    reinterpret_cast<void**>(&made))))
            made = nullptr;
        return made;
    }();
    return services;
}

// Every property SetAccessibleText can set, so the destructor clears them all.
const MSAAPROPID AnnotatedProperties[] = {PROPID_ACC_NAME, PROPID_ACC_DESCRIPTION};

}  // namespace

TNativeControl::TNativeControl(HWND handle) : Handle(handle) { SetPropW(Handle, NativeProperty, this); }

bool TNativeControl::SetAccessibleText(EAccessibleText which, const std::string& text) {
    (which == EAccessibleText::Name ? AccessibleName : AccessibleDescription) = text;
    IAccPropServices* services = AccessibleProperties();
    if (!services) return false;
    const MSAAPROPID& property = which == EAccessibleText::Name ? PROPID_ACC_NAME : PROPID_ACC_DESCRIPTION;
    const std::wstring wide = WinText::Wide(text);
    // OBJID_CLIENT with CHILDID_SELF annotates the window's own client object.
    if (FAILED(services->SetHwndPropStr(Handle, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, property, wide.c_str())))
        return false;
    // Set only after the service exists, so the destructor's call to AccessibleProperties cannot
    // return null when this is true.
    FAnnotated = true;
    return true;
}

TNativeControl::~TNativeControl() {
    // The handlers are dropped before the window goes, so nothing they capture is called during
    // teardown.
    OnCommand = nullptr;
    OnNotify = nullptr;
    OnMessage = nullptr;
    // The window may already be gone, for example destroyed along with its parent.
    if (IsWindow(Handle)) {
        // The service would keep what it holds of the window past the window.
        if (FAnnotated)
            AccessibleProperties()->ClearHwndProps(Handle, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, AnnotatedProperties,
                                                   static_cast<int>(std::size(AnnotatedProperties)));
        RemovePropW(Handle, NativeProperty);
        // The atom is stored as the property's handle value; deleting it releases the reference
        // added by SetName.
        if (const auto atom = static_cast<ATOM>(reinterpret_cast<UINT_PTR>(RemovePropW(Handle, NameProperty)))) GlobalDeleteAtom(atom);
        DestroyWindow(Handle);
    }
}

void TNativeControl::ApplyBounds() const {
    // Does nothing until SetBounds has run.
    if (!HasBounds) return;
    const UINT dpi = Win32Dpi(Handle);
    // The rectangle becomes a position and size at the window's DPI: {10, 20, 110, 50} at 144 DPI
    // moves to 15, 30 with size 150 by 45.
    MoveWindow(Handle, Win32Scale(Bounds96.left, dpi), Win32Scale(Bounds96.top, dpi),
               Win32Scale(Bounds96.right - Bounds96.left, dpi), Win32Scale(Bounds96.bottom - Bounds96.top, dpi), TRUE);
}

TNativeControl* NativeOf(HWND handle) {
    // Null for a null handle and for windows without the property.
    return handle ? static_cast<TNativeControl*>(GetPropW(handle, NativeProperty)) : nullptr;
}

HWND Win32FindControl(HWND root, const std::string& name) {
    // The root is checked first, since EnumChildWindows visits only descendants; with duplicate
    // names the first window found wins.
    if (const TNativeControl* native = NativeOf(root); native && native->Name == name) return root;
    struct TSearch {
        const std::string& Name;
        HWND Found = nullptr;
    } search{name};
    EnumChildWindows(
        root,
        [](HWND child, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<TSearch*>(data);
            const TNativeControl* native = NativeOf(child);
            if (native && native->Name == s->Name) {
                s->Found = child;
                // Returning FALSE ends the enumeration at the first match.
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

TControl::TControl(TControl* parent, std::unique_ptr<TNativeControl> native)
    : FParent(parent), FNative(std::move(native)) {}

TControl::~TControl() = default;

void TControl::SetName(std::string name) {
    FName = std::move(name);
    // The name is kept on the native object for in-process search and as a global atom for other
    // processes.
    FNative->Name = FName;
    HWND handle = FNative->Handle;
    // The previous atom is released first, so renaming leaves no extra reference; an empty name or
    // a failed GlobalAddAtomW leaves no property.
    if (const auto old = static_cast<ATOM>(reinterpret_cast<UINT_PTR>(RemovePropW(handle, NameProperty)))) GlobalDeleteAtom(old);
    if (const ATOM atom = FName.empty() ? 0 : GlobalAddAtomW(WinText::Wide(FName).c_str()))
        SetPropW(handle, NameProperty, reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(atom)));
}

void TControl::SetBounds(int left, int top, int width, int height) {
    // Width and height become a right and bottom edge at 96 DPI, which ApplyBounds scales.
    FNative->Bounds96 = {left, top, left + width, top + height};
    FNative->HasBounds = true;
    FNative->ApplyBounds();
}

void TControl::SetAccessibleName(const std::string& name) {
    // The result of SetAccessibleText is ignored; the text is kept on the native object either
    // way.
    FNative->SetAccessibleText(TNativeControl::EAccessibleText::Name, name);
}

void TControl::SetAccessibleDescription(const std::string& description) {
    FNative->SetAccessibleText(TNativeControl::EAccessibleText::Description, description);
}

bool TControl::Enabled() const { return IsWindowEnabled(FNative->Handle) != FALSE; }

void TControl::SetEnabled(bool enabled) { EnableWindow(FNative->Handle, enabled ? TRUE : FALSE); }

void TControl::Repaint() {
    // RDW_UPDATENOW paints the control and its children before returning.
    RedrawWindow(FNative->Handle, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
}

TPanel::TPanel(TControl* parent) : TControl(parent, SunkenFrame(parent)) {}
TPanel::~TPanel() = default;

TBevel::TBevel(TControl* parent) : TControl(parent, SunkenFrame(parent)) {}
TBevel::~TBevel() = default;

TImage::TImage(TControl* parent)
    : TControl(parent, std::make_unique<TNativeControl>(Win32CreateControl(Win32ImageClass, Win32ParentHandle(parent), 0))) {}
TImage::~TImage() = default;

void TImage::SetPicture(const std::string& resourceName) {
    // Shared with the paint handler, so the bitmap lives as long as that handler; a new picture
    // replaces the handler and frees the old bitmap.
    auto picture = std::make_shared<TPicture>();
    picture->Bitmap = static_cast<HBITMAP>(
        LoadImageW(GetModuleHandleW(nullptr), WinText::Wide(resourceName).c_str(), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    HWND handle = Native().Handle;
    // At its own size from the top left corner, in pixels of 96 DPI as every size of the window.
    Native().OnMessage = [handle, picture](UINT message, WPARAM, LPARAM, LRESULT& result) {
        if (message != WM_PAINT) return false;
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(handle, &paint);
        BITMAP info{};
        if (picture->Bitmap && GetObjectW(picture->Bitmap, sizeof info, &info)) {
            HDC source = CreateCompatibleDC(dc);
            HGDIOBJ old = SelectObject(source, picture->Bitmap);
            const UINT dpi = Win32Dpi(handle);
            // At 96 DPI the bitmap is copied as is; otherwise it is stretched with halftone, which
            // needs the brush origin reset afterwards.
            if (dpi == USER_DEFAULT_SCREEN_DPI) {
                BitBlt(dc, 0, 0, info.bmWidth, info.bmHeight, source, 0, 0, SRCCOPY);
            } else {
                SetStretchBltMode(dc, HALFTONE);
                SetBrushOrgEx(dc, 0, 0, nullptr);
                StretchBlt(dc, 0, 0, Win32Scale(info.bmWidth, dpi), Win32Scale(info.bmHeight, dpi), source, 0, 0, info.bmWidth,
                           info.bmHeight, SRCCOPY);
            }
            SelectObject(source, old);
            DeleteDC(source);
        }
        EndPaint(handle, &paint);
        result = 0;
        return true;
    };
    // The erase and repaint show the new picture through the handler above.
    InvalidateRect(handle, nullptr, TRUE);
}

TButton::TButton(TControl* parent)
    : TControl(parent, std::make_unique<TNativeControl>(
                           Win32CreateControl(L"BUTTON", Win32ParentHandle(parent), BS_PUSHBUTTON | WS_TABSTOP))) {
    // With an Application, the click runs through its Protect; without one, it is called directly.
    Native().OnCommand = [this](WORD code) {
        if (code != BN_CLICKED || !OnClick) return;
        if (Application) Application->Protect([this] { OnClick(); });
        else OnClick();
    };
}

// The handler captures this, so it is cleared while this button still exists, before the base
// class destroys the native control.
TButton::~TButton() { Native().OnCommand = nullptr; }

std::string TButton::Caption() const {
    HWND handle = Native().Handle;
    // One extra character for the terminator; the string is then cut to the count actually copied.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(handle)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(handle, text.data(), static_cast<int>(text.size()))));
    return WinText::Utf8(text);
}

void TButton::SetCaption(const std::string& caption) { SetWindowTextW(Native().Handle, WinText::Wide(caption).c_str()); }

void TButton::Click() {
    // Takes the same path as a real click and does nothing when the button is disabled.
    if (!Enabled() || !Native().OnCommand) return;
    Native().OnCommand(BN_CLICKED);
}
