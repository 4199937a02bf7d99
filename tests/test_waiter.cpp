// The run's waiter: a stop or a wake from another thread ends the wait in progress, a stop holds for
// good, wakes before a wait are one, and a socket that becomes readable ends a wait for it.
#include "platform/Waiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SocketPair.h"

namespace {

using namespace std::chrono_literals;
using EWake = TWaiter::EWake;

TEST(WaiterTest, StopFromAnotherThreadEndsTheWaitAndEveryLaterOne) {
    TWaiter waiter;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        waiter.Stop();
    });
    EXPECT_EQ(waiter.Wait(std::nullopt), EWake::Stopped);
    stopper.join();
    EXPECT_TRUE(waiter.Stopped());
    waiter.Wake();  // a stop comes before a wake
    EXPECT_EQ(waiter.Wait(TWaiter::TClock::now() + 10s), EWake::Stopped);
}

TEST(WaiterTest, WakesBeforeAWaitAreTakenOnceAndADeadlineEndsTheNext) {
    TWaiter waiter;
    waiter.Wake();
    waiter.Wake();
    EXPECT_EQ(waiter.Wait(std::nullopt), EWake::Woken);
    const auto start = TWaiter::TClock::now();
    EXPECT_EQ(waiter.Wait(start + 30ms), EWake::TimedOut);
    EXPECT_GE(TWaiter::TClock::now() - start, 30ms);  // never before the deadline
    EXPECT_FALSE(waiter.Stopped());
}

TEST(WaiterTest, AWakeFromAnotherThreadEndsAWaitWithoutDeadline) {
    TWaiter waiter;
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        waiter.Wake();
    });
    EXPECT_EQ(waiter.Wait(std::nullopt), EWake::Woken);
    waker.join();
}

TEST(WaiterTest, NoWakeIsLostWhileWakesAndWaitsCross) {
    // The waker announces each new count and wakes; the waiting thread reads the count after each
    // wake. A wake lost in the crossing leaves the last counts unread and the wait timing out. Now
    // and then the waker lets the waiting thread catch up, so that both a wait already blocked and
    // one about to start meet the wakes.
    constexpr int kCounts = 20000;
    TWaiter waiter;
    std::atomic<int> announced{0}, seen{0};
    std::thread waker([&] {
        for (int i = 1; i <= kCounts; ++i) {
            announced.store(i);
            waiter.Wake();
            if (i % 64 == 0)
                while (seen.load() < i) std::this_thread::yield();
        }
    });
    int unread = 0;  // when a wait timed out
    while (seen.load() < kCounts) {
        if (waiter.Wait(TWaiter::TClock::now() + 5s) == EWake::TimedOut) {
            unread = announced.load() - seen.load();
            break;
        }
        seen.store(announced.load());
    }
    EXPECT_EQ(unread, 0) << "a wait timed out with counts announced and unread";
    seen.store(kCounts);  // lets the waker end even after a lost wake
    waker.join();
}

TEST(WaiterTest, ASocketThatBecomesReadableEndsItsWaitAndAStopStillComesFirst) {
    SocketPair pair;
    TWaiter waiter;
    EXPECT_EQ(waiter.WaitForSocket(pair.first(), TWaiter::ESocketEvent::Readable, TWaiter::TClock::now() + 20ms),
              EWake::TimedOut);
    EXPECT_EQ(waiter.WaitForSocket(pair.first(), TWaiter::ESocketEvent::Writable, std::nullopt), EWake::Ready);
    // A wake pending while the socket is ready: the socket wins, and the wake is still there after.
    waiter.Wake();
    EXPECT_EQ(waiter.WaitForSocket(pair.first(), TWaiter::ESocketEvent::Writable, std::nullopt), EWake::Ready);
    EXPECT_EQ(waiter.WaitForSocket(pair.first(), TWaiter::ESocketEvent::Readable, std::nullopt), EWake::Woken);
    std::thread sender([&] {
        std::this_thread::sleep_for(50ms);
        pair.sendToFirst();
    });
    EXPECT_EQ(waiter.WaitForSocket(pair.first(), TWaiter::ESocketEvent::Readable, std::nullopt), EWake::Ready);
    sender.join();
    waiter.Stop();
    EXPECT_EQ(waiter.WaitForSocket(pair.first(), TWaiter::ESocketEvent::Readable, std::nullopt), EWake::Stopped);
}

TEST(WaiterTest, AStopFromAnotherThreadEndsTheWaitInProgressOnASocket) {
    SocketPair pair;
    TWaiter waiter;
    std::atomic<bool> waiting{false};
    std::thread window([&] {
        while (!waiting.load()) std::this_thread::yield();
        waiter.Stop();
    });
    waiting.store(true);
    // Nothing ever arrives on the socket and there is no deadline: only the stop ends this wait.
    EXPECT_EQ(waiter.WaitForSocket(pair.first(), TWaiter::ESocketEvent::Readable, std::nullopt), EWake::Stopped);
    window.join();
}

}  // namespace
