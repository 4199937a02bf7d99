#include "platform/Shell.h"

#include "platform/SysUtils.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

void ShellOpen(const std::string& fileName) {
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
}
