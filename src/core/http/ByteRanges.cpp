#include "core/http/ByteRanges.h"

#include <algorithm>

#include "core/http/HttpResume.h"
#include "base/SysUtils.h"

namespace {

constexpr std::size_t kMaxLine = 1024;
constexpr int kMaxHeaderLines = 32;
constexpr std::size_t kMaxPreamble = 1024;

[[noreturn]] void Invalid(const std::string& why) {
    throw EHttpError("invalid answer from the server: " + why);
}

}  // namespace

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
    : boundary_(std::move(boundary)), onPart_(std::move(onPart)), data_(data) {}

void TByteRangesSink::Write(const char* data, std::size_t size) {
    while (size > 0) {
        if (state_ == State::Data) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, size));
            data_.Write(data, take);
            left_ -= take;
            data += take;
            size -= take;
            if (left_ == 0) state_ = State::Delimiter;
            continue;
        }
        if (state_ == State::Done) return;  // an epilogue means nothing
        const char c = *data++;
        --size;
        if (c != '\n') {
            if (line_.size() >= kMaxLine) Invalid("a line of the multipart body is too long");
            line_ += c;
            continue;
        }
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        takeLine();
        line_.clear();
    }
}

void TByteRangesSink::takeLine() {
    if (state_ == State::Delimiter) {
        if (line_ == "--" + boundary_) {
            state_ = State::Headers;
            headerLines_ = 0;
            range_.reset();
            return;
        }
        if (line_ == "--" + boundary_ + "--") {
            if (!sawPart_) Invalid("a multipart body without parts");
            state_ = State::Done;
            return;
        }
        // Blank lines around delimiters, and a preamble before the first.
        skipped_ += line_.size() + 1;
        if (!line_.empty() && (sawPart_ || skipped_ > kMaxPreamble)) Invalid("text between the parts of a multipart body");
        return;
    }
    // A part's header.
    if (line_.empty()) {
        if (!range_) Invalid("a part without Content-Range");
        sawPart_ = true;
        onPart_(range_->first, range_->second);
        left_ = range_->second - range_->first + 1;
        state_ = State::Data;
        return;
    }
    if (++headerLines_ > kMaxHeaderLines) Invalid("a part with too many header lines");
    const std::size_t colon = line_.find(':');
    if (colon == std::string::npos) Invalid("a part header line without a colon");
    if (!SameText(TrimBlanks(line_.substr(0, colon)), "Content-Range")) return;
    std::uint64_t first = 0, last = 0;
    std::optional<std::uint64_t> total;
    if (range_ || !ParseContentRange(TrimBlanks(line_.substr(colon + 1)), first, last, total))
        Invalid("a part with a Content-Range that cannot be read");
    range_.emplace(first, last);
}

void TByteRangesSink::Finish() const {
    if (state_ != State::Done) Invalid("the multipart body ended before its closing delimiter");
}
