#pragma once
// Finds which blocks of a new file a present copy already holds, at any byte offset: the weak
// rolling checksum of a window is looked up at every offset of the copy, and a hit counts only when
// the window's strong checksum agrees too (as rsync and zsync do). The matcher reads nothing itself:
// whoever reads the copy hands it the copy's bytes, once each, front to back, as it asks for them,
// and it holds at most a fixed buffer of them. The search goes in steps a caller can interleave with
// other work.
//
// A caller's loop:
//     while (!matcher.Step(budget)) {
//         if (const std::size_t room = matcher.Room()) { read up to room bytes at matcher.Submitted();
//                                                        matcher.Submit(them) or, at the copy's end, matcher.EndAt() }
//         ... other work ...
//     }
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/BlockIndex.h"

class TBlockMatcher {
public:
    // length: the present copy's length in bytes, as its reader sees it when the search begins.
    TBlockMatcher(const TBlockIndex& index, std::uint64_t length);
    ~TBlockMatcher();

    // Looks at about budget more bytes of the copy, as far as the bytes handed to it reach; true once
    // the whole copy has been looked at. False: the budget is spent, or the search waits for bytes
    // (Room is then more than 0) and goes on with this step's budget once they are there.
    bool Step(std::uint64_t budget);
    // How many bytes of the copy the search takes now: more than 0 only while it waits for them, and
    // then the most it can hold of what follows Submitted.
    std::size_t Room() const;
    // The bytes of the copy handed to the matcher so far: the offset at which the next ones begin.
    std::uint64_t Submitted() const { return FSubmitted; }
    // Hands on size bytes of the copy, those at offset on: offset must be Submitted() and size at most
    // Room() (std::invalid_argument otherwise). The copy's last byte handed on ends its bytes.
    void Submit(const char* data, std::size_t size, std::uint64_t offset);
    // The copy turned out to end at Submitted(), short of the length it had (it shrank while read):
    // what is there is all there is.
    void EndAt(std::uint64_t offset);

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
    void PadWithZeros();
    bool TryMatch();

    const TBlockIndex& FIndex;
    std::uint64_t FLength;
    std::uint32_t FBlock;
    std::vector<std::int64_t> FSources;
    // The blocks sorted by weak checksum, and a bit filter over those checksums that turns away most
    // offsets before any search.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> FByWeak;
    std::vector<std::uint64_t> FFilter;
    std::uint32_t FFilterShift = 0;
    // The copy's bytes from FBufStart on, with zeros past its end once it has been handed on whole.
    std::unique_ptr<unsigned char[]> FBuf;
    std::size_t FBufCapacity = 0;
    std::uint64_t FBufStart = 0;
    std::size_t FBufLen = 0;
    std::uint64_t FSubmitted = 0;
    bool FFilling = false;            // the search waits for the buffer to be filled
    std::uint64_t FPos = 0;
    // The step under way: it ends when its budget is spent, not while it waits for bytes.
    bool FInStep = false;
    std::uint64_t FStopAt = 0;
    std::uint64_t FBudget = 0;
    bool FRolling = false;            // the window at FPos was looked up: the search rolls on from it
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
