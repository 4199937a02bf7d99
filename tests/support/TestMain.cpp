// Every test program runs with a real QApplication, on the offscreen platform unless a display is
// asked for, because the client and the window both need an event loop.
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    // Every window writes the run log in the user's state folder: a test's goes into a folder of the
    // test program's own, never into the user's.
    char state[] = "/tmp/zelvor-test-state-XXXXXX";
    const bool ownState = ::mkdtemp(state) != nullptr;
    if (ownState) ::setenv("XDG_STATE_HOME", state, 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    if (ownState) std::filesystem::remove_all(state, ignored);
    return result;
}
