#pragma once
// The rules of Update.ini beyond its reader: which digest belongs to which file, the bytes that its
// signature covers, and the check of that signature. Entries are "key=value" lines in file order, as
// TIniFile reads them; files are the [HTTP] entries, digests the [SHA256] entries.
#include <cstddef>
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
