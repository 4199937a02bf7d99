#include "platform/FolderLock.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const TFolderLock::FileName = ".zelvor-update.lock";

namespace {

// The first line of a small file of the system's, "" when there is none.
std::string FirstLineOf(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

std::string MachineId() {
    std::string id = FirstLineOf("/etc/machine-id");
    return id.empty() ? FirstLineOf("/var/lib/dbus/machine-id") : id;
}

std::string BootId() { return FirstLineOf("/proc/sys/kernel/random/boot_id"); }

std::string LeafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The file name of the program that process pid runs; "" where the system does not show it, and a
// name no program has when the process cannot be looked at (it is gone, or another user's).
std::string ProgramNameOf(long long pid) {
    if (::access("/proc/version", F_OK) != 0) return {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return "/ERROR/";
    std::string path(target.data(), static_cast<std::size_t>(length));
    const std::string deleted = " (deleted)";  // a program replaced while it runs
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return LeafOf(path);
}

// What a lock file holds for this process.
std::string LockContents() {
    const long long pid = ::getpid();
    return std::to_string(pid) + "\n" + ProgramNameOf(pid) + "\n" + HostName() + "\n" + MachineId() + "\n" + BootId() + "\n";
}

// Whether the lock file's text names a process of this machine that no longer runs: a process id
// that no process has, or that another program now has, or one of an earlier boot. A text that names
// no process, or a process of another machine, is never stale: a lock is stale only when its process
// is known to be gone, never by age.
bool IsStale(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    lines.resize(5);
    const std::string& pidLine = lines[0];
    if (pidLine.empty() || pidLine.size() > 18 || pidLine.find_first_not_of("0123456789") != std::string::npos) return false;
    const long long pid = std::stoll(pidLine);
    if (pid <= 0) return false;
    const std::string &program = lines[1], &host = lines[2], &machine = lines[3], &boot = lines[4];
    bool sameHost = host.empty() || host == HostName();
    if (!machine.empty())
        if (const std::string ours = MachineId(); !ours.empty()) sameHost = machine == ours;
    if (!sameHost) return false;
    if (!boot.empty() && boot != BootId()) return true;
    if (pid > INT_MAX || (::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH)) return true;
    const std::string running = ProgramNameOf(pid);
    return !running.empty() && running != LeafOf(program);
}

bool WriteAll(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

struct TFolderLock::TImpl {
    std::string Path;
    int Handle = -1;  // while the lock is held
};

TFolderLock::TFolderLock(const std::string& folder) : FImpl(std::make_unique<TImpl>()) {
    FImpl->Path = folder + FileName;
    const char* path = FImpl->Path.c_str();
    // A stale lock taken away is tried for again; a lock that another process takes in between wins.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // The file's own lock keeps a process that finds it stale from removing it while held.
            ::flock(fd, LOCK_EX | LOCK_NB);
            if (!WriteAll(fd, LockContents())) {  // a full disk
                ::unlink(path);
                ::close(fd);
                FState = lsUnavailable;
                return;
            }
            ::fdatasync(fd);
            FImpl->Handle = fd;
            FState = lsHeld;
            return;
        }
        if (errno != EEXIST) {
            FState = lsUnavailable;
            return;
        }
        // Someone's lock file: held by a process that runs, unless it is not locked and its process
        // is gone.
        const int existing = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (existing < 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            break;
        }
        bool removed = false;
        if (::flock(existing, LOCK_EX | LOCK_NB) == 0) {
            std::string text;
            char block[1024];
            ssize_t got = 0;
            while (text.size() < 8192 && ((got = ::read(existing, block, sizeof block)) > 0 || (got < 0 && errno == EINTR)))
                if (got > 0) text.append(block, static_cast<std::size_t>(got));
            // Only the file this process has looked at goes, not one that took its name since.
            struct stat held {}, named {};
            if (got == 0 && IsStale(text) && ::fstat(existing, &held) == 0 && ::lstat(path, &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                removed = ::unlink(path) == 0;
        }
        ::close(existing);
        if (!removed) break;
    }
    FState = lsHeldElsewhere;
}

TFolderLock::~TFolderLock() {
    if (FImpl->Handle < 0) return;
    // The name goes while the file is still locked, so that nobody takes it for stale in between.
    ::unlink(FImpl->Path.c_str());
    ::close(FImpl->Handle);
}
