#include "platform/Shell.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "base/SysUtils.h"
#include "platform/win32/WinText.h"

namespace {

bool EndsWithNoCase(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && SameText(s.substr(s.size() - tail.size()), tail);
}

// The folder part of a path ("" when it names none), with either separator.
std::wstring FolderOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The path as CreateProcessW and the shell take it: backslashes, no \\?\ prefix (neither takes one
// reliably for a program to start).
std::wstring ShellPath(const std::string& fileName) {
    std::wstring wide = WinText::Wide(fileName);
    for (wchar_t& c : wide)
        if (c == L'/') c = L'\\';
    return wide;
}

// Starts a program with its own folder as its working folder, detached from this process: it
// outlives the updater. The system's error code, or ERROR_SUCCESS.
DWORD StartProgram(const std::wstring& program) {
    std::wstring commandLine = L"\"" + program + L"\"";
    const std::wstring folder = FolderOf(program);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                          CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &startup, &process))
        return ::GetLastError();
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return ERROR_SUCCESS;
}

// Hands a file to the shell's "open" action, waiting until the shell has handed it on, with no box of
// the shell's own: a failure comes back as an error code for the updater's box.
DWORD OpenWithShell(const std::wstring& file) {
    // The shell's handlers may be COM objects of an apartment of this thread's; a thread already in
    // one keeps it (S_FALSE, RPC_E_CHANGED_MODE), and ShellExecuteExW works in either.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring folder = FolderOf(file);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    const DWORD error = ::ShellExecuteExW(&info) ? ERROR_SUCCESS : ::GetLastError();
    if (SUCCEEDED(com)) ::CoUninitialize();
    // A failure the shell gave no code for is still a failure.
    return error == ERROR_SUCCESS && reinterpret_cast<INT_PTR>(info.hInstApp) <= 32 ? ERROR_NO_ASSOCIATION : error;
}

}  // namespace

void ShellOpen(const std::string& fileName, const std::function<void()>& /*keepAlive*/) {
    // ShellExecuteExW returns once the shell has handed the file on (SEE_MASK_NOASYNC): there is no
    // opener to wait for, so nothing runs keepAlive here.
    const bool program = EndsWithNoCase(fileName, ".exe") || EndsWithNoCase(fileName, ".com");
    const std::wstring path = ShellPath(fileName);
    const DWORD error = program ? StartProgram(path) : OpenWithShell(path);
    if (error != ERROR_SUCCESS)
        throw Exception("Unable to start \"" + fileName + "\": " + WinText::ErrorMessage(error));
}

namespace {

// The file's identity: its volume and its index on that volume. False when it cannot be opened.
bool IdentityOf(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
    const HANDLE handle = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
    ::CloseHandle(handle);
    return known;
}

std::wstring OwnExecutable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (size == 0) return {};
        if (size < path.size()) {
            path.resize(size);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace

bool IsOwnExecutable(const std::string& fileName) {
    BY_HANDLE_FILE_INFORMATION file{}, self{};
    return IdentityOf(WinText::SystemPath(fileName), file) && IdentityOf(OwnExecutable(), self) &&
           file.dwVolumeSerialNumber == self.dwVolumeSerialNumber && file.nFileIndexHigh == self.nFileIndexHigh &&
           file.nFileIndexLow == self.nFileIndexLow;
}

unsigned ProgramFileMode() {
    // Windows keeps no permission bits: a program is known by its name's ending. The mode is the one a
    // program file gets on Linux by default, for a caller that records it.
    return 0755u;
}

unsigned NewFileMode() { return 0666u; }

bool ElevationOffered() { return true; }

std::optional<int> RunElevated(const std::string& folder, const std::function<bool()>& keepWaiting) {
    const std::wstring self = OwnExecutable();
    // A backslash before the closing quote would escape it: the folder goes without its last one.
    std::wstring named = ShellPath(folder);
    while (named.size() > 3 && named.back() == L'\\') named.pop_back();
    const std::wstring parameters = WinText::Wide(ElevatedArgument) + L" \"" + named + L"\"";
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = self.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = named.c_str();
    info.nShow = SW_SHOWNORMAL;
    const DWORD error = ::ShellExecuteExW(&info) ? ERROR_SUCCESS : ::GetLastError();
    if (SUCCEEDED(com)) ::CoUninitialize();
    if (error == ERROR_CANCELLED) throw Exception("administrator rights were refused");
    if (error != ERROR_SUCCESS) throw Exception(WinText::ErrorMessage(error));
    if (!info.hProcess) throw Exception(WinText::ErrorMessage(ERROR_NO_ASSOCIATION));
    std::optional<int> code;
    for (;;) {
        if (::WaitForSingleObject(info.hProcess, 100) != WAIT_TIMEOUT) {
            DWORD exit = 1;
            ::GetExitCodeProcess(info.hProcess, &exit);
            code = static_cast<int>(exit);
            break;
        }
        if (keepWaiting && !keepWaiting()) break;
    }
    ::CloseHandle(info.hProcess);
    return code;
}
