#pragma once
// The rules of Update.ini beyond its reader: which digest belongs to which file, the bytes that its
// signature covers, and the check of that signature. Entries are "key=value" lines in file order, as
// TIniFile reads them; files are the [HTTP] entries, digests the [SHA256] entries.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/CompactStrings.h"

// The part of an entry before its first "=", and the part after it.
std::string EntryKey(std::string_view entry);
std::string EntryValue(std::string_view entry);

// Pairs the entries of another section with the files by key name: the Nth entry of a name belongs
// to the Nth file of that name, names compared without regard to case. Holds a few numbers per file
// beside the files themselves, which it reads from files (they must outlive it), so that a list of
// 100,000 files costs about a megabyte while it is matched.
class TKeyMatcher {
public:
    explicit TKeyMatcher(const TCompactStrings& files);
    explicit TKeyMatcher(const TCompactStrings&& files) = delete;  // it keeps reading them
    // The index of the file the next entry named key belongs to; npos when every file of that name
    // has had its entry, or there is none.
    std::size_t Next(std::string_view key);
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    std::size_t Slot(std::string_view key) const;  // key's slot in FFirst, or the free one it would take

    const TCompactStrings& FFiles;
    // Open addressing by the lower-case name: per slot 1 + the name's first file, 0 for a free one,
    // and the name's next file without an entry (npos32 for none left).
    std::vector<std::uint32_t> FFirst;
    std::vector<std::uint32_t> FNext;
    std::vector<std::uint32_t> FFollowing;  // per file, the next file of the same name
};

// The digest matched to each file of a list, 32 bytes a file that has one; nothing at all is held
// for a list without any. Read by file as 64 lower-case hex digits, or "" for none.
class TFileDigests {
public:
    TFileDigests() = default;
    explicit TFileDigests(std::size_t files) : FCount(files) {}
    // From digests held as text ("" for none), as the tests and the signing tool hold them.
    TFileDigests(const std::vector<std::string>& hex);  // NOLINT: a vector reads as this list
    TFileDigests(std::initializer_list<std::string_view> hex);

    std::size_t size() const { return FCount; }
    bool Has(std::size_t file) const { return !FHas.empty() && FHas[file]; }
    std::string operator[](std::size_t file) const;
    // hex: 64 hex digits in either case.
    void Set(std::size_t file, std::string_view hex);
    std::vector<std::string> Strings() const;
    // Appends file's digest to text as operator[] gives it.
    void AppendHex(std::size_t file, std::string& text) const;

private:
    std::size_t FCount = 0;
    std::vector<std::array<unsigned char, 32>> FBytes;  // per file, once one has a digest
    std::vector<bool> FHas;
};

// Whether s is 64 hex digits, in either case.
bool IsHexDigest(std::string_view s);

// Matches the [SHA256] entries of a list, one by one as they are read: the Nth entry of a key name
// belongs to the Nth [HTTP] entry of that name, names compared without regard to case. Add raises
// Exception "Update.ini: the [SECTION] entry ..." for a digest that is not 64 hex digits and for one
// that belongs to no file. A format-2 manifest's [Blocks] are matched so too (section "Blocks"):
// they are signed, so that, unlike in format 1, an entry that is not 64 hex digits or belongs to no
// file is refused.
class TDigestMatch {
public:
    explicit TDigestMatch(const TCompactStrings& files, const char* section = "SHA256")
        : FWaiting(files), FDigests(files.size()), FSection(section) {}
    explicit TDigestMatch(const TCompactStrings&& files, const char* section = "SHA256") = delete;
    void Add(std::string_view key, std::string_view digest);
    TFileDigests Take() { return std::move(FDigests); }

private:
    TKeyMatcher FWaiting;
    TFileDigests FDigests;
    const char* FSection;  // for the messages
};

// The [Signature] entry that holds the signature, in base64.
inline const char* const SignatureEntryName = "Ed25519";

// The digest each file must match, or none where the manifest gives none: the [SHA256] entries (or
// those of section) matched as TDigestMatch matches them, raising what it raises.
TFileDigests MatchDigests(const TCompactStrings& files, const TCompactStrings& digests, const char* section = "SHA256");

// Which files are programs, from the [Executable] entries ("KEY=1"), paired with the [HTTP] entries as
// [SHA256] entries are. Raises Exception for a value other than 1 and for an entry that belongs to no
// file.
std::vector<bool> MatchExecutables(const TCompactStrings& files, const TCompactStrings& executables);

// Where canonical bytes go as they are written, piece by piece, so that a check need not hold them.
using TCanonicalOut = std::function<void(std::string_view piece)>;

// The bytes that the signature covers, for files with their matched digests, every one present, and
// which of them are programs (empty, or none marked, for a manifest without [Executable] entries:
// then exactly the text that manifests before that section were signed with).
std::string CanonicalManifest(const TCompactStrings& files, const TFileDigests& fileDigests,
                              const std::vector<bool>& executables = {});
void WriteCanonicalManifest(const TCompactStrings& files, const TFileDigests& fileDigests,
                            const std::vector<bool>& executables, const TCanonicalOut& out);

// Returns when signatureEntries hold publicKey's (base64) signature of the canonical form of files with
// their digests and execute marks; raises Exception "Update.ini is not signed correctly: REASON"
// otherwise, and also when a file has no digest.
void CheckManifestSignature(const std::string& publicKey, const TCompactStrings& files,
                            const TFileDigests& fileDigests, const TCompactStrings& signatureEntries,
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
std::vector<std::optional<std::uint64_t>> MatchLengths(const TCompactStrings& files,
                                                       const TCompactStrings& lengths,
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

// The same, as a run holds it: the lists are read where they are, not copied, so that a list of
// 100,000 files costs the check no more than its canonical bytes.
struct TSignedView {
    const TRelease& Release;
    const TCompactStrings& Files;                                   // key=URL
    const TFileDigests& Digests;                                    // every file's
    const std::vector<std::optional<std::uint64_t>>& Lengths;       // every file's
    const std::vector<bool>& Executables;                           // marked in [Executable]
    const TFileDigests& IndexDigests;                               // each file's block index, none for none
    const std::vector<std::optional<std::uint64_t>>& IndexLengths;  // each block index's, where it has one
};

// The bytes that a format-2 signature covers.
std::string CanonicalManifest2(const TSignedList& list);
std::string CanonicalManifest2(const TSignedView& list);
void WriteCanonicalManifest2(const TSignedView& list, const TCanonicalOut& out);

// Returns when one of signatureEntries is a format-2 signature of list's canonical bytes by one of
// publicKeys (each 32 bytes); raises Exception "Update.ini is not signed correctly: REASON" otherwise.
void CheckManifest2Signatures(const std::vector<std::string>& publicKeys, const TSignedView& list,
                              const TCompactStrings& signatureEntries);
