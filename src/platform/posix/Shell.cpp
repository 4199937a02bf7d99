#include "platform/Shell.h"

#include "base/SysUtils.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

// What xdg-open's exit status says, as its manual gives the codes.
std::string OpenerFailure(int status) {
    if (WIFSIGNALED(status)) return "xdg-open was ended by signal " + std::to_string(WTERMSIG(status));
    const int code = WEXITSTATUS(status);
    const std::string reason = code == 1   ? "it was called wrongly"
                               : code == 2 ? "the file does not exist"
                               : code == 3 ? "no program to open it was found"
                               : code == 4 ? "the program that opens it failed"
                                           : "it failed";
    return "xdg-open: " + reason + " (exit status " + std::to_string(code) + ")";
}

// xdg-open's exit status once it has ended within OpenerVerdictMs, keepAlive running about every
// 10 ms meanwhile; -1 while it still runs then. Its end is seen the moment it comes (through a
// descriptor for the process, where the system has them), not at the next of the 10 ms turns.
int AwaitOpener(pid_t pid, const std::function<void()>& keepAlive) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(OpenerVerdictMs);
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
            if (ended >= 0) ::close(ended);
            return done == pid ? status : -1;
        }
        if (keepAlive) keepAlive();
        if (ended >= 0) {
            pollfd p{ended, POLLIN, 0};
            ::poll(&p, 1, 10);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace

void ShellOpen(const std::string& fileName, const std::function<void()>& keepAlive) {
    const auto unable = [&fileName](const std::string& reason) {
        return Exception("Unable to start \"" + fileName + "\": " + reason);
    };
    // posix_spawn reports a program that cannot be run (no such file, not a program, no permission)
    // as its result, so the user is told why instead of nothing happening. The started program gets
    // a session of its own: it outlives the updater and its terminal.
    const bool program = ::access(fileName.c_str(), X_OK) == 0;
    std::string opener = "xdg-open";
    char* argv[] = {program ? const_cast<char*>(fileName.c_str()) : opener.data(),
                    program ? nullptr : const_cast<char*>(fileName.c_str()), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int error = program ? ::posix_spawn(&pid, fileName.c_str(), nullptr, &attributes, argv, environ)
                              : ::posix_spawnp(&pid, opener.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw unable((program ? "" : "xdg-open: ") + SysErrorMessage(error));
    if (program) return;
    // xdg-open only says by its exit status that it found nothing to open the file with, and it says
    // so within moments. It is awaited for a bounded time, not for good: on a desktop where it runs
    // the chosen program in its own place, it ends only with that program, and the updater must not
    // stay for as long.
    const int status = AwaitOpener(pid, keepAlive);
    if (status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) throw unable(OpenerFailure(status));
}

bool IsOwnExecutable(const std::string& fileName) {
    struct stat file {}, self {};
    return ::stat(fileName.c_str(), &file) == 0 && ::stat("/proc/self/exe", &self) == 0 &&
           file.st_dev == self.st_dev && file.st_ino == self.st_ino;
}

namespace {

// Read once: the program never sets it. It is read where the system shows it, since setting it to
// read it back would change it for a moment for every thread of the process.
unsigned ProcessUmask() {
    static const unsigned mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
        const mode_t old = ::umask(022);
        ::umask(old);
        return static_cast<unsigned>(old);
    }();
    return mask;
}

}  // namespace

unsigned ProgramFileMode() { return 0755u & ~ProcessUmask(); }

unsigned NewFileMode() { return 0666u & ~ProcessUmask(); }

bool ElevationOffered() { return false; }

std::optional<int> RunElevated(const std::string&, const std::function<bool()>&) {
    throw Exception("administrator rights are not asked for on this system");
}
