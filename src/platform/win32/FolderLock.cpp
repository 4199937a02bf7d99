#include "platform/FolderLock.h"

#include <string>

#include "platform/win32/WinText.h"

#include <windows.h>

const char* const TFolderLock::FileName = ".zelvor-update.lock";

// On Windows the lock is the open file itself: made hidden, opened by one process alone (share mode
// 0, so that nobody else opens it at all, not even to read it) and removed by the system when that
// handle goes (FILE_FLAG_DELETE_ON_CLOSE), also when the process is killed. A file of that name that
// nobody holds open is what a process that is gone left (QLockFile leaves its file when killed): it
// is taken over. A holder is known by its open handle alone, so the file holds no text.

struct TFolderLock::TImpl {
    HANDLE Handle = INVALID_HANDLE_VALUE;  // while the lock is held
};

TFolderLock::TFolderLock(const std::string& folder) : FImpl(std::make_unique<TImpl>()) {
    const std::wstring path = WinText::SystemPath(folder + FileName);
    // A lock file whose holder has just let go is on its way out: opening it is refused as access
    // denied for a moment. A few tries tell that from a folder that takes no file.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                                            FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            ::SetEndOfFile(handle);  // a stale file's text goes
            FImpl->Handle = handle;
            FState = lsHeld;
            return;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
            FState = lsHeldElsewhere;
            return;
        }
        if (error != ERROR_ACCESS_DENIED) break;
        ::Sleep(10);
    }
    FState = lsUnavailable;
}

TFolderLock::~TFolderLock() {
    // The system removes the file as the handle goes.
    if (FImpl->Handle != INVALID_HANDLE_VALUE) ::CloseHandle(FImpl->Handle);
}
