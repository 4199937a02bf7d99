/*
 * Keeps the last wait and the count of fruitless attempts across calls, so each failure must be
 * reported once, in attempt order.
 */
#include "core/RetryPolicy.h"

#include <algorithm>

std::optional<std::chrono::milliseconds> TRetryPolicy::AfterFailure(bool newBytes, int retryAfter) {
    if (newBytes) {
        FFruitless = 0;
        FWait = FUnit;
    } else {
        if (++FFruitless >= FruitlessAttempts) return std::nullopt;
        // With a one-second unit, fruitless attempts wait 1, 2, 4, then 8 s; the fifth returns
        // nothing.
        FWait = FWait.count() == 0 ? FUnit : std::min(FWait * 2, FUnit * LongestWaitUnits);
    }
    // Retry-After only lengthens the wait: 120 against a 2 s wait gives 60 s.
    if (retryAfter > 0) return std::max(FWait, FUnit * std::min(retryAfter, LongestRetryAfterUnits));
    return FWait;
}
