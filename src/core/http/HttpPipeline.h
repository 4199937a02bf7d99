#pragma once
// Which requests the HTTP client sends ahead of their answers on its kept-alive connection, so that
// many small files cost one round trip together rather than one each. The caller says which plain
// whole-file Gets it will make next, in order; once the header of an answer has been read, up to
// Depth of them go out behind it, and where their sizes are known, no more than about BytesAhead of
// expected bodies (but always the next one: two large files never wait a round trip between them).
// Answers come back in request order, so a Get finds its answer next on the connection. Whatever
// makes the server's pipelining doubtful ends it for the rest of the run: from then on every request
// goes alone.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

class THttpPipeline {
public:
    // As apt does: ten answers per round trip carry small files over a 100 ms link faster than
    // eight connections in parallel, and a server that cannot pipeline loses no more than these.
    static constexpr std::size_t Depth = 10;
    // The bodies sent for ahead are those a failure or a stop would throw away with the connection.
    static constexpr std::uint64_t BytesAhead = 1024 * 1024;

    struct TRequest {
        std::string Url;
        std::optional<std::uint64_t> Size;  // the body's expected length, where the caller knows it
    };

    // The caller will Get url next, after those expected already.
    void Expect(const std::string& url, std::optional<std::uint64_t> size);
    // Nothing more is expected; what was sent ahead is no longer awaited (the caller drops it with
    // the connection).
    void Forget();
    // A new run: nothing expected, and what ended pipelining before counts no more.
    void NewRun();
    // For the rest of the run, every request goes alone.
    void End() { FEnded = true; }

    enum TClaim {
        cSent,   // the Get's request went ahead and its answer is the next on the connection
        cAlone,  // the Get sends its request itself
        cDrop,   // requests went ahead but this Get is not the next of them: the connection must go
    };
    // A Get of url is about to be made; a ranged one is always sent alone.
    TClaim Claim(const std::string& url, bool ranged);
    // The connection is gone: what went ahead unanswered is expected again, first.
    void Lost();
    // Requests sent ahead whose answers have not been taken.
    std::size_t Outstanding() const { return FSent.size(); }

    // The next request that may go ahead now, or null; Sent() says it went.
    const TRequest* NextAhead() const;
    void Sent();

private:
    std::deque<TRequest> FExpected;  // not sent yet, in the order the Gets will come
    std::deque<TRequest> FSent;      // sent ahead, unanswered, in order
    bool FEnded = false;
};
