#include "platform/LogFile.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <utility>

#include "platform/win32/WinText.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string WithSeparator(std::string folder) {
    if (!folder.empty() && !IsSeparator(folder.back())) folder += '\\';
    return folder;
}

// An absolute path as Windows has them: "C:\..." or "\\server\share\...".
bool IsAbsolute(const std::string& path) {
    if (path.size() >= 3 && path[1] == ':' && IsSeparator(path[2])) return true;
    return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

}  // namespace

std::string UserStateFolder() {
    // The variable first, as the system sets it for the user's session; a test may point it elsewhere.
    if (const DWORD size = ::GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0); size > 1) {
        std::wstring value(size, L'\0');
        const DWORD got = ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), size);
        if (got > 0 && got < size) {
            value.resize(got);
            const std::string folder = WinText::Utf8(value);
            if (IsAbsolute(folder)) return WithSeparator(folder);
        }
    }
    PWSTR known = nullptr;
    std::string folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known)) && known)
        folder = WinText::Utf8(known);
    ::CoTaskMemFree(known);
    return IsAbsolute(folder) ? WithSeparator(folder) : std::string();
}

bool MakeFolders(const std::string& folder, std::string* reason) {
    // The levels below the root, from the top: a drive's "C:" and a share's "\\server\share" are no
    // folders to make.
    std::size_t from = 0;
    if (folder.size() >= 2 && folder[1] == ':') {
        from = 3;
    } else if (folder.size() >= 2 && IsSeparator(folder[0]) && IsSeparator(folder[1])) {
        std::size_t server = folder.find_first_of("\\/", 2);
        from = server == std::string::npos ? folder.size() : folder.find_first_of("\\/", server + 1);
        if (from == std::string::npos) from = folder.size();
        else ++from;
    }
    for (std::size_t end = folder.find_first_of("\\/", from);; end = folder.find_first_of("\\/", end + 1)) {
        const std::string level = folder.substr(0, end);
        if (level.size() > from && !::CreateDirectoryW(WinText::SystemPath(level).c_str(), nullptr)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_ALREADY_EXISTS) {
                if (reason) *reason = WinText::ErrorMessage(error);
                return false;
            }
        }
        if (end == std::string::npos || end + 1 >= folder.size()) break;
    }
    const DWORD attributes = ::GetFileAttributesW(WinText::SystemPath(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (reason) *reason = WinText::ErrorMessage(attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_DIRECTORY);
        return false;
    }
    return true;
}

bool TAppendFile::Open(const std::string& path, std::string* reason) {
    Close();
    // FILE_APPEND_DATA alone: the system puts every write at the end as it is then, whoever else
    // appends meanwhile. A reparse point at the name is opened as such, never followed; others may
    // read, append, rename and remove the file while it is open.
    const HANDLE handle = ::CreateFileW(WinText::SystemPath(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (reason) *reason = WinText::LastErrorMessage();
        return false;
    }
    // Only a plain file is a log: a link opened as such, or a device, is none.
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        ::CloseHandle(handle);
        if (reason) *reason = WinText::ErrorMessage(ERROR_INVALID_PARAMETER);
        return false;
    }
    FHandle = reinterpret_cast<std::intptr_t>(handle);
    return true;
}

void TAppendFile::Close() {
    if (!IsOpen()) return;
    ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(FHandle, -1)));
}

bool TAppendFile::Append(std::string_view text) {
    if (!IsOpen() || text.size() > 0x40000000u) return false;
    DWORD written = 0;
    return ::WriteFile(reinterpret_cast<HANDLE>(FHandle), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}
