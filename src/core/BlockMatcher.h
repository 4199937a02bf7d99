#pragma once
// Finds which blocks of a new file a present copy already holds, at any byte offset: the weak
// rolling checksum of a window is looked up at every offset of the copy, and a hit counts only when
// the window's strong checksum agrees too (as rsync and zsync do). The copy is read once, front to
// back, through a fixed buffer, in steps a caller can interleave with other work.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/BlockIndex.h"

class TBlockMatcher {
public:
    // fd: the present copy, open for reading, length bytes long; neither owned nor moved (pread).
    TBlockMatcher(const TBlockIndex& index, int fd, std::uint64_t length);
    ~TBlockMatcher();

    // Looks at about budget more bytes of the copy; true once the whole copy has been looked at.
    // Raises Exception with the system's reason when the copy cannot be read.
    bool Step(std::uint64_t budget);
    // How far into the copy the search has come.
    std::uint64_t Position() const { return FPos; }
    // The search gave up: weak checksums agreed far more often than strong ones (about as many
    // windows again as the copy has blocks), as only an index made to waste the search's time
    // makes them. Its work is bounded so: each step hashes at most about budget bytes more.
    bool Abandoned() const { return FAbandoned; }

    // Per block of the new file: the offset in the present copy that holds its bytes, or -1. Bytes
    // of a window past the copy's end count as zero (as the index fills the last block).
    const std::vector<std::int64_t>& Sources() const { return FSources; }

private:
    bool Ensure(std::uint64_t pos, std::size_t need);
    bool TryMatch();

    const TBlockIndex& FIndex;
    int FFd;
    std::uint64_t FLength;
    std::uint32_t FBlock;
    std::vector<std::int64_t> FSources;
    // The blocks sorted by weak checksum, and a bit filter over those checksums that turns away most
    // offsets before any search.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> FByWeak;
    std::vector<std::uint64_t> FFilter;
    std::uint32_t FFilterShift = 0;
    // The copy's bytes from FBufStart on, with zeros past its end.
    std::unique_ptr<unsigned char[]> FBuf;
    std::size_t FBufCapacity = 0;
    std::uint64_t FBufStart = 0;
    std::size_t FBufLen = 0;
    std::uint64_t FPos = 0;
    std::uint64_t FStepCost = 0;      // bytes hashed for strong checksums in the running step
    std::uint64_t FMisses = 0;        // windows whose weak checksum agreed and strong did not
    std::uint64_t FMostMisses = 0;
    bool FAbandoned = false;
    bool FStarted = false;
    TRollingChecksum FWeak;
};

// The bytes of the new file no block of the copy holds, as spans [first, last] (inclusive) of the
// new file, adjacent blocks coalesced, in file order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> MissingSpans(const TBlockIndex& index,
                                                                  const std::vector<std::int64_t>& sources);
