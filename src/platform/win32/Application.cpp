#include "platform/Application.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "base/SysUtils.h"
#include "platform/Controls.h"
#include "platform/win32/Dialogs.h"
#include "platform/win32/Window.h"

namespace {

// The private message that tells the window's thread that calls are waiting.
constexpr UINT CallsWaitingMessage = WM_APP + 1;
const wchar_t* const CallsWindowClass = L"ZelvorCalls";

// Runs one message as the window's thread does everywhere: the dialog manager first, so that Tab
// and Shift+Tab move through a form's controls, Enter and the space bar press a focused button.
void Dispatch(MSG& message) {
    if (message.hwnd) {
        HWND root = GetAncestor(message.hwnd, GA_ROOT);
        wchar_t name[32] = {};
        if (root && GetClassNameW(root, name, 32) && std::wstring(name) == Win32FormClass && IsDialogMessageW(root, &message))
            return;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
}

}  // namespace

// The calls that other threads queue for the window's thread. They change hands under a lock of the
// program's own; one private message at a time wakes the window's thread, and none once the
// application is gone (the window it is posted to goes after Open is false, under the same lock).
struct TCallChannel {
    using TCall = std::shared_ptr<const std::function<void()>>;
    std::mutex Lock;
    std::vector<TCall> Waiting;  // under Lock
    bool Open = true;            // under Lock: false once the application is gone
    bool Woken = false;          // under Lock: a wake message is on its way
    HWND Window = nullptr;       // the hidden message window of the window's thread

    void Post(const TCall& call) {
        const std::lock_guard<std::mutex> hold(Lock);
        if (!Open) return;
        Waiting.push_back(call);
        if (!Woken) Woken = PostMessageW(Window, CallsWaitingMessage, 0, 0) != FALSE;
    }
};

struct TApplication::TImpl {
    std::chrono::steady_clock::time_point LastPump{};
    bool Pumped = false;
    TWin32Dialogs Dialogs;
    std::shared_ptr<TCallChannel> Calls;  // what other threads queued, from the first QueuedCall on
    // CallLater's calls by their timer's id on the calls' window; its timers go with the window.
    std::map<UINT_PTR, std::function<void()>> Later;
    UINT_PTR NextTimer = 1;

    static LRESULT CALLBACK CallsProc(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* impl = reinterpret_cast<TImpl*>(GetWindowLongPtrW(handle, GWLP_USERDATA));
        if (message == CallsWaitingMessage) {
            if (impl) impl->RunQueuedCalls();
            return 0;
        }
        if (message == WM_TIMER) {
            KillTimer(handle, wParam);
            if (!impl) return 0;
            const auto later = impl->Later.find(wParam);
            if (later == impl->Later.end()) return 0;
            const std::function<void()> call = std::move(later->second);
            impl->Later.erase(later);
            call();
            return 0;
        }
        return DefWindowProcW(handle, message, wParam, lParam);
    }

    // The hidden window that queued calls and timers reach the window's thread through.
    void EnsureCallsWindow() {
        if (Calls) return;
        static const bool registered = [] {
            WNDCLASSEXW windowClass{};
            windowClass.cbSize = sizeof windowClass;
            windowClass.lpfnWndProc = TImpl::CallsProc;
            windowClass.hInstance = GetModuleHandleW(nullptr);
            windowClass.lpszClassName = CallsWindowClass;
            return RegisterClassExW(&windowClass) != 0;
        }();
        (void)registered;
        HWND window = CreateWindowExW(0, CallsWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (!window) throw Exception("Cannot start the window's queue (system error " + std::to_string(GetLastError()) + ")");
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        auto channel = std::make_shared<TCallChannel>();
        channel->Window = window;
        Calls = std::move(channel);
    }

    void RunQueuedCalls() {
        std::vector<TCallChannel::TCall> calls;
        {
            const std::lock_guard<std::mutex> hold(Calls->Lock);
            calls.swap(Calls->Waiting);
            Calls->Woken = false;
        }
        for (const TCallChannel::TCall& call : calls) (*call)();
    }

    // What is waiting now, and no more: a thread that posts without pause must not keep the window's
    // thread here for ever.
    static void RunWaiting() {
        MSG message;
        for (int i = 0; i < 1000 && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE); ++i) {
            if (message.message == WM_QUIT) {
                if (Application) Application->Terminate();
                continue;
            }
            Dispatch(message);
        }
    }
};

TApplication::TApplication(std::string exeName)
    : FExeName(std::move(exeName)), FTitle(TitleFromExeName(FExeName)), FImpl(std::make_unique<TImpl>()) {}

TApplication::~TApplication() {
    if (Application == this) Application = nullptr;
    if (FImpl->Calls) {
        std::vector<TCallChannel::TCall> dropped;
        HWND window = nullptr;
        {
            const std::lock_guard<std::mutex> hold(FImpl->Calls->Lock);
            FImpl->Calls->Open = false;
            dropped.swap(FImpl->Calls->Waiting);
            window = FImpl->Calls->Window;
        }
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        DestroyWindow(window);
    }
}

void TApplication::Initialize() {
    Application = this;
    // The icon and the window classes; a form shows the program's "MAINICON" where it has one, and
    // the task bar shows the form's caption and icon.
    Win32RegisterClasses();
}

void TApplication::Run() {
    // Closing a window never ends this loop, nor does a WM_QUIT that a box would also see: only
    // Terminate does, and message boxes shown afterwards still work.
    while (!FTerminated) HandleMessage();
}

void TApplication::Terminate() {
    FTerminated = true;
    // Wakes the loop when Terminate is called from a queued call's thread context of the window.
    if (FImpl->Calls) PostMessageW(FImpl->Calls->Window, WM_NULL, 0, 0);
}

void TApplication::ProcessMessages() {
    // A download calls this for every block it reads, thousands of times a second, and every look
    // at the queue costs a system call. Looking once a millisecond is as quick as anyone can notice.
    const auto now = std::chrono::steady_clock::now();
    if (FImpl->Pumped && now - FImpl->LastPump < std::chrono::milliseconds(1)) return;
    FImpl->Pumped = true;
    FImpl->LastPump = now;
    TImpl::RunWaiting();
}

void TApplication::HandleMessage() {
    MSG message;
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
        Terminate();  // a WM_QUIT: the system asks the program to end
        return;
    }
    if (got > 0) Dispatch(message);
    TImpl::RunWaiting();
}

std::function<void()> TApplication::QueuedCall(const TControl& context, std::function<void()> f) {
    FImpl->EnsureCallsWindow();
    // Made here, on the window's thread, so that the calling threads only pass a reference along.
    // The context's token is looked at on the window's thread alone, where the context goes too.
    const auto call = std::make_shared<const std::function<void()>>(context.WhileAlive(std::move(f)));
    return [channel = FImpl->Calls, call] { channel->Post(call); };
}

void TApplication::CallLater(const TControl& context, std::chrono::milliseconds delay, std::function<void()> f) {
    FImpl->EnsureCallsWindow();
    const UINT_PTR id = FImpl->NextTimer++;
    const UINT wait = static_cast<UINT>(std::max<std::int64_t>(USER_TIMER_MINIMUM, delay.count()));
    if (!SetTimer(FImpl->Calls->Window, id, wait, nullptr))
        throw Exception("Cannot start a timer of the window (system error " + std::to_string(GetLastError()) + ")");
    FImpl->Later[id] = context.WhileAlive(std::move(f));
}

TDialogs& TApplication::SystemDialogs() { return FImpl->Dialogs; }
