#pragma once
// The body of a "206 Partial Content" answer of Content-Type multipart/byteranges, read as it
// arrives: each part's Content-Range is announced before its bytes, which go on to a stream of their
// own; the delimiters, part headers and any preamble go nowhere. What no such body can be (a line
// too long, too many header lines, a part without Content-Range, a body that ends inside a part) is
// refused with EHttpError (hkFinal, "invalid answer from the server: ...").
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/http/HttpTypes.h"
#include "base/Stream.h"

// The boundary of a Content-Type "multipart/byteranges; boundary=..." (quoted or not), or nothing
// for any other type or a boundary that is not 1 to 70 characters.
std::optional<std::string> ByteRangesBoundary(const std::string& contentType);

class TByteRangesSink : public TStream {
public:
    // onPart(first, last) runs when a part's header has been read, before its bytes go to data.
    TByteRangesSink(std::string boundary, std::function<void(std::uint64_t first, std::uint64_t last)> onPart,
                    TStream& data);
    void Write(const char* data, std::size_t size) override;
    // After the body: raises unless it ended with the closing delimiter.
    void Finish() const;

private:
    enum class State { Delimiter, Headers, Data, Done };
    void TakeLine();

    std::string FBoundary;
    std::function<void(std::uint64_t, std::uint64_t)> FOnPart;
    TStream& FData;
    State FState = State::Delimiter;
    std::string FLine;
    std::size_t FSkipped = 0;       // bytes before the first delimiter
    int FHeaderLines = 0;
    bool FSawPart = false;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> FRange;  // of the part whose header is read
    std::uint64_t FLeft = 0;        // the part's bytes still to come
};
