#pragma once
// Reading one answer of the HTTP client from its connection: the header, checked line by line
// against the client's limits and parsed whole (a bare LF taken for CRLF), interim answers skipped
// (what follows one must begin as a status line); then the answer judged (status, Location, codings,
// a part against the range asked for) and its body, of any framing (chunk lines, too, may end in a
// bare LF), streamed through one fixed buffer into the caller's stream, with the client's work events
// on the way.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Stream.h"
#include "core/http/HttpTypes.h"

class EHttpError;
class THttpClient;
struct THttpRange;
class THttpChannel;

class THttpAnswerReader {
public:
    // Work events and OnAnswer are the client's, with sender as their sender.
    THttpAnswerReader(THttpChannel& connection, THttpEvents& events, THttpClient* sender);
    ~THttpAnswerReader();

    // The Set-Cookie values of every answer as its header is read, interim and failing ones too.
    std::function<void(const std::vector<std::string>&)> OnCookies;

    // Reads the header of the next final answer. False: the connection ended before its first
    // byte. Raises EHttpError for a malformed or cut header, a stall or a stop.
    bool ReadHeader();

    // The header just read.
    int Status() const;
    // The connection may carry another request after this answer (HTTP/1.1 without
    // "Connection: close", HTTP/1.0 with "Connection: keep-alive").
    bool KeepAlive() const;
    std::optional<std::uint64_t> ContentLength() const;
    // The last answer read was refused as malformed (its framing, its header, a coding).
    bool Malformed() const { return FMalformed; }
    // The status as a message shows it: "302 Found" (the standard reason where the server gave none).
    std::string StatusText() const;
    // The header's Location, where it has one.
    std::optional<std::string> Location() const;

    // Everything after the header: the answer judged (a 206 against range, what was asked for;
    // null: the whole file), OnAnswer called, the body read (into stream for a success, dropped
    // within a time limit otherwise). whole: the answer was read to its end and lets the connection
    // stay; it is set before anything is raised. The work events count from workOffset on.
    void TakeAnswer(TStream& stream, const THttpRange* range, std::int64_t workOffset, bool& whole);
    // Everything after the header of a redirect that the client follows: its body read and dropped
    // within the error body's time limit, with no work event and no OnAnswer, as it tells nothing of
    // the file. whole as for TakeAnswer. Raises EHttpError for a malformed body, as TakeAnswer does.
    void DropAnswer(bool& whole);

private:
    struct Response;

    EHttpError MalformedError(const std::string& reason);
    void CheckStatusLineStart();
    void CheckTransferCoding();
    void ScanHeaderLines();
    std::size_t ScanChunkLines();
    void TakeChunkLines(std::size_t size);
    // report: the work events are called.
    bool TransferBody(TStream* sink, bool limited, bool report = true);
    void FeedBody(TStream* sink, std::int64_t& count);
    void WriteBody(TStream* sink);

    THttpChannel& FConnection;
    THttpEvents& FEvents;
    THttpClient* FSender;
    std::unique_ptr<Response> FResponse;
    std::int64_t FWorkOffset = 0;
    // The header line check: how far the raw header bytes have been looked at.
    std::size_t FScanPos = 0;
    std::size_t FLineLength = 0;
    std::size_t FHeaderBytes = 0;
    bool FLastWasCR = false;
    bool FHeaderEndSeen = false;
    std::size_t FStatusChecked = 0;  // how many bytes of the status line's start have been checked
    bool FMalformed = false;
    // The chunked framing, which the parser is given line by line as the header is (a bare LF taken
    // for CRLF): what is left of the chunk's data, and how far the lines that come next have been
    // looked at (offsets from InBegin, which stays at their start until they are taken).
    enum class ChunkLines { Size, AfterData, Trailer };
    std::uint64_t FChunkLeft = 0;
    ChunkLines FChunkLines = ChunkLines::Size;
    std::size_t FChunkScan = 0;
    std::size_t FChunkLineStart = 0;
    // The one buffer every body byte passes through on its way to the stream.
    std::unique_ptr<char[]> FBlock;
};
