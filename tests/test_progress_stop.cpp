// Progress on the gauge and in the "Downloads" column, and stopping a run by closing the window.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QGlyphRun>
#include <QMessageBox>
#include <QTextLayout>
#include <QTimer>
#include <QTreeView>

#include "FormFixture.h"
#include "platform/Application.h"
#include "ScriptedServer.h"
#include "platform/Digest.h"
#include "platform/Gauge.h"
#include "platform/ListView.h"
#include "platform/posix/QtWidgetOf.h"

// A gate in front of a system call that the run's waits stand on: while armed, the first call
// waits until the test opens it, and every call is counted, so that a test can hold the run in
// the wait it means and know when the thread behind it has gone on.
namespace {
class Gate {
public:
    // Calls from the window's thread pass: only the thread behind a wait is held, never the wait itself.
    void Pass() {
        std::unique_lock<std::mutex> lock(FMutex);
        if (!FArmed || std::this_thread::get_id() == FWindowThread) return;
        ++FEntered;
        FChanged.notify_all();
        FChanged.wait(lock, [this] { return FOpen; });
    }
    void Arm() {
        std::lock_guard<std::mutex> lock(FMutex);
        FArmed = true;
        FWindowThread = std::this_thread::get_id();
        FOpen = false;
        FEntered = 0;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(FMutex);
        FOpen = true;
        FChanged.notify_all();
    }
    void Disarm() {
        Open();
        std::lock_guard<std::mutex> lock(FMutex);
        FArmed = false;
    }
    int Entered() {
        std::lock_guard<std::mutex> lock(FMutex);
        return FEntered;
    }
    // False when fewer than count calls came within a generous time.
    bool AwaitEntered(int count) {
        std::unique_lock<std::mutex> lock(FMutex);
        return FChanged.wait_for(lock, std::chrono::seconds(20), [&] { return FEntered >= count; });
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::thread::id FWindowThread;
    bool FArmed = false;
    bool FOpen = true;
    int FEntered = 0;
};

Gate FsyncGate;    // a complete copy's way to disk
Gate FadviseGate;  // the check of present copies, before it reads each copy
}  // namespace

std::atomic<int> FsyncsDone{0};  // fsync calls that have returned

extern "C" int fsync(int fd) {
    FsyncGate.Pass();
    const int result = static_cast<int>(::syscall(SYS_fsync, fd));
    ++FsyncsDone;
    return result;
}

extern "C" int posix_fadvise(int fd, off_t offset, off_t length, int advice) noexcept {
    FadviseGate.Pass();
    return ::syscall(SYS_fadvise64, fd, offset, length, advice) == 0 ? 0 : errno;
}

namespace {

using Files = std::map<std::string, std::string>;

std::string Ok(const std::string& body) { return httpResponse(200, "OK", body); }

class ProgressTest : public FormFixture {
protected:
    std::unique_ptr<TMainForm> form;
    std::string baseUrl;

    void Start(const ScriptedServer& server, const std::vector<std::string>& names) {
        baseUrl = server.url("/update/");
        std::string ini = "[HTTP]\n";
        for (std::size_t i = 0; i < names.size(); ++i) ini += "F" + std::to_string(i) + "=" + baseUrl + names[i] + "\n";
        folder.write("Update.ini", ini);
        form = MakeForm(baseUrl);
        form->Show();
    }

    // Runs check every few milliseconds while the run pumps window messages, as a user's clicks would be.
    void Watch(std::function<void()> check) {
        auto* timer = new QTimer(QtWidgetOf(*form));
        QObject::connect(timer, &QTimer::timeout, QtWidgetOf(*form), std::move(check));
        timer->start(2);
    }

    std::string Cell(int row) const { return form->FileListView->SubItem(row, 0); }
};

TEST_F(ProgressTest, CellShowsWholeKibibytesAndTheBarFollowsEachFile) {
    const std::string page(1048576, 'p');
    ScriptedServer server({{
        ScriptStep::receive(), ScriptStep::send(Ok(std::string(1023, 'a'))),
        ScriptStep::receive(), ScriptStep::send(Ok(std::string(1024, 'b'))),
        // The next answer waits, so the state between two files can be seen, and comes in pieces, so
        // that its bar can be seen moving however fast the machine reads.
        ScriptStep::receive(), ScriptStep::sleep(300), ScriptStep::sendSlowly(Ok(page), 65536, 20),
        ScriptStep::receive(), ScriptStep::send(Ok("")),
        ScriptStep::receive(), ScriptStep::sendSlowly("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(200000, 'u'), 40000, 20),
        ScriptStep::close(),
    }});
    Start(server, {"a", "b", "c", "d", "u"});
    int percentBetweenFiles = -1;
    std::string firstCellsBetweenFiles;
    int bestPercentOfC = 0, bestPercentOfU = 0;
    Watch([&] {
        // The last look before c's body begins falls in the server's pause before c (requests go
        // ahead of their answers, so their count does not tell where the run is).
        if (!Cell(1).empty() && Cell(2).empty()) {
            percentBetweenFiles = form->PB_Whole->PercentDone();
            firstCellsBetweenFiles = Cell(0) + "|" + Cell(1);
        }
        if (!Cell(2).empty() && Cell(3).empty()) bestPercentOfC = std::max(bestPercentOfC, form->PB_Whole->PercentDone());
        if (!Cell(4).empty()) bestPercentOfU = std::max(bestPercentOfU, form->PB_Whole->PercentDone());
    });
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }) && RunUntilRunEnds(*form));

    EXPECT_EQ(Cell(0), "0 KB");
    EXPECT_EQ(Cell(1), "1 KB");
    EXPECT_EQ(Cell(2), "1024 KB");
    EXPECT_EQ(Cell(3), "") << "an empty body starts no transfer";
    // Read until the server closes: no length, so the bar stays at 0 while the cell counts up.
    const int uKB = std::stoi(Cell(4));
    EXPECT_GT(uKB, 0);
    EXPECT_LE(uKB, 200000 / 1024);
    EXPECT_EQ(bestPercentOfU, 0);
    EXPECT_EQ(percentBetweenFiles, 0) << "the bar starts again for the next file";
    EXPECT_EQ(firstCellsBetweenFiles, "0 KB|1 KB") << "finished rows keep their text";
    EXPECT_GT(bestPercentOfC, 0);
    EXPECT_EQ(folder.read("u"), std::string(200000, 'u'));
}

TEST_F(ProgressTest, AnsweringNoLetsTheFetchFinish) {
    ScriptedServer server({{ScriptStep::receive(),
                            ScriptStep::sendSlowly(Ok(std::string(300000, 'n')), 30000, 30)}});
    folder.write("Main.exe", "old");
    dialogs.answers = {IDNO};
    Start(server, {"Main.exe"});
    bool closed = false;
    Watch([&] {
        if (!closed && !Cell(0).empty()) {
            closed = true;
            form->Close();
        }
    });
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }) && RunUntilRunEnds(*form));
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[0].text, "File not download Completed, Aborted\xEF\xBC\x9F");
    EXPECT_EQ(dialogs.shown[0].caption, "Zelvor");
    EXPECT_EQ(dialogs.shown[0].flags, MB_ICONQUESTION | MB_YESNO);
    EXPECT_EQ(dialogs.shown[1].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    EXPECT_EQ(folder.read("Main.exe"), std::string(300000, 'n'));
    EXPECT_EQ(folder.read("Main.BAK"), "old");
}

TEST_F(ProgressTest, YesDuringTheThirdOfFiveKeepsItsPreviousCopyAndTouchesNothingElse) {
    ScriptedServer server({{
        ScriptStep::receive(), ScriptStep::send(Ok("new 1")),
        ScriptStep::receive(), ScriptStep::send(Ok("new 2")),
        ScriptStep::receive(), ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(40000, '3')),
        ScriptStep::stall(),
    }});
    for (const char* name : {"f1.dat", "f2.dat", "f3.dat", "f4.dat", "f5.dat"}) folder.write(name, std::string("old ") + name);
    folder.write("f3.BAK", "a backup from an earlier run");
    Start(server, {"f1.dat", "f2.dat", "f3.dat", "f4.dat", "f5.dat"});
    Files expected = folder.files();
    expected["f1.dat"] = "new 1";
    expected["f1.BAK"] = "old f1.dat";
    expected["f2.dat"] = "new 2";
    expected["f2.BAK"] = "old f2.dat";
    bool closed = false;
    Watch([&] {
        if (!closed && !Cell(2).empty()) {
            closed = true;
            form->Btn_Cancel->Click();
        }
    });
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }) && RunUntilRunEnds(*form));
    ASSERT_EQ(dialogs.shown.size(), 1u) << "the question, and no message after it";
    EXPECT_EQ(dialogs.shown[0].flags, MB_ICONQUESTION | MB_YESNO);
    EXPECT_EQ(folder.files(), expected);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(ProgressTest, EachFileIsInPlaceWhileTheNextIsStillFetched) {
    ScriptedServer server({{
        ScriptStep::receive(), ScriptStep::send(Ok("new 1")),
        ScriptStep::receive(), ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(40000, '2')),
        ScriptStep::stall(),
    }});
    folder.write("f1.dat", "old 1");
    folder.write("f2.dat", "old 2");
    Start(server, {"f1.dat", "f2.dat"});
    Files expected = folder.files();
    expected["f1.dat"] = "new 1";
    expected["f1.BAK"] = "old 1";
    bool replacedMeanwhile = false;
    Watch([&] {
        if (!replacedMeanwhile && server.requests().size() == 2 && folder.read("f1.dat") == "new 1") {
            replacedMeanwhile = true;
            form->Btn_Cancel->Click();
        }
    });
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }, 5000) && RunUntilRunEnds(*form)) << "the first file was not put in place "
                                                                      "while the server kept the second";
    EXPECT_TRUE(replacedMeanwhile);
    EXPECT_EQ(folder.files(), expected);
}

// The list follows the run: the row of the file in flight is the current and only selected row and
// in view, however far down the list it is.
TEST_F(ProgressTest, TheFileInFlightIsSelectedAndInViewFarDownTheList) {
    constexpr int rows = 60, inFlight = 45;
    ConnectionScript script;
    std::vector<std::string> names;
    for (int i = 0; i < rows; ++i) names.push_back("f" + std::to_string(i) + ".dat");
    for (int i = 0; i < inFlight; ++i) {
        script.push_back(ScriptStep::receive());
        script.push_back(ScriptStep::send(Ok("new")));
    }
    script.push_back(ScriptStep::receive());
    script.push_back(ScriptStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(4000, 'x')));
    script.push_back(ScriptStep::stall());
    ScriptedServer server({script});
    Start(server, names);
    bool seen = false;
    int current = -1;
    std::vector<int> selected;
    bool inView = false, firstInView = true;
    Watch([&] {
        if (seen || Cell(inFlight).empty()) return;
        seen = true;
        const auto* list = QtWidgetOf<QTreeView>(*form->FileListView);
        current = list->currentIndex().row();
        for (const QModelIndex& row : list->selectionModel()->selectedRows()) selected.push_back(row.row());
        const QRect view = list->viewport()->rect();
        inView = view.contains(list->visualRect(list->model()->index(inFlight, 0)));
        firstInView = view.intersects(list->visualRect(list->model()->index(0, 0)));
        form->Close();
    });
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }) && RunUntilRunEnds(*form));
    ASSERT_TRUE(seen);
    EXPECT_EQ(current, inFlight);
    EXPECT_EQ(selected, std::vector<int>{inFlight});
    EXPECT_TRUE(inView) << "the row in flight is scrolled into view";
    EXPECT_FALSE(firstInView) << "the list has scrolled down to it";
}

// A server that goes silent, before its answer or within it: only the user's stop ends the wait.
struct Silence {
    const char* what;
    std::string sent;  // before the silence
};

void PrintTo(const Silence& c, std::ostream* os) { *os << c.what; }

class SilenceTest : public ProgressTest, public ::testing::WithParamInterface<Silence> {};

TEST_P(SilenceTest, StopEndsAtOnceAndKeepsThePresentCopy) {
    ConnectionScript script{ScriptStep::receive()};
    if (!GetParam().sent.empty()) script.push_back(ScriptStep::send(GetParam().sent));
    script.push_back(ScriptStep::stall());
    ScriptedServer server({script});
    folder.write("Main.exe", "old");
    Start(server, {"Main.exe"});
    const Files before = folder.files();
    QElapsedTimer sinceClose;
    Watch([&] {
        if (!sinceClose.isValid() && server.requests().size() == 1) {
            sinceClose.start();
            form->Close();
        }
    });
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }) && RunUntilRunEnds(*form));
    ASSERT_TRUE(sinceClose.isValid()) << "the window answered while the server kept silent";
    EXPECT_LT(sinceClose.elapsed(), 2000);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(folder.files(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, SilenceTest,
                         ::testing::Values(Silence{"accepted, never answered", ""},
                                           Silence{"the header, then nothing",
                                                   "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"},
                                           Silence{"half a header, then nothing", "HTTP/1.1 200 OK\r\nContent-Len"}));

TEST_F(ProgressTest, CloseAfterAFailedTransferJustEnds) {
    // The server closes after its error, and takes no connection after it: every retry fails at
    // once, so the run's failure box comes without waiting out the stall limit.
    ScriptedServer server({{ScriptStep::receive(), ScriptStep::send(httpResponse(500, "Internal Server Error", "oops")),
                            ScriptStep::close()}});
    folder.write("Main.exe", "old");
    Start(server, {"Main.exe"});
    ASSERT_TRUE(RunUntil([&] { return !dialogs.shown.empty(); }));
    const Files after = folder.files();
    form->Close();
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1].flags, MB_ICONQUESTION | MB_YESNO) << "the button stays disabled, so it asks";
    EXPECT_TRUE(app.Terminated());
    EXPECT_EQ(folder.files(), after);
}

// ---- A stop confirmed while no body is read ----

std::string Sha256Of(const std::string& bytes) {
    TSha256 digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.HexDigest();
}

// A stop confirmed in any of the run's waits ends the run there, whatever comes next (a verdict, a
// replacement, the next request): no further request, no completion box, nothing started. The first
// file is a program that leaves a mark when it is started.
class StopInAWaitTest : public ProgressTest {
protected:
    const std::string program = "#!/bin/sh\necho started > \"$(dirname \"$0\")/marker\"\n";

    struct Disarm {
        ~Disarm() {
            FsyncGate.Disarm();
            FadviseGate.Disarm();
        }
    } disarm;

    void SetUp() override {
        folder.write("Main.exe", "old exe");
        ::chmod((folder / "Main.exe").c_str(), 0755);
    }

    void Manifest(const ScriptedServer& server, const std::vector<std::string>& names, bool digests) {
        baseUrl = server.url("/update/");
        std::string ini = "[HTTP]\n", sha = "[SHA256]\n";
        for (std::size_t i = 0; i < names.size(); ++i) {
            ini += "F" + std::to_string(i) + "=" + baseUrl + names[i] + "\n";
            sha += "F" + std::to_string(i) + "=" + Sha256Of(names[i] == "Main.exe" ? program : "data") + "\n";
        }
        folder.write("Update.ini", digests ? ini + sha : ini);
    }

    void RunAndExpectStopped(const ScriptedServer& server, std::size_t requests) {
        form = MakeForm(baseUrl);
        form->Show();
        ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }) && RunUntilRunEnds(*form));
        ASSERT_EQ(dialogs.shown.size(), 1u) << "the question only: " << dialogs.shown.back().text;
        EXPECT_EQ(dialogs.shown[0].flags, MB_ICONQUESTION | MB_YESNO);
        EXPECT_EQ(server.requests().size(), requests);
        EXPECT_FALSE(folder.exists("marker")) << "nothing is started after a stop";
    }
};

TEST_F(StopInAWaitTest, WhileAResumedCopyIsHashedAgain) {
    ScriptedServer server({Answers({Ok(program)})});
    Manifest(server, {"Main.exe"}, true);
    // A partial copy of 64 MiB (sparse: holes read fast, but the digest still takes a while) with
    // its record, so that the fetch goes on from it and hashes it first, with the window alive.
    const std::string partial = folder / ".Main.exe.zelvor-part";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    ::close(fd);
    folder.write(".Main.exe.zelvor-resume", "ZelvorUpdate resume 1\nurl=" + baseUrl +
                                                "Main.exe\nvalidator=\"v1\"\nlength=\nondisk=" +
                                                std::to_string(64 << 20) + "\n");
    // Only the hash reads the partial copy: its first read says the run is in that wait.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, partial.c_str(), IN_ACCESS), 0);
    bool closed = false;
    dialogs.onShow = [&](const ShownBox&) { closed = true; };
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        char events[4096];
        if (form && !closed && ::read(watch, events, sizeof events) > 0) form->Close();
    });
    poll.start(1);
    RunAndExpectStopped(server, 0);
    ::close(watch);
    EXPECT_TRUE(closed);
    EXPECT_EQ(folder.read("Main.exe"), "old exe");
    EXPECT_FALSE(folder.exists(".Main.exe.zelvor-part"));
    EXPECT_FALSE(folder.exists(".Main.exe.zelvor-resume"));
}

// A copy held on its way to disk: the first of a file listed twice, whose second listing waits for
// it to take its place, or the last of the run, which the completion waits for. The copy fetched
// before the stop still takes its place; nothing after it happens.
struct HeldCopy {
    const char* what;
    std::vector<std::string> names;
};

void PrintTo(const HeldCopy& c, std::ostream* os) { *os << c.what; }

class StopWhileACopyGoesToDiskTest : public StopInAWaitTest, public ::testing::WithParamInterface<HeldCopy> {};

TEST_P(StopWhileACopyGoesToDiskTest, TheCopyFetchedBeforeTheStopIsInPlace) {
    ScriptedServer server({Answers({Ok(program), Ok("the second copy")})});
    Manifest(server, GetParam().names, false);
    FsyncGate.Arm();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (FsyncGate.Entered() > 0 && dialogs.shown.empty()) {
            form->Close();
            FsyncGate.Open();
        }
    });
    poll.start(1);
    RunAndExpectStopped(server, 1);
    EXPECT_EQ(folder.read("Main.exe"), program) << "the copy fetched before the stop is in place";
    EXPECT_EQ(folder.read("Main.BAK"), "old exe");
}

INSTANTIATE_TEST_SUITE_P(Cases, StopWhileACopyGoesToDiskTest,
                         ::testing::Values(HeldCopy{"the first copy of a file listed twice", {"Main.exe", "Main.exe"}},
                                           HeldCopy{"the last copy of the run", {"Main.exe"}}));

TEST_F(StopInAWaitTest, WhileTheCheckOfPresentCopiesGivesItsVerdict) {
    ScriptedServer server({Answers({Ok(program), Ok("data")})});
    folder.write("data.dat", "old data");
    Manifest(server, {"Main.exe", "data.dat"}, true);
    // The check is held before it reads the first present copy; the run waits for that verdict. The
    // stop is confirmed while the verdict arrives: the question is answered only once the check has
    // given it and gone on to the next copy.
    FadviseGate.Arm();
    dialogs.onShow = [&](const ShownBox&) {
        FadviseGate.Open();
        EXPECT_TRUE(FadviseGate.AwaitEntered(2));
    };
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (FadviseGate.Entered() > 0 && dialogs.shown.empty()) form->Close();
    });
    poll.start(1);
    RunAndExpectStopped(server, 0);
    EXPECT_EQ(folder.read("Main.exe"), "old exe");
}

TEST_F(StopInAWaitTest, WhileWaitingBeforeARetry) {
    ScriptedServer server({Answers({httpResponse(503, "Service Unavailable", ""), Ok(program)})});
    Manifest(server, {"Main.exe"}, false);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (form && dialogs.shown.empty() && form->FileListView->SubItem(0, 0) == "Retrying\xE2\x80\xA6") form->Close();
    });
    poll.start(1);
    form = MakeForm(baseUrl);
    form->SetRetryUnitForTesting(std::chrono::seconds(20));
    form->Show();
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }) && RunUntilRunEnds(*form));
    ASSERT_EQ(dialogs.shown.size(), 1u) << dialogs.shown.back().text;
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(folder.exists("marker"));
    EXPECT_EQ(folder.read("Main.exe"), "old exe");
}

TEST_F(StopInAWaitTest, WhileWaitingForAnAnswersHeader) {
    // Main.exe is answered; data.dat's request (sent ahead or not) gets no answer.
    ScriptedServer server({{ScriptStep::receive(), ScriptStep::send(Ok(program)), ScriptStep::receive(),
                            ScriptStep::stall()}});
    Manifest(server, {"Main.exe", "data.dat"}, true);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (dialogs.shown.empty() && server.requests().size() == 2 && folder.read("Main.exe") == program) form->Close();
    });
    poll.start(1);
    RunAndExpectStopped(server, 2);
    EXPECT_EQ(folder.read("Main.exe"), program) << "the file before the stop is in place";
}

// The question ends in U+FF1F, which few Latin fonts have: some installed font must draw it, or the
// box shows an empty rectangle in its place.
TEST_F(FormFixture, TheQuestionsFullWidthQuestionMarkHasAGlyph) {
    auto form = MakeForm();
    QMessageBox box(QtWidgetOf(*form));
    const QString question = QString::fromUtf8("File not download Completed, Aborted\xEF\xBC\x9F");
    QTextLayout layout(question, box.font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns(static_cast<int>(question.size()) - 1, 1);
    ASSERT_FALSE(runs.isEmpty());
    for (const QGlyphRun& run : runs)
        for (const quint32 glyph : run.glyphIndexes())
            EXPECT_NE(glyph, 0u) << "no installed font draws U+FF1F; " << run.rawFont().familyName().toStdString()
                                 << " shows its missing-glyph box";
}

}  // namespace

namespace {

// ---- The window's thread during the run's waits ----

// The run waits on its own thread: in each of its waits the window's thread is back in its own
// loop, and runs a call that another thread queued for it, while the run is still held in that
// wait; a stop confirmed there ends the run, nothing started.
struct HeldWait {
    const char* what;
};

void PrintTo(const HeldWait& c, std::ostream* os) { *os << c.what; }

class WindowDuringAWaitTest : public StopInAWaitTest, public ::testing::WithParamInterface<HeldWait> {};

TEST_P(WindowDuringAWaitTest, AQueuedCallRunsAndAStopEndsTheRun) {
    const std::string what = GetParam().what;
    const bool server = what == "the server's answer";
    ScriptedServer silent({{ScriptStep::receive(), ScriptStep::stall()}});
    ScriptedServer answering({Answers({Ok(program), Ok("data")})});
    ScriptedServer& used = server ? silent : answering;
    folder.write("data.dat", "old data");
    Manifest(used, {"Main.exe", "data.dat"}, what == "a present copy's verdict");
    std::function<bool()> held;
    if (what == "the server's answer") {
        held = [&] { return !silent.requests().empty(); };
    } else if (what == "a copy on its way to disk") {
        FsyncGate.Arm();
        held = [] { return FsyncGate.Entered() > 0; };
    } else {
        FadviseGate.Arm();
        held = [] { return FadviseGate.Entered() > 0; };
    }
    form = MakeForm(baseUrl);
    form->Show();
    ASSERT_TRUE(RunUntil(held)) << "the run reached the wait";
    std::atomic<bool> ran{false};
    const std::function<void()> post = Application->QueuedCall(*form, [&] { ran = true; });
    std::thread other([&] { post(); });
    other.join();
    // This loop is the test's own: it turns, and runs the call, while the run is still held.
    EXPECT_TRUE(RunUntil([&] { return ran.load(); }));
    EXPECT_TRUE(form->Running()) << "the run is still in its wait";
    form->Close();  // answered Yes
    FsyncGate.Open();
    FadviseGate.Open();
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }) && RunUntilRunEnds(*form));
    ASSERT_EQ(dialogs.shown.size(), 1u) << "the question only: " << dialogs.shown.back().text;
    EXPECT_FALSE(folder.exists("marker")) << "nothing is started after a stop";
    if (what == "a copy on its way to disk") {
        // The run fetched on while the copy went to disk: what it fetched before the stop is in place.
        EXPECT_EQ(folder.read("Main.exe"), program);
    } else {
        EXPECT_EQ(folder.read("Main.exe"), "old exe");
        EXPECT_EQ(folder.read("data.dat"), "old data");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowDuringAWaitTest,
                         ::testing::Values(HeldWait{"the server's answer"}, HeldWait{"a copy on its way to disk"},
                                           HeldWait{"a present copy's verdict"}));

// While the stop question is up, the run goes on but puts nothing in place and does not complete:
// the copy that reaches the disk meanwhile waits for the answer, and No lets the run complete.
TEST_F(StopInAWaitTest, WhileTheQuestionIsUpNothingIsPutInPlaceAndNoCompletionBoxComes) {
    ScriptedServer server({Answers({Ok(program)})});
    Manifest(server, {"Main.exe"}, false);
    FsyncGate.Arm();
    dialogs.answers = {IDNO};
    std::string duringQuestion;
    std::size_t boxesDuringQuestion = 0;
    bool flushed = false;
    dialogs.onShow = [&](const ShownBox& box) {
        if (box.flags != (MB_ICONQUESTION | MB_YESNO)) return;
        // The copy goes to disk now, while the question is up; the window's loop turns meanwhile,
        // as a box's own loop does, so whatever the run posts runs here.
        const int before = FsyncsDone.load();
        FsyncGate.Open();
        flushed = RunUntil([&] { return FsyncsDone.load() > before; });
        RunUntil([] { return false; }, 200);
        duringQuestion = folder.read("Main.exe");
        boxesDuringQuestion = dialogs.shown.size();
    };
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (FsyncGate.Entered() > 0 && dialogs.shown.empty()) form->Close();
    });
    form = MakeForm(baseUrl);
    form->Show();
    poll.start(1);
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }) && RunUntilRunEnds(*form));
    poll.stop();
    EXPECT_TRUE(flushed) << "the copy reached the disk while the question was up";
    EXPECT_EQ(duringQuestion, "old exe") << "nothing is put in place while the question is up";
    EXPECT_EQ(boxesDuringQuestion, 1u) << "no completion box while the question is up";
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    EXPECT_EQ(folder.read("Main.exe"), program) << "No: the run goes on and completes";
    EXPECT_TRUE(RunUntil([&] { return folder.exists("marker"); }, 5000)) << "the first file was started";
}

// The new copy takes the present copy's bits as they are when it takes its place: a mode changed
// while the complete copy was on its way to disk is the one the program gets, and starts with.
TEST_F(StopInAWaitTest, APresentCopysModeChangedWhileItsCopyGoesToDiskIsTheOneItGets) {
    ScriptedServer server({Answers({Ok(program)})});
    Manifest(server, {"Main.exe"}, false);
    FsyncGate.Arm();
    bool changed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (changed || FsyncGate.Entered() == 0) return;
        changed = ::chmod((folder / "Main.exe").c_str(), 0700) == 0;
        FsyncGate.Open();
    });
    form = MakeForm(baseUrl);
    form->Show();
    poll.start(1);
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }) && RunUntilRunEnds(*form));
    poll.stop();
    ASSERT_TRUE(changed);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "Main.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.read("Main.exe"), program);
    EXPECT_TRUE(RunUntil([&] { return folder.exists("marker"); }, 5000)) << "the program was started";
}

// ---- What reaches the window ----

// However many blocks arrive, the window's controls change a bounded number of times: what the run
// shows is coalesced, the latest value winning, so the last of it is what the window shows.
TEST_F(ProgressTest, AFloodOfProgressReachesTheWindowCoalesced) {
    constexpr std::size_t Size = 32u << 20;
    ScriptedServer server({{ScriptStep::receive(), ScriptStep::send(Ok(std::string(Size, 'x')))}});
    folder.write("big.dat", "old");
    Start(server, {"big.dat"});
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }, 60000) && RunUntilRunEnds(*form));
    // Every read of the body brings at most one block.
    const int reads = static_cast<int>(Size / 32768);
    EXPECT_LT(form->ViewUpdatesForTesting(), reads / 4) << "of at least " << reads << " reads";
    EXPECT_GT(form->ViewUpdatesForTesting(), 0);
    EXPECT_EQ(Cell(0), std::to_string(Size / 1024) + " KB");
    EXPECT_EQ(form->PB_Whole->Progress(), static_cast<std::int64_t>(Size));
    EXPECT_EQ(folder.read("big.dat").size(), Size);
}

// A body that comes in many small reads hands the window each cell's figure once: a block that
// moves neither the row nor its whole kibibytes formats and posts nothing, and the next row's first
// figure still shows, though it is the same as the last row's.
TEST_F(ProgressTest, ACellGoesToTheWindowOnlyWhenItsFigureMoves) {
    ScriptedServer server({{
        ScriptStep::receive(), ScriptStep::sendSlowly(Ok(std::string(3000, 's')), 250, 20),
        ScriptStep::receive(), ScriptStep::send(Ok(std::string(500, 't'))),
    }});
    Start(server, {"s", "t"});
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }) && RunUntilRunEnds(*form));
    EXPECT_EQ(Cell(0), "2 KB");
    EXPECT_EQ(Cell(1), "0 KB");
    EXPECT_EQ(folder.read("s"), std::string(3000, 's'));
    EXPECT_LE(form->CellChangesForTesting(), 4) << "0, 1 and 2 KB of the first file, 0 KB of the second";
}

}  // namespace
