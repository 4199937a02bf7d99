#include "platform/FileOps.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_set>

#include "platform/Digest.h"
#include "platform/win32/FileNames.h"
#include "platform/win32/WinText.h"
#include "base/SysUtils.h"

#include <windows.h>
#include <aclapi.h>
#include <restartmanager.h>
#include <sddl.h>

// <windows.h> names its own DeleteFile: ours is the contract's.
#undef DeleteFile

namespace {

using WinText::ErrorMessage;
using WinText::Utf8;
using WinText::Wide;
using namespace Win32Names;

[[noreturn]] void RaiseCreateError(const std::string& target, const std::string& reason) {
    throw EFCreateError("Cannot create file \"" + target + "\". " + reason);
}

[[noreturn]] void RaiseCreateError(const std::string& target, DWORD error) {
    RaiseCreateError(target, ErrorMessage(error));
}

// The errno value nearest to a Win32 code, for the callers that are given one.
int ErrnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOSYS;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_TOO_MANY_LINKS: return EMLINK;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EIO;
    }
}

// Removes a name: a file, or a link as such (a folder's link too, never what it leads to); a folder
// stays. A read-only file goes as on POSIX, where a file's own mode does not keep its name: its mark
// comes back when it still cannot go. The system's code, or 0.
DWORD RemoveName(const std::string& fileName) {
    const std::wstring path = SysPath(fileName);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == NoAttributes) return ::GetLastError();
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return ERROR_ACCESS_DENIED;
        return ::RemoveDirectoryW(path.c_str()) ? 0 : ::GetLastError();
    }
    if (::DeleteFileW(path.c_str())) return 0;
    DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) &&
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        if (::DeleteFileW(path.c_str())) return 0;
        error = ::GetLastError();
        ::SetFileAttributesW(path.c_str(), attributes);
    }
    return error;
}

// Gives a file made under a hidden name the hidden attribute, or takes it away again.
void SetHidden(const std::string& fileName, bool hidden) {
    const std::wstring path = SysPath(fileName);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == NoAttributes) return;
    const DWORD wanted = hidden ? attributes | FILE_ATTRIBUTE_HIDDEN : attributes & ~FILE_ATTRIBUTE_HIDDEN;
    if (wanted != attributes) ::SetFileAttributesW(path.c_str(), wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted);
}

// A rename's new name is on disk once MoveFileEx returns (MOVEFILE_WRITE_THROUGH); flushing a handle
// of the folder (opened for writing, with FILE_FLAG_BACKUP_SEMANTICS) is what Windows offers on top,
// and NTFS and Wine (which takes it to fsync) do it. A file system that refuses the call as such, or a
// folder this process may add names to but not open for writing, keeps its names as durable as the
// write-through made them: that is no failure. A folder that is gone is. The system's code, or 0.
DWORD SyncFolder(std::string folder) {
    if (folder.empty()) folder = ".";
    THandle handle(::CreateFileW(SysPath(folder).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.Valid()) {
        const DWORD error = ::GetLastError();
        return error == ERROR_ACCESS_DENIED && IsFolder(AttributesOf(folder)) ? 0 : error;
    }
    if (::FlushFileBuffers(handle.h)) return 0;
    const DWORD error = ::GetLastError();
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER ||
        error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE)
        return 0;
    return error;
}

// A folder as a message names it: "." for the current one, no separator at its end.
std::string FolderName(std::string folder) {
    while (folder.size() > 1 && IsDelimiter(folder.back()) && RootLength(folder) < folder.size()) folder.pop_back();
    return folder.empty() ? std::string(".") : folder;
}

std::string BackupPartialName(const std::string& target) { return HiddenNameBeside(target, BackupPartialSuffix); }

// Writes a copy of the regular file open at source into a new file at name: its bytes, attributes
// and times, on disk before it returns. The system's code, or 0; what it made of name is then
// removed by the caller.
DWORD CopyFileTo(HANDLE source, const BY_HANDLE_FILE_INFORMATION& info, const std::string& name) {
    THandle target(::CreateFileW(SysPath(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!target.Valid()) return ::GetLastError();
    std::unique_ptr<char[]> block(new char[1 << 20]);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(source, block.get(), 1 << 20, &got, nullptr)) return ::GetLastError();
        if (got == 0) break;
        for (DWORD at = 0; at < got;) {
            DWORD put = 0;
            if (!::WriteFile(target.h, block.get() + at, got - at, &put, nullptr)) return ::GetLastError();
            at += put;
        }
    }
    // The times are what a backup shows of the present copy.
    ::SetFileTime(target.h, &info.ftCreationTime, nullptr, &info.ftLastWriteTime);
    if (!::FlushFileBuffers(target.h)) return ::GetLastError();
    return 0;
}

// A backup for a volume without hard links (FAT, exFAT, some network shares): a copy of the present
// copy is made under a hidden name, taken to disk, and only then renamed to the backup name, so that
// the target keeps its name and its bytes throughout. A link (a reparse point) is copied as the link
// it is. The present copy is read without following a link and without changing its access time.
// The system's code when backup is taken or the copy cannot be made, else 0.
DWORD CopyAsBackup(const std::string& fileName, const std::string& backup) {
    const std::string partial = BackupPartialName(fileName);
    RemoveName(partial);  // an interrupted run's leftover
    const std::wstring source = SysPath(fileName);
    const DWORD attributes = ::GetFileAttributesW(source.c_str());
    if (attributes == NoAttributes) return ::GetLastError();
    DWORD error = 0;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        if (!::CopyFileExW(source.c_str(), SysPath(partial).c_str(), nullptr, nullptr, nullptr,
                           COPY_FILE_COPY_SYMLINK | COPY_FILE_FAIL_IF_EXISTS))
            error = ::GetLastError();
        else
            SetHidden(partial, true);
    } else {
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN;
        // Writing its attributes is what lets this handle keep the access time as it was; where that
        // is refused, the file is read all the same.
        HANDLE opened = ::CreateFileW(source.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                                      flags, nullptr);
        if (opened == INVALID_HANDLE_VALUE)
            opened = ::CreateFileW(source.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr);
        THandle handle(opened);
        BY_HANDLE_FILE_INFORMATION info {};
        if (!handle.Valid()) {
            error = ::GetLastError();
        } else if (::GetFileType(handle.h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle.h, &info) ||
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            error = ERROR_NOT_SUPPORTED;  // a device or a pipe cannot be copied, and is not renamed away either
        } else {
            FILETIME keep = {0xFFFFFFFF, 0xFFFFFFFF};
            ::SetFileTime(handle.h, nullptr, &keep, nullptr);
            error = CopyFileTo(handle.h, info, partial);
            // The backup shows the present copy's own attributes, not the hidden mark of its making.
            if (error == 0) {
                const DWORD shown = info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                             FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
                ::SetFileAttributesW(SysPath(partial).c_str(), shown == 0 ? FILE_ATTRIBUTE_NORMAL : shown);
            }
        }
    }
    if (error == 0) {
        if (RenameFile(partial, backup)) return 0;
        error = FileExists(backup) ? ERROR_ALREADY_EXISTS : ::GetLastError();
        if (error == 0) error = ERROR_GEN_FAILURE;
    }
    RemoveName(partial);
    return error;
}

std::mutex renamedMutex;
std::set<std::string> renamedFolders;

}  // namespace

bool FileExists(const std::string& fileName) {
    const DWORD attributes = AttributesOf(fileName);
    return attributes != NoAttributes && !IsFolder(attributes);
}

bool DeleteFile(const std::string& fileName) { return RemoveName(fileName) == 0; }

bool RenameFile(const std::string& oldName, const std::string& newName) {
    return ::MoveFileExW(SysPath(oldName).c_str(), SysPath(newName).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

bool KeepAsBackup(const std::string& fileName, const std::string& backup, int* error) {
    const auto failed = [error](DWORD reason) {
        if (error) *error = ErrnoOf(reason);
        return false;
    };
    // A link's own second name: the system links a symbolic link as such.
    if (::CreateHardLinkW(SysPath(backup).c_str(), SysPath(fileName).c_str(), nullptr)) return true;
    const DWORD linkError = ::GetLastError();
    if (linkError == ERROR_ALREADY_EXISTS || linkError == ERROR_FILE_EXISTS) return failed(ERROR_ALREADY_EXISTS);
    const DWORD copyError = CopyAsBackup(fileName, backup);
    return copyError == 0 || failed(copyError);
}

// Windows keeps no permission bits: what a file may be is its folder's access list's to say.
std::optional<unsigned> FileMode(const std::string&) { return std::nullopt; }

TPresentCopy PresentCopy(const std::string& fileName) { return {FileExists(fileName), std::nullopt}; }

void WritePrivateFile(const std::string& fileName, const std::string& bytes) {
    // Only its owner may read and write it: an access list of the owner alone, none inherited.
    SECURITY_ATTRIBUTES security {sizeof security, nullptr, FALSE};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor, nullptr))
        RaiseCreateError(fileName, ::GetLastError());
    security.lpSecurityDescriptor = descriptor;
    HANDLE handle = ::CreateFileW(SysPath(fileName).c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = handle == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    ::LocalFree(descriptor);
    if (error != 0) RaiseCreateError(fileName, error);
    for (std::size_t at = 0; at < bytes.size() && error == 0;) {
        DWORD put = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1u << 30));
        if (!::WriteFile(handle, bytes.data() + at, size, &put, nullptr)) error = ::GetLastError();
        at += put;
    }
    if (error == 0 && !::FlushFileBuffers(handle)) error = ::GetLastError();
    if (!::CloseHandle(handle) && error == 0) error = ::GetLastError();
    if (error != 0) {
        RemoveName(fileName);
        RaiseCreateError(fileName, error);
    }
}

std::string PartialFileName(const std::string& target) { return HiddenNameBeside(target, PartialFileSuffix); }

std::string AsideFileName(const std::string& target) { return HiddenNameBeside(target, AsideSuffix); }

std::optional<std::uint64_t> PartialFileSize(const std::string& target) {
    WIN32_FILE_ATTRIBUTE_DATA data {};
    if (!::GetFileAttributesExW(SysPath(PartialFileName(target)).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return std::nullopt;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool DiscardPartialFile(const std::string& target) {
    RemoveName(BackupPartialName(target));
    return RemoveName(PartialFileName(target)) == 0;
}

void RepairAsideCopies(std::size_t count, const std::function<std::string(std::size_t)>& targetOf) {
    // Each folder is listed once for the aside names it holds; only the targets whose aside name is
    // among them are looked at, so that a long list costs a call a folder.
    std::unordered_map<std::string, std::unordered_set<std::wstring>> folders;
    const std::wstring suffix = UpperCase(Wide(AsideSuffix));
    for (std::size_t index = 0; index < count; ++index) {
        const std::string target = targetOf(index);
        const std::string folder = ExtractFilePath(target);
        auto [found, fresh] = folders.try_emplace(NormalizedPath(folder.empty() ? std::string(".") : folder));
        if (fresh) {
            WIN32_FIND_DATAW entry {};
            const std::string pattern = (folder.empty() ? std::string(".\\") : folder) + "*";
            const HANDLE find = ::FindFirstFileExW(SysPath(pattern).c_str(), FindExInfoBasic, &entry,
                                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
            if (find != INVALID_HANDLE_VALUE) {
                do {
                    const std::wstring name = UpperCase(entry.cFileName);
                    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                        found->second.insert(name);
                } while (::FindNextFileW(find, &entry));
                ::FindClose(find);
            }
        }
        const std::string aside = AsideFileName(target);
        if (!found->second.count(UpperCase(Wide(ExtractFileName(aside))))) continue;
        if (!FileExists(aside)) continue;
        if (!FileExists(target)) {
            // A run died between the two renames: the present copy gets its name back.
            if (RenameFile(aside, target)) SetHidden(target, false);
        } else {
            RemoveName(aside);  // one whose program still runs stays for a later run
        }
    }
}

TNewFile::TNewFile(std::string target, std::optional<std::uint64_t> keepFirst)
    : FTarget(std::move(target)), FPartial(PartialFileName(FTarget)) {
    const DWORD present = AttributesOf(FTarget);
    if (IsFolder(present)) RaiseCreateError(FTarget, std::string("The name is a folder's"));
    FPresent = {present != NoAttributes, std::nullopt};
    // A name the file system cannot hold is refused before anything is fetched for it: the partial
    // name would still fit, the final rename never.
    if (NameLength(ExtractFileName(FTarget)) > NameMax(ExtractFilePath(FTarget)))
        RaiseCreateError(FTarget, ERROR_FILENAME_EXCED_RANGE);
    const std::wstring partial = SysPath(FPartial);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    const auto create = [&] {
        return ::CreateFileW(partial.c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    };
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (keepFirst) {
        // An earlier run's copy goes on from its first keepFirst bytes; what lies past them is not
        // known to be right and goes.
        handle = ::CreateFileW(partial.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        BY_HANDLE_FILE_INFORMATION info {};
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(*keepFirst);
        if (handle != INVALID_HANDLE_VALUE &&
            (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
             (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
             ((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow) < *keepFirst ||
             !::SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle))) {
            ::CloseHandle(handle);
            handle = INVALID_HANDLE_VALUE;
        }
        if (handle != INVALID_HANDLE_VALUE) FWritten = FFlushAskedAt = *keepFirst;
    }
    if (handle == INVALID_HANDLE_VALUE) handle = create();
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) {  // an earlier run's leftover
        RemoveName(FPartial);
        handle = create();
    }
    if (handle == INVALID_HANDLE_VALUE) RaiseCreateError(FTarget, ::GetLastError());
    FHandle = reinterpret_cast<std::intptr_t>(handle);
    FFlush = std::make_unique<TFileFlush>(FHandle);
}

TNewFile::~TNewFile() {
    FFlush.reset();  // closes the copy
    if (!FCommitted && !FKept) RemoveName(FPartial);
}

void TNewFile::Write(const char* data, std::size_t size) {
    const HANDLE handle = reinterpret_cast<HANDLE>(FHandle);
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!::WriteFile(handle, data, chunk, &written, nullptr)) throw Exception(ErrorMessage(::GetLastError()));
        data += written;
        size -= written;
        FWritten += written;
    }
    Grown();
}

void TNewFile::Truncate() {
    FFlush->Emptied();
    const HANDLE handle = reinterpret_cast<HANDLE>(FHandle);
    LARGE_INTEGER start {};
    if (!::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle))
        throw Exception(ErrorMessage(::GetLastError()));
    FWritten = 0;
    FFlushAskedAt = 0;
}

// Windows keeps no permission bits: there is nothing to give.
void TNewFile::SetMode(unsigned) {}

void TNewFile::Commit(std::optional<unsigned>) {
    WaitOnDisk();
    // The copy was hidden while it was made; under the target's name it is shown.
    SetHidden(FPartial, false);
    const std::wstring partial = SysPath(FPartial), target = SysPath(FTarget);
    if (!::MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = ::GetLastError();
        // A program that runs, or a library loaded, cannot be replaced, but it can be renamed: it
        // goes aside, under a hidden name, and the new copy takes its name.
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || !FileExists(FTarget)) {
            SetHidden(FPartial, true);
            RaiseCreateError(FTarget, error);
        }
        const std::string aside = AsideFileName(FTarget);
        const std::wstring asideName = SysPath(aside);
        if (FileExists(aside) && RemoveName(aside) != 0) {  // an earlier aside copy still in use
            SetHidden(FPartial, true);
            RaiseCreateError(FTarget, error);
        }
        if (!::MoveFileExW(target.c_str(), asideName.c_str(), MOVEFILE_WRITE_THROUGH)) {
            // Not even its name can move: another program holds it open without sharing its
            // deletion. That one may let go soon (a scanner does, within moments).
            const DWORD asideError = ::GetLastError();
            SetHidden(FPartial, true);
            if (asideError == ERROR_SHARING_VIOLATION || asideError == ERROR_LOCK_VIOLATION)
                throw EFileInUse("Cannot create file \"" + FTarget + "\". " + ErrorMessage(asideError));
            RaiseCreateError(FTarget, error);
        }
        SetHidden(aside, true);
        if (!::MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
            const DWORD moveError = ::GetLastError();
            if (::MoveFileExW(asideName.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) SetHidden(FTarget, false);
            SetHidden(FPartial, true);
            RaiseCreateError(FTarget, moveError);
        }
    }
    FCommitted = true;
    std::lock_guard<std::mutex> lock(renamedMutex);
    renamedFolders.insert(ExtractFilePath(FTarget));
}

namespace {

// Whether the token is granted wanted on the file or folder at path (its owner, group and access list
// read through a handle that asks for nothing but them, so that no program holding it open makes a
// difference); nullopt when they cannot be read.
std::optional<bool> Grants(HANDLE token, const std::string& path, DWORD wanted) {
    THandle handle(::CreateFileW(SysPath(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.Valid()) return std::nullopt;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle.h, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return std::nullopt;
    GENERIC_MAPPING mapping {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    PRIVILEGE_SET privileges {};
    DWORD privilegesSize = sizeof privileges, granted = 0;
    BOOL status = FALSE;
    const BOOL checked =
        ::AccessCheck(descriptor, token, wanted, &mapping, &privileges, &privilegesSize, &granted, &status);
    ::LocalFree(descriptor);
    if (!checked) return std::nullopt;
    return status != FALSE;
}

}  // namespace

struct TReplacementRights::TState {
    HANDLE token = nullptr;  // the process's token, as AccessCheck takes it (an impersonation copy)
    struct TFolder {
        std::optional<bool> adding, deleting;  // FILE_ADD_FILE, FILE_DELETE_CHILD; asked when first needed
        bool deletingAsked = false;
    };
    std::unordered_map<std::string, TFolder> folders;  // by normalized path
};

TReplacementRights::TReplacementRights() : FState(std::make_unique<TState>()) {
    HANDLE process = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &process)) {
        if (!::DuplicateToken(process, SecurityImpersonation, &FState->token)) FState->token = nullptr;
        ::CloseHandle(process);
    }
}

TReplacementRights::~TReplacementRights() {
    if (FState->token) ::CloseHandle(FState->token);
}

// The new copy is made in the file's folder (FILE_ADD_FILE there); the present copy's name goes to it,
// or aside, which NTFS allows with DELETE on the file or FILE_DELETE_CHILD on its folder. A read-only
// attribute stops neither the rename aside nor this check.
bool TReplacementRights::Denied(const std::string& fileName) {
    if (!FState->token) return false;
    std::string folder = ExtractFilePath(fileName);
    if (folder.empty()) folder = ".\\";
    if (!IsFolder(AttributesOf(folder))) return false;
    TState::TFolder& rights = FState->folders[NormalizedPath(folder)];
    if (!rights.adding) rights.adding = Grants(FState->token, folder, FILE_ADD_FILE).value_or(true);
    if (!*rights.adding) return true;
    const DWORD attributes = AttributesOf(fileName);
    if (attributes == NoAttributes || IsFolder(attributes)) return false;
    if (Grants(FState->token, fileName, DELETE).value_or(true)) return false;
    if (!rights.deletingAsked) {
        rights.deleting = Grants(FState->token, folder, FILE_DELETE_CHILD);
        rights.deletingAsked = true;
    }
    return !rights.deleting.value_or(true);
}

std::vector<std::string> FileHolders(const std::string& fileName) {
    std::vector<std::string> holders;
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (::RmStartSession(&session, 0, key) != ERROR_SUCCESS) return holders;
    // The Restart Manager takes plain paths: the \\?\ prefix is left off where the path allows.
    std::wstring path = SysPath(fileName);
    if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() - 4 < MAX_PATH) path.erase(0, 4);
    LPCWSTR files[] = {path.c_str()};
    if (::RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
        // The list may grow between the two calls: asked again with the larger size, a few times.
        std::vector<RM_PROCESS_INFO> found(8);
        for (int attempt = 0; attempt < 4; ++attempt) {
            UINT needed = 0, count = static_cast<UINT>(found.size());
            DWORD reasons = RmRebootReasonNone;
            const DWORD status = ::RmGetList(session, &needed, &count, found.data(), &reasons);
            if (status == ERROR_MORE_DATA) {
                found.resize(std::min<UINT>(needed + 4, 256));  // a peer cannot make the list grow unbounded
                continue;
            }
            if (status == ERROR_SUCCESS)
                for (UINT i = 0; i < count && i < found.size(); ++i) {
                    const std::string name = Utf8(found[i].strAppName);
                    holders.push_back((name.empty() ? std::string("a program") : name) + " (process " +
                                      std::to_string(found[i].Process.dwProcessId) + ")");
                }
            break;
        }
    }
    ::RmEndSession(session);
    return holders;
}

void SyncRenamedFolders() {
    std::set<std::string> folders;
    {
        std::lock_guard<std::mutex> lock(renamedMutex);
        folders.swap(renamedFolders);
    }
    std::string failure;
    for (const std::string& folder : folders)
        if (const DWORD error = SyncFolder(folder); error != 0 && failure.empty())
            failure = "Unable to take the folder \"" + FolderName(folder) + "\" to disk: " + ErrorMessage(error);
    if (!failure.empty()) throw Exception(failure);
}
