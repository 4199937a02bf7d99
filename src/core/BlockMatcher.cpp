/*
 * Builds lookup tables from an index, then runs a resumable search over a copy that its caller
 * feeds in order. Step advances FPos, and whenever the buffer lacks the window it needs, Ensure
 * sets FFilling and Step returns, so the caller can Submit (or EndAt) up to Room bytes at
 * Submitted. TryMatch tests each window through the bit filter, then the weak-sorted table, then
 * the strong checksum, and records the first copy offset for every block it matches. Once the
 * search is done, MissingSpans turns the unmatched blocks into the byte ranges still to fetch.
 */
#include "core/BlockMatcher.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// The multiplication spreads the weak checksum's bits, so the filter, which takes only the
// product's top bits, depends on all of them.
std::uint32_t Mix(std::uint32_t weak) { return weak * 2654435761u; }

}  // namespace

TBlockMatcher::TBlockMatcher(const TBlockIndex& index, std::uint64_t length)
    : FIndex(index), FLength(length), FBlock(index.BlockSize), FSources(index.Blocks.size(), -1) {
    FByWeak.reserve(index.Blocks.size());
    for (std::uint32_t i = 0; i < index.Blocks.size(); ++i) FByWeak.emplace_back(index.Blocks[i].Weak, i);
    std::sort(FByWeak.begin(), FByWeak.end());
    // The filter gets at least 16 bits per block, between 2^16 and 2^28 bits in all: 1,000 blocks
    // need 16,000 bits and get 65,536 (shift 16), while 100,000 blocks need 1,600,000 and get 2^21
    // (shift 11).
    std::uint32_t bits = 16;
    while (bits < 28 && (std::uint64_t(1) << bits) < std::uint64_t(index.Blocks.size()) * 16) ++bits;
    FFilter.assign((std::size_t(1) << bits) / 64, 0);
    FFilterShift = 32 - bits;
    for (const auto& [weak, block] : FByWeak) {
        const std::uint32_t h = Mix(weak) >> FFilterShift;
        FFilter[h / 64] |= std::uint64_t(1) << (h % 64);
    }
    // 8 MiB, or less for a copy that fits in less, but never under four blocks.
    FBufCapacity = static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t(8) << 20, length + 2 * std::uint64_t(FBlock) + 2));
    if (FBufCapacity < std::size_t(FBlock) * 4) FBufCapacity = std::size_t(FBlock) * 4;
    FBuf.reset(new unsigned char[FBufCapacity]);
    // The misses allowed are the copy's blocks plus the index's blocks, but never fewer than
    // 1,024.
    FMostMisses = std::max<std::uint64_t>(1024, length / FBlock + index.Blocks.size());
}

TBlockMatcher::~TBlockMatcher() = default;

// Past the copy's end: zeros, enough for any window.
void TBlockMatcher::PadWithZeros() {
    // Block + 1 zeros are the most that one window and the byte rolled in after it can need past
    // the end; fewer are added when the buffer is full.
    const std::size_t zeros = std::min<std::size_t>(FBufCapacity - FBufLen, std::size_t(FBlock) + 1);
    std::memset(FBuf.get() + FBufLen, 0, zeros);
    FBufLen += zeros;
}

// Has the buffer hold bytes [pos, pos + need), zeros past the copy's end; false while it waits for
// the copy's next bytes (the buffer keeps what it holds from pos on, and is filled up from there).
bool TBlockMatcher::Ensure(std::uint64_t pos, std::size_t need) {
    if (pos >= FBufStart && pos + need <= FBufStart + FBufLen) return true;
    // The bytes from pos to the buffer's end are moved to its start, so a window that reaches past
    // them is completed by the next Submit instead of being read again; a pos outside the buffer
    // keeps nothing.
    const std::size_t keep = pos >= FBufStart && pos < FBufStart + FBufLen ? FBufStart + FBufLen - pos : 0;
    if (keep > 0) std::memmove(FBuf.get(), FBuf.get() + (pos - FBufStart), keep);
    FBufStart = pos;
    FBufLen = keep;
    if (FSubmitted < FLength) {
        FFilling = true;
        return false;
    }
    // Once the whole copy has been handed on, no more bytes come, so zeros stand in for what lies
    // past its end.
    PadWithZeros();
    return pos + need <= FBufStart + FBufLen;
}

std::size_t TBlockMatcher::Room() const {
    if (!FFilling) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(FBufCapacity - FBufLen, FLength - FSubmitted));
}

void TBlockMatcher::Submit(const char* data, std::size_t size, std::uint64_t offset) {
    if (offset != FSubmitted || size > Room())
        throw std::invalid_argument("the present copy's bytes are not the ones the search waits for");
    std::memcpy(FBuf.get() + FBufLen, data, size);
    FBufLen += size;
    FSubmitted += size;
    // Reaching the length pads the buffer at once, so the last windows are complete; a full buffer
    // also ends the filling, and Step then resumes.
    if (FSubmitted >= FLength) {
        PadWithZeros();
        FFilling = false;
    } else if (FBufLen == FBufCapacity) {
        FFilling = false;
    }
}

void TBlockMatcher::EndAt(std::uint64_t offset) {
    if (offset != FSubmitted || !FFilling) throw std::invalid_argument("the present copy cannot end there");
    // From here on, the search treats the shorter length as the copy's end.
    FLength = FSubmitted;
    PadWithZeros();
    FFilling = false;
}

// The window at FPos against the blocks: true when some block has its bytes.
bool TBlockMatcher::TryMatch() {
    const std::uint32_t weak = FWeak.Value();
    const std::uint32_t h = Mix(weak) >> FFilterShift;
    if (!(FFilter[h / 64] & (std::uint64_t(1) << (h % 64)))) return false;
    // Several blocks may share a weak checksum: lower_bound finds the first of them, and the loop
    // below checks each one against a single strong checksum of the window.
    auto it = std::lower_bound(FByWeak.begin(), FByWeak.end(), std::make_pair(weak, std::uint32_t(0)));
    if (it == FByWeak.end() || it->first != weak) return false;
    unsigned char strong[StrongChecksumSize];
    StrongChecksum(FBuf.get() + (FPos - FBufStart), FBlock, 0, strong);
    FStepCost += FBlock;
    bool found = false;
    for (; it != FByWeak.end() && it->first == weak; ++it) {
        if (std::memcmp(strong, FIndex.Blocks[it->second].Strong, StrongChecksumSize) != 0) continue;
        found = true;
        // A block found at several offsets keeps the first one.
        if (FSources[it->second] < 0) FSources[it->second] = static_cast<std::int64_t>(FPos);
    }
    // A miss counts only when a weak checksum passed both the filter and the table; once misses
    // pass FMostMisses, the search stops for good.
    if (!found && ++FMisses > FMostMisses) FAbandoned = true;
    return found;
}

bool TBlockMatcher::Step(std::uint64_t budget) {
    // An empty index has nothing to find, so the search is done at once.
    if (FIndex.Blocks.empty() || FAbandoned) return true;
    if (FFilling) return false;
    // A step that waited for bytes goes on with what is left of its budget.
    if (!FInStep) {
        FInStep = true;
        // The budget bounds both how far FPos moves in this step and how many bytes TryMatch
        // hashes.
        FStopAt = FPos + budget;
        FBudget = budget;
        FStepCost = 0;
    }
    while (FPos < FLength && FPos < FStopAt && FStepCost <= FBudget && !FAbandoned) {
        if (!FRolling) {
            if (!FStarted) {
                // Block + 1 bytes are needed: the window, plus the byte Roll brings in after it.
                if (!Ensure(FPos, FBlock + 1)) return false;
                FWeak.Start(FBuf.get() + (FPos - FBufStart), FBlock);
                FStarted = true;
            }
            // The window at FPos is tried before any rolling; a match jumps a whole block and
            // starts a new window there.
            if (TryMatch()) {
                FPos += FBlock;
                FStarted = false;
                continue;
            }
            // If Ensure below sends Step back for bytes, the next call resumes at the rolling
            // instead of looking this window up again.
            FRolling = true;
        }
        // Roll byte by byte through what the buffer holds, looking up each offset.
        if (!Ensure(FPos, FBlock + 1)) return false;
        FRolling = false;
        while (FPos < FLength && FPos < FStopAt && FStepCost <= FBudget && !FAbandoned &&
               FPos + FBlock + 1 <= FBufStart + FBufLen) {
            const unsigned char* window = FBuf.get() + (FPos - FBufStart);
            FWeak.Roll(window[0], window[FBlock]);
            ++FPos;
            // Windows that start at the copy's end or beyond are not looked up.
            if (FPos < FLength && TryMatch()) {
                FPos += FBlock;
                FStarted = false;
                break;
            }
        }
    }
    FInStep = false;
    return FPos >= FLength || FAbandoned;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> MissingSpans(const TBlockIndex& index,
                                                                  const std::vector<std::int64_t>& sources) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (std::size_t i = 0; i < index.Blocks.size(); ++i) {
        // Held blocks break the spans: with 4,096-byte blocks, blocks 1 and 2 missing and block 3
        // held give one span [4096, 12287], and LengthOf ends the last block at the file's end.
        if (sources[i] >= 0) continue;
        const std::uint64_t first = std::uint64_t(i) * index.BlockSize;
        const std::uint64_t last = first + index.LengthOf(i) - 1;
        if (!spans.empty() && spans.back().second + 1 == first) spans.back().second = last;
        else spans.emplace_back(first, last);
    }
    return spans;
}
