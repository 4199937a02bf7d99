// Progress on the gauge and in the "Downloads" column, and stopping a run by closing the window.
#include <functional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QGlyphRun>
#include <QMessageBox>
#include <QPushButton>
#include <QTextLayout>
#include <QTimer>

#include "FormFixture.h"
#include "ScriptedServer.h"
#include "platform/Gauge.h"
#include "platform/ListView.h"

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
        form->show();
    }

    // Runs check every few milliseconds while the run pumps window messages, as a user's clicks would be.
    void Watch(std::function<void()> check) {
        auto* timer = new QTimer(form.get());
        QObject::connect(timer, &QTimer::timeout, form.get(), std::move(check));
        timer->start(2);
    }

    std::string Cell(int row) const { return form->FileListView->SubItem(row, 0); }
};

TEST_F(ProgressTest, CellShowsWholeKibibytesAndTheBarFollowsEachFile) {
    const std::string page(1048576, 'p');
    ScriptedServer server({{
        ScriptStep::receive(), ScriptStep::send(Ok(std::string(1023, 'a'))),
        ScriptStep::receive(), ScriptStep::send(Ok(std::string(1024, 'b'))),
        // The next answer waits, so the state between two files can be seen.
        ScriptStep::receive(), ScriptStep::sleep(300), ScriptStep::send(Ok(page)),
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
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }));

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
            form->close();
        }
    });
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }));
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
            form->Btn_Cancel->click();
        }
    });
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }));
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
            form->Btn_Cancel->click();
        }
    });
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }, 5000)) << "the first file was not put in place "
                                                                      "while the server kept the second";
    EXPECT_TRUE(replacedMeanwhile);
    EXPECT_EQ(folder.files(), expected);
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
            form->close();
        }
    });
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }));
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
    ScriptedServer server({{ScriptStep::receive(), ScriptStep::send(httpResponse(500, "Internal Server Error", "oops"))}});
    folder.write("Main.exe", "old");
    Start(server, {"Main.exe"});
    ASSERT_TRUE(RunUntil([&] { return !dialogs.shown.empty(); }));
    const Files after = folder.files();
    form->close();
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1].flags, MB_ICONQUESTION | MB_YESNO) << "the button stays disabled, so it asks";
    EXPECT_TRUE(app.Terminated());
    EXPECT_EQ(folder.files(), after);
}

// The question ends in U+FF1F, which few Latin fonts have: some installed font must draw it, or the
// box shows an empty rectangle in its place.
TEST_F(FormFixture, TheQuestionsFullWidthQuestionMarkHasAGlyph) {
    auto form = MakeForm();
    QMessageBox box(form.get());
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
