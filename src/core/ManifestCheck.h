#pragma once
// The judgement of a whole manifest at the start of a run: format 1 or 2, its entries, its
// signatures by the build's keys, and for format 2 its product, channel, expiry and lengths.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/CompactStrings.h"
#include "core/Manifest.h"

// The sections of Update.ini that the judgement below reads, as TIniFile returns their entries.
struct TManifestEntries {
    const std::vector<std::string>& Files;         // [HTTP]
    const std::vector<std::string>& Digests;       // [SHA256]
    const std::vector<std::string>& Signatures;    // [Signature]
    const std::vector<std::string>& Executables;   // [Executable]
    const std::vector<std::string>& Blocks;        // [Blocks]
    const std::vector<std::string>& Release;       // [Release]
    const std::vector<std::string>& Lengths;       // [Length]
    const std::vector<std::string>& BlockLengths;  // [BlockLength]
};

// What a build takes: its keys (the setting's text, "" for none), its product and channel.
struct TBuildIdentity {
    std::string PublicKeys;
    std::string Product;
    std::string Channel;
};

// The same sections held compactly, as a run holds them, with [SHA256] and [Blocks] matched to the
// files as the manifest was read: a fault of that matching is kept, and raised where the judgement
// raises it, so that the verdict and its message are those of CheckManifest.
struct TMatchedEntries {
    const TCompactStrings& Files;         // [HTTP]
    const TFileDigests& Digests;          // [SHA256], as MatchDigests matches them
    std::exception_ptr DigestFault;       // what MatchDigests raised, if it did
    const TCompactStrings& Signatures;    // [Signature]
    const TCompactStrings& Executables;   // [Executable]
    // [Blocks]: as MatchBlockIndexes matches them where Release is empty (format 1), else as
    // MatchDigests does with section "Blocks", and what that raised, if it did.
    const TFileDigests& Blocks;
    std::exception_ptr BlockFault;
    const TCompactStrings& Release;       // [Release]
    const TCompactStrings& Lengths;       // [Length]
    const TCompactStrings& BlockLengths;  // [BlockLength]
};

// A manifest as judged, per file in list order. Its digests are where they were matched (TMatchedEntries),
// not copied: at 100,000 files they are some 6 MB.
struct TCheckedManifest {
    std::vector<bool> Programs;                               // marked in [Executable]
    std::vector<std::optional<std::uint64_t>> Lengths;        // the file's signed length
    std::vector<std::optional<std::uint64_t>> IndexLengths;   // its block index's
    std::optional<TRelease> Release;                          // format 2's; none for format 1

    // The signed length of file i and of its block index; none where there is none (format 1, whose
    // lists may leave Lengths and IndexLengths empty).
    std::optional<std::uint64_t> Length(std::size_t i) const { return i < Lengths.size() ? Lengths[i] : std::nullopt; }
    std::optional<std::uint64_t> IndexLength(std::size_t i) const {
        return i < IndexLengths.size() ? IndexLengths[i] : std::nullopt;
    }
};

// The same of a manifest judged from its sections as read, with the digests matched to its files there.
struct TCheckedList : TCheckedManifest {
    TFileDigests Digests;       // none where a file has none
    TFileDigests IndexDigests;  // the block index's SHA-256, none for none
};

// Judges a manifest as a run takes it, before anything is fetched: its entries, its signature where
// the build has keys, and for format 2 that every file has a digest and a length, that it is for the
// build's product and channel, and that it has not expired at now (seconds since 1970; no grace
// period). Raises Exception with the reason the box shows. What it cannot judge alone, whether an
// update already installed is newer, is the caller's (see TReleaseState).
TCheckedList CheckManifest(const TManifestEntries& entries, const TBuildIdentity& build, std::int64_t now);

// The same judgement of the sections as a run holds them, the same verdicts and messages.
TCheckedManifest CheckMatchedManifest(const TMatchedEntries& entries, const TBuildIdentity& build, std::int64_t now);

// The same judgement of the manifest in the file fileName, its sections read as the program reads
// them (the maker's tool checks what it wrote this way). Raises what the reader and CheckManifest raise.
TCheckedList CheckManifestFile(const std::string& fileName, const TBuildIdentity& build, std::int64_t now);
