// The flush of one file on Windows. The flush thread is a std::thread: mingw's POSIX threads run it
// on a thread of Windows' own.
#include "platform/FileSync.h"

#include <windows.h>

#include "platform/win32/WinText.h"

// FlushFileBuffers takes a file's data and its size and times to disk alike: Windows has no lighter
// flush for a file that still grows. GetLastError's code, or 0.
int SyncFile(std::intptr_t handle, bool) {
    return ::FlushFileBuffers(reinterpret_cast<HANDLE>(handle)) ? 0 : static_cast<int>(::GetLastError());
}

void CloseFile(std::intptr_t handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

std::string SyncErrorText(int error) { return WinText::ErrorMessage(static_cast<DWORD>(error)); }

// Windows starts no write-back ahead of its flush.
void BeginWriteBack(const std::vector<std::intptr_t>&) {}
