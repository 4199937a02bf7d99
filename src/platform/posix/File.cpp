/*
 * File access over POSIX descriptors. TReadFile and TWriteFile each keep one descriptor in a
 * TImpl, with -1 meaning closed, and report failures either by throwing EFileError or through an
 * optional reason string. Moves swap the implementations, so a move-assigned source takes over the
 * target's old descriptor and closes it when destroyed. The free functions rename, unlink and list
 * the names in a folder.
 */
#include "platform/File.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Throws with the system's message for an errno value.
[[noreturn]] void Raise(int error) { throw EFileError(SysErrorMessage(error)); }

// Calls that report rather than throw fill reason only when the caller passed one.
void Tell(std::string* reason, int error) {
    if (reason) *reason = SysErrorMessage(error);
}

}  // namespace

// ---- TReadFile ----

struct TReadFile::TImpl {
    int Handle = -1;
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
    // Non-blocking, so that a pipe without a writer does not hold the open; reads of a regular file
    // are not affected by it.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (options.FollowLinks ? 0 : O_NOFOLLOW);
    // flags is kept without O_NOATIME so the retry below can reuse it.
    int handle = ::open(path.c_str(), flags | (options.KeepAccessTime ? O_NOATIME : 0));
    // Only the file's owner may keep its access time as it was: anyone else reads it as it is.
    if (handle < 0 && errno == EPERM && options.KeepAccessTime) handle = ::open(path.c_str(), flags);
    if (handle < 0) {
        Tell(reason, errno);
        return false;
    }
    // A read-ahead hint for the whole file, since length 0 means up to its end; its result is
    // ignored.
    if (options.Sequential) ::posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
    FImpl->Handle = handle;
    return true;
}

bool TReadFile::IsOpen() const { return FImpl && FImpl->Handle >= 0; }

void TReadFile::Close() {
    if (!IsOpen()) return;
    ::close(FImpl->Handle);
    FImpl->Handle = -1;
}

bool TReadFile::IsRegular() const {
    struct stat st {};
    return IsOpen() && ::fstat(FImpl->Handle, &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t TReadFile::Size() const {
    struct stat st {};
    if (!IsOpen()) Raise(EBADF);
    if (::fstat(FImpl->Handle, &st) != 0) Raise(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

// Returns 0 at end of file. Only EINTR is retried, so a non-blocking pipe with nothing ready
// raises EAGAIN.
std::size_t TReadFile::Read(char* data, std::size_t size) {
    if (!IsOpen()) Raise(EBADF);
    for (;;) {
        const ssize_t got = ::read(FImpl->Handle, data, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) Raise(errno);
    }
}

// Reads at an absolute offset without moving the file position, so it does not disturb Read's
// position.
std::size_t TReadFile::ReadAt(std::uint64_t offset, char* data, std::size_t size) const {
    if (!IsOpen()) Raise(EBADF);
    static_assert(sizeof(off_t) == 8, "offsets of large files need a 64-bit off_t");
    for (;;) {
        const ssize_t got = ::pread(FImpl->Handle, data, size, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) Raise(errno);
    }
}

// ---- TWriteFile ----

struct TWriteFile::TImpl {
    int Handle = -1;
};

TWriteFile::TWriteFile() : FImpl(std::make_unique<TImpl>()) {}
TWriteFile::~TWriteFile() {
    if (FImpl && FImpl->Handle >= 0) ::close(FImpl->Handle);
}
TWriteFile::TWriteFile(TWriteFile&& other) noexcept : FImpl(std::make_unique<TImpl>()) { std::swap(FImpl, other.FImpl); }
TWriteFile& TWriteFile::operator=(TWriteFile&& other) noexcept {
    std::swap(FImpl, other.FImpl);
    return *this;
}

// Creates only a name not yet in use, and does not follow a symbolic link at the last component;
// taken reports that the name already existed. The mode is further reduced by the umask.
bool TWriteFile::CreateNew(const std::string& path, std::string* reason, bool* taken) {
    if (FImpl->Handle >= 0) ::close(FImpl->Handle);
    FImpl->Handle = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // errno is saved at once, before Tell can change it; on success taken is false whatever it
    // holds.
    const int error = errno;
    if (taken) *taken = FImpl->Handle < 0 && error == EEXIST;
    if (FImpl->Handle >= 0) return true;
    Tell(reason, error);
    return false;
}

void TWriteFile::Write(const char* data, std::size_t size) {
    if (FImpl->Handle < 0) Raise(EBADF);
    while (size > 0) {
        const ssize_t put = ::write(FImpl->Handle, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            Raise(errno);
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

void TWriteFile::Close() {
    if (FImpl->Handle < 0) return;
    // The handle is cleared before close, so a close that fails and throws is not closed again by
    // the destructor.
    const int handle = std::exchange(FImpl->Handle, -1);
    if (::close(handle) != 0) Raise(errno);
}

// ---- Names ----

bool ReplaceFile(const std::string& oldName, const std::string& newName, std::string* reason) {
    // A rename replaces whatever holds the name, a link included, and writes through nothing.
    if (std::rename(oldName.c_str(), newName.c_str()) == 0) return true;
    Tell(reason, errno);
    return false;
}

bool UnlinkFile(const std::string& path, std::string* reason) {
    if (::unlink(path.c_str()) == 0) return true;
    Tell(reason, errno);
    return false;
}

TFolderListing ListFolder(const std::string& folder, const std::function<void(std::string_view name)>& onName) {
    // An empty folder name lists the current directory.
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    // Missing covers a path that is absent or not a directory; any other error, such as EACCES, is
    // Unreadable.
    if (!dir) return errno == ENOENT || errno == ENOTDIR ? TFolderListing::Missing : TFolderListing::Unreadable;
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};
    // readdir returns null both at the end and on error, and only errno tells them apart, so it is
    // zeroed before each call, including after onName has run.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") onName(name);
        errno = 0;
    }
    return errno == 0 ? TFolderListing::Listed : TFolderListing::Unreadable;
}
