#pragma once
// The block index of a release file, published beside it as NAME.zelvor-blocks: what an updater
// needs to find which blocks of the new file its present copy already holds, at any offset, so that
// only the others are fetched. The format, all integers big-endian:
//
//   "ZVBLOCKS"            8 bytes, the magic
//   version               u32, 1
//   block size            u32, a power of two from 4 KiB to 1 MiB (see BlockSizeFor)
//   file length           u64, the file's length in bytes
//   block count           u32, ceil(file length / block size), at most MaxBlocks
//   then per block, in file order:
//     weak checksum       u32, the rolling checksum of the block (see TRollingChecksum)
//     strong checksum     16 bytes, the first 16 bytes of the block's SHA-256
//
// The last block, when shorter than the block size, is checksummed as if zero bytes filled it up.
// An index is a hint, never trusted: whatever is assembled from it must match the file's digest.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Stream.h"
#include "core/Manifest.h"

inline constexpr const char* BlockIndexSuffix = ".zelvor-blocks";
// The URL of the block index of the file at url: its path with BlockIndexSuffix appended, its query
// (and fragment) kept, as the index lies beside the file and is asked for as the file is.
std::string BlockIndexUrl(const std::string& url);
inline constexpr std::uint32_t BlockIndexVersion = 1;
inline constexpr std::size_t BlockIndexHeaderSize = 28;
inline constexpr std::size_t BlockIndexEntrySize = 20;
inline constexpr std::size_t StrongChecksumSize = 16;
inline constexpr std::uint32_t MinBlockSize = 4096;
inline constexpr std::uint32_t MaxBlockSize = 1 << 20;
inline constexpr std::uint32_t MaxBlocks = 1 << 22;
// Files smaller than this get no index: their whole fetch costs little more than the index would.
inline constexpr std::uint64_t BlockIndexMinFileSize = 1 << 20;

// The block size for a file of that length: the power of two nearest its square root, within
// [MinBlockSize, MaxBlockSize], doubled further where the count would pass MaxBlocks. Blocks of about
// the square root keep the index and the bytes wasted around each change about equally small.
std::uint32_t BlockSizeFor(std::uint64_t fileLength);

// rsync's weak checksum of a window of n bytes, rolled one byte on at a time: a is the sum of the
// bytes, b the sum of a over the window's prefixes, both modulo 2^16; the value is a + 2^16 b.
class TRollingChecksum {
public:
    void Start(const unsigned char* data, std::uint32_t n);
    // The window moves one byte: out leaves at its start, in joins at its end.
    void Roll(unsigned char out, unsigned char in) {
        FA = static_cast<std::uint16_t>(FA - out + in);
        FB = static_cast<std::uint16_t>(FB - FN * out + FA);
    }
    std::uint32_t Value() const { return static_cast<std::uint32_t>(FA) | (static_cast<std::uint32_t>(FB) << 16); }

private:
    std::uint16_t FA = 0, FB = 0;
    std::uint32_t FN = 0;
};

struct TBlockEntry {
    std::uint32_t Weak = 0;
    unsigned char Strong[StrongChecksumSize] = {};
};

struct TBlockIndex {
    std::uint32_t BlockSize = 0;
    std::uint64_t FileLength = 0;
    std::vector<TBlockEntry> Blocks;

    // The bytes of block i in the file: BlockSize, but for a shorter last block.
    std::uint32_t LengthOf(std::size_t i) const;
    // The size of the index as published.
    std::uint64_t Size() const { return BlockIndexHeaderSize + Blocks.size() * std::uint64_t(BlockIndexEntrySize); }
};

// The first 16 bytes of the SHA-256 of n bytes followed by pad zero bytes.
void StrongChecksum(const unsigned char* data, std::size_t n, std::size_t pad, unsigned char out[StrongChecksumSize]);

// The index of the file at fileName, read once in blocks; raises Exception with the system's reason.
TBlockIndex MakeBlockIndex(const std::string& fileName);
// The index as published.
std::string BlockIndexBytes(const TBlockIndex& index);

// Reads a published index as its bytes arrive, holding only its table; raises Exception ("the block
// index is damaged: ...") as soon as the bytes cannot be an index of the format: another magic or
// version, a block size out of bounds, a count that does not follow from the length or passes
// MaxBlocks, more bytes than the count says. Done tells whether it was complete.
class TBlockIndexReader : public TStream {
public:
    void Write(const char* data, std::size_t size) override;
    bool Done() const;
    // The index read; raises Exception unless Done.
    TBlockIndex Take();
    // The size the whole index will have, once its header is read.
    std::optional<std::uint64_t> ExpectedSize() const;

private:
    void TakeHeader();
    std::string FHeader;
    TBlockIndex FIndex;
    bool FHeaderRead = false;
    std::uint32_t FCount = 0;
    unsigned char FEntry[BlockIndexEntrySize] = {};
    std::size_t FEntryFill = 0;
};

// Which side-file digest belongs to which file: the Nth [Blocks] entry of a key name belongs to the
// Nth [HTTP] entry of that name, as [SHA256] entries do. Entries that are no 64 hex digits or belong
// to no file are left out (the file is then fetched whole): the section is a hint that earlier builds
// do not read, and it is not signed.
// TBlockIndexMatch takes them one by one as they are read; MatchBlockIndexes all at once.
class TBlockIndexMatch {
public:
    explicit TBlockIndexMatch(const TCompactStrings& files) : FWaiting(files), FIndexes(files.size()) {}
    explicit TBlockIndexMatch(const TCompactStrings&& files) = delete;
    void Add(std::string_view key, std::string_view digest);
    TFileDigests Take() { return std::move(FIndexes); }

private:
    TKeyMatcher FWaiting;
    TFileDigests FIndexes;
};
TFileDigests MatchBlockIndexes(const TCompactStrings& files, const TCompactStrings& entries);
