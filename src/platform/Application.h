#pragma once
// The application object: title, main loop, message pump, message boxes and the default handler
// that every window event passes its failures to. One exists while the program's window does; the
// system's own application (Qt's, on this system) must exist before it.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/Dialogs.h"

class TControl;
class TForm;

class TApplication {
public:
    // exeName is the program's own path; the program folder and the title come from it.
    explicit TApplication(std::string exeName);
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // Makes this the process's Application and sets the title, the icon (the program's "MAINICON"
    // resource, where it has one) and the closing rules: closing a window never ends the program by
    // itself, only Terminate does.
    void Initialize();
    // Runs the event loop until Terminate has been called and control is back in the loop.
    void Run();
    // Asks the event loop to end. The caller carries on; message boxes shown afterwards still work.
    void Terminate();
    bool Terminated() const { return FTerminated; }
    // Runs every window message waiting in the queue, then returns; called again within a
    // millisecond, returns at once (a download calls it for every block it reads, and every look at
    // the queue costs a system call).
    void ProcessMessages();
    // Waits for the next window message, or queued call, and runs what is waiting.
    void HandleMessage();
    // Called on the window's thread: a function that any thread may call, any number of times, to
    // have f run on the window's thread at its next look at the window messages, unless context is
    // gone by then. Calls run in the order they were made; none runs once the application is gone.
    std::function<void()> QueuedCall(const TControl& context, std::function<void()> f);
    // Called on the window's thread: f runs on the window's thread once delay has passed, at a look
    // at the window messages, unless context or the application is gone by then.
    void CallLater(const TControl& context, std::chrono::milliseconds delay, std::function<void()> f);

    const std::string& ExeName() const { return FExeName; }
    // The executable's file name up to its first ".", first character kept, the rest in lower case.
    const std::string& Title() const { return FTitle; }

    // The form that boxes are shown over. Not owned.
    void SetMainForm(TForm* form) { FMainForm = form; }
    TForm* MainForm() const { return FMainForm; }

    int MessageBox(const std::string& text, const std::string& caption, int flags);
    // Test seam: the dialogs the application shows from now on. Not owned; null restores the real ones.
    void SetDialogs(TDialogs* dialogs);

    // The default handler: the silent abort shows nothing; anything else shows its message in a
    // stop box captioned with the title, with "." appended when the last character sorts after ".".
    void HandleException(const std::exception& e);
    // Runs f at an event handler's boundary, routing whatever it throws to HandleException, so that
    // no exception ever travels through the system's window code.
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
    // The system's own boxes, which MessageBox shows unless a test gave others.
    TDialogs& SystemDialogs();

    std::string FExeName;
    std::string FTitle;
    bool FTerminated = false;
    TForm* FMainForm = nullptr;
    TDialogs* FDialogs = nullptr;  // null: the real ones
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

// The one application object of the process.
extern TApplication* Application;

// The error box's text for a message: "." appended when its last character sorts after ".".
std::string ErrorBoxText(const std::string& message);
// The application title for an executable path, e.g. "Zelvorupdate" for /opt/zelvor/ZelvorUpdate.
std::string TitleFromExeName(const std::string& exeName);
