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
