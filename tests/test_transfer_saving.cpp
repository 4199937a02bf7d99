// What a run leaves out of its transfers: files whose present copy already holds the new version are
// neither fetched nor touched; the check of present copies on its own.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <QTimer>

#include "core/CurrentCheck.h"
#include "FormFixture.h"
#include "core/ResumeRecord.h"
#include "ScriptedServer.h"
#include "platform/Digest.h"
#include "platform/FileOps.h"
#include "platform/ListView.h"

namespace {

std::string Sha256Of(const std::string& bytes) {
    TSha256 digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.HexDigest();
}

// ---- Leftovers of an interrupted run ----

TEST(LeftoverScanTest, FindsEveryKindOfLeftoverByItsTargetAndNothingElse) {
    TempFolder folder;
    // At 240 characters the name is long enough that its hidden partial name is shortened, which
    // this case checks.
    const std::string longName(240, 'n');  // its hidden names are shortened and carry a digest of it
    // Same length as longName and differing only in its last character, so the scan has to tell
    // the two apart and must report nothing for this one.
    const std::string other = longName.substr(1) + "m";
    folder.write("present.bin", "the present copy");
    folder.write("plain", "a file, not a folder");
    std::filesystem::create_directory(folder / "sub");
    // Creates an empty file at the given path. An ASSERT failure inside the lambda returns only
    // from the lambda, so the test goes on with the remaining cases.
    const auto leftover = [&](const std::string& name) {
        const std::string path = name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr) << path;
        std::fclose(file);
    };
    leftover(PartialFileName(folder / "partial.bin"));
    leftover(ResumeRecordName(folder / "recorded.bin"));
    leftover(folder / ".half.bin.zelvor-resnew");  // a record being written when the run ended
    leftover(PartialFileName(folder / "sub/deep.bin"));
    leftover(PartialFileName(folder / longName));
    struct Case {
        std::string target;
        bool mayHave;
    };
    // Each target is paired with whether the scan should report a leftover for it. The first five
    // match the leftovers made above, and the rest must come back false.
    const Case cases[] = {
        {folder / "partial.bin", true},  {folder / "recorded.bin", true}, {folder / "half.bin", true},
        {folder / "sub/deep.bin", true}, {folder / longName, true},       {folder / other, false},
        {folder / "present.bin", false}, {folder / "sub/other.bin", false},
        {folder / "gone/x.bin", false},  // a folder that is not there holds nothing
        {folder / "plain/x.bin", false}, // nor does a file taken for a folder
    };
    TLeftoverScan scan;
    // The message drops the folder prefix and shows only the relative part of the target.
    for (const Case& c : cases) EXPECT_EQ(scan.MayHave(c.target), c.mayHave) << c.target.substr(folder.path().size());
    if (::geteuid() != 0) {  // the superuser lists any folder
        std::filesystem::create_directory(folder / "closed");
        ::chmod((folder / "closed").c_str(), 0300);
        EXPECT_TRUE(TLeftoverScan().MayHave(folder / "closed/x.bin")) << "a folder that cannot be listed may hold anything";
        ::chmod((folder / "closed").c_str(), 0700);
    }
}

// ---- The check of present copies ----

TEST(CurrentCheckTest, OnlyARegularFileWithTheDigestIsCurrent) {
    TempFolder folder;
    folder.write("same", "new bytes");
    folder.write("other", "old bytes");
    folder.write("empty", "");
    ::symlink((folder / "same").c_str(), (folder / "link").c_str());
    std::filesystem::create_directory(folder / "dir");
    const std::string digest = Sha256Of("new bytes");
    // The seven items cover a matching copy, a different one, a missing one, an item with no
    // digest, a symlink to a matching file, a folder, and an empty file with the digest of empty
    // input. Only the first and the last are regular files whose bytes give the digest.
    const std::vector<TCurrentCheck::TItem> items = {
        {folder / "same", digest},   {folder / "other", digest}, {folder / "missing", digest},
        {folder / "same", ""},       {folder / "link", digest},  {folder / "dir", digest},
        {folder / "empty", Sha256Of("")},
    };
    const std::vector<TCurrentCheck::TVerdict> expected = {
        TCurrentCheck::cvCurrent, TCurrentCheck::cvFetch, TCurrentCheck::cvFetch, TCurrentCheck::cvFetch,
        TCurrentCheck::cvFetch,   TCurrentCheck::cvFetch, TCurrentCheck::cvCurrent,
    };
    // Atomic because the test reads it while the check is still running and calling back.
    std::atomic<int> told{0};
    TCurrentCheck check(items, [&] { ++told; });
    std::vector<TCurrentCheck::TVerdict> verdicts(items.size(), TCurrentCheck::cvPending);
    // Waits up to 20000 × 1 ms, about 20 s, for the six callbacks. That is one per item with a
    // non-empty digest, so the item whose digest is "" is not counted.
    for (int spins = 0; spins < 20000 && told < 6; ++spins) ::usleep(1000);
    for (std::size_t i = 0; i < items.size(); ++i) verdicts[i] = check.Verdict(i);
    EXPECT_EQ(verdicts, expected);
    EXPECT_EQ(told, 6) << "one call per file that had a digest to check";
}

TEST(CurrentCheckTest, AStopEndsTheReadingOfACopy) {
    TempFolder folder;
    // 3 << 20 is 3,145,728 bytes of 'x'.
    folder.write("big", std::string(3 << 20, 'x'));
    const std::atomic<bool> stop{true};
    // With the stop already set, the check reports false even though the bytes match.
    EXPECT_FALSE(TCurrentCheck::IsCurrent(folder / "big", Sha256Of(std::string(3 << 20, 'x')), stop));
    const std::atomic<bool> go{false};
    // The access time is taken before and after a full read to show that the read leaves it
    // unchanged.
    struct stat before {};
    ::stat((folder / "big").c_str(), &before);
    EXPECT_TRUE(TCurrentCheck::IsCurrent(folder / "big", Sha256Of(std::string(3 << 20, 'x')), go));
    struct stat after {};
    ::stat((folder / "big").c_str(), &after);
    EXPECT_TRUE(before.st_atim.tv_sec == after.st_atim.tv_sec && before.st_atim.tv_nsec == after.st_atim.tv_nsec)
        << "reading a copy keeps its access time";
}

// ---- Runs ----

class SavingRunTest : public FormFixture {
protected:
    // Every listed file is fetched from this prefix, and the request paths checked below start
    // with "/update/".
    std::string base(const ScriptedServer& server) const { return server.url("/update/"); }

    struct Listed {
        std::string name;
        std::string digest;  // "" for none
    };
    // Writes Update.ini with one FileN line per file under [HTTP]. A [SHA256] line with the same N
    // is written only when a digest is given, so the two sections pair by index. For example,
    // {{"a", d}, {"b", ""}} gives File0 and File1 under [HTTP] but only File0=d under [SHA256].
    void Manifest(const ScriptedServer& server, const std::vector<Listed>& files) {
        std::string http = "[HTTP]\n", sha = "[SHA256]\n";
        for (std::size_t i = 0; i < files.size(); ++i) {
            http += "File" + std::to_string(i) + "=" + base(server) + files[i].name + "\n";
            if (!files[i].digest.empty()) sha += "File" + std::to_string(i) + "=" + files[i].digest + "\n";
        }
        folder.write("Update.ini", http + sha);
    }
    // Waits first until the app terminates or a dialog appears, then until the run has ended, and
    // returns the form so its list view can be inspected.
    std::unique_ptr<TMainForm> Run(const ScriptedServer& server) {
        auto form = MakeForm(base(server));
        form->Show();
        RunUntil([&] { return app.Terminated() || !dialogs.shown.empty(); });
        RunUntilRunEnds(*form);
        return form;
    }
    // lstat reports the entry itself, so a symlink is not followed.
    struct stat Stat(const std::string& name) const {
        struct stat st {};
        ::lstat((folder / name).c_str(), &st);
        return st;
    }
};

// The access time is left out: the run ends by starting the first file, which reads it.
bool SameFileUntouched(const struct stat& a, const struct stat& b) {
    // A replaced file has a new inode, while a rename, new hard link or chmod changes ctime or
    // nlink, so equality here means the file was left alone.
    return a.st_ino == b.st_ino && a.st_nlink == b.st_nlink && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

TEST_F(SavingRunTest, ACurrentFileIsNeitherFetchedNorTouchedAndCountsAsCompleted) {
    // The first file is current and is still started at the end.
    const std::string program = "#!/bin/sh\necho started > \"$(dirname \"$0\")/marker\"\n";
    // The two scripted answers are for data.bin and readme. Main must not use one.
    ScriptedServer server({OkAnswers({"new data", "new readme"})});
    folder.write("Main", program);
    ::chmod((folder / "Main").c_str(), 0755);
    folder.write("data.bin", "old data");
    // The bytes already match, but with no digest listed the copy cannot be judged current.
    folder.write("readme", "new readme");  // no digest: fetched as ever
    // This stale partial file for Main must be gone after the run even though Main itself is
    // skipped.
    folder.write(".Main.zelvor-part", "left by a killed run");
    Manifest(server, {{"Main", Sha256Of(program)}, {"data.bin", Sha256Of("new data")}, {"readme", ""}});
    const struct stat before = Stat("Main");

    auto form = Run(server);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    EXPECT_TRUE(SameFileUntouched(before, Stat("Main"))) << "no backup, no new copy, no change of mode";
    EXPECT_FALSE(folder.exists("Main.BAK"));
    EXPECT_FALSE(folder.exists(".Main.zelvor-part"));
    EXPECT_EQ(folder.read("data.bin"), "new data");
    // The old copy is kept with its extension replaced by BAK.
    EXPECT_EQ(folder.read("data.BAK"), "old data");
    EXPECT_EQ(folder.read("readme"), "new readme");
    const auto requests = server.requests();
    // Exactly two requests, in listing order, with none for Main.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("GET /update/data.bin ", 0), 0u) << requests[0];
    EXPECT_EQ(requests[1].rfind("GET /update/readme ", 0), 0u) << requests[1];
    // Row 0 is Main and row 1 is data.bin.
    EXPECT_EQ(form->FileListView->SubItem(0, 0), "Up to date");
    EXPECT_NE(form->FileListView->SubItem(1, 0), "Up to date");
    EXPECT_TRUE(RunUntil([&] { return folder.exists("marker"); }, 5000)) << "the current first file is started";
}

TEST_F(SavingRunTest, AFolderThatIsCurrentThroughoutMakesNoRequest) {
    // With no scripted answers, any request would go unanswered, so the run can only succeed by
    // making none.
    ScriptedServer server({});
    std::vector<Listed> files;
    for (int i = 0; i < 20; ++i) {
        const std::string bytes = "file " + std::to_string(i);
        folder.write("f" + std::to_string(i), bytes);
        files.push_back({"f" + std::to_string(i), Sha256Of(bytes)});
    }
    Manifest(server, files);
    auto form = Run(server);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    // Not a single connection is opened, so the check of all twenty copies happens before anything
    // is sent.
    EXPECT_EQ(server.connectionsAccepted(), 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(form->FileListView->SubItem(i, 0), "Up to date") << i;
}

TEST_F(SavingRunTest, AStopWhileThePresentCopiesAreReadEndsTheRunBeforeAnyRequest) {
    // A present copy of 1 GiB (sparse: no disk) takes the check long enough to be stopped in it.
    ScriptedServer server({});
    folder.write("big.dat", "");
    // The file is extended to 1 << 30 bytes (1 GiB) without writing any data.
    ASSERT_EQ(::truncate((folder / "big.dat").c_str(), off_t(1) << 30), 0);
    folder.write("next", "old");
    Manifest(server, {{"big.dat", Sha256Of("the new version")}, {"next", Sha256Of("new")}});
    auto form = MakeForm(base(server));
    QTimer watch;
    // Polls every millisecond and closes the form once the run has started (Update disabled) but
    // no dialog has shown yet, which is while the copies are still being read.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!form->btn_Update->Enabled() && dialogs.shown.empty()) form->Close();
    });
    watch.start(1);
    form->Show();
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }) && RunUntilRunEnds(*form));
    // Closing during the run asks one question, and no completion message may follow it.
    ASSERT_EQ(dialogs.shown.size(), 1u) << "the question only";
    EXPECT_EQ(server.connectionsAccepted(), 0);
    EXPECT_EQ(folder.read("next"), "old");
    // The present copy keeps its full size, so nothing was truncated or replaced.
    EXPECT_EQ(std::filesystem::file_size(folder / "big.dat"), std::uintmax_t(1) << 30);
    // No partial file, record or backup may remain beside the three files that were there before.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        EXPECT_TRUE(entry.path().filename() == "big.dat" || entry.path().filename() == "next" ||
                    entry.path().filename() == "Update.ini")
            << entry.path() << " was left";
}

TEST_F(SavingRunTest, ACopyWhoseReadingFailsIsFetchedAndTheCheckGoesOnWithTheNext) {
    ScriptedServer server({OkAnswers({"new a"})});
    folder.write("a.txt", "new a");
    folder.write("b.txt", "new b");
    Manifest(server, {{"a.txt", Sha256Of("new a")}, {"b.txt", Sha256Of("new b")}});
    // The hook throws before a.txt is read, so its check fails even though its copy matches.
    TCurrentCheck::SetBeforeReadForTesting([](const std::string& path) {
        if (path.size() >= 5 && path.compare(path.size() - 5, 5, "a.txt") == 0) throw std::bad_alloc();
    });
    auto form = Run(server);
    // The hook is cleared so that later tests read copies normally.
    TCurrentCheck::SetBeforeReadForTesting(nullptr);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /update/a.txt ", 0), 0u) << requests[0];
    // The backup holds the copy that was already current, which shows a failed check is treated as
    // not current.
    EXPECT_EQ(folder.read("a.BAK"), "new a") << "fetched and replaced as a file that is not current";
    EXPECT_NE(form->FileListView->SubItem(0, 0), "Up to date");
    EXPECT_EQ(form->FileListView->SubItem(1, 0), "Up to date");
}

// The second listing's digest matches the file as it was before the run. Once the first listing
// has replaced it, that match no longer holds, so both listings are fetched.
TEST_F(SavingRunTest, AFileListedTwiceIsJudgedByItsCopyFromBeforeTheRunOnlyOnce) {
    // The first listing fetches another version; the second, whose digest is that of the present
    // copy, must not be skipped: the target then holds the first listing's bytes.
    ScriptedServer server({OkAnswers({"first", "old"})});
    folder.write("a.txt", "old");
    Manifest(server, {{"a.txt", Sha256Of("first")}, {"a.txt", Sha256Of("old")}});
    Run(server);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    // Both listings make a request, the first for "first" and the second for "old".
    EXPECT_EQ(server.requests().size(), 2u);
    // The file ends with the second listing's bytes, since that listing is the last one applied.
    EXPECT_EQ(folder.read("a.txt"), "old");
}

}  // namespace
