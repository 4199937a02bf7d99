/*
 * Judges an update manifest before anything is fetched. CheckManifestFile reads the eight sections
 * from the file, while CheckManifest takes sections that are already read. Both go through
 * CheckSections, which matches [SHA256] and [Blocks] to the [HTTP] files and captures any fault of
 * that matching instead of raising it. CheckMatchedManifest then raises faults in a fixed order,
 * matches lengths, checks signatures where the build has keys, and for format 2 checks product,
 * channel and expiry.
 */
#include "core/ManifestCheck.h"

#include <utility>

#include "base/SysUtils.h"
#include "core/BlockIndex.h"
#include "core/IniFile.h"

namespace {

// Format 2's product, channel and expiry refusals raise through here, so they all share one
// message prefix.
[[noreturn]] void NotSigned(const std::string& reason) {
    throw Exception("Update.ini is not signed correctly: " + reason);
}

// The judgement of the sections as the reader returns them: [SHA256] and [Blocks] matched here, a
// fault of theirs kept for the judgement to raise in its place.
TCheckedList CheckSections(const TCompactStrings& files, const TCompactStrings& digestEntries,
                           const TCompactStrings& signatures, const TCompactStrings& executables,
                           const TCompactStrings& blockEntries, const TCompactStrings& release,
                           const TCompactStrings& lengths, const TCompactStrings& blockLengths,
                           const TBuildIdentity& build, std::int64_t now) {
    TFileDigests digests(files.size());
    // The fault is captured, not thrown, so that CheckMatchedManifest raises it first, before
    // anything else is judged.
    const std::exception_ptr digestFault = FaultOf([&] { digests = MatchDigests(files, digestEntries); });
    TFileDigests blocks(files.size());
    std::exception_ptr blockFault;
    // An empty [Release] means format 1: block indexes are matched the old way, and a fault there
    // leaves at once. In format 2 the fault is kept and raised only after the lengths are matched.
    if (release.empty())
        blocks = MatchBlockIndexes(files, blockEntries);
    else
        blockFault = FaultOf([&] { blocks = MatchDigests(files, blockEntries, "Blocks"); });
    // Braced initialization runs left to right, so the judgement reads digests and blocks before
    // they are moved into the result.
    return {CheckMatchedManifest({files, digests, digestFault, signatures, executables, blocks, blockFault, release,
                                  lengths, blockLengths},
                                 build, now),
            std::move(digests), std::move(blocks)};
}

}  // namespace

TCheckedList CheckManifest(const TManifestEntries& entries, const TBuildIdentity& build, std::int64_t now) {
    return CheckSections(entries.Files, entries.Digests, entries.Signatures, entries.Executables, entries.Blocks,
                         entries.Release, entries.Lengths, entries.BlockLengths, build, now);
}

TCheckedManifest CheckMatchedManifest(const TMatchedEntries& entries, const TBuildIdentity& build, std::int64_t now) {
    // A [SHA256] fault takes precedence over every other verdict, including the choice of format.
    if (entries.DigestFault) std::rethrow_exception(entries.DigestFault);
    TCheckedManifest checked;
    checked.Programs = MatchExecutables(entries.Files, entries.Executables);
    checked.Release = ReadRelease(entries.Release.Strings());
    const std::size_t n = entries.Files.size();
    // Format 1 is chosen when ReadRelease finds no release in [Release].
    if (!checked.Release) {
        // Format 1: lengths and block indexes are no part of it; a build of today reads them as the
        // builds before it did.
        checked.Lengths.assign(n, std::nullopt);
        checked.IndexLengths.assign(n, std::nullopt);
        // A key setting that is only blanks counts as none, and then no signature is checked at
        // all.
        if (!TrimBlanks(build.PublicKeys).empty())
            CheckManifestSignature(build.PublicKeys, entries.Files, entries.Digests, entries.Signatures, checked.Programs);
        return checked;
    }
    // Length faults are raised before the held [Blocks] fault.
    checked.Lengths = MatchLengths(entries.Files, entries.Lengths, "Length");
    checked.IndexLengths = MatchLengths(entries.Files, entries.BlockLengths, "BlockLength");
    if (entries.BlockFault) std::rethrow_exception(entries.BlockFault);
    for (std::size_t i = 0; i < n; ++i) {
        // The quoted key is built only when a message needs it.
        const auto key = [&] { return "\"" + EntryKey(entries.Files[i]) + "\""; };
        if (!entries.Digests.Has(i)) throw Exception("Update.ini: the [HTTP] entry " + key() + " has no [SHA256] digest");
        if (!checked.Lengths[i]) throw Exception("Update.ini: the [HTTP] entry " + key() + " has no [Length] entry");
        const bool index = entries.Blocks.Has(i);
        // [Blocks] and [BlockLength] must come as a pair. For example, a file with [Blocks] but no
        // [BlockLength] raises "has a [Blocks] entry without its [BlockLength] entry".
        if (index != checked.IndexLengths[i].has_value())
            throw Exception("Update.ini: the [HTTP] entry " + key() + " has a " + (index ? "[Blocks]" : "[BlockLength]") +
                            " entry without its " + (index ? "[BlockLength]" : "[Blocks]") + " entry");
    }
    if (!TrimBlanks(build.PublicKeys).empty()) {
        const std::vector<std::string> keys = PublicKeysOf(build.PublicKeys);
        // The signatures cover the release, the digests, the lengths, the [Executable] marks, the
        // block digests and the index lengths.
        CheckManifest2Signatures(keys,
                                 TSignedView{*checked.Release, entries.Files, entries.Digests, checked.Lengths,
                                             checked.Programs, entries.Blocks, checked.IndexLengths},
                                 entries.Signatures);
    }
    const TRelease& release = *checked.Release;
    // These checks run even when the build has no keys.
    if (release.Product != build.Product || release.Channel != build.Channel)
        NotSigned("it is for product \"" + release.Product + "\", channel \"" + release.Channel +
                  "\"; this program updates \"" + build.Product + "\", channel \"" + build.Channel + "\".");
    // No grace period: the maker re-signs well ahead of the date, and a margin here would only let a
    // server that holds back releases do so for longer.
    if (now >= release.Expires)
        NotSigned("it expired on " + ShowUtcTime(release.Expires) + ". This computer's clock says " + ShowUtcTime(now));
    return checked;
}

TCheckedList CheckManifestFile(const std::string& fileName, const TBuildIdentity& build, std::int64_t now) {
    // Each section is read by name. An empty [Release] is what makes CheckSections treat the
    // manifest as format 1.
    const TIniFile ini(fileName);
    TCompactStrings files, digests, signatures, executables, blocks, release, lengths, blockLengths;
    ini.ReadSectionValues("HTTP", files);
    ini.ReadSectionValues("SHA256", digests);
    ini.ReadSectionValues("Signature", signatures);
    ini.ReadSectionValues("Executable", executables);
    ini.ReadSectionValues("Blocks", blocks);
    ini.ReadSectionValues("Release", release);
    ini.ReadSectionValues("Length", lengths);
    ini.ReadSectionValues("BlockLength", blockLengths);
    return CheckSections(files, digests, signatures, executables, blocks, release, lengths, blockLengths, build, now);
}
