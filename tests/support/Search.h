#pragma once
// The reader's side of a block search, for tests: the present copy's bytes from memory, handed on in
// pieces of at most piece bytes whenever the search asks for them.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "core/BlockMatcher.h"

// Runs the search to its end, or until it has taken mostSteps steps; the steps that ended with their
// budget spent.
inline int SearchCopy(TBlockMatcher& matcher, const std::string& copy, std::uint64_t budget,
                      std::size_t piece = std::numeric_limits<std::size_t>::max(),
                      int mostSteps = std::numeric_limits<int>::max()) {
    int steps = 0;
    while (!matcher.Step(budget) && steps < mostSteps) {
        const std::size_t room = matcher.Room();
        if (room == 0) {
            ++steps;
            continue;
        }
        const std::uint64_t at = matcher.Submitted();
        if (at >= copy.size()) {
            matcher.EndAt(at);
            continue;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({room, piece, copy.size() - at}));
        matcher.Submit(copy.data() + at, n, at);
    }
    return steps;
}
