/*
 * Builds, serializes and parses the block index of a file: a header with block size and file
 * length, then, per fixed-size block, a weak rolling checksum and a truncated SHA-256.
 * MakeBlockIndex reads a file block by block and pads the last block with zeros. BlockIndexBytes
 * writes the big-endian layout that TBlockIndexReader parses as a stream; the reader takes bytes
 * split any way across Write calls and checks the header before accepting entries.
 * MatchBlockIndexes pairs manifest entries with files, and BlockIndexUrl derives an index's
 * address from a file's.
 */
#include "core/BlockIndex.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>

#include "core/Manifest.h"
#include "platform/Digest.h"
#include "platform/File.h"
#include "base/SysUtils.h"

namespace {

const char kMagic[8] = {'Z', 'V', 'B', 'L', 'O', 'C', 'K', 'S'};

// Big-endian, most significant byte first; GetBE reads back what PutU32 and PutU64 write.
void PutU32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
void PutU64(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
std::uint64_t GetBE(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Throws Exception, whose message reaches the user as it stands.
[[noreturn]] void Damaged(const std::string& why) { throw Exception("the block index is damaged: " + why); }

// Ceiling division: 10 bytes in blocks of 4 take 3 blocks.
std::uint64_t BlocksFor(std::uint64_t length, std::uint32_t blockSize) { return (length + blockSize - 1) / blockSize; }

}  // namespace

// Starting at MinBlockSize, size doubles until twice its square reaches the length, then further
// while the block count exceeds MaxBlocks. The 1u << 31 bound keeps the doubling within 32 bits.
std::uint32_t BlockSizeFor(std::uint64_t fileLength) {
    std::uint32_t size = MinBlockSize;
    // The nearest power of two to the square root: size * size within a factor of two of the length.
    while (size < MaxBlockSize && std::uint64_t(size) * size * 2 < fileLength) size *= 2;
    while (BlocksFor(fileLength, size) > MaxBlocks && size < (1u << 31)) size *= 2;
    return size;
}

// a sums the bytes and b sums the running values of a, each kept modulo 2^16.
void TRollingChecksum::Start(const unsigned char* data, std::uint32_t n) {
    FN = n;
    std::uint32_t a = 0, b = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        a += data[i];
        b += a;
    }
    FA = static_cast<std::uint16_t>(a);
    FB = static_cast<std::uint16_t>(b);
}

// Every block is BlockSize long but the last, which holds what remains of the file.
std::uint32_t TBlockIndex::LengthOf(std::size_t i) const {
    const std::uint64_t start = std::uint64_t(i) * BlockSize;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(BlockSize, FileLength - start));
}

// Hashes n bytes, then pad zero bytes fed from a static 4096-byte buffer, so padding needs no
// allocation. Only the first StrongChecksumSize bytes of the digest are kept.
void StrongChecksum(const unsigned char* data, std::size_t n, std::size_t pad, unsigned char out[StrongChecksumSize]) {
    TSha256 sha;
    sha.Update(reinterpret_cast<const char*>(data), n);
    static const char zeros[4096] = {};
    while (pad > 0) {
        const std::size_t step = std::min(pad, sizeof zeros);
        sha.Update(zeros, step);
        pad -= step;
    }
    const std::array<unsigned char, 32> digest = sha.Digest();
    std::memcpy(out, digest.data(), StrongChecksumSize);
}

TBlockIndex MakeBlockIndex(const std::string& fileName) {
    const auto cannotRead = [&fileName](const std::string& reason) {
        return Exception("cannot read \"" + fileName + "\": " + reason);
    };
    TReadFile file;
    std::string reason;
    if (!file.Open(fileName, {.FollowLinks = true}, &reason)) throw cannotRead(reason);
    TBlockIndex index;
    try {
        index.FileLength = file.Size();
        index.BlockSize = BlockSizeFor(index.FileLength);
        std::unique_ptr<unsigned char[]> block(new unsigned char[index.BlockSize]);
        for (std::uint64_t at = 0; at < index.FileLength;) {
            const std::uint32_t want = static_cast<std::uint32_t>(std::min<std::uint64_t>(index.BlockSize, index.FileLength - at));
            std::uint32_t got = 0;
            // Read may return fewer bytes than asked, so this loops until the block is full. A
            // zero read means the file ended before the length taken at the start.
            while (got < want) {
                const std::size_t n = file.Read(reinterpret_cast<char*>(block.get()) + got, want - got);
                if (n == 0) throw cannotRead("it shrank");
                got += static_cast<std::uint32_t>(n);
            }
            // The short last block is padded with zeros, so both checksums always cover BlockSize
            // bytes: a 10-byte file in blocks of 4 ends with 2 bytes and 2 zeros.
            std::memset(block.get() + want, 0, index.BlockSize - want);
            TBlockEntry entry;
            TRollingChecksum weak;
            weak.Start(block.get(), index.BlockSize);
            entry.Weak = weak.Value();
            StrongChecksum(block.get(), index.BlockSize, 0, entry.Strong);
            index.Blocks.push_back(entry);
            at += want;
        }
    } catch (const EFileError& e) {
        throw cannotRead(e.Message());
    }
    return index;
}

// Layout: 8 magic bytes, version, block size, 8-byte length and count, a 28-byte header in all.
// Then, per block, 4 bytes of weak checksum and StrongChecksumSize bytes of strong checksum.
std::string BlockIndexBytes(const TBlockIndex& index) {
    std::string out(kMagic, sizeof kMagic);
    PutU32(out, BlockIndexVersion);
    PutU32(out, index.BlockSize);
    PutU64(out, index.FileLength);
    PutU32(out, static_cast<std::uint32_t>(index.Blocks.size()));
    for (const TBlockEntry& entry : index.Blocks) {
        PutU32(out, entry.Weak);
        out.append(reinterpret_cast<const char*>(entry.Strong), StrongChecksumSize);
    }
    return out;
}

// Runs once all header bytes are in, reading fields at offsets 8, 12, 16 and 24. The test
// blockSize & (blockSize - 1) is zero only for a power of two, e.g. 4096 & 4095.
void TBlockIndexReader::TakeHeader() {
    const auto* p = reinterpret_cast<const unsigned char*>(FHeader.data());
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0) Damaged("it does not start with ZVBLOCKS");
    if (GetBE(p + 8, 4) != BlockIndexVersion) Damaged("version " + std::to_string(GetBE(p + 8, 4)) + " is not known");
    const std::uint64_t blockSize = GetBE(p + 12, 4);
    if (blockSize < MinBlockSize || blockSize > MaxBlockSize || (blockSize & (blockSize - 1)) != 0)
        Damaged("block size " + std::to_string(blockSize) + " is out of bounds");
    FIndex.BlockSize = static_cast<std::uint32_t>(blockSize);
    FIndex.FileLength = GetBE(p + 16, 8);
    FCount = static_cast<std::uint32_t>(GetBE(p + 24, 4));
    if (FCount > MaxBlocks) Damaged(std::to_string(FCount) + " blocks are too many");
    // The length cap keeps BlocksFor from overflowing; the count must equal what the length and
    // block size imply.
    if (FIndex.FileLength > std::uint64_t(MaxBlocks) * MaxBlockSize || BlocksFor(FIndex.FileLength, FIndex.BlockSize) != FCount)
        Damaged("the block count does not follow from the file's length");
    FIndex.Blocks.reserve(std::min<std::uint32_t>(FCount, 1 << 16));  // the table grows with the bytes that arrive
    FHeaderRead = true;
}

// Bytes first fill the header; after TakeHeader they fill FEntry one entry at a time, and an entry
// may be split across calls.
void TBlockIndexReader::Write(const char* data, std::size_t size) {
    while (size > 0) {
        if (!FHeaderRead) {
            const std::size_t take = std::min(size, BlockIndexHeaderSize - FHeader.size());
            FHeader.append(data, take);
            data += take;
            size -= take;
            if (FHeader.size() == BlockIndexHeaderSize) TakeHeader();
            continue;
        }
        // Checked before each chunk, so any byte after the last entry fails.
        if (FIndex.Blocks.size() == FCount) Damaged("it holds more than its blocks");
        const std::size_t take = std::min(size, BlockIndexEntrySize - FEntryFill);
        std::memcpy(FEntry + FEntryFill, data, take);
        FEntryFill += take;
        data += take;
        size -= take;
        if (FEntryFill == BlockIndexEntrySize) {
            TBlockEntry entry;
            entry.Weak = static_cast<std::uint32_t>(GetBE(FEntry, 4));
            std::memcpy(entry.Strong, FEntry + 4, StrongChecksumSize);
            FIndex.Blocks.push_back(entry);
            FEntryFill = 0;
        }
    }
}

// Complete only with the header read, every entry read and no partial entry pending.
bool TBlockIndexReader::Done() const { return FHeaderRead && FIndex.Blocks.size() == FCount && FEntryFill == 0; }

// Known from the header alone: 3 blocks make the header plus 3 × BlockIndexEntrySize bytes.
std::optional<std::uint64_t> TBlockIndexReader::ExpectedSize() const {
    if (!FHeaderRead) return std::nullopt;
    return BlockIndexHeaderSize + std::uint64_t(FCount) * BlockIndexEntrySize;
}

// Fails as damaged unless Done, then moves FIndex out.
TBlockIndex TBlockIndexReader::Take() {
    if (!Done()) Damaged("it ends early");
    return std::move(FIndex);
}

// The entry is kept only when FWaiting matches its key to a file and its digest is hex.
void TBlockIndexMatch::Add(std::string_view key, std::string_view digest) {
    const std::size_t file = FWaiting.Next(key);
    if (file != TKeyMatcher::npos && IsHexDigest(digest)) FIndexes.Set(file, digest);
}

TFileDigests MatchBlockIndexes(const TCompactStrings& files, const TCompactStrings& entries) {
    if (entries.empty()) return TFileDigests(files.size());
    TBlockIndexMatch match(files);
    for (const std::string_view entry : entries) {
        const std::size_t equals = entry.find('=');
        // Splits at the first "="; an entry without one passes itself as both key and digest.
        match.Add(entry.substr(0, equals), equals == std::string_view::npos ? entry : entry.substr(equals + 1));
    }
    return match.Take();
}

// The suffix goes at the end of the path, before any query or fragment: "a/f?x=1" becomes "a/f" +
// BlockIndexSuffix + "?x=1". min works because npos is the largest value.
std::string BlockIndexUrl(const std::string& url) {
    const std::size_t pathEnd = std::min(url.find('?'), url.find('#'));
    if (pathEnd == std::string::npos) return url + BlockIndexSuffix;
    return url.substr(0, pathEnd) + BlockIndexSuffix + url.substr(pathEnd);
}
