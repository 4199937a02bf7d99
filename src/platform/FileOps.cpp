// What TNewFile (FileOps.h) does alike on every system: a copy's flushes while it grows and once it
// is complete, through the process's flush thread (FileFlush.h). Making, writing and replacing it are
// each system's (platform/posix/FileOps.cpp, platform/win32/FileOps.cpp).
#include "platform/FileOps.h"

#include "base/SysUtils.h"
#include "platform/FileFlush.h"
#include "platform/FileSync.h"

void TNewFile::Grown() {
    // Asking the disk for every few MiB keeps what it still has to write at the end small. Started
    // write-back alone would not do: a disk's own cache is only emptied by a real flush.
    constexpr std::uint64_t FlushStep = 16 << 20;
    if (FWritten - FFlushAskedAt >= FlushStep) {
        FFlush->Start(FWritten);
        FFlushAskedAt = FWritten;
    }
}

void TNewFile::MakeDurable() {
    if (const int error = FFlush->SyncNow(FWritten); error != 0) throw Exception(SyncErrorText(error));
}

std::uint64_t TNewFile::SyncedBytes() const { return FFlush->Synced(); }

void TNewFile::Finish(std::function<void()> onDisk) {
    FHandle = -1;
    FFlush->Finish(FWritten, std::move(onDisk));
}

bool TNewFile::OnDisk() const { return FFlush->Done(); }

void TNewFile::HurryToDisk() { FFlush->Hurry(); }

void TNewFile::WaitOnDisk() {
    if (const int error = FFlush->Wait(); error != 0) throw Exception(SyncErrorText(error));
}
