// Runs one update with the program's own window and code on the offscreen platform, in a given
// program folder, and prints what the benchmark needs as "key value" lines: wall time of the run,
// CPU time, peak RSS, the time LoadFileList took, and the longest gap between two turns of the event
// loop (how long the window could not have repainted). The completion box is answered at once.
// With --no-gaps the loop is left without the 1 ms timer that finds its gaps: the timer wakes the
// window's thread a thousand times a second, work the program itself never does, which a run of
// many small files on shared processors pays for in its wall time.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "app/MainUnit.h"
#include "platform/Application.h"

namespace {

class AnsweringDialogs : public TDialogs {
public:
    int boxes = 0;
    bool completed = false;  // the completion box came; starting the file after it is no part of the update
    int MessageBox(TForm*, const std::string& text, const std::string&, int) override {
        ++boxes;
        if (text.rfind("OK, Update Completed!", 0) == 0) completed = true;
        std::fprintf(stderr, "box: %s\n", text.c_str());  // why a run did not complete
        return IDOK;
    }
};

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    const bool gaps = !(argc == 4 && std::string(argv[3]) == "--no-gaps");
    if (argc != 3 && gaps) {
        std::fprintf(stderr, "usage: zelvor-bench PROGRAM_FOLDER BASE_URL [--no-gaps]\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    TApplication application(std::string(argv[1]) + "/ZelvorUpdate");
    application.Initialize();
    AnsweringDialogs dialogs;
    application.SetDialogs(&dialogs);

    // A 1 ms timer fires on every turn of the loop that is due; the longest interval between two
    // firings is the longest time no window message was handled.
    QElapsedTimer clock;
    qint64 lastTurn = -1;
    qint64 longestGap = 0;
    QTimer turns;
    turns.setTimerType(Qt::PreciseTimer);
    QObject::connect(&turns, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (lastTurn >= 0) longestGap = std::max(longestGap, now - lastTurn);
        lastTurn = now;
    });

    TMainForm form(argv[2]);
    application.SetMainForm(&form);
    clock.start();
    if (gaps) turns.start(1);
    QElapsedTimer show;
    show.start();
    form.Show();  // loads the list; the run starts once the window has been painted
    const qint64 loadNs = show.nsecsElapsed();
    application.Run();
    const qint64 wallNs = clock.nsecsElapsed();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("wall_s %.6f\n", wallNs / 1e9);
    std::printf("cpu_s %.6f\n", Seconds(usage.ru_utime) + Seconds(usage.ru_stime));
    std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
    std::printf("load_list_s %.6f\n", loadNs / 1e9);
    if (gaps) std::printf("longest_gap_s %.6f\n", longestGap / 1e9);
    std::printf("boxes %d\n", dialogs.boxes);
    std::printf("completed %d\n", dialogs.completed ? 1 : 0);
    return 0;
}
