#include "platform/LogFile.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/SysUtils.h"

namespace {

std::string WithSeparator(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace

std::string UserStateFolder() {
    // As the XDG base directory rules say: a relative $XDG_STATE_HOME is to be ignored.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') return WithSeparator(state);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return WithSeparator(home) + ".local/state/";
    return "";
}

bool MakeFolders(const std::string& folder, std::string* reason) {
    // Each level in turn, from the top: one that exists already (a link to a folder included) is fine.
    for (std::size_t end = folder.find('/', 1); ; end = folder.find('/', end + 1)) {
        const std::string level = folder.substr(0, end);
        if (!level.empty() && ::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
            if (reason) *reason = SysErrorMessage(errno);
            return false;
        }
        if (end == std::string::npos || end + 1 >= folder.size()) break;
    }
    struct stat info {};
    const int error = ::stat(folder.c_str(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (error != 0 && reason) *reason = SysErrorMessage(error);
    return error == 0;
}

bool TAppendFile::Open(const std::string& path, std::string* reason) {
    Close();
    // O_APPEND: the system puts every write at the end as it is then, whoever else appends meanwhile.
    const int handle = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (handle < 0) {
        if (reason) *reason = SysErrorMessage(errno);
        return false;
    }
    // Only a regular file is a log: a pipe or a device at that name is none.
    struct stat info {};
    if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(handle);
        if (reason) *reason = SysErrorMessage(EINVAL);
        return false;
    }
    FHandle = handle;
    return true;
}

void TAppendFile::Close() {
    if (!IsOpen()) return;
    ::close(static_cast<int>(std::exchange(FHandle, -1)));
}

bool TAppendFile::Append(std::string_view text) {
    if (!IsOpen()) return false;
    // One write: a second one for a rest would let another process's text in between.
    for (;;) {
        const ssize_t written = ::write(static_cast<int>(FHandle), text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        return written == static_cast<ssize_t>(text.size());
    }
}
