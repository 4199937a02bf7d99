// Files taken to disk in the background: every flush ends, says why it failed, and closes its file.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TempFolder.h"
#include "platform/FileFlush.h"

namespace {

bool IsOpen(int handle) { return ::fcntl(handle, F_GETFD) != -1; }

TEST(FileFlush, ManyFilesAskedForTogetherAllReachTheDiskAndAreClosed) {
    TempFolder folder;
    // More than the flush thread takes in one batch, each asked for while it grows and once complete.
    constexpr int Files = 300;
    std::vector<std::unique_ptr<TFileFlush>> flushes;
    std::vector<int> handles;
    std::atomic<int> done{0};
    std::atomic<bool> onGuiThread{false};
    const std::thread::id self = std::this_thread::get_id();
    for (int i = 0; i < Files; ++i) {
        const std::string path = folder / ("f" + std::to_string(i));
        const int handle = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(handle, 0);
        handles.push_back(handle);
        flushes.push_back(std::make_unique<TFileFlush>(handle));
        ASSERT_EQ(::write(handle, "data", 4), 4);
        flushes.back()->Start(4);
        ASSERT_EQ(::write(handle, "more", 4), 4);
        flushes.back()->Finish(8, [&] {
            if (std::this_thread::get_id() == self) onGuiThread = true;
            ++done;
        });
    }
    for (auto& flush : flushes) EXPECT_EQ(flush->Wait(), 0);
    for (auto& flush : flushes) EXPECT_TRUE(flush->Done());
    EXPECT_EQ(done.load(), Files) << "each file's onDone runs once";
    EXPECT_FALSE(onGuiThread.load()) << "onDone runs on the flush thread";
    for (int handle : handles) EXPECT_FALSE(IsOpen(handle)) << "a file on disk is closed";
    for (int i = 0; i < Files; ++i) EXPECT_EQ(folder.read("f" + std::to_string(i)), "datamore");
    for (auto& flush : flushes) EXPECT_EQ(flush->Synced(), 8u) << "what a flush was asked for is known to be on disk";
}

TEST(FileFlush, WhatIsOnDiskCountsNoMoreOnceTheFileIsEmptied) {
    TempFolder folder;
    const int handle = ::open((folder / "g").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(handle, 0);
    TFileFlush flush(handle);
    ASSERT_EQ(::write(handle, "0123456789", 10), 10);
    EXPECT_EQ(flush.Synced(), 0u) << "nothing claimed before a flush";
    flush.Start(10);
    for (int i = 0; i < 500 && flush.Synced() != 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(flush.Synced(), 10u);
    flush.Emptied();
    EXPECT_EQ(flush.Synced(), 0u);
    ASSERT_EQ(::ftruncate(handle, 0), 0);
    ASSERT_EQ(::pwrite(handle, "ab", 2, 0), 2);
    EXPECT_EQ(flush.SyncNow(2), 0);
    EXPECT_EQ(flush.Synced(), 2u);
}

TEST(FileFlush, AFlushThatFailsGivesTheSystemsReason) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);
    TFileFlush flush(pipeEnds[1]);  // a pipe cannot be flushed to disk
    bool called = false;
    flush.Finish(1, [&] { called = true; });
    EXPECT_EQ(flush.Wait(), EINVAL);
    EXPECT_TRUE(flush.Done());
    EXPECT_TRUE(called) << "a failed flush ends too";
    EXPECT_FALSE(IsOpen(pipeEnds[1]));
}

TEST(FileFlush, GivingUpAFileClosesItWhateverItsFlushIsDoing) {
    TempFolder folder;
    std::vector<int> handles;
    for (int i = 0; i < 3; ++i) {
        const std::string path = folder / ("g" + std::to_string(i));
        handles.push_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_GE(handles.back(), 0);
    }
    {
        TFileFlush never(handles[0]);  // a download stopped before its end: no flush asked for
        TFileFlush growing(handles[1]);
        growing.Start(1);
        TFileFlush finished(handles[2]);
        finished.Finish(1);
    }
    for (int handle : handles) EXPECT_FALSE(IsOpen(handle));
}

}  // namespace
