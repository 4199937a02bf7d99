// The flush of one file on Linux: fdatasync while the file grows, fsync once it is complete.
#include "platform/FileSync.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "base/SysUtils.h"

int SyncFile(std::intptr_t handle, bool whole) {
    // The data alone while the file grows; with its size and times once it is complete.
    for (;;) {
        const int result = whole ? ::fsync(static_cast<int>(handle)) : ::fdatasync(static_cast<int>(handle));
        if (result == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

void CloseFile(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

std::string SyncErrorText(int error) { return SysErrorMessage(error); }

void BeginWriteBack([[maybe_unused]] const std::vector<std::intptr_t>& handles) {
#ifdef __linux__
    // Every file's write-back begins before the first wait, so the disk gets them together.
    for (const std::intptr_t handle : handles) ::sync_file_range(static_cast<int>(handle), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}
