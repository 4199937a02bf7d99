#pragma once
// Which requests the HTTP client sends ahead of their answers on its kept-alive connection, so that
// many small files cost one round trip together rather than one each. The caller says which plain
// whole-file Gets it will make next, in order; once the header of an answer has been read, up to
// Depth of them go out behind it, and no more than about BytesAhead of expected bodies. Answers come
// back in request order, so a Get finds its answer next on the connection. Whatever makes the server's
// pipelining doubtful ends it for the rest of the run: from then on every request goes alone.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

class THttpPipeline {
public:
    // As apt does: ten requests cover a link's round trip for small files several times over, and
    // a server that cannot pipeline loses no more than these.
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
    bool Ended() const { return FEnded; }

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

    // The answer whose header has just been read declares this length (or none): unknown sizes are
    // taken to be as large as the largest body seen in the run.
    void NoteLength(std::optional<std::uint64_t> length);
    // The next request that may go ahead now, or null; Sent() says it went.
    const TRequest* NextAhead() const;
    void Sent();

private:
    std::uint64_t estimate(const TRequest& request) const;

    std::deque<TRequest> FExpected;  // not sent yet, in the order the Gets will come
    std::deque<TRequest> FSent;      // sent ahead, unanswered, in order
    std::uint64_t FLargest = 0;
    bool FEnded = false;
};
