#include "platform/win32/Dialogs.h"

#include "platform/Form.h"
#include "platform/win32/DisplayText.h"
#include "platform/win32/Window.h"

namespace {

// Message texts break lines with "\r" alone or "\r\r"; the box is given "\n" for each break. A box
// with an overlong line (a name of megabytes) shows it shortened.
std::wstring DisplayText(const std::string& text) {
    const std::wstring wide = WinText::Wide(text);
    std::wstring shown, line;
    for (std::size_t i = 0; i <= wide.size(); ++i) {
        const bool end = i == wide.size();
        if (end || wide[i] == L'\r' || wide[i] == L'\n') {
            shown += ShortenedLine(line);
            line.clear();
            if (end) break;
            if (wide[i] == L'\r' && i + 1 < wide.size() && wide[i + 1] == L'\n') ++i;
            shown += L'\n';
        } else {
            line += wide[i];
        }
    }
    return shown;
}

// A Yes/No box of the system has no answer for Esc and a disabled close box; here both answer No.
// The box is caught as it opens (a CBT hook of this thread, for this one box) and its window
// procedure turns IDCANCEL and the close into No.
thread_local HHOOK BoxHook = nullptr;
thread_local WNDPROC BoxProc = nullptr;

LRESULT CALLBACK YesNoBoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    if ((message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) || message == WM_CLOSE ||
        (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE)) {
        return CallWindowProcW(BoxProc, box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDNO)));
    }
    return CallWindowProcW(BoxProc, box, message, wParam, lParam);
}

LRESULT CALLBACK CatchYesNoBox(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
        HWND box = reinterpret_cast<HWND>(wParam);
        wchar_t name[16] = {};
        GetClassNameW(box, name, 16);
        if (std::wstring(name) == L"#32770" && !BoxProc) {
            BoxProc = reinterpret_cast<WNDPROC>(
                SetWindowLongPtrW(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(YesNoBoxProc)));
            EnableMenuItem(GetSystemMenu(box, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_ENABLED);
            HHOOK hook = BoxHook;
            BoxHook = nullptr;
            UnhookWindowsHookEx(hook);
            return 0;
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

int TWin32Dialogs::MessageBox(TForm* owner, const std::string& text, const std::string& caption, int flags) {
    HWND window = owner ? owner->Native().Handle : nullptr;
    UINT style = MB_SETFOREGROUND | (window ? 0u : static_cast<UINT>(MB_TASKMODAL));
    switch (flags & 0xF0) {
    case MB_ICONSTOP: style |= MB_ICONSTOP; break;
    case MB_ICONQUESTION: style |= MB_ICONQUESTION; break;
    case MB_ICONWARNING: style |= MB_ICONWARNING; break;
    case MB_ICONINFORMATION: style |= MB_ICONINFORMATION; break;
    default: break;
    }
    const bool yesNo = (flags & 0xF) == MB_YESNO;
    // The system's Retry/Cancel box answers Esc and its close box with Cancel by itself.
    const bool retryCancel = (flags & 0xF) == MB_RETRYCANCEL;
    style |= yesNo ? static_cast<UINT>(MB_YESNO | MB_DEFBUTTON1)
                   : retryCancel ? static_cast<UINT>(MB_RETRYCANCEL | MB_DEFBUTTON1) : static_cast<UINT>(MB_OK);
    if (yesNo) {
        BoxProc = nullptr;
        BoxHook = SetWindowsHookExW(WH_CBT, CatchYesNoBox, nullptr, GetCurrentThreadId());
    }
    const int answer = MessageBoxW(window, DisplayText(text).c_str(), WinText::Wide(caption).c_str(), style);
    if (BoxHook) {
        UnhookWindowsHookEx(BoxHook);
        BoxHook = nullptr;
    }
    BoxProc = nullptr;
    if (yesNo) return answer == IDYES ? IDYES : IDNO;
    if (retryCancel) return answer == IDRETRY ? IDRETRY : IDCANCEL;
    return IDOK;
}
