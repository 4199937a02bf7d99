/*
 * Keeps a small file in the program folder with the highest format-2 Sequence taken: a header
 * line, then "format 2", then "sequence N". ReadReleaseState returns the default state for a
 * missing file and a Damaged one when the file is unreadable, too large or malformed.
 * WriteReleaseState replaces the file by renaming a new copy over it. CheckNotRolledBack refuses a
 * manifest that is behind the state, and StateAfter gives the state to write after a release is
 * taken.
 */
#include "core/ReleaseState.h"

#include "base/SysUtils.h"
#include "platform/File.h"
#include "platform/FileOps.h"

namespace {

const char* const kHeader = "ZelvorUpdate state 1\n";
// The file is a few lines; a larger one is no file of this program's.
constexpr std::size_t kMostBytes = 4096;

std::optional<TReleaseState> ParseState(const std::string& text) {
    const std::string header = kHeader;
    // compare at position 0 also rejects text shorter than the header.
    if (text.compare(0, header.size(), header) != 0) return std::nullopt;
    const std::string body = text.substr(header.size());
    // Exactly the lines WriteReleaseState writes: "format 2" and "sequence N", each ended by LF.
    const std::string prefix = "format 2\nsequence ";
    // Given "format 2\nsequence 42\n", this leaves digits "42".
    if (body.compare(0, prefix.size(), prefix) != 0 || body.empty() || body.back() != '\n') return std::nullopt;
    const std::string digits = body.substr(prefix.size(), body.size() - prefix.size() - 1);
    // Any 19-digit number fits in uint64, so the loop below cannot overflow.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    TReleaseState state;
    state.Format2 = true;
    for (const char c : digits) {
        // Any non-digit, such as a CR or an extra line, rejects the file.
        if (c < '0' || c > '9') return std::nullopt;
        state.Sequence = state.Sequence * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return state;
}

}  // namespace

TReleaseState ReadReleaseState(const std::string& programFolder) {
    const std::string path = programFolder + ReleaseStateFileName;
    // A missing file means nothing was seen; it is not counted as damaged.
    if (!FileExists(path)) return {};
    TReleaseState damaged;
    damaged.Damaged = true;
    TReadFile file;
    // A folder or other non-regular file at the path counts as damaged.
    if (!file.Open(path) || !file.IsRegular()) return damaged;
    std::string text;
    try {
        char block[1024];
        // Reading stops at most one block past kMostBytes, so an oversized file is never read
        // whole.
        while (text.size() <= kMostBytes) {
            const std::size_t got = file.Read(block, sizeof block);
            if (got == 0) break;
            text.append(block, got);
        }
    } catch (const EFileError&) {
        return damaged;
    }
    if (text.size() > kMostBytes) return damaged;
    return ParseState(text).value_or(damaged);
}

void WriteReleaseState(const std::string& programFolder, const TReleaseState& state) {
    const std::string path = programFolder + ReleaseStateFileName;
    std::string text = kHeader;
    text += "format 2\nsequence ";
    text += std::to_string(state.Sequence);
    text += '\n';
    try {
        TNewFile copy(path);
        copy.Write(text.data(), text.size());
        copy.Finish();
        copy.Commit(std::nullopt);  // waits until the copy is on disk, then renames it over the file
        SyncRenamedFolders();
    } catch (const std::exception& e) {
        // Every failure is reported together with the path.
        throw Exception("Unable to write \"" + path + "\": " + e.what());
    }
}

void CheckNotRolledBack(const TReleaseState& seen, const std::optional<TRelease>& release) {
    // A damaged state has Format2 false, so it never blocks any manifest.
    if (!seen.Format2) return;
    const std::string installed = std::to_string(seen.Sequence);
    if (!release)
        throw Exception("Update.ini is not signed correctly: it is of format 1, older than the update already installed "
                        "(installed " + installed + ").");
    // With installed 7, sequence 6 is refused and 7 passes.
    if (release->Sequence < seen.Sequence)
        throw Exception("Update.ini is not signed correctly: it is older than the update already installed (sequence " +
                        std::to_string(release->Sequence) + ", installed " + installed + ").");
}

std::optional<TReleaseState> StateAfter(const TReleaseState& seen, const std::optional<TRelease>& release) {
    // Taking a format-1 manifest never changes the file.
    if (!release) return std::nullopt;
    // With seen 7 and release 7 nothing is written, but a damaged state is always rewritten.
    if (seen.Format2 && !seen.Damaged && release->Sequence <= seen.Sequence) return std::nullopt;
    TReleaseState next;
    next.Format2 = true;
    next.Sequence = release->Sequence;
    return next;
}
