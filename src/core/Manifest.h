#pragma once
// The rules of Update.ini beyond its reader: which digest belongs to which file, the bytes that its
// signature covers, and the check of that signature. Entries are "key=value" lines in file order, as
// TIniFile reads them; files are the [HTTP] entries, digests the [SHA256] entries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The part of an entry before its first "=", and the part after it.
std::string EntryKey(const std::string& entry);
std::string EntryValue(const std::string& entry);

// Pairs the entries of another section with the files by key name: the Nth entry of a name belongs
// to the Nth file of that name, names compared without regard to case. Holds one record per distinct
// name and one number per file, so that a list of 100,000 files costs a few megabytes while it is
// matched.
class TKeyMatcher {
public:
    explicit TKeyMatcher(const std::vector<std::string>& files);
    // The index of the file the next entry named key belongs to; npos when every file of that name
    // has had its entry, or there is none.
    std::size_t Next(const std::string& key);
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    std::unordered_map<std::string, std::size_t> FNext;  // lower-case name -> its next file without an entry
    std::vector<std::size_t> FFollowing;                 // per file, the next file of the same name
};

// The [Signature] entry that holds the signature, in base64.
inline const char* const SignatureEntryName = "Ed25519";

// The digest each file must match, as 64 lower-case hex digits, or "" where the manifest gives none.
// The Nth [SHA256] entry of a key name belongs to the Nth [HTTP] entry of that name, names compared
// without regard to case. Raises Exception for a digest that is not 64 hex digits and for a digest
// that belongs to no file.
std::vector<std::string> MatchDigests(const std::vector<std::string>& files, const std::vector<std::string>& digests);

// Which files are programs, from the [Executable] entries ("KEY=1"), paired with the [HTTP] entries as
// [SHA256] entries are. Raises Exception for a value other than 1 and for an entry that belongs to no
// file.
std::vector<bool> MatchExecutables(const std::vector<std::string>& files, const std::vector<std::string>& executables);

// The bytes that the signature covers, for files with their matched digests, every one present, and
// which of them are programs (empty, or none marked, for a manifest without [Executable] entries:
// then exactly the text that manifests before that section were signed with).
std::string CanonicalManifest(const std::vector<std::string>& files, const std::vector<std::string>& fileDigests,
                              const std::vector<bool>& executables = {});

// Returns when signatureEntries hold publicKey's (base64) signature of the canonical form of files with
// their digests and execute marks; raises Exception "Update.ini is not signed correctly: REASON"
// otherwise, and also when a file has no digest.
void CheckManifestSignature(const std::string& publicKey, const std::vector<std::string>& files,
                            const std::vector<std::string>& fileDigests,
                            const std::vector<std::string>& signatureEntries,
                            const std::vector<bool>& executables = {});

// ---- Format 2: the release it is, its lengths, and signatures by several keys ----------------

// The [Signature] entries of format 2 are named by this and the signer's key id:
// "Ed25519.0123456789abcdef". Builds that know format 1 only look for "Ed25519" alone and pass
// these by, so both kinds can stand in one manifest while an installed base moves over.
inline const char* const KeyIdSignaturePrefix = "Ed25519.";
// The most keys a build knows, and the most signatures a manifest may bring.
inline constexpr std::size_t MostBuildKeys = 4;
inline constexpr std::size_t MostSignatures = 16;

// A public key's short name: the first 8 bytes of the SHA-256 of its 32 bytes, in lower-case hex.
std::string KeyId(const std::string& publicKey);

// The build's keys from their setting: up to MostBuildKeys base64 keys, separated by commas (blanks
// around them are ignored), each decoded to 32 bytes; none for "". Raises Exception
// "Update.ini is not signed correctly: the program's public key ..." for a list it cannot take.
std::vector<std::string> PublicKeysOf(const std::string& setting);

// A manifest's [Release] section: which release of which product it is and until when it holds.
struct TRelease {
    std::string Product;
    std::string Channel;
    std::uint64_t Sequence = 0;
    std::int64_t Expires = 0;  // seconds since 1970-01-01 00:00 UTC
};

// The release of the [Release] entries; none (format 1) when there are none. Raises Exception
// "Update.ini: the [Release] entry ..." for a field missing, repeated, unknown or malformed.
std::optional<TRelease> ReadRelease(const std::vector<std::string>& entries);

// "2027-01-15T00:00:00Z" as seconds since 1970, or none when it is not a UTC time of that form.
std::optional<std::int64_t> ParseUtcTime(const std::string& text);
// Seconds since 1970 as "2027-01-15T00:00:00Z".
std::string FormatUtcTime(std::int64_t seconds);
// Seconds since 1970 as a box shows them: "2027-01-15 00:00 UTC".
std::string ShowUtcTime(std::int64_t seconds);

// The length in bytes of each file (or of each file's block index) from [Length] (or [BlockLength])
// entries, paired with the [HTTP] entries as [SHA256] entries are; none where none is given. Raises
// Exception for a value that is not a whole number of bytes and for an entry that belongs to no file.
std::vector<std::optional<std::uint64_t>> MatchLengths(const std::vector<std::string>& files,
                                                       const std::vector<std::string>& lengths,
                                                       const std::string& section);

// Everything format 2 signs, in file order.
struct TSignedList {
    TRelease Release;
    std::vector<std::string> Files;          // key=URL
    std::vector<std::string> Digests;        // each file's, 64 lower-case hex digits
    std::vector<std::uint64_t> Lengths;      // each file's
    std::vector<bool> Executables;           // marked in [Executable]
    std::vector<std::string> IndexDigests;   // each file's block index, "" for none
    std::vector<std::uint64_t> IndexLengths; // each block index's length, 0 where there is none
};

// The bytes that a format-2 signature covers.
std::string CanonicalManifest2(const TSignedList& list);

// Returns when one of signatureEntries is a format-2 signature of list's canonical bytes by one of
// publicKeys (each 32 bytes); raises Exception "Update.ini is not signed correctly: REASON" otherwise.
void CheckManifest2Signatures(const std::vector<std::string>& publicKeys, const TSignedList& list,
                              const std::vector<std::string>& signatureEntries);

// The block index each file of a format-2 manifest names, from its [Blocks] entries (64 hex digits,
// lower-cased; "" for none), paired as [SHA256] entries are. These are signed, so that, unlike in
// format 1, an entry that is not 64 hex digits or belongs to no file is refused.
std::vector<std::string> MatchSignedBlockIndexes(const std::vector<std::string>& files,
                                                 const std::vector<std::string>& entries);
