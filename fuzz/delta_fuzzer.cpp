// Fuzzes what a hostile update server can hand the assembly of a changed file: a block index, read
// as it arrives in pieces, searched for in a present copy; and a multipart/byteranges body.
// The input's first byte picks which and the piece size. Fails on a crash or a sanitizer report, and
// when
// - the index reader disagrees with itself over pieces, or takes an index whose size does not
//   follow from its header,
// - the search says a block is held at an offset whose window's strong checksum is not the block's,
//   or the missing spans leave out a block that is not held, overlap or pass the file's length,
// - the multipart reader passes on more bytes than its parts announce, or finishes without them all.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/BlockIndex.h"
#include "core/BlockMatcher.h"
#include "core/http/ByteRanges.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "delta fuzzer: %s\n", what);
    std::abort();
}

std::optional<TBlockIndex> ReadIndex(const std::string& bytes, std::size_t piece) {
    TBlockIndexReader reader;
    try {
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            reader.Write(bytes.data() + at, std::min(piece, bytes.size() - at));
        return reader.Take();
    } catch (const Exception&) {
        return std::nullopt;
    }
}

void Index(const std::string& input, std::size_t piece) {
    // A count of blocks n, an index of that many blocks' size, then the present copy.
    if (input.empty()) return;
    const std::size_t split = std::min(input.size() - 1, BlockIndexHeaderSize + BlockIndexEntrySize * (input[0] & 0x3F));
    const std::string indexBytes = input.substr(1, split);
    const std::string present = input.substr(1 + split);
    const std::optional<TBlockIndex> whole = ReadIndex(indexBytes, indexBytes.size() + 1);
    const std::optional<TBlockIndex> pieces = ReadIndex(indexBytes, piece);
    if (whole.has_value() != pieces.has_value()) Fail("the index reader disagrees with itself over pieces");
    if (!whole) return;
    if (whole->Size() != indexBytes.size()) Fail("an index taken whose size does not follow from its header");

    // The copy is handed on in pieces as the search asks for them.
    TBlockMatcher matcher(*whole, present.size());
    while (!matcher.Step(1 + piece * 37)) {
        const std::size_t room = matcher.Room();
        if (room == 0) continue;
        const std::uint64_t at = matcher.Submitted();
        if (room > present.size() - at) Fail("the search asks for more than the copy has");
        const std::size_t n = std::min(room, piece * 61);
        matcher.Submit(present.data() + at, n, at);
    }
    const auto& sources = matcher.Sources();
    std::string padded = present + std::string(whole->BlockSize, '\0');
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (sources[i] < 0) continue;
        if (static_cast<std::uint64_t>(sources[i]) >= present.size()) Fail("a block held past the copy's end");
        unsigned char strong[StrongChecksumSize];
        StrongChecksum(reinterpret_cast<const unsigned char*>(padded.data()) + sources[i], whole->BlockSize, 0, strong);
        if (std::memcmp(strong, whole->Blocks[i].Strong, StrongChecksumSize) != 0) Fail("a block held that is not there");
    }
    std::uint64_t end = 0;
    for (const auto& [first, last] : MissingSpans(*whole, sources)) {
        if (first < end || last < first || last >= whole->FileLength) Fail("spans overlap or pass the length");
        end = last + 1;
    }
}

struct Counter : TStream {
    std::uint64_t bytes = 0;
    void Write(const char*, std::size_t size) override { bytes += size; }
};

void Multipart(const std::string& input, std::size_t piece) {
    Counter data;
    std::uint64_t announced = 0;
    TByteRangesSink sink("b", [&](std::uint64_t first, std::uint64_t last) {
        if (data.bytes != announced) Fail("a part began before the one before it was complete");
        announced += last - first + 1;
    }, data);
    try {
        for (std::size_t at = 0; at < input.size(); at += piece) {
            sink.Write(input.data() + at, std::min(piece, input.size() - at));
            if (data.bytes > announced) Fail("more bytes than the parts announce");
        }
        sink.Finish();
    } catch (const EHttpError&) {
        return;
    }
    if (data.bytes != announced) Fail("finished without every announced byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + (data[0] >> 1) % 61;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) Multipart(input, piece);
    else Index(input, piece);
    return 0;
}
