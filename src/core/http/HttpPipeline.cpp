/*
 * Tracks which of the caller's upcoming whole-file Gets may be sent ahead on the connection, using
 * two queues. Expect appends to FExpected. NextAhead followed by Sent moves FExpected's front to
 * FSent. Claim removes FSent's front when the Get matches it. Lost puts unanswered requests back
 * in front of FExpected.
 */
#include "core/http/HttpPipeline.h"

#include <algorithm>

void THttpPipeline::Expect(const std::string& url, std::optional<std::uint64_t> size) {
    FExpected.push_back({url, size});
}

void THttpPipeline::Forget() {
    FExpected.clear();
    FSent.clear();
}

void THttpPipeline::NewRun() {
    Forget();
    FEnded = false;
}

THttpPipeline::TClaim THttpPipeline::Claim(const std::string& url, bool ranged) {
    if (!FSent.empty()) {
        // While requests are outstanding, the next answer on the connection belongs to FSent's
        // front, so a ranged Get or another URL cannot take it.
        if (ranged || FSent.front().Url != url) return cDrop;
        FSent.pop_front();
        return cSent;
    }
    // The expected Get comes, whole or (retried, resumed) ranged: it is no longer ahead.
    if (!FExpected.empty() && FExpected.front().Url == url) FExpected.pop_front();
    return cAlone;
}

void THttpPipeline::Lost() {
    // The unanswered requests were expected before everything still in FExpected, so they go back
    // first, in their order.
    FExpected.insert(FExpected.begin(), FSent.begin(), FSent.end());
    FSent.clear();
}

const THttpPipeline::TRequest* THttpPipeline::NextAhead() const {
    if (FEnded || FExpected.empty() || FSent.size() >= Depth) return nullptr;
    // With nothing sent ahead, the next request may go whatever its size.
    if (FSent.empty()) return &FExpected.front();
    // Unknown sizes count as 0. Example: front 600 KiB plus 300 KiB sent ahead is 900 KiB, within
    // 1 MiB, so it goes; with 500 KiB sent ahead the sum is 1100 KiB, so it waits.
    std::uint64_t ahead = FExpected.front().Size.value_or(0);
    for (const TRequest& r : FSent) ahead += r.Size.value_or(0);
    return ahead <= BytesAhead ? &FExpected.front() : nullptr;
}

void THttpPipeline::Sent() {
    // Call only after NextAhead returned a request, so FExpected has a front.
    FSent.push_back(FExpected.front());
    FExpected.pop_front();
}
