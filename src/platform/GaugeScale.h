#pragma once
// A gauge's scale and value, the same on every system's TGauge (Gauge.h): setting a bound past the
// value moves the value with it, a value is clamped to the range, and the percentage is the integer
// part of (Progress - Min) * 100 / (Max - Min), 0 for an empty range, right across all 64 bits.
#include <algorithm>
#include <cstdint>
#include <limits>

struct TGaugeScale {
    std::int64_t Min = 0;
    std::int64_t Max = 100;
    std::int64_t Progress = 0;

    int Percent() const {
        if (Max <= Min) return 0;
        // The differences can exceed the signed range when the bounds are far apart.
        const std::uint64_t range = static_cast<std::uint64_t>(Max) - static_cast<std::uint64_t>(Min);
        const std::uint64_t done = static_cast<std::uint64_t>(Progress) - static_cast<std::uint64_t>(Min);
        if (range <= std::numeric_limits<std::uint64_t>::max() / 100) return static_cast<int>(done * 100 / range);
        return static_cast<int>(static_cast<long double>(done) * 100 / static_cast<long double>(range));
    }

    // Each returns whether the percentage changed: progress moves every block of a download, and the
    // screen follows only a new figure or bar.
    bool SetMin(std::int64_t value) {
        const int old = Percent();
        Min = value;
        Max = std::max(Max, Min);
        Progress = std::clamp(Progress, Min, Max);
        return Percent() != old;
    }
    bool SetMax(std::int64_t value) {
        const int old = Percent();
        Max = value;
        Min = std::min(Min, Max);
        Progress = std::clamp(Progress, Min, Max);
        return Percent() != old;
    }
    bool SetProgress(std::int64_t value) {
        const int old = Percent();
        Progress = std::clamp(value, Min, Max);
        return Percent() != old;
    }
};
