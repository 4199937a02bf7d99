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
    // Many files at once, each asked for while it grows and once complete.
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

// Files complete at the same moment, some of which cannot be flushed (pipes): each reports its own
// outcome, each onDone runs once, and only once its file is done.
TEST(FileFlush, AFailingFlushAmongManyFailsThatFileAlone) {
    TempFolder folder;
    constexpr int Files = 120;
    std::vector<std::unique_ptr<TFileFlush>> flushes(Files);
    std::vector<std::atomic<int>> calls(Files);
    std::atomic<int> calledEarly{0};
    std::vector<int> readEnds;
    for (int i = 0; i < Files; ++i) {
        int handle = -1;
        if (i % 7 == 3) {
            int pipeEnds[2];
            ASSERT_EQ(::pipe(pipeEnds), 0);
            readEnds.push_back(pipeEnds[0]);
            handle = pipeEnds[1];
        } else {
            handle = ::open((folder / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(handle, 0);
            ASSERT_EQ(::write(handle, "bytes", 5), 5);
        }
        flushes[i] = std::make_unique<TFileFlush>(handle);
    }
    for (int i = 0; i < Files; ++i)
        flushes[i]->Finish(5, [&, i] {
            if (!flushes[i]->Done()) ++calledEarly;
            ++calls[i];
        });
    for (int i = 0; i < Files; ++i) {
        EXPECT_EQ(flushes[i]->Wait(), i % 7 == 3 ? EINVAL : 0) << "file " << i;
        EXPECT_EQ(calls[i].load(), 1) << "file " << i << ": onDone runs once";
        EXPECT_EQ(flushes[i]->Synced(), i % 7 == 3 ? 0u : 5u) << "file " << i << ": a failed flush claims nothing";
    }
    EXPECT_EQ(calledEarly.load(), 0) << "onDone runs once its file is done";
    for (int end : readEnds) ::close(end);
}

// A flush under way when its file is emptied claims nothing when it ends: what it took to disk is not
// what the file holds now. Many files make it likely that some flush is in flight at Emptied.
TEST(FileFlush, AFlushUnderWayWhenTheFileIsEmptiedClaimsNothing) {
    TempFolder folder;
    constexpr int Files = 60;
    for (int i = 0; i < Files; ++i) {
        const int handle = ::open((folder / ("e" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(handle, 0);
        TFileFlush flush(handle);
        ASSERT_EQ(::write(handle, "0123456789", 10), 10);
        flush.Start(10);
        flush.Emptied();
        EXPECT_EQ(flush.Synced(), 0u);
        ASSERT_EQ(::ftruncate(handle, 0), 0);
        ASSERT_EQ(::pwrite(handle, "ab", 2, 0), 2);
        flush.Finish(2);
        EXPECT_EQ(flush.Wait(), 0);
        EXPECT_EQ(flush.Synced(), 2u) << "file " << i << ": the flush begun before Emptied claimed its 10 bytes";
    }
}

// Files given up while others are on their way to disk: each is closed when its owner lets go, and
// the onDone of a file given up never runs after that.
TEST(FileFlush, FilesGivenUpWhileOthersFlushAreClosedAndHearNothingLater) {
    TempFolder folder;
    constexpr int Files = 100;
    std::vector<std::unique_ptr<TFileFlush>> flushes(Files);
    std::vector<int> handles(Files);
    std::vector<std::atomic<bool>> gone(Files);
    std::atomic<int> lateCalls{0};
    for (int i = 0; i < Files; ++i) {
        handles[i] = ::open((folder / ("d" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(handles[i], 0);
        ASSERT_EQ(::write(handles[i], "x", 1), 1);
        flushes[i] = std::make_unique<TFileFlush>(handles[i]);
    }
    for (int i = 0; i < Files; ++i)
        flushes[i]->Finish(1, [&, i] {
            if (gone[i]) ++lateCalls;
        });
    for (int i = 0; i < Files; i += 2) {
        flushes[i].reset();
        gone[i] = true;
        EXPECT_FALSE(IsOpen(handles[i])) << "file " << i;
    }
    for (int i = 1; i < Files; i += 2) EXPECT_EQ(flushes[i]->Wait(), 0) << "file " << i;
    flushes.clear();
    EXPECT_EQ(lateCalls.load(), 0);
    for (int handle : handles) EXPECT_FALSE(IsOpen(handle));
}

}  // namespace
