#pragma once
// What the program folder remembers of the signed releases its runs have taken: the highest format-2
// Sequence, and that format 2 was seen at all. With it a run refuses a correctly signed manifest that
// is older than what the folder has already taken (a rollback), or one of format 1 once format 2
// was taken (which carries no Sequence to compare).
#include <cstdint>
#include <optional>
#include <string>

#include "core/Manifest.h"

// The file's name inside the program folder.
inline const char* const ReleaseStateFileName = ".zelvor-update.state";

struct TReleaseState {
    bool Format2 = false;        // a format-2 manifest was taken
    std::uint64_t Sequence = 0;  // the highest Sequence taken (with Format2)
    bool Damaged = false;        // the file was there but could not be read as one: nothing counts as seen
};

// The state of the folder (with its trailing separator). A missing file is nothing seen; one that
// cannot be read or is not what this program writes is nothing seen too, and Damaged.
TReleaseState ReadReleaseState(const std::string& programFolder);

// Writes state the crash-safe way: a new copy beside the file, taken to disk, then renamed over it,
// so that the file always holds a whole state. Raises Exception "Unable to write "PATH": REASON".
void WriteReleaseState(const std::string& programFolder, const TReleaseState& state);

// Raises Exception "Update.ini is not signed correctly: REASON" when release (none: format 1) goes
// back behind seen. The same Sequence again is a rerun and passes.
void CheckNotRolledBack(const TReleaseState& seen, const std::optional<TRelease>& release);

// The state after taking release; none when the file need not change.
std::optional<TReleaseState> StateAfter(const TReleaseState& seen, const std::optional<TRelease>& release);
