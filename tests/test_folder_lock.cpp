// The folder lock against lock files as updaters leave them: which ones still hold the folder, and
// which are stale and taken over.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <memory>
#include <string>

#include "TempFolder.h"
#include "platform/FolderLock.h"

namespace {

std::string FirstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string ThisProgram() {
    char path[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string exe(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return exe.substr(exe.rfind('/') + 1);
}

std::string ThisHost() {
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// A process id that no process has any more.
std::string GonePid() {
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    return std::to_string(gone);
}

struct LockText {
    std::string pid, program = ThisProgram(), host = ThisHost(), machine = FirstLine("/etc/machine-id"),
                     boot = FirstLine("/proc/sys/kernel/random/boot_id");
    std::string Text() const { return pid + "\n" + program + "\n" + host + "\n" + machine + "\n" + boot + "\n"; }
};

struct LeftLock {
    const char* what;
    std::string text;  // the lock file as it was left, locked by no process
    TFolderLock::TState state;
};

void PrintTo(const LeftLock& c, std::ostream* os) { *os << c.what; }

class LeftLockTest : public ::testing::TestWithParam<LeftLock> {};

TEST_P(LeftLockTest, IsTakenOverOnlyWhenItsProcessIsKnownToBeGone) {
    const LeftLock& c = GetParam();
    TempFolder folder;
    folder.write(TFolderLock::FileName, c.text);
    {
        TFolderLock lock(folder.path());
        EXPECT_EQ(lock.State(), c.state);
        if (c.state == TFolderLock::lsHeld) {
            EXPECT_EQ(folder.read(TFolderLock::FileName), LockText{std::to_string(::getpid())}.Text())
                << "the lock file names this process";
        } else {
            EXPECT_EQ(folder.read(TFolderLock::FileName), c.text) << "another's lock is left as it is";
        }
    }
    EXPECT_EQ(folder.exists(TFolderLock::FileName), c.state != TFolderLock::lsHeld) << "a lock held goes with its holder";
}

const std::string kOwnPid = std::to_string(::getpid());

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftLockTest,
    ::testing::Values(
        LeftLock{"a process that is gone", LockText{GonePid()}.Text(), TFolderLock::lsHeld},
        LeftLock{"a process that is gone, in the three lines of older locks",
                 GonePid() + "\n" + ThisProgram() + "\n" + ThisHost() + "\n", TFolderLock::lsHeld},
        LeftLock{"a process that runs this program", LockText{kOwnPid}.Text(), TFolderLock::lsHeldElsewhere},
        LeftLock{"a process id that another program has now",
                 [] { LockText t{kOwnPid}; t.program = "another-program"; return t.Text(); }(), TFolderLock::lsHeld},
        LeftLock{"a process of an earlier boot",
                 [] { LockText t{kOwnPid}; t.boot = "00000000-0000-0000-0000-000000000000"; return t.Text(); }(),
                 TFolderLock::lsHeld},
        LeftLock{"a gone process of another machine",
                 [] { LockText t{GonePid()}; t.host = "elsewhere"; t.machine = "0123456789abcdef0123456789abcdef"; return t.Text(); }(),
                 TFolderLock::lsHeldElsewhere},
        LeftLock{"text that names no process", "not a lock\n", TFolderLock::lsHeldElsewhere},
        LeftLock{"an empty file", "", TFolderLock::lsHeldElsewhere}));

// A lock held keeps every other holder out, also one of the same process, until it goes.
TEST(FolderLockTest, AHeldLockRefusesOthersUntilReleased) {
    TempFolder folder;
    auto first = std::make_unique<TFolderLock>(folder.path());
    ASSERT_EQ(first->State(), TFolderLock::lsHeld);
    const std::string text = folder.read(TFolderLock::FileName);
    {
        TFolderLock second(folder.path());
        EXPECT_EQ(second.State(), TFolderLock::lsHeldElsewhere);
    }
    EXPECT_EQ(folder.read(TFolderLock::FileName), text) << "the refused one leaves the holder's file";
    first.reset();
    EXPECT_FALSE(folder.exists(TFolderLock::FileName));
    TFolderLock third(folder.path());
    EXPECT_EQ(third.State(), TFolderLock::lsHeld);
}

TEST(FolderLockTest, NoLockFileWhereTheFolderIsMissing) {
    TempFolder folder;
    TFolderLock lock(folder / "missing/");
    EXPECT_EQ(lock.State(), TFolderLock::lsUnavailable);
}

}  // namespace
