#pragma once
// A TMainForm in a program folder of its own, with scripted message boxes: the program as the user
// would run it, minus the screen.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include "app/MainUnit.h"
#include "ScriptedDialogs.h"
#include "TempFolder.h"
#include "platform/Application.h"

class FormFixture : public ::testing::Test {
protected:
    TempFolder folder;
    ScriptedDialogs dialogs;
    TApplication app{folder / "ZelvorUpdate"};

    FormFixture() {
        app.Initialize();
        app.SetDialogs(&dialogs);
        UseTestOpener();
    }

    // The desktop's "open" action for every window test: an xdg-open of the tests' own, first on
    // PATH, which notes what it was asked to open in the file $ZELVOR_TEST_OPENED (when set) and ends
    // with the exit status $ZELVOR_TEST_OPENER_STATUS (0 when unset). The real one would look for a
    // desktop that is not there, and fail.
    static void UseTestOpener() {
        static TempFolder bin;
        static const bool onPath = [] {
            bin.write("xdg-open", "#!/bin/sh\n[ -n \"$ZELVOR_TEST_OPENED\" ] && printf '%s\\n' \"$1\" >> \"$ZELVOR_TEST_OPENED\"\n"
                                  "exit \"${ZELVOR_TEST_OPENER_STATUS:-0}\"\n");
            std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms(0755));
            const char* path = std::getenv("PATH");
            ::setenv("PATH", (bin.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
            return true;
        }();
        (void)onPath;
    }

    std::unique_ptr<TMainForm> MakeForm(const std::string& baseUrl = "http://updates.example/update/") {
        auto form = std::make_unique<TMainForm>(baseUrl);
        // A failure on the way is tried again, after waits of milliseconds rather than seconds.
        form->SetRetryUnitForTesting(std::chrono::milliseconds(5));
        app.SetMainForm(form.get());
        return form;
    }

    // Lets the event loop run until done() holds; false when it did not within the time.
    static bool RunUntil(const std::function<bool()>& done, int milliseconds = 20000) {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > milliseconds) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    // Lets the event loop run until the form's run has ended on its thread and every call it posted
    // to the window has run (its boxes answered, its failure shown); false when it did not within the
    // time. A run not yet started counts as ended.
    static bool RunUntilRunEnds(const TMainForm& form, int milliseconds = 20000) {
        return RunUntil([&] { return !form.Running(); }, milliseconds);
    }
};
