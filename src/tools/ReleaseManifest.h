#pragma once
// The making of a release's Update.ini, as zelvor-sign writes it: the files of a release folder as
// the manifest lists them (their key names, URLs, digests, lengths, execute bits and block indexes),
// the [Release] a manifest is written for, the sections format 2 signs and their signatures, and the
// read-back of what was written with the program's own reader and judgement before it takes the
// manifest's name. It reads and writes the files of a release folder, so it is the tool's, above the
// core; the command line (arguments, messages, exit codes) is zelvor-sign's alone.
//
// Paths are UTF-8 on every system. Every failure raises Exception with a message that names the file
// and the reason; an option's value that cannot be taken at all raises EBadOptionValue.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/SysUtils.h"
#include "core/Manifest.h"
#include "core/ManifestCheck.h"

// A value given to an option that the tool takes in no form (a sequence that is no number, an expiry
// that is no time): a wrong use of the tool, not a failure of the release.
struct EBadOptionValue : Exception {
    using Exception::Exception;
};

// ---- Helpers the tool's parts share ----

// A UTF-8 path as the standard library takes it, and back. Never fs::path(std::string): on Windows
// that reads the bytes in the ANSI code page, which holds few of the names a release may have.
std::filesystem::path PathOf(const std::string& utf8);
std::string Utf8Of(const std::filesystem::path& path);

// Overwrites a secret's bytes so that the stores are kept although the string is not read again.
void Wipe(std::string& secret);

// s in double quotes, as messages name files and values.
std::string Quoted(const std::string& s);
// s without the spaces and tabs at its ends.
std::string Trim(const std::string& s);
// s holds a byte below 0x20 or DEL, which no manifest line can carry.
bool HasControlCharacter(const std::string& s);

// The bytes of the file at fileName (through a link), whole.
std::string ReadWholeFile(const std::string& fileName);

// A private key read from its file and its public half; the key's bytes are wiped when it goes.
// Raises naming the file when it cannot be read or holds no Ed25519 private key.
struct TPrivateKey {
    std::string pem;
    std::string publicKey;  // base64

    explicit TPrivateKey(const std::string& keyFile);
    ~TPrivateKey();
    TPrivateKey(const TPrivateKey&) = delete;
    TPrivateKey& operator=(const TPrivateKey&) = delete;
};
using TPrivateKeys = std::vector<std::unique_ptr<TPrivateKey>>;

// ---- The files of a release folder ----

// An absolute http(s) URL with a host, ending in "/", and nothing in it that the manifest or the
// request line could not carry as it is (blanks, control characters, a query or a fragment).
bool IsBaseUrl(const std::string& url);

// A release path as it goes into its URL: "%", "?" and "#" percent-encoded, every other byte as it
// is, so that the updater's name for the URL is the path again.
std::string UrlPath(const std::string& path);

// The [HTTP] key name of a file: its path where that is a plain INI name (letters, digits, ".",
// "_", "-", "/"), otherwise "file-" and 16 hex digits of the path's SHA-256. Either way the same
// path gets the same name in every release.
std::string KeyName(const std::string& path);

// The paths, relative to folder and with "/" separators (on Windows too), of every regular file below
// it, in byte order (bytes compared as unsigned); folder ends in the system's separator. Block indexes
// (NAME.zelvor-blocks) and leftOut (full paths, as weakly_canonical gives them) are not listed.
// Raises for a symbolic link, a special file, a name the updater would refuse, and a folder that
// cannot be read.
std::vector<std::string> ReleaseFiles(const std::string& folder, const std::vector<std::filesystem::path>& leftOut);

// Whether the release file at fileName is a program: any of its execute bits is set.
bool IsProgram(const std::string& fileName);

// What the tool learns of one release file: its digest and length, and its block index's ("" and 0
// for none).
struct TFileFacts {
    std::string digest;
    std::uint64_t length = 0;
    std::string indexDigest;
    std::uint64_t indexLength = 0;
};

// The facts of the release file at fileName. A file of at least BlockIndexMinFileSize gets its block
// index written beside it (fileName + BlockIndexSuffix), in one step.
TFileFacts FactsOf(const std::string& fileName);

// Lists the files of paths (relative to folder, which ends in the system's separator) in list, in
// this order: each one's [HTTP] entry (its key name, base followed by its URL path), its facts and
// whether it is a program.
void AddFolderFiles(TSignedList& list, const std::string& folder, const std::vector<std::string>& paths,
                    const std::string& base);

// The facts of the file of each [HTTP] entry of list: the file under folder that an updater built
// with base saves for it. Raises for an entry that names no file of folder ("is --base right?").
void AddEntryFacts(TSignedList& list, const std::string& folder, const std::string& base);

// ---- The release and the signed sections ----

// The release options as given (none: not given).
struct TReleaseOptions {
    std::optional<std::string> Product = std::nullopt;
    std::optional<std::string> Channel = std::nullopt;
    std::optional<std::string> Sequence = std::nullopt;  // a whole number, or "auto"
    std::optional<std::string> Expires = std::nullopt;   // "30d", "2027-01-15" or "2027-01-15T00:00:00Z"
};

// The release a manifest is written for at now (seconds since 1970), from the options and the
// manifest it replaces (which may be missing): the sequence given, or auto (one above the old
// manifest's, 1 without one), or with keepSequence and none given the old manifest's; the expiry
// given (a number of days from now, a date at its midnight UTC, or a UTC time), 90 days from now
// by default; product and channel given, or the old manifest's, or this build's. Raises
// EBadOptionValue for a sequence or expiry that is neither, Exception for a product or channel that
// cannot stand in [Release], a sequence that cannot go higher and an expiry not after now.
TRelease ReleaseOf(const TReleaseOptions& options, const std::string& manifest, bool keepSequence, std::int64_t now);

// The sections that a format-2 manifest signs, written after [HTTP] and the sections the manifest
// keeps, each line ending in eol: [Release], [SHA256], [Length], [Signature] (one signature per key,
// named by its key id, and with format1Key the format-1 signature too, for updaters that know only
// format 1; no section without a key at all), then [Blocks] and [BlockLength] where a file has a
// block index.
std::string SignedSections(const TSignedList& list, const TPrivateKeys& keys, const TPrivateKey* format1Key,
                           const std::string& eol);

// The whole Update.ini of a release folder: [Version] Ver=version where given, [HTTP] with list's
// files, [Executable] where one of them is a program, then the signed sections.
std::string FolderManifestText(const std::optional<std::string>& version, const TSignedList& list,
                               const TPrivateKeys& keys, const TPrivateKey* format1Key);

// The manifest text signed anew: every line of text as it stands but the sections SignedSections
// writes (comments in them included), those written after it in text's own line end ("\r\n" when its
// first line has one).
std::string ResignedText(const std::string& text, const TSignedList& list, const TPrivateKeys& keys,
                         const TPrivateKey* format1Key);
// text without those sections; lineEnd gets its line end.
std::string WithoutSignedSections(const std::string& text, std::string& lineEnd);

// ---- What was written, read back ----

// The public keys of keys, as a build's setting lists them.
std::string PublicKeySetting(const TPrivateKeys& keys);

// Judges the manifest at fileName as a program with these keys, product and channel would at the
// start of a run now (the system's clock); raises its reason.
TCheckedList JudgeAsProgram(const std::string& fileName, const TBuildIdentity& build);

// Raises unless the manifest at fileName reads back as list and verifies as a program with the keys
// would take it (also as an updater of format 1 with format1Key).
void CheckFormat2AsWritten(const std::string& fileName, const TSignedList& list, const TPrivateKeys& keys,
                           const TPrivateKey* format1Key);

// Raises unless the manifest that FolderManifestText wrote to fileName reads as the updater reads it:
// every file of paths (relative to folder) under its own name at base, in this order, with its
// digest, execute mark, block index and version, and signed as meant.
void CheckFolderManifestAsWritten(const std::string& fileName, const std::string& folder,
                                  const std::vector<std::string>& paths, const std::string& base,
                                  const std::optional<std::string>& version, const TSignedList& list,
                                  const TPrivateKeys& keys, const TPrivateKey* format1Key);

// Writes text as the new manifest beside it; check(partial name) reads it back and raises when it does
// not read as meant. Only then does it take the manifest's name, in one step; on any failure the
// manifest is left as it was and the new copy removed.
void ReplaceManifest(const std::string& manifest, const std::string& text,
                     const std::function<void(const std::string&)>& check);
