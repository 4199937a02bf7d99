// The update run in a program folder of its own against a scripted server: what each file and its
// backup hold afterwards, for a completed run, for every way a run can fail (the server's side, the
// file system's side, hostile manifests), and for a stop.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QTimer>

#include "FormFixture.h"
#include "ScriptedServer.h"
#include "platform/Digest.h"
#include "platform/FileOps.h"
#include "platform/FolderLock.h"
#include "core/ResumeRecord.h"
#include "core/RetryPolicy.h"
#include "platform/Gauge.h"
#include "platform/ListView.h"
#include "platform/posix/QtWidgetOf.h"
#include "base/SysUtils.h"

// The system's chmod and fchmod, failing with EPERM for paths that contain FailChmodFor (when it is
// set): a file system that refuses a mode, which root otherwise never meets.
namespace {
std::string FailChmodFor;
}
extern "C" int chmod(const char* path, mode_t mode) noexcept {
    if (!FailChmodFor.empty() && std::string(path).find(FailChmodFor) != std::string::npos) {
        errno = EPERM;
        return -1;
    }
    return ::fchmodat(AT_FDCWD, path, mode, 0);
}
// The same for a mode given through an open file, judged by the path the descriptor names.
extern "C" int fchmod(int fd, mode_t mode) noexcept {
    if (!FailChmodFor.empty()) {
        char path[4096];
        const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
        if (length > 0 && std::string(path, static_cast<std::size_t>(length)).find(FailChmodFor) != std::string::npos) {
            errno = EPERM;
            return -1;
        }
    }
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

// The system's link, failing with EPERM while FailLinks is set: a file system without hard links
// (FAT, exFAT, some network shares), or links refused by fs.protected_hardlinks.
namespace {
bool FailLinks = false;
// Called after every rename the process makes, while it is set.
std::function<void()> AfterRename;
}
extern "C" int link(const char* from, const char* to) noexcept {
    if (FailLinks) {
        errno = EPERM;
        return -1;
    }
    return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}
extern "C" int rename(const char* from, const char* to) noexcept {
    const int result = ::renameat(AT_FDCWD, from, AT_FDCWD, to);
    const int error = errno;
    if (AfterRename) AfterRename();
    errno = error;
    return result;
}

// The system's fsync and fdatasync: for new copies, held while HoldDisk is set (a disk far slower
// than the network); for folders, failing with EIO while FailFolderSync is set.
namespace {
std::mutex DiskMutex;
std::condition_variable DiskReleased;
bool HoldDisk = false;
bool FailFolderSync = false;
void SetHoldDisk(bool hold) {
    {
        std::lock_guard<std::mutex> lock(DiskMutex);
        HoldDisk = hold;
    }
    DiskReleased.notify_all();
}
bool IsPartialCopy(int fd) {
    char name[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    return ::readlink(link.c_str(), name, sizeof name - 1) > 0 && std::strstr(name, ".zelvor-part") != nullptr;
}
int SyncCall(long call, int fd) {
    if (IsPartialCopy(fd)) {
        std::unique_lock<std::mutex> lock(DiskMutex);
        DiskReleased.wait(lock, [] { return !HoldDisk; });
    }
    struct stat st {};
    if (FailFolderSync && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(call, fd));
}
}  // namespace
extern "C" int fsync(int fd) { return SyncCall(SYS_fsync, fd); }
extern "C" int fdatasync(int fd) { return SyncCall(SYS_fdatasync, fd); }

namespace {

using Files = std::map<std::string, std::string>;

std::string Ok(const std::string& body) { return httpResponse(200, "OK", body); }

class RunTest : public FormFixture {
protected:
    std::string base(const ScriptedServer& server) const { return server.url("/update/"); }

    void Manifest(const ScriptedServer& server, const std::vector<std::string>& names) {
        std::string ini = "[Version]\nVer=2\n[HTTP]\n";
        for (std::size_t i = 0; i < names.size(); ++i)
            ini += "File" + std::to_string(i) + "=" + base(server) + names[i] + "\n";
        folder.write("Update.ini", ini);
    }

    // Shows the window, which starts the run, and waits until the run has ended.
    std::unique_ptr<TMainForm> Run(const ScriptedServer& server) {
        auto form = MakeForm(base(server));
        form->Show();
        RunUntil([&] { return app.Terminated() || !dialogs.shown.empty(); });
        RunUntilRunEnds(*form);
        return form;
    }

    Files FilesBesides(std::initializer_list<std::string> names) const {
        Files f = folder.files();
        for (const std::string& n : names) f.erase(n);
        return f;
    }
};

// ---- A completed run ----

TEST_F(RunTest, ReplacesEveryFileKeepsEachPreviousCopyAndStartsTheFirst) {
    const std::string newMain = "#!/bin/sh\necho started > \"$(dirname \"$0\")/marker\"\n";
    ScriptedServer server({Answers({Ok(newMain), Ok("new dll"), Ok("new readme"), Ok("new tool")})});
    folder.write("Main.exe", "old exe");
    ::chmod((folder / "Main.exe").c_str(), 0755);
    folder.write("Main.dll", "old dll");
    folder.write("sub.new/Tool", "old tool");
    Manifest(server, {"Main.exe", "Main.dll", "readme", "sub.new/Tool"});
    const std::string manifest = folder.read("Update.ini");

    auto form = Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    EXPECT_TRUE(app.Terminated());
    EXPECT_FALSE(form->btn_Update->Enabled());
    // Main.exe and Main.dll share one backup name: the second backup replaced the first.
    const Files expected = {
        {"Update.ini", manifest},      {"Main.exe", newMain},
        {"Main.dll", "new dll"},       {"Main.BAK", "old dll"},     {"readme", "new readme"},
        {"sub.new/Tool", "new tool"},  {"sub.new/Tool.BAK", "old tool"},
    };
    RunUntil([&] { return folder.exists("marker"); }, 5000);
    EXPECT_EQ(FilesBesides({"marker"}), expected);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "Main.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "a replaced program stays executable";
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_EQ(::stat((folder / "readme").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << "a new file gets the default mode";
    EXPECT_TRUE(folder.exists("marker")) << "the first listed file was started";
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(RunTest, AnEmptyBodyCountsAsFetched) {
    ScriptedServer server({Answers({Ok(""), Ok("")})});
    folder.write("a.txt", "old a");
    Manifest(server, {"a.txt", "b.txt"});
    Run(server);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].caption, "Zelvor");
    EXPECT_EQ(folder.read("a.txt"), "");
    EXPECT_EQ(folder.read("a.BAK"), "old a");
    EXPECT_EQ(folder.read("b.txt"), "");
}

// ---- Failed transfers: the present copy stays, nothing partial is left ----

struct TransferFailure {
    const char* what;
    ConnectionScript script;
    std::string message;  // the error box's text starts with this
};

class TransferFailureTest : public RunTest, public ::testing::WithParamInterface<TransferFailure> {};

TEST_P(TransferFailureTest, StopsWithTheCauseAndKeepsThePresentCopy) {
    const TransferFailure& c = GetParam();
    ConnectionScript script = Answers({Ok("new first")});  // the first file arrives on the same connection
    script.insert(script.end(), c.script.begin(), c.script.end());
    ScriptedServer server({script});
    folder.write("first.txt", "old first");
    folder.write("Main.exe", "old exe");
    Manifest(server, {"first.txt", "Main.exe", "never.txt"});
    const Files before = folder.files();

    auto form = Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u) << c.what;
    EXPECT_EQ(dialogs.shown[0].text.rfind(c.message, 0), 0u) << c.what << ": " << dialogs.shown[0].text;
    EXPECT_EQ(dialogs.shown[0].text.back(), '.');
    EXPECT_EQ(dialogs.shown[0].flags, MB_ICONSTOP | MB_OK);
    EXPECT_FALSE(app.Terminated());
    EXPECT_FALSE(form->btn_Update->Enabled());
    Files expected = before;
    expected["first.txt"] = "new first";
    expected["first.BAK"] = "old first";
    EXPECT_EQ(folder.files(), expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferFailureTest,
    ::testing::Values(
        TransferFailure{"404 with a page",
                        Answers({httpResponse(404, "Not Found", "<html>no such file</html>")}),
                        "Unable to download Main.exe: 404 Not Found"},
        TransferFailure{"a redirect", Answers({httpResponse(302, "Found", "", "Location: http://elsewhere/\r\n")}),
                        "Unable to download Main.exe: 302 Found"},
        // No content is no file, and a part of it is not the whole file.
        TransferFailure{"204 No Content", Answers({"HTTP/1.1 204 No Content\r\n\r\n"}),
                        "Unable to download Main.exe: the server answered 204 No Content and sent no file."},
        TransferFailure{"a part of the file to a request for all of it",
                        Answers({"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\nContent-Length: 100\r\n\r\n" +
                                 std::string(100, 'p')}),
                        "Unable to download Main.exe: invalid answer from the server: the server sent bytes 0-99/1000 of "
                        "the file, not what was asked for."},
        TransferFailure{"a 200 that points elsewhere",
                        Answers({httpResponse(200, "OK", "moved", "Location: http://elsewhere/\r\n")}),
                        "Unable to download Main.exe: "},
        TransferFailure{"a body cut short",
                        {ScriptStep::receive(), ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\npartial"),
                         ScriptStep::close()},
                        "Unable to download Main.exe: "},
        TransferFailure{"a reset mid-body",
                        {ScriptStep::receive(), ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\npartial"),
                         ScriptStep::reset()},
                        "Unable to download Main.exe: "}));

TEST_F(RunTest, UnreachableServerStopsWithTheCause) {
    std::string deadUrl;
    {
        ScriptedServer gone({});
        deadUrl = gone.url("/update/");
    }
    folder.write("Main.exe", "old exe");
    folder.write("Update.ini", "[HTTP]\na=" + deadUrl + "Main.exe\n");
    const Files before = folder.files();
    auto form = MakeForm(deadUrl);
    form->Show();
    RunUntil([&] { return !dialogs.shown.empty(); });
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text.rfind("Unable to download Main.exe: ", 0), 0u) << dialogs.shown[0].text;
    EXPECT_EQ(folder.files(), before);
}

// ---- Targets that cannot be written ----

struct FileFailure {
    const char* what;
    std::string name;
    std::string reason;
};

class FileFailureTest : public RunTest, public ::testing::WithParamInterface<FileFailure> {};

TEST_P(FileFailureTest, StopsWithTheSystemsReasonBeforeAnythingIsFetched) {
    const FileFailure& c = GetParam();
    ScriptedServer server({Answers({Ok("x")})});
    std::filesystem::create_directories(folder / "adir");
    folder.write("adir/inside", "kept");
    Manifest(server, {c.name});
    const Files before = folder.files();

    auto form = Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u) << c.what;
    EXPECT_EQ(dialogs.shown[0].text, "Cannot create file \"" + folder.path() + c.name + "\". " + c.reason + ".")
        << c.what;
    EXPECT_FALSE(form->btn_Update->Enabled());
    EXPECT_TRUE(server.requests().empty()) << c.what;
    EXPECT_EQ(folder.files(), before) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, FileFailureTest,
                         ::testing::Values(FileFailure{"missing subfolder", "missing/Tool.dll", "No such file or directory"},
                                           FileFailure{"a folder", "adir", "Is a directory"}));

TEST_F(RunTest, ReadOnlyFolderStopsWithPermissionDenied) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    ScriptedServer server({Answers({Ok("x")})});
    folder.write("ro/Tool.dll", "old");
    ::chmod((folder / "ro").c_str(), 0555);
    Manifest(server, {"ro/Tool.dll"});
    Run(server);
    ::chmod((folder / "ro").c_str(), 0755);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Cannot create file \"" + (folder / "ro/Tool.dll") + "\". Permission denied.");
    EXPECT_EQ(folder.read("ro/Tool.dll"), "old");
}

// ---- Names that lead outside the program folder ----

TEST_F(RunTest, NamesLeadingOutsideTheFolderAreRefusedBeforeAnythingIsWritten) {
    TempFolder outside;
    std::filesystem::create_directory_symlink(outside.path(), folder / "link");
    for (const std::string name : {"../escape.txt", "/tmp/escape.txt", "sub/../../escape.txt", "link/escape.txt"}) {
        SCOPED_TRACE(name);
        ScriptedServer server({Answers({Ok("x")})});
        dialogs.shown.clear();
        folder.write("Update.ini", "[HTTP]\na=" + base(server) + name + "\n");
        auto form = Run(server);
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].text,
                  "Unable to update \"" + name + "\": the name leads outside the program folder.");
        EXPECT_TRUE(server.requests().empty());
        EXPECT_TRUE(outside.files().empty());
    }
}

// ---- Entries refused before anything is touched ----

struct RefusedEntry {
    const char* what;
    std::string url;  // of the second of four entries; "{B}" stands for the base URL, "{H}" for its host and port
    std::string box;  // the one box's text, with "{B}" and "{H}" as above
};

void PrintTo(const RefusedEntry& c, std::ostream* os) { *os << c.what; }

class RefusedEntryTest : public RunTest, public ::testing::WithParamInterface<RefusedEntry> {};

// Judged only when its row came up, such an entry stopped the run after the files before it were
// replaced, or led to a box about a file named after the URL.
TEST_P(RefusedEntryTest, TheBoxNamesTheFirstAndNothingIsTouched) {
    const RefusedEntry& c = GetParam();
    ScriptedServer server({Answers({Ok("new one"), Ok("new bad"), Ok("new three"), Ok("new four")})});
    const std::string hostPort = server.url("");
    const auto expand = [&](std::string s) {
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"{B}", base(server)},
                                       std::pair<std::string, std::string>{"{H}", hostPort.substr(7)}})
            s = StringReplaceAll(s, from, to);
        return s;
    };
    folder.write("one.txt", "old one");
    // Left by an interrupted run without a record: a run that goes ahead removes it first of all.
    folder.write(".one.txt.zelvor-part", "partial one");
    folder.write("Update.ini", "[HTTP]\nOne=" + base(server) + "one.txt\nBad=" + expand(c.url) + "\nThree=" +
                                   base(server) + "three.txt\nFour=http://other.example/update/four.txt\n");
    const Files before = folder.files();

    auto form = Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, expand(c.box));
    EXPECT_EQ(dialogs.shown[0].flags, MB_ICONSTOP | MB_OK);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(folder.files(), before) << "no backup, no copy, no partial copy removed";
    EXPECT_EQ(dialogs.shown[0].text.find("secret"), std::string::npos);
    for (int row = 0; row < form->FileListView->ItemCount(); ++row)
        EXPECT_EQ(form->FileListView->Caption(row).find("secret"), std::string::npos) << "row " << row;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedEntryTest,
    ::testing::Values(
        RefusedEntry{"the folder's record of the releases it took", "{B}.zelvor-update.state",
                     "Unable to update \".zelvor-update.state\": the name is the updater's own record of the releases it took."},
        RefusedEntry{"another port", "http://127.0.0.1:8789/update/u.txt",
                     "Update.ini: the [HTTP] entry \"Bad=http://127.0.0.1:8789/update/u.txt\" is not below the base URL {B}."},
        RefusedEntry{"another host", "http://other.example/update/u.txt",
                     "Update.ini: the [HTTP] entry \"Bad=http://other.example/update/u.txt\" is not below the base URL {B}."},
        RefusedEntry{"another folder", "http://{H}/Update/u.txt",
                     "Update.ini: the [HTTP] entry \"Bad=http://{H}/Update/u.txt\" is not below the base URL {B}."},
        RefusedEntry{"another scheme", "ftp://{H}/update/u.txt",
                     "Update.ini: the [HTTP] entry \"Bad=ftp://{H}/update/u.txt\" is not an absolute http or https URL with a host."},
        RefusedEntry{"no URL", "u.txt", "Update.ini: the [HTTP] entry \"Bad=u.txt\" is not an absolute http or https URL with a host."},
        RefusedEntry{"no host", "http:///update/u.txt",
                     "Update.ini: the [HTTP] entry \"Bad=http:///update/u.txt\" is not an absolute http or https URL with a host."},
        RefusedEntry{"port 0", "http://127.0.0.1:0/update/u.txt",
                     "Update.ini: the [HTTP] entry \"Bad=http://127.0.0.1:0/update/u.txt\" has a port that is not a number from 1 to 65535."},
        RefusedEntry{"port 65536", "http://127.0.0.1:65536/update/u.txt",
                     "Update.ini: the [HTTP] entry \"Bad=http://127.0.0.1:65536/update/u.txt\" has a port that is not a number from 1 to 65535."},
        RefusedEntry{"a password", "http://user:secret@{H}/update/u.txt",
                     "Update.ini: the [HTTP] entry \"Bad=http://user:***@{H}/update/u.txt\" holds a user name or password, which the updater does not send."},
        RefusedEntry{"a password elsewhere", "http://user:secret@other.example/u.txt",
                     "Update.ini: the [HTTP] entry \"Bad=http://user:***@other.example/u.txt\" holds a user name or password, which the updater does not send."},
        RefusedEntry{"the base itself", "{B}", "Update.ini: the [HTTP] entry \"Bad={B}\" names no file."},
        RefusedEntry{"a folder below the base", "{B}sub/", "Update.ini: the [HTTP] entry \"Bad={B}sub/\" names no file."},
        RefusedEntry{"an encoded /", "{B}a%2Fu.txt",
                     "Update.ini: the [HTTP] entry \"Bad={B}a%2Fu.txt\" has a / or \\ percent-encoded in its name."},
        RefusedEntry{"an encoded backslash", "{B}a%5cu.txt",
                     "Update.ini: the [HTTP] entry \"Bad={B}a%5cu.txt\" has a / or \\ percent-encoded in its name."},
        RefusedEntry{"an encoded NUL", "{B}u%00.txt",
                     "Update.ini: the [HTTP] entry \"Bad={B}u%00.txt\" has a control character percent-encoded in its name."},
        RefusedEntry{"an encoded line break", "{B}u%0A.txt",
                     "Update.ini: the [HTTP] entry \"Bad={B}u%0A.txt\" has a control character percent-encoded in its name."},
        RefusedEntry{"a broken escape", "{B}u%zz.txt",
                     "Update.ini: the [HTTP] entry \"Bad={B}u%zz.txt\" has a % that is not followed by two hex digits."},
        RefusedEntry{"a name that leads outside", "{B}sub/../../escape.txt",
                     "Unable to update \"sub/../../escape.txt\": the name leads outside the program folder."},
        RefusedEntry{"a name that leads outside once decoded", "{B}%2E%2E/escape.txt",
                     "Unable to update \"../escape.txt\": the name leads outside the program folder."}));

// ---- Local names and the wire ----

// The file's name is the URL's path below the base, decoded; the request carries the URL as written,
// but for its fragment, which is never sent.
TEST_F(RunTest, NamesAreThePathDecodedAndRequestsTheURLAsWritten) {
    ScriptedServer server({Answers({Ok("new 0"), Ok("new 1"), Ok("new 2"), Ok("new 3"), Ok("new 4"), Ok("new 5")})});
    folder.write("my file.txt", "old spaced");
    folder.write("sub/keep", "");
    const std::string b = base(server);
    folder.write("Update.ini", "[HTTP]\nA=" + b + "my%20file.txt\nB=" + b + "q.txt?v=2\nC=" + b + "f.txt#frag\nD=" + b +
                                   "sub/caf%C3%A9.txt\nE=HTTP://" + b.substr(7) + "Case.txt\nF=" + b + "plain.txt\n");

    Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    const Files expected = {{"Update.ini", folder.read("Update.ini")},
                            {"my file.txt", "new 0"},
                            {"my file.BAK", "old spaced"},
                            {"q.txt", "new 1"},
                            {"f.txt", "new 2"},
                            {"sub/keep", ""},
                            {"sub/caf\xC3\xA9.txt", "new 3"},
                            {"Case.txt", "new 4"},
                            {"plain.txt", "new 5"}};
    EXPECT_EQ(folder.files(), expected);
    const std::vector<std::string> targets = {"/update/my%20file.txt", "/update/q.txt?v=2", "/update/f.txt",
                                              "/update/sub/caf%C3%A9.txt", "/update/Case.txt", "/update/plain.txt"};
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i)
        EXPECT_EQ(requests[i].substr(0, requests[i].find("\r\n")), "GET " + targets[i] + " HTTP/1.1");
}

// ---- The backup ----

TEST_F(RunTest, FailedBackupKeepsThePresentCopyAndLetsTheUserRetry) {
    // The failing row is the last, so the first run fetches both rows whatever the disk's pace.
    ScriptedServer server({Answers({Ok("new tool"), Ok("new exe"), Ok("new tool again"), Ok("new exe again")})});
    folder.write("Tool.exe", "old tool");
    folder.write("Main.exe", "old exe");
    folder.write("Main.BAK/blocker", "a folder where the backup should go");
    Manifest(server, {"Tool.exe", "Main.exe"});
    Files expected = folder.files();
    expected["Tool.exe"] = "new tool";
    expected["Tool.BAK"] = "old tool";

    auto form = Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Unable to create backup file \"" + (folder / "Main.BAK") + "\": File exists.");
    EXPECT_EQ(dialogs.shown[0].caption, "Zelvorupdate");
    EXPECT_TRUE(form->btn_Update->Enabled());
    EXPECT_EQ(folder.files(), expected) << "the row before stays replaced; the failing row's new copy was discarded";
    // The run does not start again by itself...
    RunUntil([] { return false; }, 300);
    EXPECT_EQ(server.requests().size(), 2u);
    // ...but a click on Update does, from the first row.
    std::filesystem::remove_all(folder / "Main.BAK");
    dialogs.shown.clear();
    form->btn_Update->Click();
    ASSERT_TRUE(RunUntilRunEnds(*form));
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    EXPECT_EQ(folder.read("Tool.exe"), "new tool again");
    EXPECT_EQ(folder.read("Tool.BAK"), "new tool");
    EXPECT_EQ(folder.read("Main.exe"), "new exe again");
    EXPECT_EQ(folder.read("Main.BAK"), "old exe");
}

TEST_F(RunTest, WithoutHardLinksTheBackupIsACopyAndTheTargetNeverLosesItsName) {
    const std::string newMain = "#!/bin/sh\nexit 0\n";  // started at the end
    ScriptedServer server({Answers({Ok(newMain), Ok("new tool"), Ok("new link")})});
    folder.write("Main.exe", "old exe");
    ::chmod((folder / "Main.exe").c_str(), 0750);
    folder.write("sub/Tool", "old tool");
    std::filesystem::create_symlink("elsewhere/old.dat", folder / "Data.lnk");
    folder.write(".Main.exe.zelvor-backup", "a backup copy a killed run was making");
    Manifest(server, {"Main.exe", "sub/Tool", "Data.lnk"});
    const std::string manifest = folder.read("Update.ini");
    // The moment a rename takes a target's name away, a crash would leave nothing at it.
    std::vector<std::string> lost;
    AfterRename = [&] {
        for (const char* name : {"Main.exe", "sub/Tool", "Data.lnk"})
            if (!std::filesystem::exists(std::filesystem::symlink_status(folder / name))) lost.push_back(name);
    };
    FailLinks = true;

    Run(server);

    FailLinks = false;
    AfterRename = nullptr;
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    EXPECT_EQ(lost, std::vector<std::string>()) << "a target's name was gone after a rename";
    const Files expected = {{"Update.ini", manifest}, {"Main.exe", newMain},    {"Main.BAK", "old exe"},
                            {"sub/Tool", "new tool"}, {"sub/Tool.BAK", "old tool"}, {"Data.lnk", "new link"}};
    EXPECT_EQ(folder.files(), expected) << "the backups hold the old bytes; no copy on its way is left";
    struct stat st {};
    ASSERT_EQ(::lstat((folder / "Main.BAK").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "a copy of its own, not a second name";
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "the backup keeps the present copy's mode";
    ASSERT_TRUE(std::filesystem::is_symlink(folder / "Data.BAK")) << "a link is backed up as the link it was";
    EXPECT_EQ(std::filesystem::read_symlink(folder / "Data.BAK").string(), "elsewhere/old.dat");
}

TEST_F(RunTest, NoRowsCompletesAtOnceAndStartsNothing) {
    ScriptedServer server({});
    folder.write("Update.ini", "[HTTP]\n");
    Run(server);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].flags, MB_ICONINFORMATION | MB_OK);
    EXPECT_TRUE(app.Terminated());
    EXPECT_EQ(server.connectionsAccepted(), 0);
}

// ---- A file listed twice ----

struct ListedTwice {
    const char* what;
    std::vector<std::string> names;  // Q.txt and new.txt each twice, among others
};

void PrintTo(const ListedTwice& c, std::ostream* os) { *os << c.what; }

class ListedTwiceTest : public RunTest, public ::testing::WithParamInterface<ListedTwice> {};

TEST_P(ListedTwiceTest, IsReplacedInOrderAndBackedUpOnceWithItsCopyFromBeforeTheRun) {
    const ListedTwice& c = GetParam();
    std::vector<std::string> answers;
    Files expected;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
        const std::string body = c.names[i] == "big.dat" ? std::string(3 << 20, 'B') : "new " + c.names[i] + " #" + std::to_string(i);
        answers.push_back(Ok(body));
        expected[std::filesystem::path(c.names[i]).lexically_normal().string()] = body;  // the last copy stays
    }
    ScriptedServer server({Answers(answers)});
    folder.write("Main", "old main");
    folder.write("Q.txt", "old Q");
    folder.write("new.BAK", "a backup from an earlier run");
    Manifest(server, c.names);
    expected["Update.ini"] = folder.read("Update.ini");
    expected["Main.BAK"] = "old main";
    expected["Q.BAK"] = "old Q";
    expected["new.BAK"] = "a backup from an earlier run";  // new.txt had no copy before the run

    Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u) << c.what;
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?") << c.what;
    EXPECT_EQ(server.requests().size(), c.names.size()) << c.what;
    EXPECT_EQ(folder.files(), expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListedTwiceTest,
    ::testing::Values(ListedTwice{"one after the other", {"Main", "Q.txt", "Q.txt", "new.txt", "new.txt"}},
                      ListedTwice{"a large file between", {"Main", "Q.txt", "big.dat", "Q.txt", "new.txt", "big.dat", "new.txt"}},
                      ListedTwice{"spelled two ways", {"Main", "Q.txt", "./Q.txt", "new.txt", ".//new.txt"}}));

// ---- No manifest ----

struct UnreadableManifest {
    const char* what;
    char atName;  // what is at the manifest's name: 'd' a folder, 'p' a pipe without a writer, 0 nothing
    std::string reason;
};

void PrintTo(const UnreadableManifest& c, std::ostream* os) { *os << c.what; }

class UnreadableManifestTest : public RunTest, public ::testing::WithParamInterface<UnreadableManifest> {};

TEST_P(UnreadableManifestTest, IsReportedAndTheProgramEndsWithoutARun) {
    const UnreadableManifest& c = GetParam();
    if (c.atName == 'd') std::filesystem::create_directory(folder / "Update.ini");
    if (c.atName == 'p') {
        ASSERT_EQ(::mkfifo((folder / "Update.ini").c_str(), 0600), 0);
    }
    ScriptedServer server({});
    folder.write("Main.exe", "old");
    const Files before = folder.files();

    auto form = Run(server);
    RunUntil([] { return false; }, 300);  // time for a run that must not start

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Cannot open file \"" + (folder / "Update.ini") + "\". " + c.reason + ".");
    EXPECT_EQ(dialogs.shown[0].flags, MB_ICONSTOP | MB_OK);
    EXPECT_TRUE(app.Terminated()) << "the program ends once the box is answered";
    EXPECT_EQ(server.connectionsAccepted(), 0);
    EXPECT_EQ(folder.files(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableManifestTest,
                         ::testing::Values(UnreadableManifest{"no manifest", 0, "No such file or directory"},
                                           UnreadableManifest{"a folder of that name", 'd', "Is a directory"},
                                           // Read as a file, a pipe would hold the window until someone wrote to it.
                                           UnreadableManifest{"a pipe of that name", 'p', "It is not a regular file"}));

// ---- One updater per program folder ----

TEST_F(RunTest, ASecondUpdaterInTheFolderTouchesNothingAndEnds) {
    ScriptedServer server({Answers({Ok("new")})});
    folder.write("Main.exe", "old");
    folder.write(".Main.exe.zelvor-part", "the first updater's partial copy");
    Manifest(server, {"Main.exe"});
    // The first updater's lock; one of this process's is as alive as another process's.
    QLockFile first(QFile::decodeName(QByteArray::fromStdString(folder / TFolderLock::FileName)));
    ASSERT_TRUE(first.tryLock(0));
    const Files before = folder.files();

    auto form = Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "An update is already running in this folder.");
    EXPECT_TRUE(app.Terminated());
    EXPECT_EQ(server.connectionsAccepted(), 0);
    EXPECT_EQ(folder.files(), before);
}

TEST_F(RunTest, ALockLeftByAProcessThatIsGoneIsTakenOverAndReleased) {
    const std::string lockPath = folder / TFolderLock::FileName;
    {  // A lock file as a killed updater leaves it: its process no longer runs.
        QLockFile made(QFile::decodeName(QByteArray::fromStdString(lockPath)));
        ASSERT_TRUE(made.tryLock(0));
        std::string content = folder.read(TFolderLock::FileName);
        made.unlock();
        const pid_t gone = ::fork();
        if (gone == 0) ::_exit(0);
        ::waitpid(gone, nullptr, 0);
        content.replace(0, content.find('\n'), std::to_string(gone));
        folder.write(TFolderLock::FileName, content);
    }
    ScriptedServer server({Answers({Ok("new")})});
    folder.write("Main.exe", "old");
    Manifest(server, {"Main.exe"});

    Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    EXPECT_EQ(folder.read("Main.exe"), "new");
    EXPECT_FALSE(folder.exists(TFolderLock::FileName)) << "the run's lock goes with the run";
}

// ---- Modes, names near the limit, starting the first file ----

TEST_F(RunTest, AModeThatCannotBeSetKeepsThePresentCopyAndTheBackup) {
    ScriptedServer server({Answers({Ok("new exe")})});
    folder.write("Main.exe", "old exe");
    ::chmod((folder / "Main.exe").c_str(), 0755);
    folder.write("Main.BAK", "a backup from an earlier run");
    Manifest(server, {"Main.exe"});
    const Files before = folder.files();
    FailChmodFor = ".Main.exe.zelvor-part";
    struct Restore {
        ~Restore() { FailChmodFor.clear(); }
    } restore;

    Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Cannot create file \"" + (folder / "Main.exe") + "\". Operation not permitted.");
    EXPECT_EQ(folder.files(), before) << "the program keeps its present copy, the backup its own, nothing partial";
    struct stat st {};
    ASSERT_EQ(::stat((folder / "Main.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A file the manifest marks as a program gets a program's mode (0755 less the umask) when it is new,
// and so a new first file is started; a present copy's mode wins, marked or not.
TEST_F(RunTest, AnExecuteMarkMakesANewCopyAProgramAndAPresentCopyKeepsItsMode) {
    const std::string program = "#!/bin/sh\necho started > \"$(dirname \"$0\")/marker\"\n";
    ScriptedServer server({Answers({Ok(program), Ok("new lib"), Ok("new notes")})});
    folder.write("lib.so", "old lib");
    ::chmod((folder / "lib.so").c_str(), 0640);
    Manifest(server, {"Zelvor", "lib.so", "notes"});
    folder.write("Update.ini", folder.read("Update.ini") + "[Executable]\nFile0=1\nfile1=1\n");

    Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "Zelvor").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
    ASSERT_EQ(::stat((folder / "lib.so").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the present copy's mode wins";
    ASSERT_EQ(::stat((folder / "notes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    EXPECT_TRUE(RunUntil([&] { return folder.exists("marker"); }, 5000)) << "the new program was started";
}

TEST_F(RunTest, ANameNearTheFileSystemsLimitIsUpdatedAndItsLeftoverRecognised) {
    const std::string longName = std::string(246, 'n') + ".dat";  // 250 bytes: the partial mark would pass 255
    const std::string otherLong = std::string(246, 'n') + ".DAT";
    ScriptedServer server({Answers({Ok("new long"), Ok("new other")})});
    folder.write(longName, "old long");
    Manifest(server, {longName, otherLong});
    const std::string partial = ExtractFileName(PartialFileName(folder / longName));
    EXPECT_LE(partial.size(), 255u);
    EXPECT_EQ(partial.rfind("." + std::string(200, 'n'), 0), 0u) << "recognisable by its start";
    EXPECT_NE(partial, ExtractFileName(PartialFileName(folder / otherLong))) << "two long names keep apart";
    folder.write(partial, "half a copy from a killed run");

    Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    const Files expected = {{"Update.ini", folder.read("Update.ini")},
                            {longName, "new long"},
                            {std::string(246, 'n') + ".BAK", "old long"},
                            {otherLong, "new other"}};
    EXPECT_EQ(folder.files(), expected);
}

TEST_F(RunTest, AFirstFileThatCannotBeStartedIsReported) {
    ScriptedServer server({Answers({Ok("not a program, though it may be run")})});
    folder.write("Main", "old");
    ::chmod((folder / "Main").c_str(), 0755);
    Manifest(server, {"Main"});

    Run(server);
    RunUntil([&] { return dialogs.shown.size() >= 2; }, 2000);

    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    EXPECT_EQ(dialogs.shown[1].text, "Unable to start \"" + (folder / "Main") + "\": Exec format error.");
    EXPECT_EQ(dialogs.shown[1].flags, MB_ICONSTOP | MB_OK);
    EXPECT_TRUE(app.Terminated());
}

// A first file that is no program goes to the desktop's "open" action, whose failure (no program
// for the file, say) is reported as any failed start.
struct OpenCase {
    const char* status;  // the exit status of xdg-open
    std::string box;     // the end of the box after the completion box; "" for none
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << "exit status " << c.status; }

class OpenTest : public RunTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, AFirstFileThatIsNoProgramIsOpenedAndAFailedOpenIsReported) {
    const OpenCase& c = GetParam();
    TempFolder notes;
    ::setenv("ZELVOR_TEST_OPENED", (notes / "opened").c_str(), 1);
    ::setenv("ZELVOR_TEST_OPENER_STATUS", c.status, 1);
    struct Unset {
        ~Unset() {
            ::unsetenv("ZELVOR_TEST_OPENED");
            ::unsetenv("ZELVOR_TEST_OPENER_STATUS");
        }
    } unset;
    ScriptedServer server({Answers({Ok("read me")})});
    Manifest(server, {"readme.txt"});

    Run(server);
    RunUntil([&] { return dialogs.shown.size() >= 2 || notes.exists("opened"); }, 5000);

    EXPECT_EQ(notes.read("opened"), (folder / "readme.txt") + "\n") << "what xdg-open was asked to open";
    ASSERT_EQ(dialogs.shown.size(), c.box.empty() ? 1u : 2u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    if (c.box.empty()) return;
    EXPECT_EQ(dialogs.shown[1].text, "Unable to start \"" + (folder / "readme.txt") + c.box);
    EXPECT_EQ(dialogs.shown[1].flags, MB_ICONSTOP | MB_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenTest,
                         ::testing::Values(OpenCase{"0", ""},
                                           OpenCase{"3", "\": xdg-open: no program to open it was found (exit status 3)"},
                                           OpenCase{"4", "\": xdg-open: the program that opens it failed (exit status 4)"}));

// The processes this one started whose command name is name, running or ended.
int ChildrenNamed(const std::string& name) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        std::istringstream rest(line.substr(close + 1));
        rest >> state >> ppid;
        if (ppid == ::getpid() && line.substr(open + 1, close - open - 1) == name) ++count;
    }
    return count;
}

// The updater listed first would run the manifest once more; it is updated, never started as the
// program, also when the copy that takes its name is new. Here the test's own executable stands for
// the updater, the first name leading to it.
TEST_F(RunTest, TheUpdaterListedFirstIsUpdatedButNeverStarted) {
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), folder / "ZelvorUpdate");
    const std::string newUpdater = "#!/bin/sh\necho started > \"$(dirname \"$0\")/marker\"\n";
    ScriptedServer server({Answers({Ok(newUpdater), Ok("new data")})});
    Manifest(server, {"ZelvorUpdate", "data.dat"});

    Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    EXPECT_EQ(folder.read("ZelvorUpdate"), newUpdater);
    EXPECT_EQ(ChildrenNamed("ZelvorUpdate"), 0) << "the new updater was started";
}

// ---- Attempts that fail on their way ----

struct RetryCase {
    const char* what;
    std::vector<ConnectionScript> scripts;  // one per connection; a connection beyond them is closed at once
    std::string box;                        // "" for the completion box
    int connections;
    int leastUnits;  // the waits between the attempts add up to at least this many units
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.what; }

class RetryTest : public RunTest, public ::testing::WithParamInterface<RetryCase> {};

const std::string kNew = "the new copy, complete";

ConnectionScript CutAfter(std::size_t bytes) {
    return {ScriptStep::receive(),
            ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kNew.size()) + "\r\n\r\n" + kNew.substr(0, bytes)),
            ScriptStep::reset()};
}

TEST_P(RetryTest, TriesAgainAfterAWaitThatGrowsAndGivesUpOnlyWhenNothingMoves) {
    const RetryCase& c = GetParam();
    ScriptedServer server(c.scripts);
    folder.write("Main.exe", "old exe");
    Manifest(server, {"Main.exe"});
    auto form = MakeForm(base(server));
    constexpr int unit = 40;
    form->SetRetryUnitForTesting(std::chrono::milliseconds(unit));
    bool retryShown = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (form->FileListView->SubItem(0, 0) == "Retrying\xE2\x80\xA6") retryShown = true;
    });
    watch.start(5);
    QElapsedTimer clock;
    clock.start();
    form->Show();
    RunUntil([&] { return app.Terminated() || !dialogs.shown.empty(); });
        RunUntilRunEnds(*form);

    ASSERT_EQ(dialogs.shown.size(), 1u) << c.what;
    if (c.box.empty()) {
        EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?") << c.what;
        EXPECT_EQ(folder.read("Main.exe"), kNew) << c.what;
    } else {
        EXPECT_EQ(dialogs.shown[0].text, c.box) << c.what;
        EXPECT_EQ(folder.read("Main.exe"), "old exe") << c.what;
    }
    EXPECT_EQ(server.connectionsAccepted(), c.connections) << c.what;
    EXPECT_EQ(retryShown, c.connections > 1) << c.what;
    EXPECT_GE(clock.elapsed(), c.leastUnits * unit) << c.what;
    EXPECT_FALSE(folder.exists(".Main.exe.zelvor-part")) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryTest,
    ::testing::Values(
        RetryCase{"503 with Retry-After, then the file",
                  {{ScriptStep::receive(), ScriptStep::send(httpResponse(503, "Service Unavailable", "busy", "Retry-After: 5\r\n")),
                    ScriptStep::close()},
                   Answers({Ok(kNew)})},
                  "", 2, 5},
        RetryCase{"a reset mid-body, then the file", {CutAfter(5), Answers({Ok(kNew)})}, "", 2, 1},
        RetryCase{"refused or cut at once every time: five attempts, waits of 1, 2, 4 and 8",
                  {}, "Unable to download Main.exe: the server closed the connection without answering.", 5, 15},
        RetryCase{"a download that keeps moving is never given up",
                  {CutAfter(1), CutAfter(2), CutAfter(3), CutAfter(4), CutAfter(5), CutAfter(6), CutAfter(7),
                   Answers({Ok(kNew)})},
                  "", 8, 7},
        RetryCase{"404 is not tried again", {Answers({httpResponse(404, "Not Found", "")})},
                  "Unable to download Main.exe: 404 Not Found.", 1, 0}));

TEST_F(RunTest, AStopDuringTheWaitBeforeARetryEndsTheRunAtOnce) {
    ScriptedServer server({Answers({httpResponse(503, "Service Unavailable", "")})});
    folder.write("Main.exe", "old exe");
    Manifest(server, {"Main.exe"});
    const Files before = folder.files();
    auto form = MakeForm(base(server));
    // The wait before the retry is a minute: a run that ends well within it was ended by the stop,
    // however busy the machine.
    form->SetRetryUnitForTesting(std::chrono::seconds(60));
    QTimer::singleShot(300, QtWidgetOf(*form), [&] { form->Close(); });  // answered Yes
    QElapsedTimer clock;
    clock.start();
    form->Show();
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }, 45000) && RunUntilRunEnds(*form, 45000));
    RunUntil([] { return false; }, 200);

    EXPECT_LT(clock.elapsed(), 30000);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "File not download Completed, Aborted\xEF\xBC\x9F");
    EXPECT_EQ(server.connectionsAccepted(), 1);
    EXPECT_EQ(folder.files(), before);
}

// ---- Requests sent ahead ----

// One answer more than was asked for, right behind the first: a server or a middlebox that mixes
// answers up. Had the requests for b.txt and c.txt gone ahead, each would take the answer before its
// own, unseen. Only files with a digest go ahead, where such an answer is seen for what it is; these
// have none, so each request goes alone and the answer nobody asked for goes with its connection.
TEST_F(RunTest, FilesWithoutADigestAreNotAskedForAheadSoNoneTakesAnotherFilesAnswer) {
    ScriptedServer server({{ScriptStep::receive(), ScriptStep::send(Ok("new a") + Ok("not asked for")),
                            ScriptStep::receive(), ScriptStep::receive(), ScriptStep::send(Ok("new b")),
                            ScriptStep::send(Ok("new c"))},
                           Answers({Ok("new b"), Ok("new c")})});
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) folder.write(name, std::string("old ") + name);
    Manifest(server, {"a.txt", "b.txt", "c.txt"});

    Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    EXPECT_EQ(folder.read("a.txt"), "new a");
    EXPECT_EQ(folder.read("b.txt"), "new b");
    EXPECT_EQ(folder.read("c.txt"), "new c");
    EXPECT_EQ(server.connectionsAccepted(), 2);
}

// ---- Resuming where an attempt was cut ----

const std::string kFile = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 bytes

// The first answer: the whole file, cut after `cut` bytes, with these validator header lines.
ConnectionScript FirstCut(std::size_t cut, const std::string& validators) {
    return {ScriptStep::receive(),
            ScriptStep::send("HTTP/1.1 200 OK\r\n" + validators + "Content-Length: 40\r\n\r\n" + kFile.substr(0, cut)),
            ScriptStep::reset()};
}

ConnectionScript Partial(const std::string& bytes, const std::string& contentRange) {
    return {ScriptStep::receive(),
            ScriptStep::send("HTTP/1.1 206 Partial Content\r\nContent-Range: " + contentRange + "\r\nContent-Length: " +
                             std::to_string(bytes.size()) + "\r\n\r\n" + bytes),
            ScriptStep::close()};
}

struct ResumeCase {
    const char* what;
    std::vector<ConnectionScript> scripts;
    std::vector<std::string> ranges;  // each request's "Range: ...\r\nIf-Range: ...\r\n" lines, "" for none
    bool withDigest = false;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.what; }

class ResumeTest : public RunTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeTest, TheNextAttemptAsksOnlyForTheRestAndAppendsOnlyWhatBelongs) {
    const ResumeCase& c = GetParam();
    ScriptedServer server(c.scripts);
    folder.write("Main.exe", "old exe");
    std::string ini = "[HTTP]\nMain=" + base(server) + "Main.exe\n";
    if (c.withDigest) {
        TSha256 digest;
        digest.Update(kFile.data(), kFile.size());
        ini += "[SHA256]\nMain=" + digest.HexDigest() + "\n";
    }
    folder.write("Update.ini", ini);
    auto form = MakeForm(base(server));
    form->SetRetryUnitForTesting(std::chrono::milliseconds(10));
    form->Show();
    RunUntil([&] { return app.Terminated() || !dialogs.shown.empty(); });
        RunUntilRunEnds(*form);

    ASSERT_EQ(dialogs.shown.size(), 1u) << c.what;
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?") << c.what;
    EXPECT_TRUE(folder.read("Main.exe") == kFile) << c.what << ": " << folder.read("Main.exe");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.ranges.size()) << c.what;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // Range and If-Range come right after User-Agent; the first request has neither.
        const std::string agent = "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
        const std::size_t at = requests[i].find(agent);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(requests[i].substr(at + agent.size()), c.ranges[i] + "\r\n") << c.what << " request " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeTest,
    ::testing::Values(
        ResumeCase{"a strong ETag",
                   {FirstCut(10, "ETag: \"v2\"\r\nLast-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n"),
                    Partial(kFile.substr(10), "bytes 10-39/40")},
                   {"", "Range: bytes=10-\r\nIf-Range: \"v2\"\r\n"}},
        ResumeCase{"a weak ETag: Last-Modified instead",
                   {FirstCut(10, "ETag: W/\"v2\"\r\nLast-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n"),
                    Partial(kFile.substr(10), "bytes 10-39/40")},
                   {"", "Range: bytes=10-\r\nIf-Range: Tue, 15 Dec 2026 10:00:00 GMT\r\n"}},
        ResumeCase{"cut three times, each part appended",
                   {FirstCut(5, "ETag: \"v2\"\r\n"),
                    {ScriptStep::receive(),
                     ScriptStep::send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-39/40\r\nContent-Length: 35\r\n\r\n" +
                                      kFile.substr(5, 10)),
                     ScriptStep::reset()},
                    {ScriptStep::receive(),
                     ScriptStep::send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 15-39/40\r\nContent-Length: 25\r\n\r\n" +
                                      kFile.substr(15, 10)),
                     ScriptStep::reset()},
                    Partial(kFile.substr(25), "bytes 25-39/40")},
                   {"", "Range: bytes=5-\r\nIf-Range: \"v2\"\r\n", "Range: bytes=15-\r\nIf-Range: \"v2\"\r\n",
                    "Range: bytes=25-\r\nIf-Range: \"v2\"\r\n"},
                   true},
        ResumeCase{"no validator: the whole file again", {FirstCut(10, ""), Answers({Ok(kFile)})}, {"", ""}},
        ResumeCase{"the whole file answered to the range",
                   {FirstCut(10, "ETag: \"v1\"\r\n"), Answers({Ok(kFile)})}, {"", "Range: bytes=10-\r\nIf-Range: \"v1\"\r\n"}},
        ResumeCase{"416: the whole file without Range",
                   {FirstCut(10, "ETag: \"v1\"\r\n"), {ScriptStep::receive(), ScriptStep::send(httpResponse(416, "Range Not Satisfiable", "")), ScriptStep::close()},
                    Answers({Ok(kFile)})},
                   {"", "Range: bytes=10-\r\nIf-Range: \"v1\"\r\n", ""}},
        ResumeCase{"a part that starts elsewhere is not appended",
                   {FirstCut(10, "ETag: \"v1\"\r\n"), Partial(kFile.substr(0, 30), "bytes 0-29/40"), Answers({Ok(kFile)})},
                   {"", "Range: bytes=10-\r\nIf-Range: \"v1\"\r\n", ""}},
        ResumeCase{"a part of a file of another length is not appended",
                   {FirstCut(10, "ETag: \"v1\"\r\n"), Partial(kFile.substr(10), "bytes 10-39/41"), Answers({Ok(kFile)})},
                   {"", "Range: bytes=10-\r\nIf-Range: \"v1\"\r\n", ""}},
        ResumeCase{"resumed bytes that are not the file's: once more whole, then the digest holds",
                   {FirstCut(10, "ETag: \"v1\"\r\n"), Partial(std::string(30, 'X'), "bytes 10-39/40"), Answers({Ok(kFile)})},
                   {"", "Range: bytes=10-\r\nIf-Range: \"v1\"\r\n", ""},
                   true}));

// ---- Runs that go on where an earlier run stopped ----

class PickUpTest : public RunTest {
protected:
    // A run against server that ends with a box; returns the box's text.
    std::string RunOnce(const ScriptedServer& server, const std::string& digest = "") {
        std::string ini = "[HTTP]\nMain=" + base(server) + "Main.exe\n";
        if (!digest.empty()) ini += "[SHA256]\nMain=" + digest + "\n";
        folder.write("Update.ini", ini);
        dialogs.shown.clear();
        auto form = MakeForm(base(server));
        form->SetRetryUnitForTesting(std::chrono::milliseconds(5));
        form->Show();
        RunUntil([&] { return !dialogs.shown.empty(); });
        return dialogs.shown.empty() ? "(no box)" : dialogs.shown[0].text;
    }
    std::string Record() const { return folder.exists(".Main.exe.zelvor-resume") ? folder.read(".Main.exe.zelvor-resume") : ""; }
};

std::string Sha256Of(const std::string& bytes) {
    TSha256 digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.HexDigest();
}

TEST_F(PickUpTest, AFailedRunLeavesItsCopyAndRecordAndTheNextGoesOnFromThere) {
    folder.write("Main.exe", "old exe");
    {
        ScriptedServer server({FirstCut(10, "ETag: \"v1\"\r\n")});  // then every connection closes at once
        EXPECT_EQ(RunOnce(server, Sha256Of(kFile)),
                  "Unable to download Main.exe: the server closed the connection without answering.");
        EXPECT_EQ(server.connectionsAccepted(), 1 + TRetryPolicy::FruitlessAttempts);
        EXPECT_EQ(folder.read("Main.exe"), "old exe");
        EXPECT_EQ(folder.read(".Main.exe.zelvor-part"), kFile.substr(0, 10));
        EXPECT_EQ(Record(), "ZelvorUpdate resume 1\nurl=" + base(server) + "Main.exe\nvalidator=\"v1\"\nlength=40\nondisk=10\n"
                            "sha256=" + Sha256Of(kFile) + "\n");
    }
    // The next run, served from the same URL (the same port: the record is of that URL).
    const std::string record = Record();
    const std::string url = record.substr(record.find("url=") + 4, record.find('\n', record.find("url=")) - record.find("url=") - 4);
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    ScriptedServer again({Partial(kFile.substr(10), "bytes 10-39/40")}, port);
    EXPECT_EQ(RunOnce(again, Sha256Of(kFile)), "OK, Update Completed!\r\rClick OK Button to run now?");
    ASSERT_EQ(again.requests().size(), 1u);
    EXPECT_NE(again.requests()[0].find("Range: bytes=10-\r\nIf-Range: \"v1\"\r\n"), std::string::npos) << again.requests()[0];
    EXPECT_TRUE(folder.read("Main.exe") == kFile);
    EXPECT_FALSE(folder.exists(".Main.exe.zelvor-part"));
    EXPECT_FALSE(folder.exists(".Main.exe.zelvor-resume"));
}

TEST_F(PickUpTest, ACopyOfAnotherVersionOfTheFileIsFetchedWholeAndARecordWithoutADigestStillCounts) {
    // Two versions published within one second share a Last-Modified: only the manifest's digest
    // tells them apart.
    const std::string validators = "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n";
    const std::string other = "ABCDEFGHIJ" + kFile.substr(10);  // the next version, of the same length
    folder.write("Main.exe", "old exe");
    std::uint16_t port = 0;
    {
        ScriptedServer server({FirstCut(10, validators)});
        port = server.port();
        EXPECT_EQ(RunOnce(server, Sha256Of(kFile)),
                  "Unable to download Main.exe: the server closed the connection without answering.");
        EXPECT_NE(Record().find("\nsha256=" + Sha256Of(kFile) + "\n"), std::string::npos) << Record();
    }
    {
        ScriptedServer again({Answers({Ok(other)})}, port);
        EXPECT_EQ(RunOnce(again, Sha256Of(other)), "OK, Update Completed!\r\rClick OK Button to run now?");
        ASSERT_EQ(again.requests().size(), 1u);
        EXPECT_EQ(again.requests()[0].find("Range:"), std::string::npos) << again.requests()[0];
        EXPECT_TRUE(folder.read("Main.exe") == other);
        EXPECT_FALSE(folder.exists(".Main.exe.zelvor-resume"));
    }
    // A record from a build that wrote no digest, under a manifest that gives one: judged by its URL.
    ScriptedServer last({Partial(kFile.substr(10), "bytes 10-39/40")}, port);
    folder.write(".Main.exe.zelvor-part", kFile.substr(0, 10));
    folder.write(".Main.exe.zelvor-resume", "ZelvorUpdate resume 1\nurl=" + base(last) + "Main.exe\nvalidator=\"v1\"\nlength=40\nondisk=10\n");
    EXPECT_EQ(RunOnce(last, Sha256Of(kFile)), "OK, Update Completed!\r\rClick OK Button to run now?");
    ASSERT_EQ(last.requests().size(), 1u);
    EXPECT_NE(last.requests()[0].find("Range: bytes=10-\r\nIf-Range: \"v1\"\r\n"), std::string::npos) << last.requests()[0];
    EXPECT_TRUE(folder.read("Main.exe") == kFile);
}

TEST(ResumeRecordTest, IsWrittenAsANewFileAndNeitherWrittenNorReadThroughALink) {
    TempFolder folder;
    TempFolder outside;
    outside.write("victim", "precious");
    const std::string target = folder / "Main.exe";
    const TResumeRecord record{"http://h/update/Main.exe", "\"v1\"", 40, 10, std::string(64, 'a')};
    const std::string text = "ZelvorUpdate resume 1\nurl=http://h/update/Main.exe\nvalidator=\"v1\"\nlength=40\nondisk=10\nsha256=" +
                             std::string(64, 'a') + "\n";
    for (const char* name : {".Main.exe.zelvor-resnew", ".Main.exe.zelvor-resume"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove(folder / ".Main.exe.zelvor-resume");
        std::filesystem::create_symlink(outside / "victim", folder / name);  // left, or laid there by someone else
        WriteResumeRecord(target, record);
        EXPECT_EQ(outside.read("victim"), "precious") << "written through the link";
        EXPECT_FALSE(std::filesystem::is_symlink(folder / ".Main.exe.zelvor-resume"));
        EXPECT_EQ(folder.read(".Main.exe.zelvor-resume"), text);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / ".Main.exe.zelvor-resnew")));
        const std::optional<TResumeRecord> read = ReadResumeRecord(target);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->Digest, std::string(64, 'a'));
        EXPECT_EQ(read->OnDisk, 10u);
    }
    // A record's name that is a link is no record, whatever it leads to.
    outside.write("record", text);
    std::filesystem::remove(folder / ".Main.exe.zelvor-resume");
    std::filesystem::create_symlink(outside / "record", folder / ".Main.exe.zelvor-resume");
    EXPECT_FALSE(ReadResumeRecord(target).has_value());
}

TEST(ResumeRecordTest, BelongsToAFetchOfItsUrlUnlessTwoDigestsDiffer) {
    const std::string d1(64, '1'), d2(64, '2');
    const struct {
        std::string recorded, manifest, url;
        bool fits;
    } cases[] = {
        {"", "", "http://h/a", true}, {d1, d1, "http://h/a", true}, {d1, d2, "http://h/a", false},
        {"", d1, "http://h/a", true}, {d1, "", "http://h/a", true}, {d1, d1, "http://h/b", false},
    };
    for (const auto& c : cases) {
        const TResumeRecord record{"http://h/a", "\"v\"", std::nullopt, 1, c.recorded};
        EXPECT_EQ(record.IsOf(c.url, c.manifest), c.fits) << c.recorded << " / " << c.manifest << " / " << c.url;
    }
}

TEST_F(PickUpTest, AFileThatGoesOnFromItsCopyIsAskedForOnlyForItsRestAmongFilesAskedForAhead) {
    // One connection, one request per file: had a whole-file request for Main.exe gone ahead once
    // the first answer's header was read, it would take the second answer and nothing would answer
    // the request for Main.exe's rest.
    const std::string part = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-39/40\r\nContent-Length: 30\r\n\r\n" +
                             kFile.substr(10);
    ScriptedServer server({{ScriptStep::receive(), ScriptStep::send(Ok("new first")), ScriptStep::receive(),
                            ScriptStep::send(part), ScriptStep::receive(), ScriptStep::send(Ok("new last")),
                            ScriptStep::receive(), ScriptStep::send(Ok("new after"))}});
    for (const char* name : {"first.txt", "Main.exe", "last.txt", "after.txt"}) folder.write(name, std::string("old ") + name);
    folder.write(".Main.exe.zelvor-part", kFile.substr(0, 10));
    folder.write(".Main.exe.zelvor-resume",
                 "ZelvorUpdate resume 1\nurl=" + base(server) + "Main.exe\nvalidator=\"v1\"\nlength=40\nondisk=10\n");
    Manifest(server, {"first.txt", "Main.exe", "last.txt", "after.txt"});

    Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    EXPECT_TRUE(folder.read("Main.exe") == kFile);
    EXPECT_EQ(folder.read("last.txt"), "new last");
    EXPECT_EQ(folder.read("after.txt"), "new after");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].substr(0, 22), "GET /update/Main.exe H");
    EXPECT_NE(requests[1].find("Range: bytes=10-\r\nIf-Range: \"v1\"\r\n"), std::string::npos) << requests[1];
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(PickUpTest, ACopyThatCannotBeTrustedIsFetchedWhole) {
    const struct {
        const char* what;
        std::function<std::string(const std::string& url)> record;  // the record's text for the file's URL
        std::string partial;
    } cases[] = {
        {"a record of another URL",
         [](const std::string& url) { return "ZelvorUpdate resume 1\nurl=" + url + ".old\nvalidator=\"v1\"\nlength=40\nondisk=10\n"; },
         kFile.substr(0, 10)},
        {"a record that claims more than the copy holds",
         [](const std::string& url) { return "ZelvorUpdate resume 1\nurl=" + url + "\nvalidator=\"v1\"\nlength=40\nondisk=20\n"; },
         kFile.substr(0, 10)},
        {"a damaged record",
         [](const std::string& url) { return "ZelvorUpdate resume 1\nurl=" + url + "\nvalidator=\"v1\"\nondisk=x\n"; },
         kFile.substr(0, 10)},
        {"a record of another format", [](const std::string& url) { return "ZelvorUpdate resume 9\nurl=" + url + "\n"; },
         kFile.substr(0, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server({Answers({Ok(kFile)})});
        folder.write("Main.exe", "old exe");
        folder.write(".Main.exe.zelvor-part", c.partial);
        folder.write(".Main.exe.zelvor-resume", c.record(base(server) + "Main.exe"));
        EXPECT_EQ(RunOnce(server), "OK, Update Completed!\r\rClick OK Button to run now?");
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].find("Range:"), std::string::npos);
        EXPECT_TRUE(folder.read("Main.exe") == kFile);
        EXPECT_FALSE(folder.exists(".Main.exe.zelvor-resume"));
        std::filesystem::remove(folder / "Main.BAK");
    }
}

TEST_F(PickUpTest, AStopOrAWrongCopyLeavesNothingBehind) {
    {
        SCOPED_TRACE("a stop");
        ScriptedServer server({{ScriptStep::receive(),
                                ScriptStep::send("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 40\r\n\r\n" + kFile.substr(0, 10)),
                                ScriptStep::stall()}});
        folder.write("Main.exe", "old exe");
        folder.write("Update.ini", "[HTTP]\nMain=" + base(server) + "Main.exe\n");
        auto form = MakeForm(base(server));
        QTimer::singleShot(300, QtWidgetOf(*form), [&] { form->Close(); });  // answered Yes
        form->Show();
        RunUntil([&] { return app.Terminated(); }) && RunUntilRunEnds(*form);
        RunUntil([] { return false; }, 100);
        EXPECT_FALSE(folder.exists(".Main.exe.zelvor-part"));
        EXPECT_FALSE(folder.exists(".Main.exe.zelvor-resume"));
    }
    {
        SCOPED_TRACE("a copy whose digest does not match");
        ScriptedServer server({Answers({"HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'X')})});
        EXPECT_EQ(RunOnce(server, Sha256Of(kFile)), "Unable to download Main.exe: checksum mismatch.");
        EXPECT_FALSE(folder.exists(".Main.exe.zelvor-part"));
        EXPECT_FALSE(folder.exists(".Main.exe.zelvor-resume"));
    }
}

// ---- Faults of the file system ----

// A small tmpfs over the program folder for one test: a disk that fills up, or one mounted read-only.
// Mounting needs root (CI has it); elsewhere the test says why it is skipped.
class Tmpfs {
public:
    Tmpfs(const std::string& folder, const std::string& options) : FPath(folder) {
        if (::mount("tmpfs", FPath.c_str(), "tmpfs", 0, options.c_str()) == 0)
            FMounted = true;
        else
            FReason = std::strerror(errno);
    }
    ~Tmpfs() {
        if (FMounted) ::umount2(FPath.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return FMounted; }
    const std::string& Reason() const { return FReason; }
    void MakeReadOnly() const { ASSERT_EQ(::mount(nullptr, FPath.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0); }

private:
    std::string FPath;
    bool FMounted = false;
    std::string FReason;
};

TEST_F(RunTest, AFullDiskStopsWithTheSystemsReasonAndLeavesNothingPartial) {
    Tmpfs disk(folder.path(), "size=512k");
    if (!disk.Mounted()) GTEST_SKIP() << "mounting a tmpfs as the program folder needs root: " << disk.Reason();
    const std::string big = std::string(2 << 20, 'B');  // four times what is free
    ScriptedServer server({Answers({Ok("new first"), Ok(big), Ok("new after")})});
    folder.write("first.txt", "old first");
    folder.write("big.dat", std::string(100000, 'b'));
    folder.write("after.txt", "old after");
    Manifest(server, {"first.txt", "big.dat", "after.txt"});
    Files expected = folder.files();

    Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Unable to download big.dat: No space left on device.");
    expected["first.txt"] = "new first";
    expected["first.BAK"] = "old first";
    EXPECT_EQ(folder.files(), expected) << "the present copies intact, no partial file left";
    // after.txt has no digest, so its request never goes ahead: the failure ended the run before it.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].substr(0, requests[1].find(' ', 4)), "GET /update/big.dat");
}

// A program folder the user cannot write, where the system offers administrator rights (a hand-over
// of the test's own stands in for Windows' runas): one box asks; on yes the copy with the rights is
// given the folder and waited for, and on its success this copy starts the first file; on no, a
// refusal of the rights, or a copy that did not complete, nothing is touched and nothing started.
struct HandOver {
    const char* what;
    int answer;                 // to the question
    std::optional<int> code;    // the copy's exit code; none: the rights were refused
    const char* failure;        // the box after the question, if any; FOLDER stands for the program folder
    bool started;
};

class HandOverTest : public RunTest, public ::testing::WithParamInterface<HandOver> {};

TEST_P(HandOverTest, OneBoxAsksAndOnlyTheCopyThatAskedStartsTheProgram) {
    const HandOver& c = GetParam();
    std::unique_ptr<Tmpfs> disk;
    if (::geteuid() == 0) {
        disk = std::make_unique<Tmpfs>(folder.path(), "size=1m");
        if (!disk->Mounted()) GTEST_SKIP() << "a read-only program folder as root needs a tmpfs: " << disk->Reason();
    }
    TempFolder outside;
    ScriptedServer server({Answers({Ok("new")})});
    folder.write("Main.exe", "#!/bin/sh\necho started > \"" + (outside / "marker") + "\"\n");
    ::chmod((folder / "Main.exe").c_str(), 0755);
    Manifest(server, {"Main.exe"});
    const Files before = folder.files();
    if (disk) disk->MakeReadOnly();
    else ::chmod(folder.path().c_str(), 0555);
    std::vector<std::string> handedOver;
    auto form = MakeForm(base(server));
    form->SetElevationForTesting([&](const std::string& programFolder, const std::function<bool()>& keepWaiting) {
        handedOver.push_back(programFolder);
        EXPECT_TRUE(keepWaiting());
        if (!c.code) throw Exception("administrator rights were refused");
        return c.code;
    });
    dialogs.answers = {c.answer};
    form->Show();
    RunUntil([&] { return app.Terminated() || dialogs.shown.size() > 1; });
    RunUntilRunEnds(*form);
    if (c.started) RunUntil([&] { return outside.exists("marker"); }, 5000);
    ::chmod(folder.path().c_str(), 0755);

    std::string name = folder.path();
    name.pop_back();
    ASSERT_GE(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text,
              "The program folder \"" + name + "\" cannot be written with your rights.\r\rUpdate it with administrator rights?");
    EXPECT_EQ(dialogs.shown[0].flags & 0xF, MB_YESNO);
    EXPECT_EQ(dialogs.shown.size(), c.failure ? 2u : 1u);
    if (c.failure && dialogs.shown.size() > 1) {
        std::string failure = c.failure;
        if (const std::size_t at = failure.find("FOLDER"); at != std::string::npos) failure.replace(at, 6, name);
        EXPECT_EQ(dialogs.shown[1].text, failure);
    }
    EXPECT_EQ(handedOver, c.answer == IDYES ? std::vector<std::string>{folder.path()} : std::vector<std::string>{});
    EXPECT_EQ(outside.exists("marker"), c.started);
    EXPECT_EQ(app.Terminated(), c.answer == IDYES && c.code.has_value()) << "the program ends once the copy has";
    EXPECT_TRUE(server.requests().empty()) << "this copy fetches nothing";
    EXPECT_EQ(folder.files(), before);
}

// The copy with the rights updates as any run does, but leaves the start of the first file to the
// copy that asked for it, and tells that one by its exit code whether its run completed.
struct ElevatedRun {
    const char* what;
    std::string answer;
    std::vector<std::string> boxes;
    int exitCode;
    std::string main;
};

class ElevatedRunTest : public RunTest, public ::testing::WithParamInterface<ElevatedRun> {};

TEST_P(ElevatedRunTest, LeavesTheStartToTheCopyThatAskedAndSaysByItsExitCodeHowItEnded) {
    // A first file that fails to start says so in a box: none comes from the copy with the rights.
    const ElevatedRun& c = GetParam();
    ScriptedServer server({Answers({c.answer})});
    folder.write("Main", "old");
    ::chmod((folder / "Main").c_str(), 0755);
    Manifest(server, {"Main"});
    auto form = MakeForm(base(server));
    form->SetElevated();
    form->Show();
    RunUntil([&] { return app.Terminated() || !dialogs.shown.empty(); });
    RunUntilRunEnds(*form);
    std::vector<std::string> boxes;
    for (const ShownBox& box : dialogs.shown) boxes.push_back(box.text);
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(folder.read("Main"), c.main);
    EXPECT_EQ(form->ExitCode(), c.exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ElevatedRunTest,
    ::testing::Values(
        ElevatedRun{"completed", Ok("not a program, though it may be run"),
                    {"OK, Update Completed!\r\rClick OK Button to run now?"}, 0, "not a program, though it may be run"},
        ElevatedRun{"failed", httpResponse(404, "Not Found", ""),
                    {"Unable to download Main: 404 Not Found."}, 1, "old"}),
    [](const auto& info) { return std::string(info.param.what); });

INSTANTIATE_TEST_SUITE_P(
    Cases, HandOverTest,
    ::testing::Values(
        HandOver{"no", IDNO, 0,
                 "Nothing was updated: the program folder \"FOLDER\" cannot be written without administrator rights.", false},
        HandOver{"refused", IDYES, std::nullopt, "Nothing was updated: administrator rights were refused.", false},
        HandOver{"completed", IDYES, 0, nullptr, true},
        HandOver{"not completed", IDYES, 1, nullptr, false}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

// Marks the file at path immutable (no rename over it or of it, even by root), or takes the mark
// back; false where the file system or the process may not.
bool SetImmutable(const std::string& path, bool yes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = yes ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// A file of the list that this user may not replace, in a folder that may be written (here one that
// nobody may rename): where the system offers administrator rights, the same one box asks, naming
// the first such file that needs its new version, before anything is fetched or touched; one that
// holds its new version already needs no rights and is not named.
TEST_F(RunTest, AFileTheRightsKeepFromBeingReplacedAsksForTheRightsBeforeAnything) {
    ScriptedServer server({Answers({Ok("new first"), Ok("new current"), Ok("new locked")})});
    folder.write("first.txt", "old first");
    folder.write("current.dat", "new current");
    folder.write("locked.dat", "old locked");
    folder.write("Update.ini", "[Version]\nVer=2\n[HTTP]\nFile0=" + base(server) + "first.txt\nFile1=" + base(server) +
                                   "current.dat\nFile2=" + base(server) + "locked.dat\n[SHA256]\nFile1=" +
                                   Sha256Of("new current") + "\nFile2=" + Sha256Of("new locked") + "\n");
    if (!SetImmutable(folder / "current.dat", true) || !SetImmutable(folder / "locked.dat", true))
        GTEST_SKIP() << "marking a file immutable needs root and a file system that keeps the mark";
    const Files before = folder.files();
    std::vector<std::string> handedOver;
    auto form = MakeForm(base(server));
    form->SetElevationForTesting([&](const std::string& programFolder, const std::function<bool()>&) {
        handedOver.push_back(programFolder);
        return std::optional<int>(1);
    });
    dialogs.answers = {IDNO};
    form->Show();
    RunUntil([&] { return app.Terminated() || dialogs.shown.size() > 1; });
    RunUntilRunEnds(*form);
    const Files after = folder.files();
    SetImmutable(folder / "current.dat", false);
    SetImmutable(folder / "locked.dat", false);

    std::string name = folder.path();
    name.pop_back();
    std::vector<std::string> boxes;
    for (const ShownBox& box : dialogs.shown) boxes.push_back(box.text);
    EXPECT_EQ(boxes, (std::vector<std::string>{
                         "The file \"locked.dat\" of the program folder \"" + name +
                             "\" cannot be written with your rights.\r\rUpdate it with administrator rights?",
                         "Nothing was updated: the file \"locked.dat\" cannot be written without administrator rights."}));
    EXPECT_TRUE(handedOver.empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(after, before);
}

TEST_F(RunTest, AReadOnlyProgramFolderStopsWithTheSystemsReason) {
    // Root writes into any folder whatever its permission bits; only a read-only mount stops it.
    std::unique_ptr<Tmpfs> disk;
    std::string reason = "Permission denied";
    if (::geteuid() == 0) {
        disk = std::make_unique<Tmpfs>(folder.path(), "size=1m");
        if (!disk->Mounted()) GTEST_SKIP() << "a read-only program folder as root needs a tmpfs: " << disk->Reason();
        reason = "Read-only file system";
    }
    ScriptedServer server({Answers({Ok("new")})});
    folder.write("Main.exe", "old");
    Manifest(server, {"Main.exe"});
    const Files before = folder.files();
    if (disk) {
        disk->MakeReadOnly();
    } else {
        ::chmod(folder.path().c_str(), 0555);
    }

    Run(server);

    ::chmod(folder.path().c_str(), 0755);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Cannot create file \"" + (folder / "Main.exe") + "\". " + reason + ".");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(folder.files(), before);
}

TEST_F(RunTest, AFolderThatCannotBeTakenToDiskFailsTheRunNamingIt) {
    const std::string newMain = "#!/bin/sh\necho started > \"$(dirname \"$0\")/marker\"\n";
    ScriptedServer server({Answers({Ok(newMain), Ok("new tool")})});
    folder.write("Main", "old main");
    ::chmod((folder / "Main").c_str(), 0755);
    folder.write("sub/Tool", "old tool");
    Manifest(server, {"Main", "sub/Tool"});
    FailFolderSync = true;

    Run(server);

    FailFolderSync = false;
    ASSERT_EQ(dialogs.shown.size(), 1u);
    std::string programFolder = folder.path();
    programFolder.pop_back();
    EXPECT_EQ(dialogs.shown[0].text, "Unable to take the folder \"" + programFolder + "\" to disk: Input/output error.");
    EXPECT_FALSE(app.Terminated()) << "no completed update, nothing started";
    EXPECT_EQ(folder.read("sub/Tool"), "new tool") << "the files stay replaced";
}

// Descriptors of this process open on partial copies (a million when not one more can be opened),
// and on anything at all.
int OpenPartialCopies() {
    std::error_code ec;
    const std::filesystem::directory_iterator fds("/proc/self/fd", ec);
    if (ec) return 1 << 20;
    int count = 0;
    for (const auto& entry : fds) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string().find(".zelvor-part") != std::string::npos) ++count;
    }
    return count;
}
int OpenDescriptors() {
    const auto fds = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<int>(std::distance(std::filesystem::begin(fds), std::filesystem::end(fds)));
}

// A disk that takes nothing while the network brings file after file: whether the run then
// completes, or is stopped while it waits.
class SlowDiskTest : public RunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SlowDiskTest, AtMost64CopiesWaitForTheDiskAndTheFetchWaitsWithTheWindowAlive) {
    const bool stop = GetParam();
    constexpr int Count = 150;
    std::vector<std::string> names, bodies;
    for (int i = 0; i < Count; ++i) {
        names.push_back("f" + std::to_string(i));
        bodies.push_back("new " + std::to_string(i));
        folder.write(names.back(), "old " + std::to_string(i));
    }
    ScriptedServer server({OkAnswers(bodies)});
    Manifest(server, names);
    // Room for the copies that may wait, and not for all of them: had they no bound, opening the
    // next copy would fail with "Too many open files".
    rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit before = limit;
    limit.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 100);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    SetHoldDisk(true);
    auto form = MakeForm(base(server));
    int most = 0;
    std::size_t requestsWhileHeld = 0;
    bool full = false;
    QElapsedTimer since;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (requestsWhileHeld > 0) return;
        const int open = OpenPartialCopies();
        most = std::max(most, open);
        if (!full && open >= 64) {
            full = true;
            since.start();
        }
        // Time enough for the run to fetch every file, were it not waiting; then the disk catches up.
        if (full && since.elapsed() > 300) {
            requestsWhileHeld = server.requests().size();
            if (stop) form->Close();  // answered Yes
            SetHoldDisk(false);
        }
    });
    watch.start(1);
    form->Show();
    RunUntil([&] { return app.Terminated() || !dialogs.shown.empty(); });
    RunUntilRunEnds(*form);
    watch.stop();
    SetHoldDisk(false);
    ::setrlimit(RLIMIT_NOFILE, &before);

    EXPECT_LE(most, 64) << "copies open at once";
    EXPECT_GT(requestsWhileHeld, 0u) << "the disk was held until the copies filled the bound";
    EXPECT_LT(requestsWhileHeld, std::size_t(Count)) << "the fetches went on while the disk took nothing";
    const Files after = folder.files();
    for (int i = 0; i < Count; ++i) {
        const bool replaced = !stop || i < 64;
        EXPECT_EQ(after.at(names[i]), (replaced ? "new " : "old ") + std::to_string(i)) << names[i];
        EXPECT_EQ(after.count(names[i] + ".BAK"), replaced ? 1u : 0u) << names[i];
        EXPECT_EQ(after.count("." + names[i] + ".zelvor-part"), 0u) << names[i];
    }
    if (stop) {
        EXPECT_TRUE(app.Terminated());
        EXPECT_EQ(dialogs.shown.size(), 1u) << "the question only";
    } else {
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowDiskTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Stopped" : "Completed"; });

// A target or its backup name that is a symbolic link: the link itself is the present copy. It is
// replaced, and kept as the backup; nothing is ever written through it to where it leads.
struct LinkCase {
    const char* what;
    std::string name;  // Main.exe or Main.BAK is the link
    std::string leadsTo;  // "OUT/..." inside the folder outside, anything else relative to the program folder
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.what; }

class LinkTest : public RunTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkTest, TheLinkIsReplacedAndNothingIsWrittenThroughIt) {
    const LinkCase& c = GetParam();
    TempFolder outside;
    outside.write("real.exe", "outside copy");
    outside.write("dir/kept", "in a folder outside");
    folder.write("Real.exe", "inside copy");
    std::filesystem::create_directory(folder / "adir");
    const std::string destination =
        c.leadsTo.rfind("OUT/", 0) == 0 ? outside.path() + c.leadsTo.substr(4) : c.leadsTo;
    if (c.name != "Main.exe") folder.write("Main.exe", "old exe");
    ScriptedServer server({Answers({Ok("new exe")})});
    Manifest(server, {"Main.exe"});
    const Files outsideBefore = outside.files();
    Files expected = folder.files();
    std::filesystem::create_symlink(destination, folder / c.name);

    Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u) << c.what;
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?") << c.what;
    EXPECT_EQ(outside.files(), outsideBefore) << c.what << ": written through the link";
    EXPECT_FALSE(std::filesystem::is_symlink(folder / "Main.exe")) << c.what;
    if (c.name == "Main.exe") {
        // The backup is the link as it was, leading where it led.
        ASSERT_TRUE(std::filesystem::is_symlink(folder / "Main.BAK")) << c.what;
        EXPECT_EQ(std::filesystem::read_symlink(folder / "Main.BAK").string(), destination) << c.what;
        expected["Main.exe"] = "new exe";
        EXPECT_EQ(folder.files(), expected) << c.what;
    } else {
        // A stale backup link is deleted like any older backup, not followed.
        expected["Main.exe"] = "new exe";
        expected["Main.BAK"] = "old exe";
        EXPECT_FALSE(std::filesystem::is_symlink(folder / "Main.BAK")) << c.what;
        EXPECT_EQ(folder.files(), expected) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkTest,
    ::testing::Values(LinkCase{"the target leads to a file outside", "Main.exe", "OUT/real.exe"},
                      LinkCase{"the target leads to a file inside", "Main.exe", "Real.exe"},
                      LinkCase{"the target leads to a folder", "Main.exe", "OUT/dir"},
                      LinkCase{"the target leads nowhere", "Main.exe", "OUT/gone"},
                      LinkCase{"the backup name leads nowhere", "Main.BAK", "OUT/gone"},
                      LinkCase{"the backup name leads to a file outside", "Main.BAK", "OUT/real.exe"},
                      LinkCase{"the backup name leads to a folder inside", "Main.BAK", "adir"}));

// ---- What an interrupted run left behind ----

TEST_F(RunTest, PartialCopiesLeftByAnInterruptedRunAreRemovedBeforeTheFirstFetch) {
    // The run stops at its first file; the partial copies of files it never reaches go all the same.
    ScriptedServer server({Answers({httpResponse(404, "Not Found", "")})});
    folder.write("a.txt", "old a");
    folder.write("sub/b.txt", "old b");
    Manifest(server, {"a.txt", "sub/b.txt", "c.txt"});
    const Files before = folder.files();
    for (const char* stale : {".a.txt.zelvor-part", "sub/.b.txt.zelvor-part", ".c.txt.zelvor-part", "sub/.b.txt.zelvor-backup"})
        folder.write(stale, "half a copy from a killed run");
    folder.write(".other.zelvor-part", "not of a listed file: not this run's to judge");
    std::filesystem::create_directories(folder / ".d.txt.zelvor-part");  // a folder, even of a listed name, stays
    folder.write("Update.ini", folder.read("Update.ini") + "File3=" + base(server) + "d.txt\n");
    Files expected = before;
    expected["Update.ini"] = folder.read("Update.ini");
    expected[".other.zelvor-part"] = "not of a listed file: not this run's to judge";

    Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Unable to download a.txt: 404 Not Found.");
    EXPECT_EQ(folder.files(), expected);
    EXPECT_TRUE(std::filesystem::is_directory(folder / ".d.txt.zelvor-part"));
}

// ---- Hostile manifests ----

// Deterministic bytes that look like nothing: every value but NUL (or with it).
std::string Garbage(std::size_t size, bool withNul) {
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
        if (!withNul && c == '\0') c = '\x01';
    }
    return s;
}

// ASCII text as UTF-16 of either byte order.
std::string Utf16(const std::string& ascii, bool bigEndian) {
    std::string s;
    for (char c : ascii) {
        s += bigEndian ? '\0' : c;
        s += bigEndian ? c : '\0';
    }
    return s;
}

struct HostileManifest {
    const char* what;
    // The manifest's bytes, from the update's base URL and a folder outside the program folder.
    std::function<std::string(const std::string& base, const std::string& outside)> bytes;
    std::size_t rows;
    std::vector<std::string> fetched;  // asked for, in order, each then holding "new NAME"
    std::string box;                   // the one box's text, "{F}" standing for the program folder
    bool boxIsPrefix = false;
};

void PrintTo(const HostileManifest& c, std::ostream* os) { *os << c.what; }

class HostileManifestTest : public RunTest, public ::testing::WithParamInterface<HostileManifest> {};

TEST_P(HostileManifestTest, NothingOutsideIsTouchedAndNothingIsLost) {
    const HostileManifest& c = GetParam();
    TempFolder outside;
    std::vector<std::string> answers;
    for (const std::string& name : c.fetched) answers.push_back(Ok("new " + name));
    answers.push_back(httpResponse(404, "Not Found", ""));  // for the fetch after the last expected one
    ScriptedServer server({Answers(answers)});
    folder.write("one.txt", "old one");
    folder.write("Update.ini", c.bytes(base(server), outside.path()));
    Files expected = folder.files();

    auto form = Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    std::string box = c.box;
    if (const auto at = box.find("{F}"); at != std::string::npos) box.replace(at, 3, folder.path());
    if (c.boxIsPrefix) {
        EXPECT_EQ(dialogs.shown[0].text.substr(0, box.size()), box);
    } else {
        EXPECT_EQ(dialogs.shown[0].text, box);
    }
    EXPECT_EQ(static_cast<std::size_t>(form->FileListView->ItemCount()), c.rows);
    std::size_t requests = c.fetched.size() + (box.rfind("Unable to download", 0) == 0 ? 1 : 0);
    EXPECT_EQ(server.requests().size(), requests);
    for (const std::string& name : c.fetched) {
        if (name == "one.txt") expected["one.BAK"] = "old one";
        expected[name] = "new " + name;
    }
    EXPECT_EQ(folder.files(), expected);
    EXPECT_TRUE(outside.files().empty());
}

const std::string kCompleted = "OK, Update Completed!\r\rClick OK Button to run now?";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileManifestTest,
    ::testing::Values(
        HostileManifest{"binary garbage", [](auto&, auto&) { return Garbage(64 * 1024, false); }, 0, {}, kCompleted},
        HostileManifest{"binary garbage after the section",
                        [](auto&, auto&) { return "[HTTP]\n" + Garbage(64 * 1024, true); }, 0, {},
                        "The file \"{F}Update.ini\" is damaged: it contains a NUL byte."},
        // Read up to the NUL, the list would end at one.txt and the run say it completed.
        HostileManifest{"a NUL byte between entries",
                        [](const std::string& b, auto&) {
                            return "[HTTP]\nA=" + b + "one.txt\n" + std::string(1, '\0') + "\nB=" + b + "two.txt\n";
                        },
                        0, {}, "The file \"{F}Update.ini\" is damaged: it contains a NUL byte."},
        // Read as bytes, UTF-16 text is cut at its first NUL or holds no entry at all.
        HostileManifest{"UTF-16, little-endian with a byte order mark",
                        [](const std::string& b, auto&) { return "\xFF\xFE" + Utf16("[HTTP]\r\nA=" + b + "one.txt\r\n", false); },
                        0, {}, "The file \"{F}Update.ini\" is UTF-16 text: it must be saved as UTF-8."},
        HostileManifest{"UTF-16, big-endian with a byte order mark",
                        [](const std::string& b, auto&) { return "\xFE\xFF" + Utf16("[HTTP]\nA=" + b + "one.txt\n", true); },
                        0, {}, "The file \"{F}Update.ini\" is UTF-16 text: it must be saved as UTF-8."},
        HostileManifest{"UTF-16 without a byte order mark",
                        [](const std::string& b, auto&) { return Utf16("; Zelvor\r\n[HTTP]\r\nA=" + b + "one.txt\r\n", false); },
                        0, {}, "The file \"{F}Update.ini\" is UTF-16 text: it must be saved as UTF-8."},
        HostileManifest{"UTF-16 with a byte order mark and no NUL byte",
                        [](auto&, auto&) { return std::string("\xFF\xFE\x2D\x4E\x87\x65"); },  // U+4E2D U+6587
                        0, {}, "The file \"{F}Update.ini\" is UTF-16 text: it must be saved as UTF-8."},
        HostileManifest{"a 10 MB line",
                        [](const std::string& b, auto&) {
                            return "[HTTP]\nBig=" + b + std::string(10 << 20, 'n') + "\nOne=" + b + "one.txt\n";
                        },
                        2, {}, "Cannot create file \"{F}nnnnnnnn", true},
        HostileManifest{"a 10 MB comment",
                        [](const std::string& b, auto&) {
                            return ";" + std::string(10 << 20, 'c') + "\n[HTTP]\nOne=" + b + "one.txt\n";
                        },
                        1, {"one.txt"}, kCompleted},
        HostileManifest{"100,000 entries",
                        [](const std::string& b, auto&) {
                            std::string s = "[HTTP]\n";
                            for (int i = 0; i < 100000; ++i) s += "F=" + b + "f" + std::to_string(i) + "\n";
                            return s;
                        },
                        100000, {"f0", "f1"}, "Unable to download f2: 404 Not Found."},
        // Refused before anything is fetched, also the good names before the bad one.
        HostileManifest{"a name with ..",
                        [](const std::string& b, auto&) { return "[HTTP]\nA=" + b + "one.txt\nB=" + b + "sub/../../escape.txt\n"; },
                        2, {}, "Unable to update \"sub/../../escape.txt\": the name leads outside the program folder."},
        HostileManifest{"a name that is ..",
                        [](const std::string& b, auto&) { return "[HTTP]\nA=" + b + "one.txt\nB=" + b + "..\n"; },
                        2, {}, "Unable to update \"..\": the name leads outside the program folder."},
        HostileManifest{"an absolute name",
                        [](const std::string& b, const std::string& out) {
                            return "[HTTP]\nA=" + b + "one.txt\nB=" + b + out + "abs.txt\n";
                        },
                        2, {}, "Unable to update \"/", true},
        // Control characters are bytes of a name like any other: the file gets exactly that name.
        HostileManifest{"control characters",
                        [](const std::string& b, auto&) {
                            return "[HTTP]\nA=" + b + "c\x01t\x1bl\x7f.txt\nB=" + b + "tab\tin\x0b.txt\n";
                        },
                        2, {"c\x01t\x1bl\x7f.txt", "tab\tin\x0b.txt"}, kCompleted},
        // A line break ends the entry; the rest of that line is no entry, and no name holds a break.
        HostileManifest{"a name with a newline",
                        [](const std::string& b, auto&) {
                            return "[HTTP]\nA=" + b + "one.txt\nline.txt\nB=" + b + "cr\rpart.txt\n";
                        },
                        2, {"one.txt", "cr"}, kCompleted}));

}  // namespace

// The box for a file that another program holds: the programs as the system names them, or, where
// it names nobody, only that the file is in use.
TEST(HeldFileMessageTest, NamesTheHoldersAsTheSystemGivesThem) {
    const struct {
        std::vector<std::string> holders;
        const char* text;
    } cases[] = {
        {{"Zelvor (process 1234)"},
         "\"Zelvor.dll\" is in use by Zelvor (process 1234). Close it, then choose Retry; Cancel stops the update."},
        {{"Zelvor (process 1234)", "Scanner (process 88)"},
         "\"Zelvor.dll\" is in use by Zelvor (process 1234) and Scanner (process 88). Close them, then choose Retry; "
         "Cancel stops the update."},
        {{"A (process 1)", "B (process 2)", "C (process 3)"},
         "\"Zelvor.dll\" is in use by A (process 1), B (process 2) and C (process 3). Close them, then choose Retry; "
         "Cancel stops the update."},
        {{}, "\"Zelvor.dll\" is in use by another program. Close it, then choose Retry; Cancel stops the update."},
    };
    for (const auto& c : cases) EXPECT_EQ(HeldFileMessage("Zelvor.dll", c.holders), c.text);
}
