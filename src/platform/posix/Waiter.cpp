#include "platform/Waiter.h"

#include <cerrno>
#include <cstring>
#include <atomic>
#include <stdexcept>
#include <string>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// One eventfd stands for both the stop and the wake: whichever thread calls Stop or Wake makes it
// readable, and the run's thread, in poll, sees it beside the socket it waits for. The flags say
// which of the two it was; the counter is drained only to take a wake.
struct TWaiter::TImpl {
    int event = -1;
    std::atomic<bool> stopped{false};
    std::atomic<bool> woken{false};
    std::function<void()> onWake;  // the waiting thread's

    void Signal() const {
        const std::uint64_t one = 1;
        // A full counter is still readable, which is all a signal needs.
        while (::write(event, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    void Drain() const {
        std::uint64_t count;
        while (::read(event, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
};

TWaiter::EWake TWaiter::TakeWake() {
    if (FImpl->onWake) FImpl->onWake();
    return EWake::Woken;
}

TWaiter::TWaiter() : FImpl(std::make_unique<TImpl>()) {
    FImpl->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FImpl->event < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

TWaiter::~TWaiter() { ::close(FImpl->event); }

void TWaiter::Stop() {
    FImpl->stopped.store(true);
    FImpl->Signal();
}

bool TWaiter::Stopped() const { return FImpl->stopped.load(); }

void TWaiter::Wake() {
    // Wakes that come before the waiting thread took the last are one: the flag is signalled once.
    if (!FImpl->woken.exchange(true)) FImpl->Signal();
}

void TWaiter::SetOnWake(std::function<void()> onWake) { FImpl->onWake = std::move(onWake); }

TWaiter::EWake TWaiter::Wait(TDeadline deadline) { return WaitForSocket(-1, ESocketEvent::Readable, deadline); }

TWaiter::EWake TWaiter::WaitForSocket(std::intptr_t socket, ESocketEvent event, TDeadline deadline) {
    for (;;) {
        if (FImpl->stopped.load()) return EWake::Stopped;
        pollfd fds[2] = {{FImpl->event, POLLIN, 0},
                         {static_cast<int>(socket), static_cast<short>(event == ESocketEvent::Readable ? POLLIN : POLLOUT), 0}};
        const nfds_t count = socket >= 0 ? 2 : 1;
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - TClock::now()).count();
            timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        if (FImpl->stopped.load()) return EWake::Stopped;
        // An error or hang-up on the socket is for its reader to find: it counts as ready.
        if (count == 2 && fds[1].revents != 0) return EWake::Ready;
        if (fds[0].revents != 0) {
            FImpl->Drain();
            // A wake that came while the counter was drained is still in the flag: it is taken now.
            if (FImpl->woken.exchange(false)) return TakeWake();
            continue;
        }
        if (FImpl->woken.exchange(false)) return TakeWake();
        if (ready == 0 && deadline && TClock::now() >= *deadline) return EWake::TimedOut;
    }
}
