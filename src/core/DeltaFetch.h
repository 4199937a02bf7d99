#pragma once
// A new copy of a file assembled from its present copy and its block index: the blocks the present
// copy holds are copied from it, the rest fetched with Range requests (adjacent blocks as one span;
// several spans a request where the server answers multipart/byteranges, one span a request on the
// kept-alive connection where it does not), all written in file order into the stream given.
//
// Nothing of the index is trusted: it is taken only with the SHA-256 the manifest gives it, read
// within the format's bounds, and only when the plan it leads to is worth it; every answer must fit
// the spans asked for. Where anything is not as it should be, Fetch says so (false) and the caller
// fetches the file whole; whatever the copy holds by then the caller discards. The assembled copy is
// checked against the file's digest by the caller, like every copy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/BlockIndex.h"
#include "core/http/HttpClient.h"
#include "platform/File.h"
#include "base/Stream.h"

class TDeltaFetch {
public:
    struct TSource {
        std::string Url;          // the file
        std::string IndexUrl;     // its block index
        std::string IndexDigest;  // the index's SHA-256, as the manifest gives it
        std::string PresentCopy;  // the target's path
        // The signed lengths of the index and of the file, where the manifest gives them: an index
        // of another length is not read past it, and one for a file of another length is not used.
        std::optional<std::uint64_t> IndexLength = std::nullopt;
        std::optional<std::uint64_t> FileLength = std::nullopt;
    };
    // keepAlive: runs every so often while the fetch works on its own (searching, copying): shows its
    // progress and raises to stop. retry: a span request failed on its way (the network, a busy
    // server) after bringing new bytes or not; true when it is to be tried again (the wait is
    // behind it), false when the file is given up with that failure.
    TDeltaFetch(THttpClient& client, TSource source, TStream& copy, std::function<void()> keepAlive,
                std::function<bool(const EHttpError&, bool newBytes)> retry);

    // Assembles the new copy into the stream. False: the file is to be fetched whole. Raises what
    // keepAlive raises, and the last EHttpError when retry gave the file up.
    bool Fetch();

    // For progress: the new file's length (once the index is read), the bytes written into the copy
    // so far, and the bytes received from the server (bodies, the index's included).
    std::uint64_t Length() const { return FIndex.FileLength; }
    std::uint64_t Written() const { return FWritten; }
    std::uint64_t Received() const { return FReceived; }
    // For the run log: the new file's blocks, and how many of them the present copy holds.
    std::size_t Blocks() const { return FIndex.Blocks.size(); }
    std::size_t BlocksHeld() const;
    // The fetch asked the server for the index: a false from Fetch after it is a fallback worth telling.
    bool AskedServer() const { return FAskedServer; }

    // How many spans a request asks for at most, and the most spans a plan may have before the
    // whole fetch is taken instead.
    static constexpr std::size_t SpansPerRequest = 64;
    static constexpr std::size_t MostSpans = 8192;

private:
    using TSpan = std::pair<std::uint64_t, std::uint64_t>;
    class TPlacer;
    friend class TPlacer;

    bool ReadIndex();
    // Searches the present copy for the index's blocks; false when the plan it leads to is not worth it.
    bool Match();
    // Copies the held blocks from the present copy into the copy until it holds `to` bytes; false
    // when a block in between is not held.
    bool FillTo(std::uint64_t to);
    void Put(const char* data, std::size_t size);
    // One request for batch, the first spans still missing; what arrived is in the copy.
    void Request(const std::vector<TSpan>& batch);
    std::vector<TSpan> StillMissing() const;

    THttpClient& FClient;
    TSource FSource;
    TStream& FCopy;
    std::function<void()> FKeepAlive;
    std::function<bool(const EHttpError&, bool)> FRetry;
    TBlockIndex FIndex;
    std::vector<std::int64_t> FSources;
    std::vector<TSpan> FSpans;
    TReadFile FPresent;  // the present copy, while the fetch works
    std::uint64_t FPresentLength = 0;
    std::uint64_t FWritten = 0;
    std::uint64_t FReceived = 0;
    std::uint64_t FSinceKeepAlive = 0;
    bool FAskedServer = false;
    bool FMultipart = true;  // until the server shows it answers several spans otherwise
};
