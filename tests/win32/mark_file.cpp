// A tiny program for the shell's test: started, it writes the folder it was started in into mark.txt
// there (UTF-8), and ends. The mark is written under another name and then takes its own, so that
// whoever sees mark.txt can read it whole: held open while written (unshared), it made a test that
// saw it appear fail to read it.
#include <windows.h>

int wmain() {
    wchar_t folder[32768];
    const DWORD length = ::GetCurrentDirectoryW(32768, folder);
    if (length == 0 || length >= 32768) return 1;
    char text[3 * 32768];
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(length), text, sizeof text, nullptr, nullptr);
    const HANDLE file = ::CreateFileW(L"mark.txt.new", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    DWORD put = 0;
    const bool written = ::WriteFile(file, text, static_cast<DWORD>(size), &put, nullptr) && put == static_cast<DWORD>(size);
    ::CloseHandle(file);
    if (!written) return 3;
    // Without MOVEFILE_REPLACE_EXISTING: a mark already there stays, as a second start must not hide.
    return ::MoveFileExW(L"mark.txt.new", L"mark.txt", 0) ? 0 : 4;
}
