#pragma once
// What the Windows side of the file facility shares between its units (FileNames.cpp, FileOps.cpp):
// the separators, a path as every Win32 call takes it, upper case as the system compares names, the
// attributes at a name, and a handle that closes itself.
#include <windows.h>

#include <cstddef>
#include <string>

namespace Win32Names {

// "/" and "\" both separate folders.
bool IsDelimiter(char c);
// Where the last separator is, or npos.
std::size_t LastDelimiter(const std::string& fileName);
// The length of a path's root: "C:\", "\\server\share\", a "\\?\" path whole, "\" or "C:"; 0
// for a relative path.
std::size_t RootLength(const std::string& path);
// A path as every Win32 call here takes it: tidied ("." and "name\.." parts out, backslashes) and
// UTF-16, an absolute one with the \\?\ prefix.
std::wstring SysPath(const std::string& fileName);
// text in upper case, as the file system compares names.
std::wstring UpperCase(const std::wstring& text);

inline constexpr DWORD NoAttributes = INVALID_FILE_ATTRIBUTES;
// The attributes at a name (NoAttributes when there is nothing there or it cannot be told).
DWORD AttributesOf(const std::string& fileName);
// A folder as such: not a link to one.
bool IsFolder(DWORD attributes);

// A handle that closes itself.
struct THandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit THandle(HANDLE handle) : h(handle) {}
    ~THandle() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    bool Valid() const { return h != INVALID_HANDLE_VALUE; }
};

}  // namespace Win32Names
