// The end-to-end tests' eyes and hands on the Windows program's window, from a process of their own
// (no OCR): finds a control by the name the program gave it, reads a control's text and state, the
// list view's cells and the open message box, and clicks a box's or the window's buttons.
//
//   window_probe text NAME          the control's text (a gauge's is its figure), then "enabled" or "disabled"
//   window_probe list NAME          the list view's rows, one a line, its cells separated by tabs
//   window_probe box                the open message box: its caption, its text, and its buttons, one a line
//   window_probe click TEXT|NAME    clicks the open box's button of that text, else the program's named button
// Prints UTF-8; exits 1 when the window or the box is not there (yet), 2 on a wrong command line.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr, nullptr);
    return narrow;
}

void Print(const std::wstring& line) {
    const std::string text = Utf8(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

std::wstring TextOf(HWND window) {
    wchar_t text[4096] = {};
    DWORD_PTR length = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &length);
    return std::wstring(text, static_cast<std::size_t>(length));
}

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

// The name the program gave a control: a global atom in the window's "ZelvorName" property.
std::wstring NameOf(HWND window) {
    const auto atom = static_cast<ATOM>(reinterpret_cast<UINT_PTR>(GetPropW(window, L"ZelvorName")));
    if (!atom) return {};
    wchar_t name[256] = {};
    return std::wstring(name, GlobalGetAtomNameW(atom, name, 256));
}

struct TSearch {
    const std::wstring& Name;
    HWND Found = nullptr;
};

BOOL CALLBACK LookAt(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<TSearch*>(data);
    if (NameOf(window) == search->Name) {
        search->Found = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK LookInside(HWND top, LPARAM data) {
    auto* search = reinterpret_cast<TSearch*>(data);
    if (LookAt(top, data)) EnumChildWindows(top, LookAt, data);
    return search->Found ? FALSE : TRUE;
}

// The named control in any top-level window of the desktop (the program's own), or null.
HWND FindNamed(const std::wstring& name) {
    TSearch search{name};
    EnumWindows(LookInside, reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

HWND OpenBox() {
    HWND found = nullptr;
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            if (ClassOf(window) != L"#32770" || !IsWindowVisible(window) || !GetDlgItem(window, 0xFFFF)) return TRUE;
            *reinterpret_cast<HWND*>(data) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

std::vector<HWND> ButtonsOf(HWND box) {
    std::vector<HWND> buttons;
    EnumChildWindows(
        box,
        [](HWND child, LPARAM data) -> BOOL {
            if (ClassOf(child) == L"Button" && IsWindowVisible(child)) reinterpret_cast<std::vector<HWND>*>(data)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&buttons));
    return buttons;
}

// A list view's cell from another process: the request and its text buffer live in the program's
// own memory.
int PrintList(HWND list) {
    DWORD process = 0;
    GetWindowThreadProcessId(list, &process);
    HANDLE target = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, process);
    if (!target) return 1;
    constexpr int TextRoom = 1024;
    const SIZE_T size = sizeof(LVITEMW) + TextRoom * sizeof(wchar_t);
    auto* remote = static_cast<char*>(VirtualAllocEx(target, nullptr, size, MEM_COMMIT, PAGE_READWRITE));
    if (!remote) return 1;
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    const int columns = header ? static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 1;
    const int rows = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int row = 0; row < rows; ++row) {
        std::wstring line;
        for (int column = 0; column < columns; ++column) {
            LVITEMW item{};
            item.iSubItem = column;
            item.pszText = reinterpret_cast<wchar_t*>(remote + sizeof(LVITEMW));
            item.cchTextMax = TextRoom;
            WriteProcessMemory(target, remote, &item, sizeof item, nullptr);
            const auto length = static_cast<std::size_t>(
                SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(remote)));
            std::wstring text(length, L'\0');
            ReadProcessMemory(target, remote + sizeof(LVITEMW), text.data(), length * sizeof(wchar_t), nullptr);
            if (column) line += L'\t';
            line += text;
        }
        Print(line);
    }
    VirtualFreeEx(target, remote, 0, MEM_RELEASE);
    CloseHandle(target);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"box" && argc == 2) {
        HWND box = OpenBox();
        if (!box) return 1;
        Print(TextOf(box));
        Print(TextOf(GetDlgItem(box, 0xFFFF)));
        for (HWND button : ButtonsOf(box)) Print(TextOf(button));
        return 0;
    }
    if (argc != 3) {
        std::fputs("usage: window_probe text NAME | list NAME | box | click TEXT|NAME\n", stderr);
        return 2;
    }
    const std::wstring what = argv[2];
    if (command == L"click") {
        if (HWND box = OpenBox()) {
            for (HWND button : ButtonsOf(box)) {
                std::wstring text = TextOf(button);
                std::wstring plain;
                for (wchar_t c : text)
                    if (c != L'&') plain += c;
                if (plain == what) {
                    PostMessageW(button, BM_CLICK, 0, 0);
                    return 0;
                }
            }
        }
        HWND named = FindNamed(what);
        if (!named) return 1;
        PostMessageW(named, BM_CLICK, 0, 0);
        return 0;
    }
    HWND named = FindNamed(what);
    if (!named) return 1;
    if (command == L"text") {
        Print(TextOf(named));
        Print(IsWindowEnabled(named) ? L"enabled" : L"disabled");
        return 0;
    }
    if (command == L"list") return PrintList(named);
    std::fputs("usage: window_probe text NAME | list NAME | box | click TEXT|NAME\n", stderr);
    return 2;
}
