#include "platform/win32/WinText.h"

#include <windows.h>

#ifndef ERROR_ELEVATION_REQUIRED
#define ERROR_ELEVATION_REQUIRED 740L  // missing from older mingw headers
#endif

namespace WinText {

std::wstring Wide(std::string_view text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string Utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr,
                          nullptr);
    return narrow;
}

std::wstring SystemPath(std::string_view path) {
    std::wstring wide = Wide(path);
    // A NUL would end the name early, naming another file: such a path names none, and the call fails.
    if (wide.find(L'\0') != std::wstring::npos) return {};
    const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    const bool drive = wide.size() >= 3 && ((wide[0] | 0x20) >= L'a' && (wide[0] | 0x20) <= L'z') &&
                       wide[1] == L':' && separator(wide[2]);
    const bool unc = wide.size() >= 3 && separator(wide[0]) && separator(wide[1]) && wide[2] != L'?' &&
                     wide[2] != L'.';
    if (!drive && !unc) return wide;
    // The prefix turns off the system's tidying of the path ("/" for "\\", "." and ".." taken out):
    // the system tidies it first, as it would have without the prefix (GetFullPathNameW takes a path
    // of any length).
    std::wstring full(wide.size() + 16, L'\0');
    for (;;) {
        const DWORD size = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (size == 0) return wide;
        if (size < full.size()) {
            full.resize(size);
            break;
        }
        full.resize(size);
    }
    if (unc) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string ErrorMessage(unsigned long code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND: return "The file does not exist";
    case ERROR_PATH_NOT_FOUND: return "The folder does not exist";
    case ERROR_ACCESS_DENIED: return "Access denied";
    case ERROR_SHARING_VIOLATION: return "The file is in use by another program";
    case ERROR_LOCK_VIOLATION: return "Part of the file is locked by another program";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "The name is already taken";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "There is not enough space on the disk";
    case ERROR_INVALID_NAME: return "The name is not valid for a file";
    case ERROR_FILENAME_EXCED_RANGE: return "The name is too long";
    case ERROR_DIRECTORY: return "The name is not a folder's";
    case ERROR_DIR_NOT_EMPTY: return "The folder is not empty";
    case ERROR_NOT_READY: return "The drive is not ready";
    case ERROR_WRITE_PROTECT: return "The disk is write-protected";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return "Not enough memory";
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH: return "The file is not a program for this system";
    case ERROR_NO_ASSOCIATION: return "No program is set to open files of this type";
    case ERROR_ELEVATION_REQUIRED: return "The program needs to be run as an administrator";
    case ERROR_CANCELLED: return "The operation was cancelled";
    case ERROR_INVALID_HANDLE: return "The file is not open";
    case ERROR_CANT_RESOLVE_FILENAME: return "The name leads round a circle of links";
    case ERROR_NOT_SAME_DEVICE: return "The file cannot be moved to another drive";
    default: break;
    }
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length > 0 && text ? Utf8(std::wstring_view(text, length)) : std::string();
    if (text) ::LocalFree(text);
    // The system's text ends in a full stop and a line break; the callers make their own sentence.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    return message.empty() ? "Windows error " + std::to_string(code) : message;
}

std::string LastErrorMessage() { return ErrorMessage(::GetLastError()); }

}  // namespace WinText
