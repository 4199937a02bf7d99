#include "core/DeltaFetch.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/BlockMatcher.h"
#include "core/http/ByteRanges.h"
#include "platform/Digest.h"
#include "platform/File.h"
#include "core/http/HttpResume.h"
#include "base/SysUtils.h"

namespace {

// The fetch cannot go on as planned: the file comes whole.
struct EDeltaRefused : Exception {
    using Exception::Exception;
};
// The server answered several spans with something else than their parts: one span a request.
struct ESpansOneByOne : EDeltaRefused {
    using EDeltaRefused::EDeltaRefused;
};

constexpr std::uint64_t kMostIndexBytes = BlockIndexHeaderSize + std::uint64_t(MaxBlocks) * BlockIndexEntrySize;
constexpr std::uint64_t kKeepAliveEvery = 4 << 20;
constexpr std::size_t kCopyBlock = 256 << 10;
// The present copy is read for the search in pieces of this size.
constexpr std::size_t kSearchRead = 1 << 20;

[[noreturn]] void CannotReadPresentCopy(const EFileError& e) {
    throw Exception("the present copy cannot be read: " + e.Message());
}

// A stream that hands its bytes to a function.
class TFunctionStream : public TStream {
public:
    explicit TFunctionStream(std::function<void(const char*, std::size_t)> write) : FWrite(std::move(write)) {}
    void Write(const char* data, std::size_t size) override { FWrite(data, size); }

private:
    std::function<void(const char*, std::size_t)> FWrite;
};

// Sets the client's answer hook for one fetch, and puts the one before it back.
struct TAnswerHook {
    THttpClient& client;
    std::function<void(const THttpAnswer&)> saved;
    TAnswerHook(THttpClient& c, std::function<void(const THttpAnswer&)> hook) : client(c), saved(std::move(c.OnAnswer)) {
        client.OnAnswer = std::move(hook);
    }
    ~TAnswerHook() { client.OnAnswer = std::move(saved); }
};

}  // namespace

TDeltaFetch::TDeltaFetch(THttpClient& client, TSource source, TStream& copy, std::function<void()> keepAlive,
                         std::function<bool(const EHttpError&, bool)> retry)
    : FClient(client), FSource(std::move(source)), FCopy(copy), FKeepAlive(std::move(keepAlive)), FRetry(std::move(retry)) {}

bool TDeltaFetch::Fetch() {
    // Only a regular file under the target's own name is read, never what a link leads to.
    if (!FPresent.Open(FSource.PresentCopy) || !FPresent.IsRegular()) return false;
    struct Closer {
        TReadFile& file;
        ~Closer() { file.Close(); }
    } closer{FPresent};
    try {
        FPresentLength = FPresent.Size();
    } catch (const EFileError&) {
        return false;
    }
    // A copy shorter than the smallest block can hold little of any file: not worth the index.
    if (FPresentLength < MinBlockSize) return false;

    if (!ReadIndex()) return false;
    if (!Match()) return false;
    while (true) {
        const std::vector<TSpan> missing = StillMissing();
        if (missing.empty()) break;
        const std::vector<TSpan> batch(missing.begin(),
                                       missing.begin() + std::min(missing.size(), FMultipart ? SpansPerRequest : 1));
        const std::uint64_t before = FWritten;
        try {
            Request(batch);
        } catch (const ESpansOneByOne&) {
            FMultipart = false;
        } catch (const EDeltaRefused&) {
            FKeepAlive();
            return false;
        } catch (const EHttpError& e) {
            FKeepAlive();  // a stop ends it here
            if (e.Kind() == EHttpError::hkFinal) return false;
            if (!FRetry(e, FWritten > before)) throw;
        }
    }
    return FillTo(FIndex.FileLength);
}

std::size_t TDeltaFetch::BlocksHeld() const {
    return static_cast<std::size_t>(std::count_if(FSources.begin(), FSources.end(), [](std::int64_t at) { return at >= 0; }));
}

bool TDeltaFetch::ReadIndex() {
    FAskedServer = true;
    TBlockIndexReader reader;
    TSha256Stream hashed(reader);
    const std::optional<std::uint64_t> signedLength = FSource.IndexLength;
    std::uint64_t indexBytes = 0;
    TFunctionStream counted([&](const char* data, std::size_t size) {
        FReceived += size;
        indexBytes += size;
        if (signedLength && indexBytes > *signedLength) throw EDeltaRefused("a block index longer than signed");
        hashed.Write(data, size);
    });
    try {
        const TAnswerHook hook(FClient, [&signedLength](const THttpAnswer& answer) {
            // An error status the client reads and reports itself, keeping the connection.
            if (answer.Status / 100 == 2 && answer.Status != 200) throw EDeltaRefused("no block index");
            if (answer.ContentLength && *answer.ContentLength > kMostIndexBytes) throw EDeltaRefused("a block index too large");
            if (answer.Status == 200 && answer.ContentLength && signedLength && *answer.ContentLength != *signedLength)
                throw EDeltaRefused("a block index of another length than signed");
        });
        FClient.Get(FSource.IndexUrl, counted);
        if (!reader.Done() || hashed.HexDigest() != FSource.IndexDigest) return false;
        if (signedLength && indexBytes != *signedLength) return false;
        FIndex = reader.Take();
        if (FSource.FileLength && FIndex.FileLength != *FSource.FileLength) return false;
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception&) {
        FKeepAlive();
        return false;
    }
    return true;
}

bool TDeltaFetch::Match() {
    // The present copy is read once, front to back, as the search asks for its bytes.
    TBlockMatcher matcher(FIndex, FPresentLength);
    std::unique_ptr<char[]> piece;
    while (!matcher.Step(kKeepAliveEvery)) {
        for (std::size_t room; (room = matcher.Room()) > 0;) {
            if (!piece) piece.reset(new char[kSearchRead]);
            const std::uint64_t at = matcher.Submitted();
            std::size_t got = 0;
            try {
                got = FPresent.ReadAt(at, piece.get(), std::min(room, kSearchRead));
            } catch (const EFileError& e) {
                CannotReadPresentCopy(e);
            }
            if (got == 0) matcher.EndAt(at);  // it shrank: what is there is all there is
            else matcher.Submit(piece.get(), got, at);
        }
        FKeepAlive();
    }
    if (matcher.Abandoned()) return false;
    FSources = matcher.Sources();
    FSpans = MissingSpans(FIndex, FSources);
    std::uint64_t missing = 0;
    for (const TSpan& span : FSpans) missing += span.second - span.first + 1;
    // A plan that fetches nearly everything, or in too many pieces, is no better than the whole file.
    return FSpans.size() <= MostSpans && missing <= FIndex.FileLength / 10 * 9;
}

void TDeltaFetch::Put(const char* data, std::size_t size) {
    FCopy.Write(data, size);
    FWritten += size;
    FSinceKeepAlive += size;
    if (FSinceKeepAlive >= kKeepAliveEvery) {
        FSinceKeepAlive = 0;
        FKeepAlive();
    }
}

bool TDeltaFetch::FillTo(std::uint64_t to) {
    std::unique_ptr<char[]> buffer;
    while (FWritten < to) {
        const std::size_t block = static_cast<std::size_t>(FWritten / FIndex.BlockSize);
        if (block >= FSources.size() || FSources[block] < 0) return false;
        const std::uint64_t into = FWritten - std::uint64_t(block) * FIndex.BlockSize;
        std::uint64_t from = static_cast<std::uint64_t>(FSources[block]) + into;
        std::uint64_t left = std::min<std::uint64_t>(FIndex.LengthOf(block) - into, to - FWritten);
        if (!buffer) buffer.reset(new char[kCopyBlock]);
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyBlock));
            std::size_t got = 0;
            // Past the present copy's end the block holds zeros, as its index says.
            while (got < want && from + got < FPresentLength) {
                std::size_t n = 0;
                try {
                    n = FPresent.ReadAt(from + got, buffer.get() + got,
                                        static_cast<std::size_t>(std::min<std::uint64_t>(want - got, FPresentLength - from - got)));
                } catch (const EFileError& e) {
                    CannotReadPresentCopy(e);
                }
                if (n == 0) break;
                got += n;
            }
            std::memset(buffer.get() + got, 0, want - got);
            Put(buffer.get(), want);
            from += want;
            left -= want;
        }
    }
    return true;
}

std::vector<TDeltaFetch::TSpan> TDeltaFetch::StillMissing() const {
    std::vector<TSpan> missing;
    for (const TSpan& span : FSpans)
        if (span.second >= FWritten) missing.emplace_back(std::max(span.first, FWritten), span.second);
    return missing;
}

void TDeltaFetch::Request(const std::vector<TSpan>& batch) {
    std::size_t next = 0;           // the span of batch whose part comes next
    std::uint64_t partEnd = 0;      // one past the last byte of the part being read
    const auto beginPart = [&](std::uint64_t first, std::uint64_t last) {
        if (next >= batch.size() || batch[next] != TSpan(first, last)) throw EDeltaRefused("a part that was not asked for");
        if (!FillTo(first)) throw EDeltaRefused("a part that does not fit");
        partEnd = last + 1;
        ++next;
    };
    TFunctionStream placed([&](const char* data, std::size_t size) {
        if (FWritten + size > partEnd) throw EDeltaRefused("a part longer than asked for");
        Put(data, size);
    });
    std::optional<TByteRangesSink> parts;
    TFunctionStream body([&](const char* data, std::size_t size) {
        FReceived += size;
        if (parts) parts->Write(data, size);
        else placed.Write(data, size);
    });
    const TAnswerHook hook(FClient, [&](const THttpAnswer& answer) {
        if (answer.Status / 100 != 2) return;  // the client reports it, with the body read
        if (answer.Status == 200 && batch.size() > 1) throw ESpansOneByOne("the spans answered whole");
        if (answer.Status != 206) throw EDeltaRefused("the server does not answer ranges");
        if (const std::optional<std::string> boundary = ByteRangesBoundary(answer.ContentType)) {
            parts.emplace(*boundary, beginPart, placed);
            return;
        }
        std::uint64_t first = 0, last = 0;
        std::optional<std::uint64_t> total;
        if (!ParseContentRange(answer.ContentRange, first, last, total) ||
            (answer.ContentLength && *answer.ContentLength != last - first + 1) ||
            (total && *total != FIndex.FileLength))
            throw EDeltaRefused("a part that does not fit");
        beginPart(first, last);
    });
    THttpRange range;
    range.Spans = batch;
    FClient.Get(FSource.Url, body, &range);
    if (parts) {
        parts->Finish();
        if (next != batch.size()) throw EDeltaRefused("parts missing from the answer");
    } else {
        if (FWritten != partEnd) throw EDeltaRefused("a part shorter than asked for");
        // One part for several spans: the server answers one span a request.
        if (batch.size() > 1) FMultipart = false;
    }
}
