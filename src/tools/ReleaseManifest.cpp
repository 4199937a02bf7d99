#include "tools/ReleaseManifest.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/Base64.h"
#include "core/BlockIndex.h"
#include "core/BuildSettings.h"
#include "core/IniFile.h"
#include "core/LocalName.h"
#include "platform/Digest.h"
#include "platform/File.h"
#include "platform/FileOps.h"
#include "platform/Signature.h"

namespace fs = std::filesystem;

fs::path PathOf(const std::string& utf8) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
std::string Utf8Of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// Overwrites a secret's bytes through a volatile pointer, so that the compiler keeps the stores even
// though the string is not read again (on every system, with no cryptography library's help).
void Wipe(std::string& secret) {
    volatile char* bytes = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

namespace {

// Hands every block of the file at fileName (through a link) to onBlock, front to back, through the
// file facility (UTF-8 paths on every system). Raises Exception naming the file and the reason.
void ReadBlocks(const std::string& fileName, const std::function<void(const char*, std::size_t)>& onBlock) {
    if (!FileExists(fileName)) throw Exception("cannot read " + Quoted(fileName) + ": " + SysErrorMessage(ENOENT));
    TReadFile in;
    std::string reason;
    if (!in.Open(fileName, TReadOptions{.FollowLinks = true, .Sequential = true}, &reason))
        throw Exception("cannot read " + Quoted(fileName) + ": " + reason);
    std::vector<char> block(1 << 20);
    try {
        while (const std::size_t got = in.Read(block.data(), block.size())) onBlock(block.data(), got);
    } catch (const EFileError& e) {
        throw Exception("cannot read " + Quoted(fileName) + ": " + e.what());
    }
}

std::string FileDigest(const std::string& fileName) {
    TSha256 digest;
    ReadBlocks(fileName, [&](const char* data, std::size_t size) { digest.Update(data, size); });
    return digest.HexDigest();
}

}  // namespace

std::string ReadWholeFile(const std::string& fileName) {
    std::string bytes;
    ReadBlocks(fileName, [&](const char* data, std::size_t size) { bytes.append(data, size); });
    return bytes;
}

TPrivateKey::TPrivateKey(const std::string& keyFile) : pem(ReadWholeFile(keyFile)) {
    try {
        publicKey = Base64Encode(Ed25519::PublicKeyOf(pem));
    } catch (const Exception&) {
        Wipe(pem);
        throw Exception(Quoted(keyFile) + " holds no Ed25519 private key");
    }
}

TPrivateKey::~TPrivateKey() { Wipe(pem); }

std::string Trim(const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool HasControlCharacter(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// ---- The files of a release folder ----

bool IsBaseUrl(const std::string& url) {
    const std::string lower = LowerCase(url);
    std::size_t hostAt = 0;
    if (lower.rfind("http://", 0) == 0) hostAt = 7;
    else if (lower.rfind("https://", 0) == 0) hostAt = 8;
    else return false;
    const std::size_t hostEnd = url.find('/', hostAt);
    if (hostEnd == std::string::npos || hostEnd == hostAt || url.back() != '/') return false;
    return std::none_of(url.begin(), url.end(), [](unsigned char c) {
        return c <= 0x20 || c == 0x7F || c == '?' || c == '#' || c == '"';
    });
}

std::string UrlPath(const std::string& path) {
    std::string escaped;
    for (const char c : path) {
        if (c == '%') escaped += "%25";
        else if (c == '?') escaped += "%3F";
        else if (c == '#') escaped += "%23";
        else escaped += c;
    }
    return escaped;
}

std::string KeyName(const std::string& path) {
    const bool plain = std::all_of(path.begin(), path.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '/';
    });
    if (plain) return path;
    TSha256 digest;
    digest.Update(path.data(), path.size());
    return "file-" + digest.HexDigest().substr(0, 16);
}

std::vector<std::string> ReleaseFiles(const std::string& folder, const std::vector<fs::path>& leftOut) {
    std::vector<std::string> paths;
    std::error_code ec;
    const auto cannotRead = [](const std::string& what, const std::error_code& error) {
        return Exception("cannot read the folder " + Quoted(what) + ": " + error.message());
    };
    fs::recursive_directory_iterator it(PathOf(folder), ec), end;
    if (ec) throw cannotRead(folder, ec);
    for (; it != end; it.increment(ec)) {
        if (ec) throw cannotRead(folder, ec);
        const fs::path& full = it->path();
        const std::string shown = Utf8Of(full);
        const fs::file_status status = it->symlink_status(ec);
        if (ec) throw cannotRead(shown, ec);
        if (fs::is_symlink(status))
            throw Exception(Quoted(shown) + " is a symbolic link: a release folder holds files and folders only, "
                            "copy what it leads to in its place");
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status))
            throw Exception(Quoted(shown) + " is not a regular file (a device, a pipe or a socket)");
        if (std::find(leftOut.begin(), leftOut.end(), fs::weakly_canonical(full, ec)) != leftOut.end()) continue;
        std::string path = shown.substr(folder.size());  // the iterator's paths all start with folder
        if (PathDelim != '/') std::replace(path.begin(), path.end(), PathDelim, '/');  // the manifest's separator
        // The block indexes an earlier run wrote beside the files are published with them, not listed.
        if (path.size() > std::strlen(BlockIndexSuffix) &&
            path.compare(path.size() - std::strlen(BlockIndexSuffix), std::string::npos, BlockIndexSuffix) == 0)
            continue;
        if (HasControlCharacter(path))
            throw Exception(Quoted(shown) + ": its name holds a control character or a line break, which no manifest "
                            "line can carry");
        if (!IsInsideFolder(folder, path)) throw Exception(Quoted(shown) + ": its name leads outside " + folder);
        paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());  // bytes compared as unsigned, as memcmp does
    return paths;
}

bool IsProgram(const std::string& fileName) {
    std::error_code ec;
    const fs::perms perms = fs::status(PathOf(fileName), ec).permissions();
    if (ec) throw Exception("cannot read " + Quoted(fileName) + ": " + ec.message());
    return (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
}

TFileFacts FactsOf(const std::string& fileName) {
    TFileFacts facts;
    facts.digest = FileDigest(fileName);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(PathOf(fileName), ec);
    if (ec) throw Exception("cannot read " + Quoted(fileName) + ": " + ec.message());
    facts.length = size;
    if (size < BlockIndexMinFileSize) return facts;
    const std::string bytes = BlockIndexBytes(MakeBlockIndex(fileName));
    TNewFile out(fileName + BlockIndexSuffix);
    out.Write(bytes.data(), bytes.size());
    out.Finish();
    out.Commit(std::nullopt);
    TSha256 digest;
    digest.Update(bytes.data(), bytes.size());
    facts.indexDigest = digest.HexDigest();
    facts.indexLength = bytes.size();
    return facts;
}

namespace {

void AddFacts(TSignedList& list, const TFileFacts& facts) {
    list.Digests.push_back(facts.digest);
    list.Lengths.push_back(facts.length);
    list.IndexDigests.push_back(facts.indexDigest);
    list.IndexLengths.push_back(facts.indexLength);
}

}  // namespace

void AddFolderFiles(TSignedList& list, const std::string& folder, const std::vector<std::string>& paths,
                    const std::string& base) {
    for (const std::string& path : paths) {
        list.Files.push_back(KeyName(path) + "=" + base + UrlPath(path));
        AddFacts(list, FactsOf(folder + path));
        list.Executables.push_back(IsProgram(folder + path));
    }
}

void AddEntryFacts(TSignedList& list, const std::string& folder, const std::string& base) {
    for (const std::string& entry : list.Files) {
        // The file the updater would save for this entry.
        const TLocalName local = LocalNameOf(EntryValue(entry), base);
        if (!local.fault.empty())
            throw Exception("the [HTTP] entry \"" + EntryKey(entry) + "\" " + local.fault + " (is --base right?)");
        const std::string& name = local.name;
        if (!IsInsideFolder(folder, name))
            throw Exception("the file of [HTTP] entry \"" + EntryKey(entry) + "\", \"" + name +
                            "\", is not inside " + folder + " (is --base right?)");
        AddFacts(list, FactsOf(folder + name));
    }
}

// ---- The release and the signed sections ----

TRelease ReleaseOf(const TReleaseOptions& options, const std::string& manifest, bool keepSequence, std::int64_t now) {
    std::optional<TRelease> old;
    if (FileExists(manifest)) {
        std::vector<std::string> entries;
        TIniFile(manifest).ReadSectionValues("Release", entries);
        old = ReadRelease(entries);
    }
    TRelease release;
    release.Product = options.Product.value_or(old ? old->Product : UpdateProduct);
    release.Channel = options.Channel.value_or(old ? old->Channel : UpdateChannel);
    for (const std::string* field : {&release.Product, &release.Channel})
        if (field->empty() || HasControlCharacter(*field) || Trim(*field) != *field)
            throw Exception("the product or channel " + Quoted(*field) + " cannot stand in [Release] as it is");
    // A sequence this tool writes is one the manifest's reader takes, so the reader judges it.
    const auto readable = [](const std::string& text) -> std::optional<std::uint64_t> {
        std::vector<std::string> probe = {"Sequence=" + text, "Product=p", "Channel=c", "Expires=2000-01-01T00:00:00Z"};
        try {
            return ReadRelease(probe)->Sequence;
        } catch (const Exception&) {
            return std::nullopt;
        }
    };
    const std::string sequence = options.Sequence.value_or(keepSequence && old ? "keep" : "auto");
    if (sequence == "keep") {
        release.Sequence = old->Sequence;
    } else if (sequence == "auto") {
        const std::optional<std::uint64_t> next = old ? readable(std::to_string(old->Sequence + 1)) : 1;
        if (!next) throw Exception("the sequence of " + Quoted(manifest) + " cannot go higher");
        release.Sequence = *next;
    } else if (const std::optional<std::uint64_t> given = readable(sequence)) {
        release.Sequence = *given;
    } else {
        throw EBadOptionValue("--sequence takes a whole number or auto, not " + Quoted(sequence));
    }
    const std::string expires = options.Expires.value_or("90d");
    if (expires.size() > 1 && expires.back() == 'd' && expires.size() <= 6 &&
        std::all_of(expires.begin(), expires.end() - 1, [](unsigned char c) { return c >= '0' && c <= '9'; })) {
        release.Expires = now + std::stoll(expires.substr(0, expires.size() - 1)) * 86400;
    } else if (const std::optional<std::int64_t> at = ParseUtcTime(expires.size() == 10 ? expires + "T00:00:00Z" : expires)) {
        release.Expires = *at;
    } else {
        throw EBadOptionValue("--expires takes a number of days (30d), a date (2027-01-15) or a UTC time "
                         "(2027-01-15T00:00:00Z), not " + Quoted(expires));
    }
    if (release.Expires <= now)
        throw Exception("the manifest would have expired already (" + ShowUtcTime(release.Expires) + ")");
    return release;
}

std::string SignedSections(const TSignedList& list, const TPrivateKeys& keys,
                           const TPrivateKey* format1Key, const std::string& eol) {
    std::string text = "[Release]" + eol + "Product=" + list.Release.Product + eol + "Channel=" + list.Release.Channel +
                       eol + "Sequence=" + std::to_string(list.Release.Sequence) + eol +
                       "Expires=" + FormatUtcTime(list.Release.Expires) + eol;
    text += "[SHA256]" + eol;
    for (std::size_t i = 0; i < list.Files.size(); ++i) text += EntryKey(list.Files[i]) + "=" + list.Digests[i] + eol;
    text += "[Length]" + eol;
    for (std::size_t i = 0; i < list.Files.size(); ++i)
        text += EntryKey(list.Files[i]) + "=" + std::to_string(list.Lengths[i]) + eol;
    if (!keys.empty() || format1Key) {
        text += "[Signature]" + eol;
        if (format1Key)
            text += std::string(SignatureEntryName) + "=" +
                    Base64Encode(Ed25519::Sign(format1Key->pem, CanonicalManifest(list.Files, list.Digests, list.Executables))) +
                    eol;
        const std::string canonical = CanonicalManifest2(list);
        for (const auto& key : keys)
            text += KeyIdSignaturePrefix + KeyId(*Base64Decode(key->publicKey)) + "=" +
                    Base64Encode(Ed25519::Sign(key->pem, canonical)) + eol;
    }
    std::string blocks, blockLengths;
    for (std::size_t i = 0; i < list.Files.size(); ++i)
        if (!list.IndexDigests[i].empty()) {
            blocks += EntryKey(list.Files[i]) + "=" + list.IndexDigests[i] + eol;
            blockLengths += EntryKey(list.Files[i]) + "=" + std::to_string(list.IndexLengths[i]) + eol;
        }
    if (!blocks.empty()) text += "[Blocks]" + eol + blocks + "[BlockLength]" + eol + blockLengths;
    return text;
}

std::string WithoutSignedSections(const std::string& text, std::string& lineEnd) {
    const std::size_t firstBreak = text.find('\n');
    lineEnd = firstBreak != std::string::npos && firstBreak > 0 && text[firstBreak - 1] == '\r' ? "\r\n" : "\n";
    std::string kept;
    bool dropping = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t next = text.find('\n', at);
        const std::size_t end = next == std::string::npos ? text.size() : next + 1;
        const std::string line = text.substr(at, end - at);
        const std::string content = Trim(line.substr(0, line.find_last_not_of("\r\n") + 1));
        if (content.size() > 1 && content.front() == '[' && content.find(']') != std::string::npos) {
            const std::string section = LowerCase(Trim(content.substr(1, content.find(']') - 1)));
            dropping = section == "sha256" || section == "signature" || section == "blocks" || section == "release" ||
                       section == "length" || section == "blocklength";
        }
        if (!dropping) kept += line;
        at = end;
    }
    if (!kept.empty() && kept.back() != '\n') kept += lineEnd;
    return kept;
}

std::string FolderManifestText(const std::optional<std::string>& version, const TSignedList& list,
                               const TPrivateKeys& keys, const TPrivateKey* format1Key) {
    std::string text;
    if (version) text += "[Version]\nVer=" + *version + "\n";
    text += "[HTTP]\n";
    for (const std::string& entry : list.Files) text += entry + "\n";
    // The release's execute bits travel with it: an updater gives a new copy of such a file a
    // program's mode. Written only where some file has one, so other manifests read as before.
    std::string programs;
    for (std::size_t i = 0; i < list.Files.size(); ++i)
        if (list.Executables[i]) programs += EntryKey(list.Files[i]) + "=1\n";
    if (!programs.empty()) text += "[Executable]\n" + programs;
    return text + SignedSections(list, keys, format1Key, "\n");
}

std::string ResignedText(const std::string& text, const TSignedList& list, const TPrivateKeys& keys,
                         const TPrivateKey* format1Key) {
    std::string eol;
    const std::string kept = WithoutSignedSections(text, eol);
    return kept + SignedSections(list, keys, format1Key, eol);
}

std::string PublicKeySetting(const TPrivateKeys& keys) {
    std::string setting;
    for (const auto& key : keys) setting += (setting.empty() ? "" : ",") + key->publicKey;
    return setting;
}

TCheckedList JudgeAsProgram(const std::string& fileName, const TBuildIdentity& build) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return CheckManifestFile(fileName, build, now);
}

void CheckFormat2AsWritten(const std::string& fileName, const TSignedList& list,
                           const TPrivateKeys& keys, const TPrivateKey* format1Key) {
    const TCheckedList checked =
        JudgeAsProgram(fileName, {PublicKeySetting(keys), list.Release.Product, list.Release.Channel});
    std::vector<std::string> files;
    TIniFile(fileName).ReadSectionValues("HTTP", files);
    if (files != list.Files) throw Exception("the [HTTP] section did not read back the same");
    if (checked.Digests.Strings() != list.Digests || checked.Programs != list.Executables ||
        checked.IndexDigests.Strings() != list.IndexDigests || !checked.Release ||
        checked.Release->Sequence != list.Release.Sequence || checked.Release->Expires != list.Release.Expires)
        throw Exception("the signed sections did not read back the same");
    for (std::size_t i = 0; i < list.Files.size(); ++i)
        if (checked.Lengths[i] != list.Lengths[i] || checked.IndexLengths[i].value_or(0) != list.IndexLengths[i])
            throw Exception("the [Length] or [BlockLength] section did not read back the same");
    if (format1Key) {
        // As an updater of format 1 reads it: [Release] and the lengths mean nothing to it.
        std::vector<std::string> digests, signatures, executables;
        const TIniFile ini(fileName);
        ini.ReadSectionValues("SHA256", digests);
        ini.ReadSectionValues("Signature", signatures);
        ini.ReadSectionValues("Executable", executables);
        CheckManifestSignature(format1Key->publicKey, files, MatchDigests(files, digests), signatures,
                               MatchExecutables(files, executables));
    }
}

namespace {

// Raises unless the [Blocks] section of the manifest at fileName gives files these indexes.
void CheckBlocksAsWritten(const std::string& fileName, const std::vector<std::string>& files,
                          const std::vector<std::string>& blockDigests) {
    std::vector<std::string> entries;
    TIniFile(fileName).ReadSectionValues("Blocks", entries);
    if (MatchBlockIndexes(files, entries).Strings() != blockDigests) throw Exception("the [Blocks] section did not read back the same");
}

}  // namespace

void CheckFolderManifestAsWritten(const std::string& fileName, const std::string& folder,
                                  const std::vector<std::string>& paths, const std::string& base,
                                  const std::optional<std::string>& version, const TSignedList& list,
                                  const TPrivateKeys& keys, const TPrivateKey* format1Key) {
    const std::vector<std::string>& files = list.Files;
    const TIniFile ini(fileName);
    std::vector<std::string> writtenFiles, writtenDigests, writtenVersion, writtenExecutables;
    ini.ReadSectionValues("HTTP", writtenFiles);
    ini.ReadSectionValues("SHA256", writtenDigests);
    ini.ReadSectionValues("Version", writtenVersion);
    ini.ReadSectionValues("Executable", writtenExecutables);
    if (writtenFiles.size() != paths.size()) throw Exception("the [HTTP] section did not read back the same");
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (writtenFiles[i] != files[i] || LocalNameOf(EntryValue(writtenFiles[i]), base).name != paths[i])
            throw Exception(Quoted(folder + paths[i]) + ": the updater would read this file's entry as " +
                            Quoted(writtenFiles[i]));
    if (MatchDigests(writtenFiles, writtenDigests).Strings() != list.Digests)
        throw Exception("the [SHA256] section did not read back the same");
    if (MatchExecutables(writtenFiles, writtenExecutables) != list.Executables)
        throw Exception("the [Executable] section did not read back the same");
    if (version && writtenVersion != std::vector<std::string>{"Ver=" + *version})
        throw Exception("the [Version] section did not read back the same");
    if (!keys.empty() || format1Key) CheckFormat2AsWritten(fileName, list, keys, format1Key);
    CheckBlocksAsWritten(fileName, files, list.IndexDigests);
}

void ReplaceManifest(const std::string& manifest, const std::string& text,
                     const std::function<void(const std::string&)>& check) {
    TNewFile out(manifest);
    out.Write(text.data(), text.size());
    out.Finish();
    check(out.PartialName());
    out.Commit(FileMode(manifest));
    SyncRenamedFolders();
}

