// A program for the Windows file tests that stays running until it is ended: a program in use whose
// file is to be replaced, or a holder of the folder lock that is killed.
//     zelvor_sleeper READY [FOLDER]
// takes the lock of FOLDER (given without its last backslash) when given, then makes the file READY,
// and sleeps.
#include <string>

#include "platform/FolderLock.h"
#include "platform/win32/WinText.h"

#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    TFolderLock* lock = nullptr;
    if (argc >= 3) {
        lock = new TFolderLock(WinText::Utf8(argv[2]) + "\\");
        if (lock->State() != TFolderLock::lsHeld) return 3;
    }
    const HANDLE ready = ::CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) return 4;
    ::CloseHandle(ready);
    ::Sleep(INFINITE);
    delete lock;
    return 0;
}
