/*
 * Splits a multipart/byteranges body into its parts as bytes arrive. ByteRangesBoundary reads the
 * delimiter from the Content-Type, and TByteRangesSink then takes the body through Write. Write
 * passes a part's bytes straight to the data stream and breaks everything else into lines for
 * TakeLine. TakeLine moves the state from delimiter to headers to data and back, ending at Done on
 * the closing delimiter. Finish, called after the last Write, raises unless Done was reached.
 */
#include "core/http/ByteRanges.h"

#include <algorithm>

#include "core/http/HttpResume.h"
#include "base/SysUtils.h"

namespace {

// Each delimiter or header line is held whole in FLine until its LF arrives, so this caps that
// buffer.
constexpr std::size_t kMaxLine = 1024;
constexpr int kMaxHeaderLines = 32;
// Counts the skipped lines before the first delimiter, each with its LF.
constexpr std::size_t kMaxPreamble = 1024;

[[noreturn]] void Invalid(const std::string& why) {
    throw EHttpError("invalid answer from the server: " + why);
}

}  // namespace

// The type before the first ';' must match case-insensitively; with no ';' the whole value is the
// type and no parameters are searched.
std::optional<std::string> ByteRangesBoundary(const std::string& contentType) {
    const std::size_t semicolon = contentType.find(';');
    if (!SameText(TrimBlanks(contentType.substr(0, semicolon)), "multipart/byteranges")) return std::nullopt;
    std::size_t at = semicolon;
    while (at != std::string::npos) {
        const std::size_t next = contentType.find(';', at + 1);
        const std::string parameter = TrimBlanks(contentType.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        const std::size_t equals = parameter.find('=');
        if (equals != std::string::npos && SameText(TrimBlanks(parameter.substr(0, equals)), "boundary")) {
            std::string value = TrimBlanks(parameter.substr(equals + 1));
            // Quotes go only when both ends have one: for boundary="abc" the result is abc.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            if (value.empty() || value.size() > 70) return std::nullopt;
            return value;
        }
        at = next;
    }
    return std::nullopt;
}

TByteRangesSink::TByteRangesSink(std::string boundary, std::function<void(std::uint64_t, std::uint64_t)> onPart,
                                 TStream& data)
    : FBoundary(std::move(boundary)), FOnPart(std::move(onPart)), FData(data) {}

void TByteRangesSink::Write(const char* data, std::size_t size) {
    while (size > 0) {
        if (FState == State::Data) {
            // Only the part's remaining bytes go to FData; with FLeft 3 and size 10, three bytes
            // go out and the other seven are read as lines.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(FLeft, size));
            FData.Write(data, take);
            FLeft -= take;
            data += take;
            size -= take;
            if (FLeft == 0) FState = State::Delimiter;
            continue;
        }
        // Anything after the closing delimiter is dropped.
        if (FState == State::Done) return;  // an epilogue means nothing
        const char c = *data++;
        --size;
        if (c != '\n') {
            if (FLine.size() >= kMaxLine) Invalid("a line of the multipart body is too long");
            FLine += c;
            continue;
        }
        // Dropping a trailing CR makes CRLF and a bare LF end a line alike.
        if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
        TakeLine();
        FLine.clear();
    }
}

void TByteRangesSink::TakeLine() {
    if (FState == State::Delimiter) {
        if (FLine == "--" + FBoundary) {
            FState = State::Headers;
            FHeaderLines = 0;
            FRange.reset();
            return;
        }
        if (FLine == "--" + FBoundary + "--") {
            if (!FSawPart) Invalid("a multipart body without parts");
            FState = State::Done;
            return;
        }
        // Blank lines around delimiters, and a preamble before the first.
        FSkipped += FLine.size() + 1;
        // Empty lines may come anywhere, but text only before the first part and within
        // kMaxPreamble.
        if (!FLine.empty() && (FSawPart || FSkipped > kMaxPreamble)) Invalid("text between the parts of a multipart body");
        return;
    }
    // A part's header.
    if (FLine.empty()) {
        // The empty line ends the part's header, so its range must be known by now.
        if (!FRange) Invalid("a part without Content-Range");
        FSawPart = true;
        FOnPart(FRange->first, FRange->second);
        // Content-Range is inclusive: bytes 0-499 give 500.
        FLeft = FRange->second - FRange->first + 1;
        FState = State::Data;
        return;
    }
    if (++FHeaderLines > kMaxHeaderLines) Invalid("a part with too many header lines");
    const std::size_t colon = FLine.find(':');
    if (colon == std::string::npos) Invalid("a part header line without a colon");
    if (!SameText(TrimBlanks(FLine.substr(0, colon)), "Content-Range")) return;
    std::uint64_t first = 0, last = 0;
    std::optional<std::uint64_t> total;
    // A second Content-Range in one part is refused, as is one that cannot be parsed.
    if (FRange || !ParseContentRange(TrimBlanks(FLine.substr(colon + 1)), first, last, total))
        Invalid("a part with a Content-Range that cannot be read");
    FRange.emplace(first, last);
}

void TByteRangesSink::Finish() const {
    if (FState != State::Done) Invalid("the multipart body ended before its closing delimiter");
}
