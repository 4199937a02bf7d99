#pragma once
// When a download that failed on its way (the network, a busy server) is tried again, and when it is
// given up: waits of 1, 2, 4 and 8 units, doubling after each attempt that brought no new byte and
// starting again at one unit after an attempt that did; the file fails after 5 attempts in a row that
// brought none, so a long download that keeps moving is never given up. A server's Retry-After is
// honoured up to 60 units. The unit is a second; tests make it shorter.
#include <chrono>
#include <optional>

class TRetryPolicy {
public:
    explicit TRetryPolicy(std::chrono::milliseconds unit = std::chrono::seconds(1)) : FUnit(unit) {}

    // After a failed attempt: the wait before the next one, or nothing when the file is given up.
    // newBytes: the attempt brought body bytes that no attempt before it had; retryAfter: the
    // server's Retry-After in seconds, or -1.
    std::optional<std::chrono::milliseconds> AfterFailure(bool newBytes, int retryAfter = -1);

    static constexpr int FruitlessAttempts = 5;
    static constexpr int LongestWaitUnits = 8;
    static constexpr int LongestRetryAfterUnits = 60;

private:
    std::chrono::milliseconds FUnit;
    std::chrono::milliseconds FWait{0};  // the last wait; none yet
    int FFruitless = 0;                  // attempts in a row that brought no new byte
};
