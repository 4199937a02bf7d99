#pragma once
// The application object: title, main loop, message pump, message boxes and the default handler
// that every window event passes its failures to.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <QElapsedTimer>

#include "platform/posix/Dialogs.h"

class QEventLoop;
class QObject;
class QSocketNotifier;
class QWidget;
struct TCallChannel;

class TApplication {
public:
    // exeName is the program's own path; the program folder and the title come from it.
    explicit TApplication(std::string exeName);
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // Sets the title, the icon and the closing rules. Needs the QApplication to exist.
    void Initialize();
    // Runs the event loop until Terminate has been called and control is back in the loop.
    void Run();
    // Asks the event loop to end. The caller carries on; message boxes shown afterwards still work.
    void Terminate();
    bool Terminated() const { return FTerminated; }
    // Runs every window message waiting in the queue, then returns; called again within a
    // millisecond, returns at once.
    void ProcessMessages();
    // Waits for the next window message, or queued call, and runs what is waiting.
    void HandleMessage();
    // Called on the GUI thread: a function that any thread may call to have f run on the GUI thread,
    // at its next look at the window messages, unless context is gone by then. Calls run in the order
    // they were made.
    std::function<void()> QueuedCall(QObject* context, std::function<void()> f);

    const std::string& ExeName() const { return FExeName; }
    // The executable's file name up to its first ".", first character kept, the rest in lower case.
    const std::string& Title() const { return FTitle; }

    void SetMainForm(QWidget* form) { FMainForm = form; }
    QWidget* MainForm() const { return FMainForm; }

    int MessageBox(const std::string& text, const std::string& caption, int flags);
    // Test seam: the dialogs the application shows from now on. Not owned; null restores the real ones.
    void SetDialogs(TDialogs* dialogs) { FDialogs = dialogs ? dialogs : &FQtDialogs; }

    // The default handler: the silent abort shows nothing; anything else shows its message in a
    // stop box captioned with the title, with "." appended when the last character sorts after ".".
    void HandleException(const std::exception& e);
    // Runs f at an event handler's boundary, routing whatever it throws to HandleException, so that
    // no exception ever travels through the toolkit.
    template <class F>
    void Protect(F&& f) {
        try {
            std::forward<F>(f)();
        } catch (const std::exception& e) {
            HandleException(e);
        } catch (...) {
            HandleUnknownException();
        }
    }

private:
    void HandleUnknownException();
    void RunQueuedCalls();

    std::string FExeName;
    std::string FTitle;
    bool FTerminated = false;
    static constexpr qint64 PumpIntervalNs = 1'000'000;
    QElapsedTimer FLastPump;
    QEventLoop* FMainLoop = nullptr;
    QWidget* FMainForm = nullptr;
    TQtDialogs FQtDialogs;
    TDialogs* FDialogs = &FQtDialogs;
    std::shared_ptr<TCallChannel> FCalls;             // what other threads queued, from the first QueuedCall on
    std::unique_ptr<QSocketNotifier> FCallsWaiting;  // wakes the GUI thread when FCalls has some
};

// The one application object of the process.
extern TApplication* Application;

// The error box's text for a message: "." appended when its last character sorts after ".".
std::string ErrorBoxText(const std::string& message);
// The application title for an executable path, e.g. "Zelvorupdate" for /opt/zelvor/ZelvorUpdate.
std::string TitleFromExeName(const std::string& exeName);
