#include "platform/FileOps.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/Digest.h"
#include "platform/Shell.h"
#include "base/SysUtils.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool IsDelimiter(char c) {
    return c == '/';
}

std::size_t LastDelimiter(const std::string& fileName) {
    for (std::size_t i = fileName.size(); i-- > 0;)
        if (IsDelimiter(fileName[i])) return i;
    return std::string::npos;
}

fs::path PathOf(const std::string& fileName) { return fs::path(fileName); }

[[noreturn]] void RaiseCreateError(const std::string& target, int error) {
    throw EFCreateError("Cannot create file \"" + target + "\". " + SysErrorMessage(error));
}

// True when the folder of folder + name, links resolved, lies inside folder.
bool LinkedFolderIsInside(const std::string& folder, const std::string& name) {
    std::error_code ec;
    fs::path base = fs::weakly_canonical(PathOf(folder), ec);
    if (ec) return false;
    if (base.filename().empty()) base = base.parent_path();
    const fs::path parent = fs::weakly_canonical((base / PathOf(name)).parent_path(), ec);
    if (ec) return false;
    return std::mismatch(base.begin(), base.end(), parent.begin(), parent.end()).first == base.end();
}

}  // namespace

// The most bytes one name may have in folder: the file system's own limit where it says so, else
// the 255 of every desktop file system.
// Every hidden name of a file asks for the limit of its folder, several times a file, and each
// answer costs the system a statfs: the last folder's answer is kept (on each thread).
std::size_t NameMax(const std::string& folder) {
    thread_local std::string lastFolder;
    thread_local std::size_t lastMax = 0;
    if (lastMax != 0 && folder == lastFolder) return lastMax;
    const long max = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    lastFolder = folder;
    lastMax = max >= 64 ? static_cast<std::size_t>(max) : 255;
    return lastMax;
}

namespace {

// A rename is only durable once the folder that holds the names has reached the disk. The system's
// error number, or 0. A file system that cannot take a folder to disk on its own (it refuses the
// call as such, EINVAL or ENOTSUP) keeps its names as durable as it can unasked: that is no failure.
int SyncFolder(std::string folder) {
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        if (errno != EINVAL && errno != ENOTSUP) error = errno;
        break;
    }
    ::close(fd);
    return error;
}

// A folder as a message names it: "." for the current one, no separator at its end.
std::string FolderName(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder.empty() ? std::string(".") : folder;
}

// The hidden name beside target under which a copy of its present copy is made before it takes the
// backup name.
std::string BackupPartialName(const std::string& target) { return HiddenNameBeside(target, BackupPartialSuffix); }

// Writes a new copy of the regular file open at source (status st) into a new file at name: its
// bytes, its permission bits and its times, on disk before it returns. False on any failure; what it
// made of name is then removed by the caller.
bool CopyFileTo(int source, const struct stat& st, const std::string& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::unique_ptr<char[]> block(new char[1 << 20]);
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(source, block.get(), 1 << 20);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (ssize_t at = 0; ok && at < got;) {
            const ssize_t put = ::write(fd, block.get() + at, static_cast<std::size_t>(got - at));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) ok = false;
            else at += put;
        }
        if (!ok) break;
    }
    // The bits and times are what a backup shows of the present copy; a file system that keeps
    // neither (FAT keeps little of a mode) still gets the bytes.
    ::fchmod(fd, st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd, times);
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    return ok;
}

// A backup for a file system without hard links: a copy of the present copy is made under a hidden
// name, taken to disk, and only then renamed to the backup name, so that the target keeps its name
// and its bytes throughout (renaming the target away would leave nothing at its name until the new
// copy arrives). A link is copied as a link. The system's reason when backup is taken or the copy
// cannot be made, else 0.
int CopyAsBackup(const std::string& fileName, const std::string& backup) {
    struct stat st {};
    if (::lstat(fileName.c_str(), &st) != 0) return errno;
    const std::string partial = BackupPartialName(fileName);
    ::unlink(partial.c_str());  // an interrupted run's leftover
    int error = 0;
    if (S_ISLNK(st.st_mode)) {
        std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t length = ::readlink(fileName.c_str(), text.data(), text.size());
        if (length < 0 || static_cast<std::size_t>(length) >= text.size()) {
            error = length < 0 ? errno : EIO;
        } else {
            text.resize(static_cast<std::size_t>(length));
            if (::symlink(text.c_str(), partial.c_str()) != 0) error = errno;
        }
    } else if (S_ISREG(st.st_mode)) {
        const int source = ::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (source < 0) {
            error = errno;
        } else {
            if (!CopyFileTo(source, st, partial)) error = errno ? errno : EIO;
            ::close(source);
        }
    } else {
        error = ENOTSUP;  // a device or a pipe cannot be copied, and is not renamed away either
    }
    if (error == 0) {
        if (RenameFile(partial, backup)) return 0;
        error = FileExists(backup) ? EEXIST : EIO;
    }
    ::unlink(partial.c_str());
    return error;
}

}  // namespace

std::string ExtractFilePath(const std::string& fileName) {
    const std::size_t at = LastDelimiter(fileName);
    return at == std::string::npos ? std::string() : fileName.substr(0, at + 1);
}

std::string ExtractFileName(const std::string& fileName) {
    const std::size_t at = LastDelimiter(fileName);
    return at == std::string::npos ? fileName : fileName.substr(at + 1);
}

std::string ChangeFileExt(const std::string& fileName, const std::string& extension) {
    const std::size_t delimiter = LastDelimiter(fileName);
    const std::size_t dot = fileName.rfind('.');
    if (dot != std::string::npos && (delimiter == std::string::npos || dot > delimiter))
        return fileName.substr(0, dot) + extension;
    return fileName + extension;
}

namespace {

// Whether the path is its own normal form: no "." or ".." part, no empty part but the root's, and no
// separator at its end. Such paths, every target of a run as the list names them, are most of those
// asked for, 100,000 and more of them before a large run begins.
bool IsNormal(const std::string& path) {
    if (path.empty() || path.back() == '/') return false;
    std::size_t start = path[0] == '/' ? 1 : 0;
    for (;;) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::size_t length = end - start;
        if (length == 0 || (length <= 2 && path.compare(start, length, "..", length) == 0)) return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

}  // namespace

std::string NormalizedPath(const std::string& fileName) {
    if (IsNormal(fileName)) return fileName;
    return PathOf(fileName).lexically_normal().string();
}

// A POSIX name holds any byte but "/" and NUL, which the manifest's own checks keep out.
std::optional<std::string> UnfitFileName(const std::string&) { return std::nullopt; }

bool FileExists(const std::string& fileName) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(PathOf(fileName), ec);
    return !ec && fs::exists(status) && !fs::is_directory(status);
}

bool DeleteFile(const std::string& fileName) {
    std::error_code ec;
    return fs::remove(PathOf(fileName), ec) && !ec;
}

bool RenameFile(const std::string& oldName, const std::string& newName) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(PathOf(newName), ec))) return false;
    fs::rename(PathOf(oldName), PathOf(newName), ec);
    return !ec;
}

bool KeepAsBackup(const std::string& fileName, const std::string& backup, int* error) {
    const auto failed = [error](int reason) {
        if (error) *error = reason;
        return false;
    };
    // A link's own second name (Linux's link does not follow a symbolic link).
    if (::link(fileName.c_str(), backup.c_str()) == 0) return true;
    if (errno == EEXIST) return failed(EEXIST);
    const int copyError = CopyAsBackup(fileName, backup);
    return copyError == 0 || failed(copyError);
}

std::optional<unsigned> FileMode(const std::string& fileName) {
    std::error_code ec;
    const fs::file_status status = fs::status(PathOf(fileName), ec);
    if (ec || !fs::exists(status) || fs::is_directory(status)) return std::nullopt;
    return static_cast<unsigned>(status.permissions() & fs::perms::mask);
}

namespace {

// The present copy at fileName, from what lstat found there (no folder).
TPresentCopy PresentCopyOf(const std::string& fileName, const struct stat& st) {
    // A link's bits are those of what it leads to, as FileMode gives them.
    if (S_ISLNK(st.st_mode)) return {true, FileMode(fileName)};
    return {true, static_cast<unsigned>(st.st_mode & 07777)};
}

}  // namespace

TPresentCopy PresentCopy(const std::string& fileName) {
    struct stat st {};
    if (::lstat(fileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
    return PresentCopyOf(fileName, st);
}

bool IsInsideFolder(const std::string& folder, const std::string& name) {
    const fs::path relative = PathOf(name);
    if (relative.has_root_name() || relative.has_root_directory()) return false;
    for (const fs::path& part : relative)
        if (part == "..") return false;
    // Without "..", only a link among the name's own folders can lead elsewhere; most names have
    // none of them, and looking at the folders one by one costs a call each, not one per part of
    // the whole path.
    const fs::path parent = relative.parent_path();
    if (parent.empty()) return true;
    fs::path at = PathOf(folder);
    std::error_code ec;
    for (const fs::path& part : parent) {
        at /= part;
        const fs::file_status status = fs::symlink_status(at, ec);
        if (fs::is_symlink(status)) return LinkedFolderIsInside(folder, name);
        if (!fs::is_directory(status)) return true;  // nothing below it exists to lead anywhere
    }
    return true;
}

bool TInsideFolder::operator()(const std::string& name) {
    // Whether a name leads outside depends on its ".." parts, which it is checked for whole, and
    // on the folders along it, which it shares with every name of the same folder part.
    const fs::path relative = PathOf(name);
    const std::string parent = relative.parent_path().string();
    if (parent.empty() || relative.has_root_name() || relative.has_root_directory()) return IsInsideFolder(FFolder, name);
    for (const fs::path& part : relative)
        if (part == "..") return false;
    const auto known = FParents.find(parent);
    if (known != FParents.end()) return known->second;
    const bool inside = IsInsideFolder(FFolder, name);
    FParents.emplace(parent, inside);
    return inside;
}

void WritePrivateFile(const std::string& fileName, const std::string& bytes) {
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) RaiseCreateError(fileName, errno);
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    int error = 0;
    while (size > 0 && error == 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno != EINTR) error = errno;
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        DeleteFile(fileName);
        RaiseCreateError(fileName, error);
    }
}

std::string HiddenNameBeside(const std::string& target, const std::string& suffix) {
    return HiddenNameBeside(target, suffix, NameMax(ExtractFilePath(target)));
}

std::string HiddenNameBeside(const std::string& target, const std::string& suffix, std::size_t nameMax) {
    const std::string leaf = ExtractFileName(target);
    if (1 + leaf.size() + suffix.size() <= nameMax) return ExtractFilePath(target) + "." + leaf + suffix;
    // A name near the limit would not fit with the marks around it: its start is kept, so that a
    // leftover is still recognisable, and a digest of the whole name keeps two such names apart.
    TSha256 digest;
    digest.Update(leaf.data(), leaf.size());
    const std::string tag = "~" + digest.HexDigest().substr(0, 16);
    std::size_t keep = std::min(leaf.size(), nameMax - 1 - tag.size() - suffix.size());
    while (keep > 0 && (static_cast<unsigned char>(leaf[keep]) & 0xC0) == 0x80) --keep;  // a whole UTF-8 character
    return ExtractFilePath(target) + "." + leaf.substr(0, keep) + tag + suffix;
}

std::string PartialFileName(const std::string& target) { return HiddenNameBeside(target, PartialFileSuffix); }

std::size_t NameLength(const std::string& name) { return name.size(); }

std::string AsideFileName(const std::string& target) { return HiddenNameBeside(target, AsideSuffix); }

// A rename replaces a file in use as any other (the process keeps the file it opened): nothing is put aside.
void RepairAsideCopies(std::size_t, const std::function<std::string(std::size_t)>&) {}

struct TReplacementRights::TState {
    std::unordered_map<std::string, bool> adding;  // a folder -> whether this user may add names to it
};

TReplacementRights::TReplacementRights() : FState(std::make_unique<TState>()) {}
TReplacementRights::~TReplacementRights() = default;

// A rename over a file, or of it, needs its folder's writing alone, but for a folder with the sticky
// bit (only the owner of a file or of the folder may rename it there) and a file marked immutable or
// append-only, which nobody may rename. Only rights count: what holds the file open never does.
bool TReplacementRights::Denied(const std::string& fileName) {
    std::string folder = ExtractFilePath(fileName);
    if (folder.empty()) folder = "./";
    struct stat folderStat {};
    if (::stat(folder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode)) return false;
    auto known = FState->adding.find(folder);
    if (known == FState->adding.end())
        known = FState->adding.emplace(folder, ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || errno != EACCES).first;
    if (!known->second) return true;
    struct stat st {};
    if (::lstat(fileName.c_str(), &st) != 0) return false;
    const uid_t self = ::geteuid();
    if ((folderStat.st_mode & S_ISVTX) && self != 0 && st.st_uid != self && folderStat.st_uid != self) return true;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;  // a link, a device: no such flags
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    const bool marked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL));
    ::close(fd);
    return marked;
}

// A file open elsewhere never keeps its replacement out here: there is nobody to name.
std::vector<std::string> FileHolders(const std::string&) { return {}; }

std::optional<std::uint64_t> PartialFileSize(const std::string& target) {
    struct stat st {};
    if (::lstat(PartialFileName(target).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool DiscardPartialFile(const std::string& target) {
    // A backup copy an interrupted run was making goes too.
    ::unlink(BackupPartialName(target).c_str());
    // Unlike a remove, an unlink leaves a folder alone, empty or not.
    return ::unlink(PartialFileName(target).c_str()) == 0;
}

TNewFile::TNewFile(std::string target, std::optional<std::uint64_t> keepFirst)
    : FTarget(std::move(target)), FPartial(PartialFileName(FTarget)) {
    if (struct stat st {}; ::lstat(FTarget.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) RaiseCreateError(FTarget, EISDIR);
        FPresent = PresentCopyOf(FTarget, st);
    }
    // A name the file system cannot hold is refused before anything is fetched for it: the partial
    // name would still fit, the final rename never.
    if (ExtractFileName(FTarget).size() > NameMax(ExtractFilePath(FTarget))) RaiseCreateError(FTarget, ENAMETOOLONG);
    const auto create = [this] {
        return ::open(FPartial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    };
    int handle = -1;
    if (keepFirst) {
        // An earlier run's copy goes on from its first keepFirst bytes; what lies past them is not
        // known to be right and goes.
        handle = ::open(FPartial.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        if (handle >= 0 && (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode) ||
                            static_cast<std::uint64_t>(st.st_size) < *keepFirst ||
                            ::ftruncate(handle, static_cast<off_t>(*keepFirst)) != 0 ||
                            ::lseek(handle, static_cast<off_t>(*keepFirst), SEEK_SET) < 0)) {
            ::close(handle);
            handle = -1;
        }
        if (handle >= 0) FWritten = FFlushAskedAt = *keepFirst;
    }
    if (handle < 0) {
        handle = create();
        if (handle < 0 && errno == EEXIST) {  // an earlier run's leftover
            DeleteFile(FPartial);
            handle = create();
        }
        if (handle >= 0) FMode = NewFileMode();
    }
    if (handle < 0) RaiseCreateError(FTarget, errno);
    FFlush = std::make_unique<TFileFlush>(handle);
    FHandle = handle;
}

TNewFile::~TNewFile() {
    FFlush.reset();  // closes the copy
    if (!FCommitted && !FKept) DeleteFile(FPartial);
}

void TNewFile::Write(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(static_cast<int>(FHandle), data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw Exception(SysErrorMessage(errno));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        FWritten += static_cast<std::uint64_t>(written);
    }
    Grown();
}

void TNewFile::Truncate() {
    FFlush->Emptied();
    const int fd = static_cast<int>(FHandle);
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) throw Exception(SysErrorMessage(errno));
    FWritten = 0;
    FFlushAskedAt = 0;
}

namespace {

std::mutex renamedMutex;
std::set<std::string> renamedFolders;

}  // namespace

void TNewFile::SetMode(unsigned mode) {
    if (FMode == mode) return;
    const int result = FHandle >= 0 ? ::fchmod(static_cast<int>(FHandle), static_cast<mode_t>(mode))
                                    : ::chmod(FPartial.c_str(), static_cast<mode_t>(mode));
    if (result != 0) RaiseCreateError(FTarget, errno);
    FMode = mode;
}

void TNewFile::Commit(std::optional<unsigned> mode) {
    WaitOnDisk();
    // The mode goes on before the name: a program must never stand at its name without its execute bit.
    if (mode) SetMode(*mode);
    std::error_code ec;
    fs::rename(PathOf(FPartial), PathOf(FTarget), ec);
    if (ec) RaiseCreateError(FTarget, ec.value());
    FCommitted = true;
    std::lock_guard<std::mutex> lock(renamedMutex);
    renamedFolders.insert(ExtractFilePath(FTarget));
}

void SyncRenamedFolders() {
    std::set<std::string> folders;
    {
        std::lock_guard<std::mutex> lock(renamedMutex);
        folders.swap(renamedFolders);
    }
    std::string failure;
    for (const std::string& folder : folders)
        if (const int error = SyncFolder(folder); error != 0 && failure.empty())
            failure = "Unable to take the folder \"" + FolderName(folder) + "\" to disk: " + SysErrorMessage(error);
    if (!failure.empty()) throw Exception(failure);
}
