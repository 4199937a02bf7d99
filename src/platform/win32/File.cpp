#include "platform/File.h"

#include <windows.h>

#include <utility>

#include "platform/win32/WinText.h"

// Every handle here is synchronous; reads go through explicit offsets (an OVERLAPPED's), so that a
// read at an offset never moves the place where the next front-to-back read starts.

namespace {

[[noreturn]] void Raise(DWORD error) { throw EFileError(WinText::ErrorMessage(error)); }

void Tell(std::string* reason, DWORD error) {
    if (reason) *reason = WinText::ErrorMessage(error);
}

// One ReadFile at offset: how many bytes it read, 0 at or past the end. False with the error code.
bool ReadOnce(HANDLE handle, std::uint64_t offset, char* data, std::size_t size, std::size_t& got, DWORD& error) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD read = 0;
    if (::ReadFile(handle, data, want, &read, &at)) {
        got = read;
        return true;
    }
    error = ::GetLastError();
    // The end of a file, and of a pipe whose writer has gone, are no failures.
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) {
        got = 0;
        return true;
    }
    return false;
}

// A name given over another, as POSIX does it: a read-only mark on the file that held the name does
// not keep it (on Linux only the folder's permissions decide).
template <typename Call>
bool ClearingReadOnly(const std::wstring& target, Call call) {
    if (call()) return true;
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
        !(attributes & FILE_ATTRIBUTE_READONLY) || (attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !::SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        ::SetLastError(error);
        return false;
    }
    if (call()) return true;
    const DWORD again = ::GetLastError();
    ::SetFileAttributesW(target.c_str(), attributes);
    ::SetLastError(again);
    return false;
}

}  // namespace

// ---- TReadFile ----

struct TReadFile::TImpl {
    HANDLE Handle = INVALID_HANDLE_VALUE;
    std::uint64_t Position = 0;
};

TReadFile::TReadFile() : FImpl(std::make_unique<TImpl>()) {}
TReadFile::~TReadFile() { Close(); }
TReadFile::TReadFile(TReadFile&& other) noexcept : FImpl(std::make_unique<TImpl>()) { std::swap(FImpl, other.FImpl); }
TReadFile& TReadFile::operator=(TReadFile&& other) noexcept {
    std::swap(FImpl, other.FImpl);
    return *this;
}

bool TReadFile::Open(const std::string& path, TReadOptions options, std::string* reason) {
    Close();
    const std::wstring name = WinText::SystemPath(path);
    // Others may go on reading, writing, renaming and removing it meanwhile, as on Linux. A folder
    // opens too (and is no regular file); a link is opened as such when it is not to be followed, to
    // be refused below.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS |
                        (options.FollowLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT) |
                        (options.Sequential ? FILE_FLAG_SEQUENTIAL_SCAN : 0);
    // Keeping the access time takes the right to set the file's times; without it, the file is read
    // all the same.
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool keepTime = false;
    if (options.KeepAccessTime) {
        handle = ::CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                               flags, nullptr);
        keepTime = handle != INVALID_HANDLE_VALUE;
    }
    if (handle == INVALID_HANDLE_VALUE)
        handle = ::CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Tell(reason, ::GetLastError());
        return false;
    }
    if (!options.FollowLinks) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
            (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
            ::CloseHandle(handle);
            if (reason) *reason = "The name is a link";
            return false;
        }
    }
    if (keepTime) {
        // All ones: the system leaves the last access time as it is for this handle's reads.
        FILETIME untouched{0xFFFFFFFF, 0xFFFFFFFF};
        ::SetFileTime(handle, nullptr, &untouched, nullptr);
    }
    FImpl->Handle = handle;
    FImpl->Position = 0;
    return true;
}

bool TReadFile::IsOpen() const { return FImpl && FImpl->Handle != INVALID_HANDLE_VALUE; }

void TReadFile::Close() {
    if (!IsOpen()) return;
    ::CloseHandle(FImpl->Handle);
    FImpl->Handle = INVALID_HANDLE_VALUE;
}

bool TReadFile::IsRegular() const {
    if (!IsOpen() || ::GetFileType(FImpl->Handle) != FILE_TYPE_DISK) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return ::GetFileInformationByHandleEx(FImpl->Handle, FileAttributeTagInfo, &tag, sizeof tag) &&
           !(tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT));
}

std::uint64_t TReadFile::Size() const {
    if (!IsOpen()) Raise(ERROR_INVALID_HANDLE);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(FImpl->Handle, &size)) Raise(::GetLastError());
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t TReadFile::Read(char* data, std::size_t size) {
    if (!IsOpen()) Raise(ERROR_INVALID_HANDLE);
    std::size_t got = 0;
    DWORD error = 0;
    if (!ReadOnce(FImpl->Handle, FImpl->Position, data, size, got, error)) Raise(error);
    FImpl->Position += got;
    return got;
}

std::size_t TReadFile::ReadAt(std::uint64_t offset, char* data, std::size_t size) const {
    if (!IsOpen()) Raise(ERROR_INVALID_HANDLE);
    std::size_t got = 0;
    DWORD error = 0;
    if (!ReadOnce(FImpl->Handle, offset, data, size, got, error)) Raise(error);
    return got;
}

// ---- TWriteFile ----

struct TWriteFile::TImpl {
    HANDLE Handle = INVALID_HANDLE_VALUE;
};

TWriteFile::TWriteFile() : FImpl(std::make_unique<TImpl>()) {}
TWriteFile::~TWriteFile() {
    if (FImpl && FImpl->Handle != INVALID_HANDLE_VALUE) ::CloseHandle(FImpl->Handle);
}
TWriteFile::TWriteFile(TWriteFile&& other) noexcept : FImpl(std::make_unique<TImpl>()) { std::swap(FImpl, other.FImpl); }
TWriteFile& TWriteFile::operator=(TWriteFile&& other) noexcept {
    std::swap(FImpl, other.FImpl);
    return *this;
}

bool TWriteFile::CreateNew(const std::string& path, std::string* reason, bool* taken) {
    if (FImpl->Handle != INVALID_HANDLE_VALUE) ::CloseHandle(std::exchange(FImpl->Handle, INVALID_HANDLE_VALUE));
    // CREATE_NEW never opens what exists; a link at the name is the name taken, not a way to a file
    // elsewhere. Others may read, write, rename and remove it while it is open, as on Linux.
    FImpl->Handle = ::CreateFileW(WinText::SystemPath(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const DWORD error = FImpl->Handle == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    if (taken) *taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
    if (error == ERROR_SUCCESS) return true;
    Tell(reason, error);
    return false;
}

void TWriteFile::Write(const char* data, std::size_t size) {
    if (FImpl->Handle == INVALID_HANDLE_VALUE) Raise(ERROR_INVALID_HANDLE);
    while (size > 0) {
        const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD put = 0;
        if (!::WriteFile(FImpl->Handle, data, want, &put, nullptr)) Raise(::GetLastError());
        if (put == 0) Raise(ERROR_DISK_FULL);
        data += put;
        size -= put;
    }
}

void TWriteFile::Close() {
    if (FImpl->Handle == INVALID_HANDLE_VALUE) return;
    const HANDLE handle = std::exchange(FImpl->Handle, INVALID_HANDLE_VALUE);
    if (!::CloseHandle(handle)) Raise(::GetLastError());
}

// ---- Names ----

bool ReplaceFile(const std::string& oldName, const std::string& newName, std::string* reason) {
    // One step, replacing a file or a link as such at newName; written through before it returns, so
    // that the new name holds once the call reports it.
    const std::wstring from = WinText::SystemPath(oldName);
    const std::wstring to = WinText::SystemPath(newName);
    if (ClearingReadOnly(to, [&] {
            return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        }))
        return true;
    Tell(reason, ::GetLastError());
    return false;
}

bool UnlinkFile(const std::string& path, std::string* reason) {
    const std::wstring name = WinText::SystemPath(path);
    if (ClearingReadOnly(name, [&] { return ::DeleteFileW(name.c_str()) != 0; })) return true;
    Tell(reason, ::GetLastError());
    return false;
}

TFolderListing ListFolder(const std::string& folder, const std::function<void(std::string_view name)>& onName) {
    std::string pattern = folder;
    if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\') pattern += '\\';
    pattern += '*';
    const std::wstring name = WinText::SystemPath(pattern);
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileExW(name.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                       FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            // No name matched at all: an empty folder (a drive's root has no "." or ".."), or none.
            const std::wstring self = WinText::SystemPath(folder.empty() ? std::string(".") : folder);
            const DWORD attributes = ::GetFileAttributesW(self.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                return TFolderListing::Listed;
            return TFolderListing::Missing;
        }
        return error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY || error == ERROR_INVALID_NAME
                   ? TFolderListing::Missing
                   : TFolderListing::Unreadable;
    }
    struct Closer {
        HANDLE search;
        ~Closer() { ::FindClose(search); }
    } closer{search};
    do {
        const std::wstring_view entry(found.cFileName);
        if (entry != L"." && entry != L"..") onName(WinText::Utf8(entry));
    } while (::FindNextFileW(search, &found));
    return ::GetLastError() == ERROR_NO_MORE_FILES ? TFolderListing::Listed : TFolderListing::Unreadable;
}
