#include "platform/Waiter.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

// One manual-reset event stands for both the stop and the wake: whichever thread calls Stop or Wake
// sets it, and the run's thread waits for it beside the socket's own event. The flags say which of
// the two it was; the event is reset only before the flags are read, so a signal given meanwhile
// is either taken now or still set for the next wait.
struct TWaiter::TImpl {
    HANDLE event = nullptr;
    WSAEVENT socketEvent = WSA_INVALID_EVENT;  // tied to the socket waited for, for one wait at a time
    std::atomic<bool> stopped{false};
    std::atomic<bool> woken{false};
    std::function<void()> onWake;  // the waiting thread's
};

namespace {

[[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string(what) + " failed (error " + std::to_string(::GetLastError()) + ")");
}

// Without waiting: the socket is ready for the event now. A failed connection counts as writable and
// a closed or reset one as readable: the error is for the socket's user to find.
bool SocketReady(SOCKET socket, TWaiter::ESocketEvent event) {
    fd_set main, errors;
    FD_ZERO(&main);
    FD_ZERO(&errors);
    FD_SET(socket, &main);
    FD_SET(socket, &errors);
    timeval now{0, 0};
    const int n = event == TWaiter::ESocketEvent::Readable ? ::select(0, &main, nullptr, &errors, &now)
                                                           : ::select(0, nullptr, &main, &errors, &now);
    return n != 0;  // an error of select itself (a closed handle) is the user's to find too
}

}  // namespace

TWaiter::TWaiter() : FImpl(std::make_unique<TImpl>()) {
    FImpl->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!FImpl->event) Fail("CreateEvent");
    FImpl->socketEvent = ::WSACreateEvent();
    if (FImpl->socketEvent == WSA_INVALID_EVENT) {
        ::CloseHandle(FImpl->event);
        Fail("WSACreateEvent");
    }
}

TWaiter::~TWaiter() {
    ::WSACloseEvent(FImpl->socketEvent);
    ::CloseHandle(FImpl->event);
}

void TWaiter::Stop() {
    FImpl->stopped.store(true);
    ::SetEvent(FImpl->event);
}

bool TWaiter::Stopped() const { return FImpl->stopped.load(); }

void TWaiter::Wake() {
    // Wakes that come before the waiting thread took the last are one: the event is set once.
    if (!FImpl->woken.exchange(true)) ::SetEvent(FImpl->event);
}

void TWaiter::SetOnWake(std::function<void()> onWake) { FImpl->onWake = std::move(onWake); }

TWaiter::EWake TWaiter::TakeWake() {
    if (FImpl->onWake) FImpl->onWake();
    return EWake::Woken;
}

TWaiter::EWake TWaiter::Wait(TDeadline deadline) { return WaitForSocket(-1, ESocketEvent::Readable, deadline); }

TWaiter::EWake TWaiter::WaitForSocket(std::intptr_t socketHandle, ESocketEvent event, TDeadline deadline) {
    TImpl& d = *FImpl;
    const bool withSocket = socketHandle != -1;
    const SOCKET socket = static_cast<SOCKET>(socketHandle);
    // The socket's event is tied to it only during this wait, so a closed socket leaves nothing behind.
    struct TSelection {
        SOCKET socket;
        bool tied = false;
        ~TSelection() {
            if (tied) ::WSAEventSelect(socket, nullptr, 0);
        }
    } selection{socket};
    for (;;) {
        if (d.stopped.load()) return EWake::Stopped;
        if (withSocket) {
            if (SocketReady(socket, event)) return EWake::Ready;
            ::WSAResetEvent(d.socketEvent);
            const long events = event == ESocketEvent::Readable ? FD_READ | FD_CLOSE | FD_ACCEPT : FD_WRITE | FD_CONNECT | FD_CLOSE;
            if (::WSAEventSelect(socket, d.socketEvent, events) == 0) selection.tied = true;
            else return EWake::Ready;  // not a socket that can be waited for: its user finds out why
            // Readiness that came before the event was tied is seen here, not waited for.
            if (SocketReady(socket, event)) return EWake::Ready;
        }
        DWORD timeout = INFINITE;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - TClock::now()).count();
            timeout = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 1 << 30));
        }
        const HANDLE handles[2] = {d.event, d.socketEvent};
        const DWORD result = ::WaitForMultipleObjects(withSocket ? 2 : 1, handles, FALSE, timeout);
        if (result == WAIT_FAILED) Fail("WaitForMultipleObjects");
        if (d.stopped.load()) return EWake::Stopped;
        // Whatever woke us, a socket that is ready now wins over a wake.
        if (withSocket && SocketReady(socket, event)) return EWake::Ready;
        if (result == WAIT_OBJECT_0) {
            ::ResetEvent(d.event);
            // A stop or wake that came before the reset is in its flag: it is taken now.
            if (d.stopped.load()) return EWake::Stopped;
            if (d.woken.exchange(false)) return TakeWake();
            continue;
        }
        if (d.woken.exchange(false)) return TakeWake();
        if (result == WAIT_TIMEOUT && deadline && TClock::now() >= *deadline) return EWake::TimedOut;
    }
}
