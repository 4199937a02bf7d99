// The run log: the lines a run's events make, what a trimmed log keeps, the log file in the user's
// state folder (made where missing, never through a link, trimmed through a copy that a kill cannot
// leave half done), and the log of a whole run of the window against a scripted server.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
// g++ 12 at -O1 (the AddressSanitizer build) warns of an uninitialized std::function inside <regex>
// itself, a false positive of the compiler's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FormFixture.h"
#include "ScriptedServer.h"
#include "TempFolder.h"
#include "core/RunLog.h"
#include "platform/Digest.h"

namespace {

using namespace std::chrono_literals;

std::string Sha256Hex(const std::string& bytes) {
    TSha256 digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.HexDigest();
}

struct MemoryLines : TLogLines {
    std::vector<std::string> lines;
    int blocks = 0;
    void BeginBlock() override { ++blocks; }
    void Line(const std::string& line) override { lines.push_back(line); }
};

// A clock that the test moves on.
struct TestClock {
    std::chrono::system_clock::time_point now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + 17h + 9min + 41s;
    TRunLog::TClock clock() {
        return [this] { return now; };
    }
};

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

TEST(RunLogLines, ARunsEventsMakeOneBlockOfTimedLines) {
    MemoryLines out;
    TestClock time;
    TRunLog log(&out, {}, time.clock());
    log.BeginRun("/opt/zelvor/");
    log.Manifest("Ver=2.0", "MCowBQYDK2VwAyEA");
    log.Proxy("");
    log.Proxy("");  // said again before the next request: written once
    log.UpToDate("Zelvor");
    time.now += 2s;
    log.Retry("data/big.pak", 1, 1000ms, "the connection was reset");
    log.Resumed("data/big.pak", 65536);
    log.Fetched("data/big.pak", 1048576, true);
    log.Proxy("proxy.example");
    log.Fetched("new.txt", 12, false);
    log.Assembled("Zelvor.dll", 40, 38, 8192);
    log.Failed("last.bin", "the server answered 404 Not Found");
    log.Box("OK, Update Completed!\r\rClick OK Button to run now?");
    log.Box("File not download Completed, Aborted\xEF\xBC\x9F", "No");
    log.Note("odd\x01name\tx", "a line\nbreak");
    time.now += 1500ms;
    log.EndRun("completed");
    log.EndRun("completed");  // a run ends once
    EXPECT_EQ(out.blocks, 1);
    const std::vector<std::string> expected = {
        "=== ZelvorUpdate run of 2026-12-17 17:09:41 UTC",
        "17:09:41 program folder /opt/zelvor/",
        "17:09:41 manifest [Version] Ver=2.0, signed, checked with the key MCowBQYDK2VwAyEA",
        "17:09:41 proxy none, direct",
        "17:09:41 Zelvor: up to date",
        "17:09:43 data/big.pak: the connection was reset; retry 1 after 1.0 s",
        "17:09:43 data/big.pak: resumed from byte 65536",
        "17:09:43 data/big.pak: fetched, 1048576 bytes in all with those resumed",
        "17:09:43 proxy proxy.example",
        "17:09:43 new.txt: fetched whole, 12 bytes",
        "17:09:43 Zelvor.dll: assembled from 40 blocks (38 from the present copy), 8192 bytes fetched",
        "17:09:43 last.bin: failed: the server answered 404 Not Found",
        "17:09:43 box \"OK, Update Completed! Click OK Button to run now?\"",
        "17:09:43 box \"File not download Completed, Aborted\xEF\xBC\x9F\", answered No",
        "17:09:43 odd?name?x: a line break",
        "17:09:44 ended: completed, after 3.5 s",
    };
    EXPECT_EQ(out.lines, expected);
}

TEST(RunLogLines, AnUnsignedManifestWithoutVersionAndANewRunsProxyLine) {
    MemoryLines out;
    TestClock time;
    TRunLog log(&out, {}, time.clock());
    log.BeginRun("/p/");
    log.Manifest("", "");
    log.Proxy("");
    log.EndRun("failed");
    // The next run says its proxy again, even the same one.
    log.BeginRun("/p/");
    log.Proxy("");
    EXPECT_EQ(out.blocks, 2);
    EXPECT_EQ(out.lines[2], "17:09:41 manifest without [Version], unsigned (this build checks no signature)");
    EXPECT_EQ(out.lines.back(), "17:09:41 proxy none, direct");
    EXPECT_EQ(std::count(out.lines.begin(), out.lines.end(), "17:09:41 proxy none, direct"), 2);
}

TEST(RunLogLines, ALongNameIsShortenedBetweenCharactersAndABlockPastItsCapOnlyCountsItsLines) {
    MemoryLines out;
    TestClock time;
    TLogLimits limits;
    limits.BlockBytes = 4096;
    TRunLog log(&out, limits, time.clock());
    log.BeginRun("/p/");
    // 2-byte characters all along: a cut at a byte count would split one.
    std::string name;
    for (int i = 0; i < 3000; ++i) name += "\xC3\xA9";
    log.UpToDate(name);
    ASSERT_EQ(out.lines.size(), 3u);
    const std::string& line = out.lines[2];
    EXPECT_LE(line.size(), 1100u);
    EXPECT_NE(line.find("\xE2\x80\xA6"), std::string::npos);
    EXPECT_TRUE(line.size() >= 14 && line.compare(line.size() - 12, 12, ": up to date") == 0) << line;
    // Every byte of the line is part of a whole UTF-8 character: no lone lead or continuation byte.
    for (std::size_t i = 9; i < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
        ASSERT_NE(length, 0u) << "a broken character at byte " << i;
        for (std::size_t k = 1; k < length; ++k)
            ASSERT_EQ(static_cast<unsigned char>(line[i + k]) & 0xC0, 0x80) << "at byte " << i + k;
        i += length;
    }
    for (int i = 0; i < 1000; ++i) log.UpToDate("file" + std::to_string(i));
    log.EndRun("completed");
    std::size_t bytes = 0;
    for (const std::string& l : out.lines) bytes += l.size() + 1;
    EXPECT_LE(bytes, limits.BlockBytes + 200);
    ASSERT_GE(out.lines.size(), 2u);
    const std::size_t written = out.lines.size() - 5;  // header, folder, the long name, the two last lines
    EXPECT_EQ(out.lines[out.lines.size() - 2], "17:09:41 " + std::to_string(1000 - written) + " further lines left out");
    EXPECT_EQ(out.lines.back(), "17:09:41 ended: completed, after 0.0 s");
}

// A log of runs named by their letters, each block "=== X" and one line "X".
std::string Runs(const std::string& letters) {
    std::string log;
    for (char c : letters) log += std::string("=== ") + c + "\n" + c + "\n";
    return log;
}

TEST(RunLogTrim, KeepsTheLatestWholeRunsThatFit) {
    TLogLimits limits;
    limits.EarlierRuns = 4;
    limits.EarlierBytes = 50;  // each run of Runs() is 8 bytes
    struct Case {
        std::string log, kept;
    } cases[] = {
        {"", ""},
        {Runs("ab"), Runs("ab")},
        {Runs("abcd"), Runs("abcd")},
        {Runs("abcdefg"), Runs("defg")},
        // Text before the first run belongs to none, and goes.
        {"left over\n" + Runs("ab"), Runs("ab")},
        // A line cut short by a kill gets its end; a line that only looks like a run's start inside
        // another is no start.
        {Runs("ab") + "b2 === c", Runs("ab") + "b2 === c\n"},
        // The bytes decide too: the latest run too large for them leaves nothing.
        {Runs("ab") + "=== c\n" + std::string(60, 'x') + "\n", ""},
        {Runs("a") + "=== b\n" + std::string(30, 'x') + "\n" + Runs("c"), "=== b\n" + std::string(30, 'x') + "\n" + Runs("c")},
    };
    for (const Case& c : cases) EXPECT_EQ(KeptLogTail(c.log, limits), c.kept) << c.log;
}

class LogFileTest : public ::testing::Test {
protected:
    TempFolder folder;
    std::string path() const { return folder / "state/ZelvorUpdate/update.log"; }

    // Writes one run's block of `lines` lines through a TLogFile of its own, as a run of the program.
    void WriteRun(const std::string& tag, int lines = 1, TLogLimits limits = {}) {
        TLogFile file(path(), limits);
        TRunLog log(&file, limits);
        log.BeginRun("/" + tag + "/");
        for (int i = 0; i < lines; ++i) log.UpToDate(tag + std::to_string(i));
        log.EndRun("completed");
    }
    std::vector<std::string> Folders() const {
        std::vector<std::string> found;
        for (const std::string& line : SplitLines(folder.read("state/ZelvorUpdate/update.log")))
            if (line.find(" program folder ") != std::string::npos) found.push_back(line.substr(line.rfind(' ') + 1));
        return found;
    }
};

TEST_F(LogFileTest, MakesItsFolderAndKeepsTheLastFiveRuns) {
    for (const char* tag : {"r1", "r2", "r3", "r4", "r5", "r6", "r7"}) WriteRun(tag);
    EXPECT_EQ(Folders(), (std::vector<std::string>{"/r3/", "/r4/", "/r5/", "/r6/", "/r7/"}));
    struct stat info {};
    ASSERT_EQ(::stat((folder / "state/ZelvorUpdate").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u) << "the log is its owner's alone";
    EXPECT_FALSE(folder.exists("state/ZelvorUpdate/update.log.new"));
}

TEST_F(LogFileTest, KeepsAtMostItsBytesWhateverTheRunsWrote) {
    TLogLimits limits;
    limits.EarlierBytes = 6000;
    limits.BlockBytes = 3000;
    for (int run = 0; run < 12; ++run) WriteRun("r" + std::to_string(run), 200, limits);
    const std::uintmax_t size = std::filesystem::file_size(path());
    EXPECT_LE(size, limits.EarlierBytes + limits.BlockBytes + 200);
    const std::vector<std::string> folders = Folders();
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.back(), "/r11/");
    EXPECT_LT(folders.size(), 5u);
}

TEST_F(LogFileTest, ALinkAtTheLogsNameIsNeverWrittenThroughAndNothingFails) {
    std::filesystem::create_directories(folder / "state/ZelvorUpdate");
    folder.write("elsewhere.txt", "not the log's\n");
    std::filesystem::create_symlink(folder / "elsewhere.txt", path());
    WriteRun("r1");
    EXPECT_EQ(folder.read("elsewhere.txt"), "not the log's\n");
    EXPECT_TRUE(std::filesystem::is_symlink(path()));
}

TEST_F(LogFileTest, AStateFolderThatCannotBeMadeLosesTheLinesAndNothingElse) {
    folder.write("state", "a file where the folder should be");
    EXPECT_NO_THROW(WriteRun("r1"));
    EXPECT_EQ(folder.read("state"), "a file where the folder should be");
}

TEST_F(LogFileTest, AKillInTheMiddleOfTheTrimLeavesTheWholeLogAndTheNextRunTrimsIt) {
    for (const char* tag : {"r1", "r2", "r3", "r4", "r5"}) WriteRun(tag);
    const std::string before = folder.read("state/ZelvorUpdate/update.log");
    // A run killed after writing the trimmed copy, before its rename: the process ends there, nothing
    // of it cleaning up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TLogFile::SetBeforeRenameForTesting([] { ::_exit(7); });
        WriteRun("killed");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "the kill came before the rename";
    EXPECT_EQ(folder.read("state/ZelvorUpdate/update.log"), before);
    EXPECT_TRUE(folder.exists("state/ZelvorUpdate/update.log.new"));
    // A line cut short by another kill, at the end.
    {
        std::ofstream append(path(), std::ios::app | std::ios::binary);
        append << "17:00:00 half a li";
    }
    WriteRun("r6");
    EXPECT_FALSE(folder.exists("state/ZelvorUpdate/update.log.new"));
    EXPECT_EQ(Folders(), (std::vector<std::string>{"/r2/", "/r3/", "/r4/", "/r5/", "/r6/"}));
    // The cut line ended before the next run's first.
    const std::vector<std::string> lines = SplitLines(folder.read("state/ZelvorUpdate/update.log"));
    const auto header = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("/r6/") != std::string::npos; });
    ASSERT_NE(header, lines.begin());
    EXPECT_EQ(*(header - 2), "17:00:00 half a li");
    EXPECT_EQ((header - 1)->substr(0, 4), "=== ");
}

// The state folder as the window finds it: $XDG_STATE_HOME where it is absolute, else ~/.local/state.
TEST(StateFolder, FollowsTheXdgRules) {
    const std::string savedState = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    struct Case {
        const char* state;
        const char* home;
        std::string folder;
    } cases[] = {
        {"/var/x", "/home/u", "/var/x/"},
        {"/var/x/", "/home/u", "/var/x/"},
        {"relative/x", "/home/u", "/home/u/.local/state/"},
        {nullptr, "/home/u", "/home/u/.local/state/"},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        c.state ? ::setenv("XDG_STATE_HOME", c.state, 1) : ::unsetenv("XDG_STATE_HOME");
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        EXPECT_EQ(UserStateFolder(), c.folder) << (c.state ? c.state : "(unset)");
        EXPECT_EQ(TLogFile::DefaultPath(), c.folder.empty() ? "" : c.folder + "ZelvorUpdate/update.log");
    }
    savedState.empty() ? ::unsetenv("XDG_STATE_HOME") : ::setenv("XDG_STATE_HOME", savedState.c_str(), 1);
    savedHome.empty() ? ::unsetenv("HOME") : ::setenv("HOME", savedHome.c_str(), 1);
}

// ---- The log of a whole run of the window ----

class WindowRunLog : public FormFixture {
protected:
    TempFolder state;
    WindowRunLog() { ::setenv("XDG_STATE_HOME", state.path().c_str(), 1); }

    std::vector<std::string> LogLines() const { return SplitLines(state.read("ZelvorUpdate/update.log")); }

    void Run(const ScriptedServer& server) {
        auto form = MakeForm(server.url("/update/"));
        form->Show();
        ASSERT_TRUE(RunUntil([&] { return app.Terminated() || !dialogs.shown.empty(); }));
        ASSERT_TRUE(RunUntilRunEnds(*form));
    }
};

// Each line against its pattern, in order, after the time of day.
void ExpectLines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
    ASSERT_EQ(lines.size(), patterns.size()) << ::testing::PrintToString(lines);
    ASSERT_TRUE(std::regex_match(lines[0], std::regex(patterns[0]))) << lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex("\\d\\d:\\d\\d:\\d\\d " + patterns[i]))) << lines[i] << "\nagainst " << patterns[i];
}

TEST_F(WindowRunLog, ACurrentFileARetriedOneAndTheCompletionBox) {
    const std::string current = "the current copy";
    folder.write("current.txt", current);
    ScriptedServer server({
        {ScriptStep::receive(), ScriptStep::reset()},
        Answers({httpResponse(200, "OK", "twelve bytes")}),
    });
    folder.write("Update.ini", "[Version]\nVer=2.0\n[HTTP]\nA=" + server.url("/update/current.txt") + "\nB=" +
                                   server.url("/update/new.txt") + "\n[SHA256]\nA=" + Sha256Hex(current) + "\n");
    Run(server);
    EXPECT_EQ(folder.read("new.txt"), "twelve bytes");
    ExpectLines(LogLines(), {
        "=== ZelvorUpdate run of \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC",
        "program folder " + folder.path(),
        "manifest \\[Version\\] Ver=2\\.0, unsigned \\(this build checks no signature\\)",
        "proxy none, direct",
        "current\\.txt: up to date",
        "new\\.txt: .+; retry 1 after 0\\.0 s",
        "new\\.txt: fetched whole, 12 bytes",
        "box \"OK, Update Completed! Click OK Button to run now\\?\"",
        "ended: completed, after \\d+\\.\\d s",
    });
}

TEST_F(WindowRunLog, AFailedFileItsBoxAndAnUnreadableManifestsRunOfItsOwn) {
    ScriptedServer server({Answers({httpResponse(404, "Not Found", "")})});
    folder.write("Update.ini", "[HTTP]\nA=" + server.url("/update/gone.bin") + "\n");
    Run(server);
    ExpectLines(LogLines(), {
        "=== ZelvorUpdate run of .+",
        "program folder .+",
        "manifest without \\[Version\\], unsigned .+",
        "proxy none, direct",
        "gone\\.bin: failed: (.*404.*)",
        "box \"Unable to download gone\\.bin: .*404.*\\.\"",
        "ended: failed, after .+",
    });
    // Without a manifest: a block of its own with the box that says so, and no update.
    std::filesystem::remove(folder / "Update.ini");
    const std::size_t before = LogLines().size();
    Run(server);
    const std::vector<std::string> lines = LogLines();
    ExpectLines({lines.begin() + static_cast<long>(before), lines.end()}, {
        "=== ZelvorUpdate run of .+",
        "program folder .+",
        "box \"Cannot open file .+Update\\.ini.+\"",
        "ended: failed: the manifest could not be read, after .+",
    });
}

TEST_F(WindowRunLog, ALogThatCannotBeWrittenChangesNothingOfTheRun) {
    state.write("ZelvorUpdate", "a file where the log's folder should be");
    ScriptedServer server({Answers({httpResponse(200, "OK", "new bytes")})});
    folder.write("Update.ini", "[HTTP]\nA=" + server.url("/update/a.txt") + "\n");
    Run(server);
    EXPECT_EQ(folder.read("a.txt"), "new bytes");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    EXPECT_EQ(state.read("ZelvorUpdate"), "a file where the log's folder should be");
}

}  // namespace
