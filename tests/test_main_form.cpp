// The window as built: layout, gauge, manifest loading, the default error handler and the automatic
// start of the run.
#include <malloc.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTreeView>

#include "FormFixture.h"
#include "base/SysUtils.h"
#include "platform/Form.h"
#include "platform/Gauge.h"
#include "platform/ListView.h"
#include "platform/posix/QtWidgetOf.h"

namespace {

using WindowTest = FormFixture;

// What the list paints in a cell, and in a column's header.
QString Shown(const TListView* list, int row, int column) {
    return QtWidgetOf<QTreeView>(*list)->model()->index(row, column).data().toString();
}
QVariant Header(const TListView* list, int column, int role = Qt::DisplayRole) {
    return QtWidgetOf<QTreeView>(*list)->model()->headerData(column, Qt::Horizontal, role);
}

TEST_F(WindowTest, LayoutMatchesTheDesign) {
    auto form = MakeForm();
    const QWidget* window = QtWidgetOf(*form);
    EXPECT_EQ(window->objectName(), "MainForm");
    EXPECT_EQ(window->windowTitle(), "Zelvor Update");
    EXPECT_EQ(window->minimumSize(), QSize(426, 246));
    EXPECT_EQ(window->maximumSize(), QSize(426, 246));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(window->pos(), QPoint((screen.width() - 426) / 2, (screen.height() - 246) / 2));
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(window->font().pixelSize(), 11);

    struct Expected {
        const char* name;
        QRect geometry;
    };
    const Expected expected[] = {
        {"Panel1", {8, 8, 115, 229}},        {"Image1", {1, 1, 113, 227}},
        {"btn_Update", {216, 208, 97, 30}},  {"Btn_Cancel", {320, 208, 97, 30}},
        {"Bevel1", {128, 200, 289, 2}},      {"FileListView", {128, 8, 289, 161}},
        {"PB_Whole", {128, 176, 289, 17}},
    };
    for (const Expected& e : expected) {
        auto* widget = window->findChild<QWidget*>(e.name);
        ASSERT_NE(widget, nullptr) << e.name;
        EXPECT_EQ(widget->geometry(), e.geometry) << e.name;
    }
    const auto* image = QtWidgetOf<QLabel>(*form->Image1);
    EXPECT_EQ(image->parentWidget(), QtWidgetOf(*form->Panel1));
    EXPECT_EQ(form->FindComponent("IdHTTP1"), form->IdHTTP1);

    EXPECT_EQ(QtWidgetOf<QPushButton>(*form->btn_Update)->text(), "Update");
    EXPECT_EQ(QtWidgetOf<QPushButton>(*form->Btn_Cancel)->text(), "Close");
    for (const TButton* control : {form->btn_Update, form->Btn_Cancel}) {
        const auto* button = QtWidgetOf<QPushButton>(*control);
        EXPECT_FALSE(button->isDefault());
        EXPECT_FALSE(button->autoDefault());
    }
    ASSERT_FALSE(image->pixmap().isNull());
    EXPECT_EQ(image->pixmap().size(), QSize(115, 229));
    EXPECT_FALSE(image->hasScaledContents());
    EXPECT_EQ(QtWidgetOf<QFrame>(*form->Panel1)->frameShadow(), QFrame::Sunken);
}

TEST_F(WindowTest, FileListIsAReadOnlyReportWithTwoColumns) {
    auto form = MakeForm();
    TListView* list = form->FileListView;
    const auto* view = QtWidgetOf<QTreeView>(*list);
    ASSERT_EQ(list->ColumnCount(), 2);
    EXPECT_EQ(Header(list, 0).toString(), "File Name");
    EXPECT_EQ(Header(list, 1).toString(), "Downloads");
    EXPECT_EQ(view->columnWidth(0), 188);
    EXPECT_EQ(view->columnWidth(1), 80);
    EXPECT_TRUE(Header(list, 1, Qt::TextAlignmentRole).toInt() & Qt::AlignRight);
    EXPECT_FALSE(view->isHeaderHidden());
    EXPECT_EQ(view->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(view->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(view->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_FALSE(view->isSortingEnabled());
}

TEST_F(WindowTest, TabOrderRunsUpdateCloseList) {
    auto form = MakeForm();
    std::vector<QString> order;
    QWidget* const first = QtWidgetOf(*form->btn_Update);
    QWidget* w = first;
    do {
        if (w->focusPolicy() & Qt::TabFocus) order.push_back(w->objectName());
        w = w->nextInFocusChain();
    } while (w != first && order.size() < 10);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "btn_Update");
    EXPECT_EQ(order[1], "Btn_Cancel");
    EXPECT_EQ(order[2], "FileListView");
}

TEST_F(WindowTest, GaugeDrawsItsBarInTheProductGreenOnWhite) {
    auto form = MakeForm();
    form->PB_Whole->SetProgress(50);
    const QImage image = QtWidgetOf(*form->PB_Whole)->grab().toImage();
    EXPECT_EQ(QColor(image.pixel(20, 8)), QColor(0, 128, 64));
    EXPECT_EQ(QColor(image.pixel(image.width() - 20, 8)), QColor(Qt::white));
    EXPECT_EQ(QColor(image.pixel(0, 8)), QColor(Qt::black));  // the single border
}

TEST_F(WindowTest, CellTextIsCurrentAtOnceAndReachesTheScreenAtTheNextRefresh) {
    auto form = MakeForm();
    TListView* list = form->FileListView;
    list->AddItem("Main.exe");
    for (int kb = 0; kb <= 1000; ++kb) list->SetSubItem(0, 0, std::to_string(kb) + " KB");
    EXPECT_EQ(list->SubItem(0, 0), "1000 KB");
    ASSERT_TRUE(RunUntil([&] { return Shown(list, 0, 1) == "1000 KB"; }, 2000));
    list->Clear();
    EXPECT_EQ(list->ItemCount(), 0);
}

TEST_F(WindowTest, ARowOfTheListHoldsLittleMoreThanItsCaption) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators do not report the heap in use";
#else
    // An item object per row held 500 bytes a row: 50 MB for a manifest of 100,000 files.
    auto form = MakeForm();
    TListView* list = form->FileListView;
    constexpr int Rows = 100000;
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < Rows; ++i) list->AddItem("f" + std::to_string(i) + ".dat");  // captions short enough to be kept in place
    const std::size_t held = mallinfo2().uordblks - before;
    ASSERT_EQ(list->ItemCount(), Rows);
    EXPECT_LT(held, std::size_t{Rows} * 100) << held / Rows << " bytes a row";
    EXPECT_EQ(list->Caption(Rows - 1), "f99999.dat");
    EXPECT_EQ(Shown(list, Rows - 1, 0), "f99999.dat");
#endif
}

// ---- The gauge's arithmetic ----

struct GaugeCase {
    const char* what;
    std::int64_t min, max, progress;  // applied in this order: SetMinValue, SetMaxValue, SetProgress
    std::int64_t laterMax;            // then SetMaxValue again, unless -1
    std::int64_t expectedProgress;
    int expectedPercent;
};

class GaugeTest : public ::testing::TestWithParam<GaugeCase> {};

TEST_P(GaugeTest, PercentageAndClamping) {
    const GaugeCase& c = GetParam();
    TGauge gauge;
    gauge.SetMinValue(c.min);
    gauge.SetMaxValue(c.max);
    gauge.SetProgress(c.progress);
    if (c.laterMax != -1) gauge.SetMaxValue(c.laterMax);
    EXPECT_EQ(gauge.Progress(), c.expectedProgress) << c.what;
    EXPECT_EQ(gauge.PercentDone(), c.expectedPercent) << c.what;
}

constexpr std::int64_t GiB = 1024LL * 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Cases, GaugeTest,
    ::testing::Values(
        GaugeCase{"fresh", 0, 100, 0, -1, 0, 0},
        GaugeCase{"half", 0, 100, 50, -1, 50, 50},
        GaugeCase{"truncated, not rounded", 0, 3, 2, -1, 2, 66},
        GaugeCase{"above the range", 0, 100, 150, -1, 100, 100},
        GaugeCase{"below the range", 10, 100, 5, -1, 10, 0},
        GaugeCase{"offset range", 100, 200, 150, -1, 150, 50},
        GaugeCase{"empty range", 0, 0, 0, -1, 0, 0},
        GaugeCase{"unknown length: maximum 0", 0, 0, 4096, -1, 0, 0},
        GaugeCase{"lowering the maximum lowers the value", 0, 1000, 800, 500, 500, 100},
        GaugeCase{"5 GiB file half done", 0, 5 * GiB, 5 * GiB / 2, -1, 5 * GiB / 2, 50},
        GaugeCase{"past 2^31", 0, 3 * GiB, 3 * GiB - 1, -1, 3 * GiB - 1, 99},
        GaugeCase{"past 2^32 exactly done", 0, 8 * GiB, 8 * GiB, -1, 8 * GiB, 100},
        GaugeCase{"huge range", 0, 1LL << 62, 1LL << 60, -1, 1LL << 60, 25},
        GaugeCase{"huge range, just short", 0, LLONG_MAX, LLONG_MAX / 4, -1, LLONG_MAX / 4, 24}));

// ---- The manifest ----

struct ManifestCase {
    const char* what;
    std::string ini;  // written as Update.ini, or no file at all when it is "<none>"
    std::vector<std::string> names;
    std::vector<std::string> entries;  // FEntries: key=URL as read, row by row
};

const std::string Base = "http://updates.example/update/";

class ManifestTest : public FormFixture, public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(ManifestTest, RowsAndEntries) {
    const ManifestCase& c = GetParam();
    if (c.ini != "<none>") folder.write("Update.ini", c.ini);
    auto form = MakeForm(Base);
    form->Show();  // showing the window loads the list
    ASSERT_EQ(form->FileListView->ItemCount(), static_cast<int>(c.names.size())) << c.what;
    ASSERT_EQ(form->Entries().size(), c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) {
        EXPECT_EQ(form->FileListView->Caption(static_cast<int>(i)), c.names[i]) << c.what << " row " << i;
        EXPECT_EQ(form->FileListView->SubItem(static_cast<int>(i), 0), "") << c.what;
        EXPECT_EQ(form->Entries()[i], c.entries[i]) << c.what << " row " << i;
    }
}

std::string ManyEntries(int n) {
    std::string ini = "[HTTP]\n";
    for (int i = 0; i < n; ++i) ini += "f" + std::to_string(i) + "=" + Base + "file" + std::to_string(i) + ".dat\n";
    return ini;
}

std::vector<std::string> ManyEntryLines(int n) {
    std::vector<std::string> entries;
    for (int i = 0; i < n; ++i) entries.push_back("f" + std::to_string(i) + "=" + Base + "file" + std::to_string(i) + ".dat");
    return entries;
}

std::vector<std::string> ManyNames(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("file" + std::to_string(i) + ".dat");
    return names;
}

const std::string LongName(5000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestTest,
    ::testing::Values(
        ManifestCase{"file order, not key order",
                     "[Version]\nVer=2.0\n[HTTP]\nzeta=" + Base + "Main.exe\nalpha=" + Base + "Main.dll\nmid=" + Base + "readme.txt\n",
                     {"Main.exe", "Main.dll", "readme.txt"},
                     {"zeta=" + Base + "Main.exe", "alpha=" + Base + "Main.dll", "mid=" + Base + "readme.txt"}},
        ManifestCase{"the base removed however often it occurs below it; a URL not below it shown whole",
                     "[HTTP]\na=" + Base + "x/" + Base + "y\nb=http://mirror.example/" + Base + "z\n",
                     {"x/y", "http://mirror.example/" + Base + "z"},
                     {"a=" + Base + "x/" + Base + "y", "b=http://mirror.example/" + Base + "z"}},
        ManifestCase{"a URL without the base keeps its whole text", "[HTTP]\na=http://other.example/Main.exe\n",
                     {"http://other.example/Main.exe"}, {"a=http://other.example/Main.exe"}},
        ManifestCase{"only the first = separates the key; the query is no part of the name",
                     "[HTTP]\na=" + Base + "get?f=1&g=2\n", {"get"}, {"a=" + Base + "get?f=1&g=2"}},
        ManifestCase{"the name percent-decoded, without fragment; scheme and host without regard to case",
                     "[HTTP]\na=" + Base + "my%20file.txt\nb=" + Base + "f.txt#frag\nc=HTTP://UPDATES.example/update/Case.txt\n",
                     {"my file.txt", "f.txt", "Case.txt"},
                     {"a=" + Base + "my%20file.txt", "b=" + Base + "f.txt#frag", "c=HTTP://UPDATES.example/update/Case.txt"}},
        ManifestCase{"a name that would decode to another folder level is shown as written",
                     "[HTTP]\na=" + Base + "a%2Fb.txt\n", {"a%2Fb.txt"}, {"a=" + Base + "a%2Fb.txt"}},
        ManifestCase{"a password is never shown",
                     "[HTTP]\na=http://user:secret@updates.example/update/a.txt\nb=http://user:secret@mirror.example/b.txt\n",
                     {"a.txt", "http://user:***@mirror.example/b.txt"},
                     {"a=http://user:secret@updates.example/update/a.txt", "b=http://user:secret@mirror.example/b.txt"}},
        ManifestCase{"subfolder", "[HTTP]\na=" + Base + "sub/Tool.dll\n", {"sub/Tool.dll"}, {"a=" + Base + "sub/Tool.dll"}},
        ManifestCase{"empty value and the bare base", "[HTTP]\na=\nb=" + Base + "\n", {"", ""}, {"a=", "b=" + Base}},
        ManifestCase{"no manifest", "<none>", {}, {}},
        ManifestCase{"no [HTTP] section", "[Version]\nVer=1\n", {}, {}},
        ManifestCase{"empty [HTTP] section", "[HTTP]\n[Version]\nVer=1\n", {}, {}},
        ManifestCase{"comments", "[HTTP]\n; old=" + Base + "old.exe\n# gone=" + Base + "gone.exe\nnew=" + Base + "new.exe\n",
                     {"new.exe"}, {"new=" + Base + "new.exe"}},
        ManifestCase{"quotes and blanks", "[HTTP]\n  a  =  \"" + Base + "q.exe\"  \n b = " + Base + "w.exe   \n",
                     {"q.exe", "w.exe"}, {"a=" + Base + "q.exe", "b=" + Base + "w.exe"}},
        ManifestCase{"section and keys without regard to case; repeated keys each count",
                     "[http]\nf=" + Base + "1\nF=" + Base + "2\nf=" + Base + "3\n", {"1", "2", "3"},
                     {"f=" + Base + "1", "F=" + Base + "2", "f=" + Base + "3"}},
        ManifestCase{"CRLF line ends", "[HTTP]\r\na=" + Base + "Main.exe\r\nb=" + Base + "b.dll\r\n", {"Main.exe", "b.dll"},
                     {"a=" + Base + "Main.exe", "b=" + Base + "b.dll"}},
        ManifestCase{"bytes outside ASCII kept as they are", "[HTTP]\na=" + Base + "caf\xE9.txt\n", {"caf\xE9.txt"},
                     {"a=" + Base + "caf\xE9.txt"}},
        ManifestCase{"a 5,000-character value is read whole", "[HTTP]\na=" + Base + LongName + "\n", {LongName}, {"a=" + Base + LongName}},
        ManifestCase{"3,000 entries", ManyEntries(3000), ManyNames(3000), ManyEntryLines(3000)}));

TEST_F(FormFixture, EntriesKeepTheirKeyAndWholeURL) {
    folder.write("Update.ini", "[HTTP]\nMain = " + Base + "get?a=b=c\n");
    auto form = MakeForm(Base);
    form->Show();
    ASSERT_EQ(form->Entries().size(), 1u);
    EXPECT_EQ(form->Entries()[0], "Main=" + Base + "get?a=b=c");
}

TEST_F(FormFixture, AnOverlongNameIsShownByItsStartAndEndAndKeptWhole) {
    // Laid out whole, a name of 10 MB froze the window in every paint of its row.
    const std::string name = "start-" + std::string(10 << 20, 'm') + "-end.dat";
    folder.write("Update.ini", "[HTTP]\nBig=" + Base + name + "\n");
    auto form = MakeForm(Base);
    form->Show();
    ASSERT_EQ(form->FileListView->ItemCount(), 1);
    EXPECT_TRUE(form->FileListView->Caption(0) == name) << "the bytes of the name are kept";
    const QString shown = Shown(form->FileListView, 0, 0);
    EXPECT_LT(shown.size(), 300);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("start-mmm"))) << shown.left(20).toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("mmm-end.dat"))) << shown.right(20).toStdString();
}

// ---- The default error handler and the title ----

TEST(ErrorBox, FullStopAppendedAfterCharactersThatSortAfterIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"Unable to create backup file.", "Unable to create backup file."},
        {"404 Not Found", "404 Not Found."},
        {"code 7", "code 7."},
        {"slash/", "slash/."},
        {"Really!", "Really!"},
        {"(paren)", "(paren)"},
        {"comma,", "comma,"},
        {"full-width \xEF\xBC\x9F", "full-width \xEF\xBC\x9F."},
        {"", ""},
    };
    for (const auto& [message, shown] : cases) EXPECT_EQ(ErrorBoxText(message), shown) << message;
}

TEST(ErrorBox, TitleComesFromTheExecutableName) {
    EXPECT_EQ(TitleFromExeName("/opt/zelvor/ZelvorUpdate"), "Zelvorupdate");
    EXPECT_EQ(TitleFromExeName("ZELVOR.v2.exe"), "Zelvor");
    EXPECT_EQ(TitleFromExeName("zelvorUpdate.exe"), "zelvorupdate");
}

TEST_F(FormFixture, DefaultHandlerShowsMessagesButNotTheSilentAbort) {
    app.Protect([] { Abort(); });
    EXPECT_TRUE(dialogs.shown.empty());
    app.Protect([] { throw Exception("Cannot create file \"/x/y\". Permission denied"); });
    app.Protect([] { throw std::runtime_error("plain"); });
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[0].text, "Cannot create file \"/x/y\". Permission denied.");
    EXPECT_EQ(dialogs.shown[0].caption, "Zelvorupdate");
    EXPECT_EQ(dialogs.shown[0].flags, MB_ICONSTOP | MB_OK);
    EXPECT_EQ(dialogs.shown[1].text, "plain.");
}

// The threads that take copies to disk and read present copies hand their news to the window this
// way: every call runs on the GUI thread, each thread's calls in the order made, none once its
// context is gone. Built with ThreadSanitizer, this is also the check that the hand-over is ordered.
TEST_F(FormFixture, CallsQueuedFromOtherThreadsRunOnTheGuiThreadInOrder) {
    constexpr int Threads = 4, Calls = 500;
    const std::thread::id gui = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(Threads);  // touched on the GUI thread only
    bool offThread = false;
    auto context = std::make_unique<TForm>();
    std::vector<std::function<void()>> queued;
    for (int t = 0; t < Threads; ++t)
        for (int i = 0; i < Calls; ++i)
            queued.push_back(app.QueuedCall(*context, [&, t, i] {
                if (std::this_thread::get_id() != gui) offThread = true;
                seen[t].push_back(i);
            }));
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < Calls; ++i) queued[static_cast<std::size_t>(t * Calls + i)]();
        });
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(RunUntil([&] {
        for (const std::vector<int>& one : seen)
            if (one.size() < Calls) return false;
        return true;
    }));
    EXPECT_FALSE(offThread);
    for (const std::vector<int>& one : seen) {
        std::vector<int> expected(Calls);
        for (int i = 0; i < Calls; ++i) expected[static_cast<std::size_t>(i)] = i;
        EXPECT_EQ(one, expected);
    }
    // Once the context is gone, a call made for it does nothing.
    context.reset();
    std::thread late([&] { queued.front()(); });
    late.join();
    RunUntil([] { return false; }, 200);
    EXPECT_EQ(seen[0].size(), static_cast<std::size_t>(Calls));
}

// ---- Start-up ----

TEST_F(FormFixture, RunStartsOnceByItselfAfterTheWindowIsShown) {
    folder.write("Update.ini", "[Version]\nVer=1\n");  // nothing to fetch: the run completes at once
    auto form = MakeForm();
    form->Show();
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }));
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "OK, Update Completed!\r\rClick OK Button to run now?");
    EXPECT_EQ(dialogs.shown[0].caption, "Zelvor");
    EXPECT_EQ(dialogs.shown[0].flags, MB_ICONINFORMATION | MB_OK);
    // Painting, hiding and showing again do not start it a second time.
    form->Hide();
    form->Show();
    form->Repaint();
    RunUntil([] { return false; }, 300);
    EXPECT_EQ(dialogs.shown.size(), 1u);
}

TEST_F(FormFixture, CloseWithNoRunInProgressAsksNothing) {
    folder.write("Update.ini", "[HTTP]\na=" + Base + "x\n");
    auto form = MakeForm();
    form->btn_Update->SetEnabled(true);
    form->Btn_Cancel->Click();
    EXPECT_TRUE(app.Terminated());
    EXPECT_TRUE(dialogs.shown.empty());
}

}  // namespace
