#pragma once
// Every wait of one update run goes through its waiter, on the run's own thread: a copy on its way
// to disk, a verdict on a present copy, the pause before a retry, and the bytes of an answer. Any
// thread may stop the run or wake its wait. A stop holds for the waiter's life: the wait in progress
// ends at once, and so does every later one, so a stop confirmed at any moment is seen by the next
// wait, whatever the run is doing then.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class TWaiter {
public:
    using TClock = std::chrono::steady_clock;
    using TDeadline = std::optional<TClock::time_point>;  // none: no time limit
    enum class EWake {
        Ready,     // the socket waited for is ready
        Woken,     // Wake was called since the last wait that returned Woken
        Stopped,   // Stop was called, now or earlier
        TimedOut,  // the deadline passed
    };
    enum class ESocketEvent { Readable, Writable };

    TWaiter();
    ~TWaiter();
    TWaiter(const TWaiter&) = delete;
    TWaiter& operator=(const TWaiter&) = delete;

    // Any thread: the run is to stop. Never undone.
    void Stop();
    bool Stopped() const;
    // Any thread: what the run waits for may have happened. The wait in progress, or else the next
    // one, returns Woken; wakes that come before it are one.
    void Wake();

    // The run's thread, between waits: onWake runs on the waiting thread, from within the wait, each
    // time a wait takes a wake, before that wait returns Woken or (a connection's wait for its
    // socket) goes on; so what a wake announces is seen to even while a transfer waits for bytes.
    // It must not wait through this waiter. Empty: none.
    void SetOnWake(std::function<void()> onWake);

    // The run's thread: waits until woken, stopped or past the deadline; a stop comes first.
    EWake Wait(TDeadline deadline);
    // The run's thread, for this system's connection: as Wait, and also until socket (this system's
    // socket handle) is ready for the event. Ready wins over Woken; Stopped over both.
    EWake WaitForSocket(std::intptr_t socket, ESocketEvent event, TDeadline deadline);

private:
    EWake TakeWake();

    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
