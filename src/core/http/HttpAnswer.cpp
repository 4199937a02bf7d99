#include "core/http/HttpAnswer.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/http/ByteRanges.h"
#include "core/http/HttpChannel.h"
#include "core/http/HttpResume.h"

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// The fixed buffer that body bytes gather in on their way to the stream. On a fast connection it
// fills before it is written, one write for eight blocks; otherwise it is written before every
// wait for the network, so the stream never lags behind what has arrived.
constexpr std::size_t kBodyBuffer = THttpChannel::BodyBuffer;
// One header line at most kLineLimit bytes (without CRLF).
constexpr std::size_t kLineLimit = 16384;
constexpr std::size_t kInputSize = THttpChannel::InputSize;
// How long the body of a failing response is read before the connection is given up.
constexpr std::chrono::milliseconds kErrorBody{2000};

const char* const kIncomplete = "the connection closed before the whole file arrived";
const char* const kCutHeader = "the server closed the connection in the middle of its answer";

// The answer's content codings other than identity, as the server named them ("" for none).
template <class Fields>
std::string ContentCoding(const Fields& message) {
    std::string codings;
    const auto range = message.equal_range(http::field::content_encoding);
    for (auto it = range.first; it != range.second; ++it) {
        std::string value(it->value());
        std::size_t at = 0;
        while (at <= value.size()) {
            const std::size_t comma = std::min(value.find(',', at), value.size());
            const std::string coding = TrimBlanks(value.substr(at, comma - at));
            if (!coding.empty() && !SameText(coding, "identity")) codings += (codings.empty() ? "" : ", ") + coding;
            at = comma + 1;
        }
    }
    return codings;
}

// A Retry-After in seconds (its delay-seconds form; a date is not taken), or -1.
template <class Fields>
int RetryAfterSeconds(const Fields& message) {
    const auto field = message.find(http::field::retry_after);
    if (field == message.end()) return -1;
    const std::string value = TrimBlanks(std::string(field->value()));
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(value);
}

// Whether a 206 is the part that range asked for (see THttpClient::Get): a part nobody asked for,
// taken as the file, would make a file of its bytes alone.
bool PartAskedFor(const THttpRange* range, const std::string& contentRange, const std::string& contentType,
                  std::optional<std::uint64_t> contentLength) {
    if (!range) return false;
    // The parts of a multipart body are matched against the spans by whoever reads them.
    if (!range->Spans.empty() && ByteRangesBoundary(contentType)) return true;
    std::uint64_t first = 0, last = 0;
    std::optional<std::uint64_t> total;
    if (!ParseContentRange(contentRange, first, last, total)) return false;
    if (contentLength && *contentLength != last - first + 1) return false;
    if (range->Spans.empty()) return first == range->From && (!total || last + 1 == *total);
    return std::find(range->Spans.begin(), range->Spans.end(), std::make_pair(first, last)) != range->Spans.end();
}

}  // namespace

struct THttpAnswerReader::Response {
    // Before the parser, which holds on to it: tells the reader each chunk's size.
    std::function<void(std::uint64_t, boost::string_view, error_code&)> onChunkHeader;
    std::optional<http::response_parser<http::buffer_body>> parser;

    void restart() {
        parser.emplace();
        parser->on_chunk_header(onChunkHeader);
        parser->header_limit(THttpChannel::HeaderLimit);
        // No limit: files are several GiB and the stream decides what fits. (Beast 1.74 compares a
        // length against an empty optional as exceeding it, so "none" is spelled as the largest value.)
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser->eager(false);             // stop after the header, so the body setup comes first
    }
};

THttpAnswerReader::THttpAnswerReader(THttpChannel& connection, THttpEvents& events, THttpClient* sender)
    : FConnection(connection), FEvents(events), FSender(sender), FResponse(new Response), FBlock(new char[kBodyBuffer]) {
    FResponse->onChunkHeader = [this](std::uint64_t size, boost::string_view, error_code&) { FChunkLeft = size; };
}

THttpAnswerReader::~THttpAnswerReader() = default;

EHttpError THttpAnswerReader::MalformedError(const std::string& reason) {
    FMalformed = true;
    return EHttpError("invalid answer from the server: " + reason);
}

int THttpAnswerReader::Status() const { return FResponse->parser->get().result_int(); }

bool THttpAnswerReader::KeepAlive() const { return FResponse->parser->keep_alive(); }

std::optional<std::uint64_t> THttpAnswerReader::ContentLength() const {
    const auto length = FResponse->parser->content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

void THttpAnswerReader::ScanHeaderLines() {
    // The header's limits, on its raw bytes up to the empty line that ends it (what follows is body
    // and may look like anything): no line over kLineLimit, no more than the header limit in all.
    // Beast has a limit of its own, but it counts only the bytes it has not taken yet.
    const char* in = FConnection.Input();
    const std::size_t end = FConnection.InEnd;
    while (!FHeaderEndSeen && FScanPos < end) {
        const char* p = in + FScanPos;
        const std::size_t available = end - FScanPos;
        const char* newline = static_cast<const char*>(std::memchr(p, '\n', available));
        const std::size_t run = newline ? static_cast<std::size_t>(newline - p) : available;
        if (run > 0) FLastWasCR = p[run - 1] == '\r';
        FLineLength += run;
        FHeaderBytes += run + (newline ? 1 : 0);
        if (FHeaderBytes > THttpChannel::HeaderLimit) throw MalformedError(error_code(http::error::header_limit).message());
        if (FLineLength > kLineLimit + 1)
            throw MalformedError("a header line is longer than " + std::to_string(kLineLimit) + " bytes");
        if (!newline) {
            FScanPos = end;
            return;
        }
        const std::size_t content = FLineLength - (FLineLength > 0 && FLastWasCR ? 1 : 0);
        if (content > kLineLimit)
            throw MalformedError("a header line is longer than " + std::to_string(kLineLimit) + " bytes");
        // An empty line ends the header, unless it comes first: that is for the parser to refuse.
        if (content == 0 && FHeaderBytes > run + 1) FHeaderEndSeen = true;
        FLineLength = 0;
        FLastWasCR = false;
        FScanPos += run + 1;
    }
}

void THttpAnswerReader::CheckStatusLineStart() {
    // Every answer, the one after an interim answer too, begins "HTTP/" DIGIT "." DIGIT SP 3DIGIT.
    // Bytes that cannot begin it are refused as they come, as the parser would refuse them once the
    // header had ended: without an empty line it never would, and the answer would wait out the
    // stall limit.
    static constexpr char kShape[] = "HTTP/9.9 999";  // 9: any digit
    constexpr std::size_t kVersionEnd = 9;            // what the parser calls a bad version, before a bad status
    const char* in = FConnection.Input() + FConnection.InBegin;
    const std::size_t available = FConnection.InEnd - FConnection.InBegin;
    for (; FStatusChecked < sizeof kShape - 1 && FStatusChecked < available; ++FStatusChecked) {
        const char want = kShape[FStatusChecked];
        const char c = in[FStatusChecked];
        if (want == '9' ? (c < '0' || c > '9') : c != want)
            throw MalformedError(error_code(FStatusChecked < kVersionEnd ? http::error::bad_version : http::error::bad_status).message());
    }
}

bool THttpAnswerReader::ReadHeader() {
    FMalformed = false;
    bool anyByte = false;
    // Interim answers are no progress: the stall limit runs on from before the first of them.
    const auto progressBeforeAnswer = FConnection.LastProgress();
    auto restart = [&] {
        FResponse->restart();
        FScanPos = FConnection.InBegin;
        FLineLength = 0;
        FHeaderBytes = 0;
        FLastWasCR = false;
        FHeaderEndSeen = false;
        FStatusChecked = 0;
        FChunkLeft = 0;
        FChunkLines = ChunkLines::Size;
        FChunkScan = FChunkLineStart = 0;
    };
    restart();
    for (;;) {
        CheckStatusLineStart();
        ScanHeaderLines();
        if (FHeaderEndSeen) {
            // The whole header is here, up to FScanPos. HTTP lets a recipient take a bare LF for a line
            // end, as curl and browsers do; the parser wants CRLF, so it is given the header with every
            // bare LF made one. What follows the header (the body) is not touched.
            const char* in = FConnection.Input();
            const std::size_t begin = FConnection.InBegin;
            std::string header;
            header.reserve(FScanPos - begin + 64);
            for (std::size_t i = begin; i < FScanPos; ++i) {
                if (in[i] == '\n' && (i == begin || in[i - 1] != '\r')) header += '\r';
                header += in[i];
            }
            auto& parser = *FResponse->parser;
            error_code ec;
            const std::size_t used = parser.put(boost::asio::const_buffer(header.data(), header.size()), ec);
            if (ec && ec != http::error::need_more) throw MalformedError(ec.message());
            if (!parser.is_header_done() || used != header.size()) throw MalformedError("a header the parser did not take whole");
            FConnection.InBegin = FScanPos;
            if (OnCookies) {  // interim and error answers set cookies too
                std::vector<std::string> values;
                const auto range = parser.get().equal_range(http::field::set_cookie);
                for (auto it = range.first; it != range.second; ++it) values.emplace_back(it->value());
                if (!values.empty()) OnCookies(values);
            }
            const int status = parser.get().result_int();
            if (status / 100 == 1 && status != 101) {
                restart();  // an interim answer: the real one follows
                FConnection.SetLastProgress(progressBeforeAnswer);
                continue;
            }
            return true;
        }
        switch (FConnection.WaitForBytes()) {
        case THttpChannel::Wait::Ready: {
            const std::size_t moved = FConnection.Compact();
            FScanPos = FScanPos > moved ? FScanPos - moved : 0;
            if (FConnection.InEnd == kInputSize) throw MalformedError(error_code(http::error::header_limit).message());
            if (FConnection.ReadBlock(kInputSize - FConnection.InEnd) > 0) anyByte = true;
            break;
        }
        case THttpChannel::Wait::Closed:
            if (!anyByte) return false;
            throw EHttpError(kCutHeader, EHttpError::hkNetwork);
        case THttpChannel::Wait::Stalled:
            throw FConnection.StallError();
        case THttpChannel::Wait::Aborted:
        case THttpChannel::Wait::Deadline:
            throw EHttpError(THttpChannel::Cancelled);
        }
    }
}

void THttpAnswerReader::CheckTransferCoding() {
    // Nothing but chunked was asked for: another coding's bytes would go into the file as they came.
    const auto& message = FResponse->parser->get();
    const auto codings = message.equal_range(http::field::transfer_encoding);
    if (codings.first != codings.second &&
        (std::next(codings.first) != codings.second ||
         !SameText(std::string(codings.first->value()), "chunked")))
        throw MalformedError("a transfer coding other than chunked");
}

std::string THttpAnswerReader::StatusText() const {
    const auto& message = FResponse->parser->get();
    std::string text = std::to_string(message.result_int());
    if (!message.reason().empty()) text += " " + std::string(message.reason());
    return text;
}

std::optional<std::string> THttpAnswerReader::Location() const {
    const auto& message = FResponse->parser->get();
    const auto location = message.find(http::field::location);
    if (location == message.end()) return std::nullopt;
    return std::string(location->value());
}

void THttpAnswerReader::DropAnswer(bool& whole) {
    whole = false;
    CheckTransferCoding();
    auto& parser = *FResponse->parser;
    FWorkOffset = 0;
    const bool complete = parser.is_done() || TransferBody(nullptr, true, false);
    whole = complete && !FConnection.Aborted() && parser.keep_alive();
}

void THttpAnswerReader::TakeAnswer(TStream& stream, const THttpRange* range, std::int64_t workOffset, bool& whole) {
    // whole is set before anything is raised: a failing answer read whole leaves the connection usable
    FWorkOffset = workOffset;
    auto& parser = *FResponse->parser;
    const auto& message = parser.get();
    CheckTransferCoding();
    const auto field = [&message](http::field name) {
        const auto it = message.find(name);
        return it == message.end() ? std::string() : std::string(it->value());
    };
    const int status = message.result_int();
    const std::string statusText = StatusText();
    std::string failure;
    const auto location = message.find(http::field::location);
    if (location != message.end())
        failure = status / 100 == 2 ? statusText + " redirects to " + std::string(location->value())
                                    : statusText;
    else if (status / 100 != 2)  // 304 too: an empty copy must never replace a file
        failure = statusText;
    else if (status == 206 &&
             !PartAskedFor(range, field(http::field::content_range), field(http::field::content_type), ContentLength())) {
        const std::string contentRange = field(http::field::content_range);
        failure = "invalid answer from the server: the server sent " +
                  (contentRange.empty() ? std::string("a part of the file without Content-Range") : contentRange + " of the file") +
                  ", not what was asked for";
        FMalformed = true;
    } else if (status != 200 && status != 203 && status != 206)
        // Only a 200 (or a proxy's 203) carries the file, and a 206 a part of it. A GET's other
        // successes carry none: no content (204, 205, an empty 201), or something else than the file
        // (a job accepted for later, a WebDAV status list, a delta of it), as little as a 304 does.
        // An empty file comes as a 200 (or 203) with an empty body.
        failure = "the server answered " + statusText + " and sent no file";
    else if (const std::string coding = ContentCoding(message); !coding.empty())
        // Nothing but the file itself was asked for (no Accept-Encoding): coded bytes would be saved
        // as they came, a broken file. The body is read and dropped like an error page's.
        failure = "invalid answer from the server: the server sent the file encoded as " + coding;

    if (FEvents.OnAnswer) {
        THttpAnswer answer;
        answer.Status = status;
        answer.Refused = !failure.empty();
        if (const auto length = parser.content_length()) answer.ContentLength = *length;
        answer.ETag = field(http::field::etag);
        answer.LastModified = field(http::field::last_modified);
        answer.ContentRange = field(http::field::content_range);
        answer.ContentType = field(http::field::content_type);
        FEvents.OnAnswer(answer);
    }
    bool complete = true;
    if (!parser.is_done()) complete = TransferBody(failure.empty() ? &stream : nullptr, !failure.empty());
    whole = complete && !FConnection.Aborted() && status != 101 && parser.keep_alive();
    if (!failure.empty()) {
        if (status == 500 || status == 502 || status == 503 || status == 504)
            throw EHttpError(failure, EHttpError::hkServerBusy, RetryAfterSeconds(message), status);
        throw EHttpError(failure, EHttpError::hkFinal, -1, status);
    }
    if (!complete) throw FConnection.Stalled() ? FConnection.StallError() : EHttpError(kIncomplete, EHttpError::hkNetwork);
}

std::size_t THttpAnswerReader::ScanChunkLines() {
    // The chunked framing between two chunks' data: the line end of the data before (none before the
    // first chunk), a chunk-size line, and after the last chunk its trailer up to the empty line.
    // Returns how many bytes from InBegin they take once all of them are here, else 0.
    const char* in = FConnection.Input() + FConnection.InBegin;
    const std::size_t available = FConnection.InEnd - FConnection.InBegin;
    if (FChunkLines == ChunkLines::AfterData) {
        if (available == 0 || (in[0] == '\r' && available < 2)) return 0;
        if (in[0] != '\n' && (in[0] != '\r' || in[1] != '\n'))
            throw MalformedError(error_code(http::error::bad_chunk).message());  // more data than its size said
        FChunkScan = FChunkLineStart = in[0] == '\n' ? 1 : 2;
        FChunkLines = ChunkLines::Size;
    }
    while (FChunkScan < available) {
        const char* newline = static_cast<const char*>(std::memchr(in + FChunkScan, '\n', available - FChunkScan));
        if (!newline) {
            FChunkScan = available;
            return 0;
        }
        const std::size_t start = FChunkLineStart;
        const std::size_t end = static_cast<std::size_t>(newline - in) + 1;  // one past the LF
        FChunkScan = FChunkLineStart = end;
        if (FChunkLines == ChunkLines::Size) {
            // The last chunk is 1*("0") [ chunk-ext ]: its trailer follows before the body ends.
            std::size_t digit = start;
            while (digit < end && in[digit] == '0') ++digit;
            if (digit == start || std::isxdigit(static_cast<unsigned char>(in[digit]))) return end;
            FChunkLines = ChunkLines::Trailer;
        } else if (end - start == 1 || (end - start == 2 && in[start] == '\r')) {
            return end;  // the empty line that ends the trailer
        }
    }
    return 0;
}

void THttpAnswerReader::TakeChunkLines(std::size_t size) {
    // The parser wants CRLF; it is given the lines with every bare LF made one, as the header is.
    // Lines that end in CRLF already go from the input buffer as they are.
    const char* in = FConnection.Input() + FConnection.InBegin;
    const auto bareLF = [in](std::size_t i) { return in[i] == '\n' && (i == 0 || in[i - 1] != '\r'); };
    const char* feed = in;
    std::size_t feedSize = size;
    std::string lines;
    for (std::size_t i = 0; i < size; ++i) {
        if (bareLF(i)) {
            lines.reserve(size + 16);
            lines.assign(in, i);
            for (; i < size; ++i) {
                if (bareLF(i)) lines += '\r';
                lines += in[i];
            }
            feed = lines.data();
            feedSize = lines.size();
        }
    }
    error_code ec;
    const std::size_t used = FResponse->parser->put(boost::asio::const_buffer(feed, feedSize), ec);
    if (ec && ec != http::error::need_buffer) throw MalformedError(ec.message());
    if (used != feedSize) throw MalformedError("a chunk line the parser did not take whole");
    FConnection.InBegin += size;
    FChunkLines = ChunkLines::AfterData;
    FChunkScan = FChunkLineStart = 0;
}

void THttpAnswerReader::FeedBody(TStream* sink, std::int64_t& count) {
    auto& parser = *FResponse->parser;
    auto& body = parser.get().body();
    const bool chunked = parser.chunked();
    while (FConnection.InBegin < FConnection.InEnd && !parser.is_done()) {
        if (body.size == 0) WriteBody(sink);
        if (chunked && FChunkLeft == 0) {
            const std::size_t lines = ScanChunkLines();
            if (lines == 0) break;  // they go on in the next read
            TakeChunkLines(lines);
            continue;
        }
        // A chunk's data goes to the parser alone: what follows it is framing for the lines above.
        std::size_t size = FConnection.InEnd - FConnection.InBegin;
        if (chunked) size = static_cast<std::size_t>(std::min<std::uint64_t>(size, FChunkLeft));
        const std::size_t room = body.size;
        error_code ec;
        const std::size_t used = parser.put(boost::asio::const_buffer(FConnection.Input() + FConnection.InBegin, size), ec);
        FConnection.InBegin += used;
        if (chunked) FChunkLeft -= used;
        count += static_cast<std::int64_t>(room - body.size);
        if (ec == http::error::need_buffer) continue;  // the buffer is full; it goes out above
        if (ec == http::error::need_more) break;        // the rest comes with the next read
        if (ec) throw MalformedError(ec.message());
        if (used == 0) break;
    }
}

void THttpAnswerReader::WriteBody(TStream* sink) {
    auto& body = FResponse->parser->get().body();
    const std::size_t filled = kBodyBuffer - body.size;
    if (filled == 0) return;
    if (sink) sink->Write(FBlock.get(), filled);
    body.data = FBlock.get();
    body.size = kBodyBuffer;
}

bool THttpAnswerReader::TransferBody(TStream* sink, bool limited, bool report) {
    auto& parser = *FResponse->parser;
    const auto declared = parser.content_length();
    const std::int64_t max =
        declared ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                       *declared, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2)))
                 : 0;
    // The rest of a file counts on from where its first part ended.
    if (report && FEvents.OnWorkBegin) FEvents.OnWorkBegin(FSender, wmRead, max > 0 ? max + FWorkOffset : 0);

    if (limited) FConnection.StartDeadline(kErrorBody);
    parser.eager(true);
    auto& body = parser.get().body();
    body.data = FBlock.get();
    body.size = kBodyBuffer;
    body.more = true;
    std::int64_t count = 0;
    auto feed = [&] {
        const std::int64_t before = count;
        FeedBody(sink, count);
        if (report && count != before && FEvents.OnWork) FEvents.OnWork(FSender, wmRead, FWorkOffset + count);
    };
    try {
        // The body bytes that came with the header count as the first block.
        if (FConnection.InEnd > FConnection.InBegin && !FConnection.Aborted()) feed();
        while (!parser.is_done() && !FConnection.Aborted()) {
            if (FConnection.SocketEmpty()) WriteBody(sink);  // about to wait
            const THttpChannel::Wait wait = FConnection.WaitForBytes();
            if (wait == THttpChannel::Wait::Aborted || wait == THttpChannel::Wait::Deadline ||
                wait == THttpChannel::Wait::Stalled)
                break;
            if (wait == THttpChannel::Wait::Closed) {
                // A body without length ends with the connection, but only with the server's own word:
                // a reset, or a TLS stream cut without close_notify, may have been anyone's.
                if (parser.need_eof() && FConnection.EndedOrderly()) {
                    error_code ec;
                    parser.put_eof(ec);
                }
                break;
            }
            FConnection.Compact();
            if (FConnection.InEnd == kInputSize) throw MalformedError("a chunk header is too long");
            FConnection.ReadBlock(kInputSize - FConnection.InEnd);
            feed();
        }
        WriteBody(sink);
    } catch (...) {
        FConnection.StopDeadline();
        // The transfer ends here too; should the handler raise, its exception is the one that counts.
        if (report && FEvents.OnWorkEnd) FEvents.OnWorkEnd(FSender, wmRead);
        throw;
    }
    FConnection.StopDeadline();
    if (report && FEvents.OnWorkEnd) FEvents.OnWorkEnd(FSender, wmRead);
    return parser.is_done();
}
