#include "core/ManifestCheck.h"

#include "base/SysUtils.h"
#include "core/BlockIndex.h"
#include "core/IniFile.h"

namespace {

[[noreturn]] void NotSigned(const std::string& reason) {
    throw Exception("Update.ini is not signed correctly: " + reason);
}

}  // namespace

TCheckedManifest CheckManifest(const TManifestEntries& entries, const TBuildIdentity& build, std::int64_t now) {
    TCheckedManifest checked;
    checked.Digests = MatchDigests(entries.Files, entries.Digests).Strings();
    checked.Programs = MatchExecutables(entries.Files, entries.Executables);
    checked.Release = ReadRelease(entries.Release);
    const std::size_t n = entries.Files.size();
    if (!checked.Release) {
        // Format 1: lengths and block indexes are no part of it; a build of today reads them as the
        // builds before it did.
        checked.IndexDigests = MatchBlockIndexes(entries.Files, entries.Blocks).Strings();
        checked.Lengths.assign(n, std::nullopt);
        checked.IndexLengths.assign(n, std::nullopt);
        if (!TrimBlanks(build.PublicKeys).empty())
            CheckManifestSignature(build.PublicKeys, entries.Files, checked.Digests, entries.Signatures, checked.Programs);
        return checked;
    }
    checked.Lengths = MatchLengths(entries.Files, entries.Lengths, "Length");
    checked.IndexLengths = MatchLengths(entries.Files, entries.BlockLengths, "BlockLength");
    const std::vector<std::string> indexes = MatchSignedBlockIndexes(entries.Files, entries.Blocks);
    TSignedList list;
    list.Release = *checked.Release;
    list.Files = entries.Files;
    list.Executables = checked.Programs;
    list.Digests.resize(n);
    list.Lengths.resize(n);
    list.IndexDigests.resize(n);
    list.IndexLengths.resize(n);
    checked.IndexDigests.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string key = "\"" + EntryKey(entries.Files[i]) + "\"";
        if (checked.Digests[i].empty()) throw Exception("Update.ini: the [HTTP] entry " + key + " has no [SHA256] digest");
        if (!checked.Lengths[i]) throw Exception("Update.ini: the [HTTP] entry " + key + " has no [Length] entry");
        const bool index = !indexes[i].empty();
        if (index != checked.IndexLengths[i].has_value())
            throw Exception("Update.ini: the [HTTP] entry " + key + " has a " + (index ? "[Blocks]" : "[BlockLength]") +
                            " entry without its " + (index ? "[BlockLength]" : "[Blocks]") + " entry");
        list.Digests[i] = checked.Digests[i];
        list.Lengths[i] = *checked.Lengths[i];
        list.IndexDigests[i] = checked.IndexDigests[i] = indexes[i];
        list.IndexLengths[i] = checked.IndexLengths[i].value_or(0);
    }
    if (!TrimBlanks(build.PublicKeys).empty()) {
        const std::vector<std::string> keys = PublicKeysOf(build.PublicKeys);
        CheckManifest2Signatures(keys, list, entries.Signatures);
    }
    const TRelease& release = *checked.Release;
    if (release.Product != build.Product || release.Channel != build.Channel)
        NotSigned("it is for product \"" + release.Product + "\", channel \"" + release.Channel +
                  "\"; this program updates \"" + build.Product + "\", channel \"" + build.Channel + "\".");
    // No grace period: the maker re-signs well ahead of the date, and a margin here would only let a
    // server that holds back releases do so for longer.
    if (now >= release.Expires)
        NotSigned("it expired on " + ShowUtcTime(release.Expires) + ". This computer's clock says " + ShowUtcTime(now));
    return checked;
}

TCheckedManifest CheckManifestFile(const std::string& fileName, const TBuildIdentity& build, std::int64_t now) {
    const TIniFile ini(fileName);
    std::vector<std::string> files, digests, signatures, executables, blocks, release, lengths, blockLengths;
    ini.ReadSectionValues("HTTP", files);
    ini.ReadSectionValues("SHA256", digests);
    ini.ReadSectionValues("Signature", signatures);
    ini.ReadSectionValues("Executable", executables);
    ini.ReadSectionValues("Blocks", blocks);
    ini.ReadSectionValues("Release", release);
    ini.ReadSectionValues("Length", lengths);
    ini.ReadSectionValues("BlockLength", blockLengths);
    return CheckManifest({files, digests, signatures, executables, blocks, release, lengths, blockLengths}, build, now);
}
