// The update run in a program folder of its own against a scripted server: what each file and its
// backup hold afterwards, for a completed run, for every way a run can fail, and for a stop.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include "FormFixture.h"
#include "ScriptedServer.h"
#include "platform/Gauge.h"
#include "platform/ListView.h"

namespace {

using Files = std::map<std::string, std::string>;

std::string Ok(const std::string& body) { return httpResponse(200, "OK", body); }

// One kept-alive connection answering each request in turn.
ConnectionScript Answers(const std::vector<std::string>& responses) {
    ConnectionScript script;
    for (const std::string& r : responses) {
        script.push_back(ScriptStep::receive());
        script.push_back(ScriptStep::send(r));
    }
    return script;
}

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
        form->show();
        RunUntil([&] { return app.Terminated() || !dialogs.shown.empty(); });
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
    EXPECT_FALSE(form->btn_Update->isEnabled());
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

TEST_F(RunTest, EmptyBodyAndNoContentCountAsFetched) {
    ScriptedServer server({Answers({"HTTP/1.1 204 No Content\r\n\r\n", Ok("")})});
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
    EXPECT_FALSE(form->btn_Update->isEnabled());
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
    form->show();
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
    EXPECT_FALSE(form->btn_Update->isEnabled());
    EXPECT_TRUE(server.requests().empty()) << c.what;
    EXPECT_EQ(folder.files(), before) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, FileFailureTest,
                         ::testing::Values(FileFailure{"missing subfolder", "missing/Tool.dll", "No such file or directory"},
                                           FileFailure{"a folder", "adir", "Is a directory"},
                                           FileFailure{"the program folder itself", "", "Is a directory"}));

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

// ---- The backup ----

TEST_F(RunTest, FailedBackupKeepsThePresentCopyAndLetsTheUserRetry) {
    ScriptedServer server({Answers({Ok("new exe"), Ok("new exe again"), Ok("new dll")})});
    folder.write("Main.exe", "old exe");
    folder.write("Main.dll", "old dll");
    folder.write("Main.BAK/blocker", "a folder where the backup should go");
    Manifest(server, {"Main.exe", "Main.dll"});
    const Files before = folder.files();

    auto form = Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Unable to create backup file.");
    EXPECT_EQ(dialogs.shown[0].caption, "Zelvorupdate");
    EXPECT_TRUE(form->btn_Update->isEnabled());
    EXPECT_EQ(folder.files(), before) << "the new copy was discarded";
    // The run does not start again by itself...
    RunUntil([] { return false; }, 300);
    EXPECT_EQ(server.requests().size(), 1u);
    // ...but a click on Update does, from the first row.
    std::filesystem::remove_all(folder / "Main.BAK");
    dialogs.shown.clear();
    form->btn_Update->click();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    EXPECT_EQ(folder.read("Main.exe"), "new exe again");
    EXPECT_EQ(folder.read("Main.dll"), "new dll");
    EXPECT_EQ(folder.read("Main.BAK"), "old dll");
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

}  // namespace
