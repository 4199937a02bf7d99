// zelvor-sign, the release tool: makes the key pair whose public half a build fixes into the program,
// writes the Update.ini of a release folder, and signs an Update.ini for the files of a release.
//
//   zelvor-sign keygen PRIVATE_KEY_FILE
//   zelvor-sign manifest --files DIR --base URL [--first NAME] [--version V] [--key KEYFILE] UPDATE_INI
//   zelvor-sign sign --key PRIVATE_KEY_FILE --files DIR [--base URL] UPDATE_INI
//
// Whatever it writes takes the place of the old file in one step, and only once the program's own
// reader (and, signed, its check of the signature) accepts it. The private key is read, never printed.
// Exit codes: 0 done, 1 failed (the message names the file and the reason), 2 wrong use.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/Base64.h"
#include "core/BlockIndex.h"
#include "core/BuildSettings.h"
#include "core/LocalName.h"
#include "core/Manifest.h"
#include "core/ManifestCheck.h"
#include "platform/Digest.h"
#include "platform/File.h"
#include "platform/FileOps.h"
#include "core/IniFile.h"
#include "platform/Signature.h"
#include "base/SysUtils.h"
#ifdef _WIN32
#include "platform/win32/WinText.h"
#endif

#ifndef ZELVOR_VERSION
#error "ZELVOR_VERSION: the project's version, set by the build"
#endif

namespace fs = std::filesystem;

namespace {

// A path of the tool's (UTF-8, as every path in this tree) as the standard library takes it, and back.
// Never fs::path(std::string): on Windows that reads the bytes in the ANSI code page, which holds few
// of the names a release may have.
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

struct Command {
    const char* name;
    const char* usage;  // the arguments after the command's name
    const char* help;   // what it does and what its options mean
    int (*run)(const std::vector<std::string>& args);
};

int Keygen(const std::vector<std::string>& args);
int Manifest(const std::vector<std::string>& args);
int Sign(const std::vector<std::string>& args);
int Verify(const std::vector<std::string>& args);

// The options of both commands that write a signed manifest.
#define ZELVOR_RELEASE_OPTIONS_HELP                                                                          \
    "  --key KEYFILE    signs it (format 2) with this private key; up to four, one signature each\n"         \
    "  --sequence N     the release's Sequence, which updaters never let go back; auto: one above the\n"     \
    "                   manifest it replaces (1 without one)\n"                                              \
    "  --expires WHEN   when updaters stop taking it: 30d (days from now), 2027-01-15 or\n"                  \
    "                   2027-01-15T00:00:00Z (UTC); 90d by default\n"                                        \
    "  --product P, --channel C  what it is for (default: those it replaces, else this build's)\n"          \
    "  --format1-key KEYFILE  also signs it for updaters that know format 1 only (Ed25519=), while an\n"    \
    "                   installed base moves to format 2\n"

const Command kCommands[] = {
    {"keygen", "PRIVATE_KEY_FILE",
     "Makes an Ed25519 key pair: writes the private key to a new file that only its owner may read (an\n"
     "existing file is never replaced) and prints the public key, for the build's ZELVOR_UPDATE_PUBLIC_KEY.\n",
     Keygen},
    {"manifest",
     "--files DIR --base URL [--first NAME] [--version V] [--key KEYFILE]... [--sequence N|auto] [--expires WHEN] "
     "[--product P] [--channel C] [--format1-key KEYFILE] UPDATE_INI",
     "Writes UPDATE_INI (format 2) for every file under DIR: its URL (the base URL followed by its path under\n"
     "DIR), its SHA-256 and its length, in byte order of the paths, the first file first; files with an\n"
     "execute bit are listed in the [Executable] section (signed with the rest), so that updaters make new\n"
     "copies programs; the [Release] section names product, channel, sequence and expiry.\n"
     "  --files DIR      the release folder, laid out as the program folder will be\n"
     "  --base URL       the update folder on the server, as the updater was built with it\n"
     "                   (an absolute http:// or https:// URL ending in \"/\")\n"
     "  --first NAME     the file the updater starts once the update is complete (its path under DIR);\n"
     "                   without it the first in byte order, and the tool says which\n"
     "  --version V      the [Version] entry Ver=V\n" ZELVOR_RELEASE_OPTIONS_HELP
     "A symbolic link, a special file or a name the updater would refuse stops it with nothing written;\n"
     "UPDATE_INI itself, inside DIR, is left out, and so are block indexes (NAME.zelvor-blocks).\n"
     "Beside every file of at least 1 MiB it writes its block index, NAME.zelvor-blocks, to be published\n"
     "with it, and lists it in the [Blocks] section: an updater then fetches only the blocks that changed.\n",
     Manifest},
    {"sign",
     "--key KEYFILE... --files DIR [--base URL] [--sequence N|auto] [--expires WHEN] [--product P] [--channel C] "
     "[--format1-key KEYFILE] UPDATE_INI",
     "Digests the file of every [HTTP] entry of UPDATE_INI (DIR followed by its name in the program\n"
     "folder: the URL with the base URL removed; the base defaults to this build's) and writes the\n"
     "[Release], [SHA256], [Length] and [Signature] sections anew, and [Blocks] and [BlockLength] for the\n"
     "block index it writes beside every file of at least 1 MiB (NAME.zelvor-blocks); every other line is\n"
     "kept as it stands, and the signature covers the [Executable] section where there is one. Without\n"
     "--sequence the release keeps its sequence: signing it again with a later --expires is a rerun.\n" ZELVOR_RELEASE_OPTIONS_HELP,
     Sign},
    {"verify", "--public-key KEY... [--product P] [--channel C] UPDATE_INI",
     "Prints what an updater built with these public keys (up to four), product and channel (default: this\n"
     "build's) concludes of UPDATE_INI now: taken, with its release, or refused with the reason its box\n"
     "shows (exit code 1). Whether a folder has taken a newer release already only the folder can tell.\n",
     Verify},
};

const Command* FindCommand(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

std::string Usage(const Command* only = nullptr) {
    std::string text;
    for (const Command& c : kCommands)
        if (!only || only == &c)
            text += std::string(text.empty() ? "usage: " : "       ") + "zelvor-sign " + c.name + " " + c.usage + "\n";
    if (!only) text += "       zelvor-sign --help | --version | COMMAND --help\n";
    return text;
}

// A wrong use: the usage of the command (or of the tool) is shown with it, exit code 2.
struct UsageError : Exception {
    using Exception::Exception;
};

// The options and operands of a command: "--name value" or "--name=value" for the options named in
// valued, everything else an operand; "--" ends the options.
struct TArguments {
    std::map<std::string, std::string> options;
    std::map<std::string, std::vector<std::string>> repeatedValues;  // of the options named in repeated
    std::vector<std::string> operands;

    TArguments(const std::vector<std::string>& args, const std::vector<std::string>& valued,
               const std::vector<std::string>& repeated = {}) {
        bool optionsEnded = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
                operands.push_back(arg);
                continue;
            }
            if (arg == "--") {
                optionsEnded = true;
                continue;
            }
            const std::size_t equals = arg.find('=');
            const std::string name = arg.substr(0, equals);
            if (std::find(valued.begin(), valued.end(), name) == valued.end())
                throw UsageError("unknown option " + name);
            const bool many = std::find(repeated.begin(), repeated.end(), name) != repeated.end();
            if (!many && options.count(name)) throw UsageError(name + " given twice");
            std::string value;
            if (equals != std::string::npos) value = arg.substr(equals + 1);
            else if (i + 1 < args.size()) value = args[++i];
            else throw UsageError(name + " needs a value");
            if (many) repeatedValues[name].push_back(value);
            options[name] = value;
        }
    }
    std::vector<std::string> All(const std::string& name) const {
        const auto it = repeatedValues.find(name);
        return it == repeatedValues.end() ? std::vector<std::string>{} : it->second;
    }

    std::optional<std::string> Option(const std::string& name) const {
        const auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        return it->second;
    }
    std::string Required(const std::string& name) const {
        const auto value = Option(name);
        if (!value) throw UsageError(name + " is missing");
        return *value;
    }
    const std::string& OneOperand(const char* what) const {
        if (operands.empty()) throw UsageError(std::string(what) + " is missing");
        if (operands.size() > 1) throw UsageError("one " + std::string(what) + " only, got also \"" + operands[1] + "\"");
        return operands[0];
    }
};

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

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

std::string ReadWholeFile(const std::string& fileName) {
    std::string bytes;
    ReadBlocks(fileName, [&](const char* data, std::size_t size) { bytes.append(data, size); });
    return bytes;
}

std::string FileDigest(const std::string& fileName) {
    TSha256 digest;
    ReadBlocks(fileName, [&](const char* data, std::size_t size) { digest.Update(data, size); });
    return digest.HexDigest();
}

// A private key read from its file, wiped from memory when done with.
struct TPrivateKey {
    std::string pem;
    std::string publicKey;  // base64

    explicit TPrivateKey(const std::string& keyFile) : pem(ReadWholeFile(keyFile)) {
        try {
            publicKey = Base64Encode(Ed25519::PublicKeyOf(pem));
        } catch (const Exception&) {
            Wipe(pem);
            throw Exception(Quoted(keyFile) + " holds no Ed25519 private key");
        }
    }
    ~TPrivateKey() { Wipe(pem); }
    TPrivateKey(const TPrivateKey&) = delete;
    TPrivateKey& operator=(const TPrivateKey&) = delete;
};

std::string Trim(const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The file's text without the sections sign writes anew ([Release], [SHA256], [Length], [Signature],
// [Blocks], [BlockLength]), comments in them included; every
// other line as it stands. lineEnd: the file's own line end ("\r\n" when its first line has one).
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

// What the tool learnt of one release file: its digest and length, and its block index's ("" and 0
// for none).
struct TFileFacts {
    std::string digest;
    std::uint64_t length = 0;
    std::string indexDigest;
    std::uint64_t indexLength = 0;
};

// Writes the block index of the release file at fileName beside it (fileName + BlockIndexSuffix), in
// one step, when the file is large enough to have one; fills in the facts of the file and its index.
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

// ---- format 2: the release, its keys and its signed sections ----

bool HasControlCharacter(const std::string& s);

// The release a manifest is written for, from the options and the manifest it replaces (which may be
// missing): --sequence N, or auto (one above the old manifest's, 1 without one; the default of
// manifest), or, for sign without it, the old manifest's; --expires 30d, a date (its midnight UTC) or a
// UTC time, 90 days from now by default; --product and --channel, or the old manifest's, or this
// build's.
TRelease ReleaseOf(const TArguments& arguments, const std::string& manifest, bool keepSequence) {
    std::optional<TRelease> old;
    if (FileExists(manifest)) {
        std::vector<std::string> entries;
        TIniFile(manifest).ReadSectionValues("Release", entries);
        old = ReadRelease(entries);
    }
    TRelease release;
    release.Product = arguments.Option("--product").value_or(old ? old->Product : UpdateProduct);
    release.Channel = arguments.Option("--channel").value_or(old ? old->Channel : UpdateChannel);
    for (const std::string* field : {&release.Product, &release.Channel})
        if (field->empty() || HasControlCharacter(*field) || Trim(*field) != *field)
            throw Exception("the product or channel " + Quoted(*field) + " cannot stand in [Release] as it is");
    const std::string sequence = arguments.Option("--sequence").value_or(keepSequence && old ? "keep" : "auto");
    if (sequence == "keep") {
        release.Sequence = old->Sequence;
    } else if (sequence == "auto") {
        if (old && old->Sequence == UINT64_MAX) throw Exception("the sequence of " + Quoted(manifest) + " cannot go higher");
        release.Sequence = old ? old->Sequence + 1 : 1;
    } else {
        std::vector<std::string> probe = {"Sequence=" + sequence, "Product=p", "Channel=c", "Expires=2000-01-01T00:00:00Z"};
        try {
            release.Sequence = ReadRelease(probe)->Sequence;
        } catch (const Exception&) {
            throw UsageError("--sequence takes a whole number or auto, not " + Quoted(sequence));
        }
    }
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string expires = arguments.Option("--expires").value_or("90d");
    if (expires.size() > 1 && expires.back() == 'd' && expires.size() <= 6 &&
        std::all_of(expires.begin(), expires.end() - 1, [](unsigned char c) { return c >= '0' && c <= '9'; })) {
        release.Expires = now + std::stoll(expires.substr(0, expires.size() - 1)) * 86400;
    } else if (const std::optional<std::int64_t> at = ParseUtcTime(expires.size() == 10 ? expires + "T00:00:00Z" : expires)) {
        release.Expires = *at;
    } else {
        throw UsageError("--expires takes a number of days (30d), a date (2027-01-15) or a UTC time "
                         "(2027-01-15T00:00:00Z), not " + Quoted(expires));
    }
    if (release.Expires <= now)
        throw Exception("the manifest would have expired already (" + ShowUtcTime(release.Expires) + ")");
    return release;
}

// The private keys of the --key options, at most as many as a build knows.
std::vector<std::unique_ptr<TPrivateKey>> KeysOf(const TArguments& arguments) {
    const std::vector<std::string> files = arguments.All("--key");
    if (files.size() > MostBuildKeys)
        throw UsageError("at most " + std::to_string(MostBuildKeys) + " --key options, one per key a build knows");
    std::vector<std::unique_ptr<TPrivateKey>> keys;
    for (const std::string& file : files) keys.push_back(std::make_unique<TPrivateKey>(file));
    return keys;
}

// The sections that a format-2 manifest signs and sign writes anew, after [HTTP] and the sections the
// manifest keeps: [Release], [SHA256], [Length], [Signature] (one signature per key, named by its key
// id, and with format1Key the format-1 signature too, for updaters that know only format 1), [Blocks]
// and [BlockLength].
std::string SignedSections(const TSignedList& list, const std::vector<std::unique_ptr<TPrivateKey>>& keys,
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

// The public keys of keys, as a build's setting lists them.
std::string PublicKeySetting(const std::vector<std::unique_ptr<TPrivateKey>>& keys) {
    std::string setting;
    for (const auto& key : keys) setting += (setting.empty() ? "" : ",") + key->publicKey;
    return setting;
}

// Judges the manifest at fileName as a program with these keys (a setting's text) and product and
// channel would at the start of a run, now; raises its reason.
TCheckedManifest JudgeAsProgram(const std::string& fileName, const TBuildIdentity& build) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return CheckManifestFile(fileName, build, now);
}

// Raises unless the manifest at fileName reads back as list, and verifies as a program with the
// keys would take it (also by an updater of format 1, with format1Key).
void CheckFormat2AsWritten(const std::string& fileName, const TSignedList& list,
                           const std::vector<std::unique_ptr<TPrivateKey>>& keys, const TPrivateKey* format1Key) {
    const TCheckedManifest checked =
        JudgeAsProgram(fileName, {PublicKeySetting(keys), list.Release.Product, list.Release.Channel});
    std::vector<std::string> files;
    TIniFile(fileName).ReadSectionValues("HTTP", files);
    if (files != list.Files) throw Exception("the [HTTP] section did not read back the same");
    if (checked.Digests != list.Digests || checked.Programs != list.Executables ||
        checked.IndexDigests != list.IndexDigests || !checked.Release ||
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

// Raises unless the [Blocks] section of the manifest at fileName gives files these indexes.
void CheckBlocksAsWritten(const std::string& fileName, const std::vector<std::string>& files,
                          const std::vector<std::string>& blockDigests) {
    std::vector<std::string> entries;
    TIniFile(fileName).ReadSectionValues("Blocks", entries);
    if (MatchBlockIndexes(files, entries).Strings() != blockDigests) throw Exception("the [Blocks] section did not read back the same");
}

// Writes text as the new manifest beside it; check(partial name) reads it back with the program's own
// reader and raises when it does not read as meant. Only then does it take the manifest's name, in
// one step; on any failure the manifest is left as it was and the new copy removed.
void ReplaceManifest(const std::string& manifest, const std::string& text,
                     const std::function<void(const std::string&)>& check) {
    TNewFile out(manifest);
    out.Write(text.data(), text.size());
    out.Finish();
    check(out.PartialName());
    out.Commit(FileMode(manifest));
    SyncRenamedFolders();
}

// Whether a release file is a program: any of its execute bits is set.
bool IsProgram(const std::string& fileName) {
    std::error_code ec;
    const fs::perms perms = fs::status(PathOf(fileName), ec).permissions();
    if (ec) throw Exception("cannot read " + Quoted(fileName) + ": " + ec.message());
    return (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
}

int Keygen(const std::vector<std::string>& args) {
    const TArguments arguments(args, {});
    const std::string& file = arguments.OneOperand("PRIVATE_KEY_FILE");
    Ed25519::TKeyPair pair = Ed25519::Generate();
    try {
        WritePrivateFile(file, pair.privateKeyPem);
    } catch (...) {
        Wipe(pair.privateKeyPem);
        throw;
    }
    Wipe(pair.privateKeyPem);
    std::cout << Base64Encode(pair.publicKey) << "\n";
    std::cerr << "zelvor-sign: private key written to " << file
              << " (keep it secret); the public key above is the build's ZELVOR_UPDATE_PUBLIC_KEY\n";
    return 0;
}

int Sign(const std::vector<std::string>& args) {
    const TArguments arguments(args,
                               {"--key", "--files", "--base", "--sequence", "--expires", "--product", "--channel",
                                "--format1-key"},
                               {"--key"});
    if (arguments.All("--key").empty()) throw UsageError("--key is missing");
    std::string folder = arguments.Required("--files");
    const std::string base = arguments.Option("--base").value_or(UpdateBaseUrl);
    const std::string manifest = arguments.OneOperand("UPDATE_INI");
    if (!folder.empty() && folder.back() != PathDelim) folder += PathDelim;

    const std::vector<std::unique_ptr<TPrivateKey>> keys = KeysOf(arguments);
    std::optional<TPrivateKey> format1Key;
    if (const std::optional<std::string> file = arguments.Option("--format1-key")) format1Key.emplace(*file);
    if (!FileExists(manifest)) throw Exception("cannot read " + Quoted(manifest) + ": " + SysErrorMessage(ENOENT));
    TSignedList list;
    list.Release = ReleaseOf(arguments, manifest, true);
    std::vector<std::string> executableEntries;
    TIniFile(manifest).ReadSectionValues("HTTP", list.Files);
    // The execute marks stay as the manifest gives them, and the signature covers them.
    TIniFile(manifest).ReadSectionValues("Executable", executableEntries);
    list.Executables = MatchExecutables(list.Files, executableEntries);
    for (const std::string& entry : list.Files) {
        // The file the updater would save for this entry.
        const TLocalName local = LocalNameOf(EntryValue(entry), base);
        if (!local.fault.empty())
            throw Exception("the [HTTP] entry \"" + EntryKey(entry) + "\" " + local.fault + " (is --base right?)");
        const std::string& name = local.name;
        if (!IsInsideFolder(folder, name))
            throw Exception("the file of [HTTP] entry \"" + EntryKey(entry) + "\", \"" + name +
                            "\", is not inside " + folder + " (is --base right?)");
        const TFileFacts facts = FactsOf(folder + name);
        list.Digests.push_back(facts.digest);
        list.Lengths.push_back(facts.length);
        list.IndexDigests.push_back(facts.indexDigest);
        list.IndexLengths.push_back(facts.indexLength);
    }

    std::string eol;
    std::string text = WithoutSignedSections(ReadWholeFile(manifest), eol);
    text += SignedSections(list, keys, format1Key ? &*format1Key : nullptr, eol);

    ReplaceManifest(manifest, text, [&](const std::string& written) {
        CheckFormat2AsWritten(written, list, keys, format1Key ? &*format1Key : nullptr);
    });
    std::cerr << "zelvor-sign: " << manifest << ": " << list.Files.size() << " files digested, sequence "
              << list.Release.Sequence << ", expires " << ShowUtcTime(list.Release.Expires) << ", signed by";
    for (const auto& key : keys) std::cerr << " " << key->publicKey;
    if (format1Key) std::cerr << " (format 1 too, by " << format1Key->publicKey << ")";
    std::cerr << "\n";
    return 0;
}

// Prints what a program with these keys, product and channel would conclude of the manifest now:
// taken (with its release), or refused with the reason its box would show (exit code 1).
int Verify(const std::vector<std::string>& args) {
    const TArguments arguments(args, {"--public-key", "--product", "--channel"}, {"--public-key"});
    const std::string manifest = arguments.OneOperand("UPDATE_INI");
    const std::vector<std::string> publicKeys = arguments.All("--public-key");
    if (publicKeys.empty()) throw UsageError("--public-key is missing");
    std::string setting;
    for (const std::string& key : publicKeys) setting += (setting.empty() ? "" : ",") + key;
    const TBuildIdentity build{setting, arguments.Option("--product").value_or(UpdateProduct),
                               arguments.Option("--channel").value_or(UpdateChannel)};
    if (!FileExists(manifest)) throw Exception("cannot read " + Quoted(manifest) + ": " + SysErrorMessage(ENOENT));
    const TCheckedManifest checked = JudgeAsProgram(manifest, build);
    std::cout << manifest << ": taken, " << checked.Digests.size() << " files";
    if (checked.Release)
        std::cout << ", format 2: product \"" << checked.Release->Product << "\", channel \"" << checked.Release->Channel
                  << "\", sequence " << checked.Release->Sequence << ", expires "
                  << ShowUtcTime(checked.Release->Expires);
    else
        std::cout << ", format 1 (no release, sequence or expiry: a folder that has taken format 2 refuses it)";
    std::cout << "\n";
    return 0;
}

// ---- manifest ----

// An absolute http(s) URL with a host, ending in "/", and nothing in it that the manifest or the
// request line could not carry as it is (blanks, control characters, a query or a fragment).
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

bool HasControlCharacter(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// The [HTTP] key name of a file: its path where that is a plain INI name, otherwise a name made
// from a digest of the path. Either way the same path gets the same name in every release.
// A release path as it goes into its URL: the three characters that would change what the updater
// makes of the URL (an escape, a query, a fragment) percent-encoded, every other byte as it is, so
// that the updater's name for the URL is the path again and other manifests read as they always did.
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

// The paths, relative to folder and with "/" separators (on Windows too), of every regular file below
// it, in byte order; folder ends in the system's separator. Raises for a symbolic link, a special file, a name the updater would refuse, and a folder
// that cannot be read; leftOut (full paths, as weakly_canonical gives them) are not listed.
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

int Manifest(const std::vector<std::string>& args) {
    const TArguments arguments(args,
                               {"--files", "--base", "--first", "--version", "--key", "--sequence", "--expires",
                                "--product", "--channel", "--format1-key"},
                               {"--key"});
    std::string folder = arguments.Required("--files");
    const std::string base = arguments.Required("--base");
    const std::optional<std::string> first = arguments.Option("--first");
    const std::optional<std::string> version = arguments.Option("--version");
    const std::string manifest = arguments.OneOperand("UPDATE_INI");

    if (!IsBaseUrl(base))
        throw Exception("the base URL " + Quoted(base) + " is not an absolute http:// or https:// URL ending in \"/\"");
    if (version && (version->empty() || HasControlCharacter(*version) || Trim(*version) != *version))
        throw Exception("the version " + Quoted(*version) + " cannot stand as the [Version] entry Ver as it is");
    std::error_code ec;
    if (!fs::is_directory(PathOf(folder), ec))
        throw Exception("cannot read the folder " + Quoted(folder) + ": " +
                        (ec ? ec.message() : SysErrorMessage(fs::exists(PathOf(folder)) ? ENOTDIR : ENOENT)));
    if (folder.back() != PathDelim) folder += PathDelim;

    std::vector<fs::path> leftOut = {fs::weakly_canonical(PathOf(manifest), ec),
                                     fs::weakly_canonical(PathOf(PartialFileName(manifest)), ec)};
    std::vector<std::string> keyFiles = arguments.All("--key");
    const std::optional<std::string> format1File = arguments.Option("--format1-key");
    if (format1File) keyFiles.push_back(*format1File);
    for (const std::string& keyFile : keyFiles) {
        const fs::path inFolder =
            fs::weakly_canonical(PathOf(keyFile), ec).lexically_relative(fs::weakly_canonical(PathOf(folder + "."), ec));
        if (!inFolder.empty() && *inFolder.begin() != "..")
            throw Exception("the private key " + Quoted(keyFile) + " lies inside " + folder +
                            ", which is published: keep it off the update server");
    }
    const std::vector<std::unique_ptr<TPrivateKey>> keys = KeysOf(arguments);
    std::optional<TPrivateKey> format1Key;
    if (format1File) format1Key.emplace(*format1File);
    TSignedList list;
    list.Release = ReleaseOf(arguments, manifest, false);

    std::vector<std::string> paths = ReleaseFiles(folder, leftOut);
    if (paths.empty()) throw Exception(Quoted(folder) + " holds no file to list");
    if (first) {
        // Compared as the system compares names: on Windows "--first setup.EXE" is "Setup.exe".
        const std::string wanted = NormalizedPath(*first);
        const auto it = std::find_if(paths.begin(), paths.end(),
                                     [&](const std::string& path) { return NormalizedPath(path) == wanted; });
        if (it == paths.end()) throw Exception("--first " + Quoted(*first) + " is no file of " + folder);
        std::rotate(paths.begin(), it, it + 1);
    } else {
        std::cerr << "zelvor-sign: " << paths.front()
                  << " comes first: the updater starts it once the update is complete (--first chooses another)\n";
    }

    std::vector<std::string>& files = list.Files;
    const std::vector<std::string>& digests = list.Digests;
    const std::vector<bool>& executables = list.Executables;
    for (const std::string& path : paths) {
        files.push_back(KeyName(path) + "=" + base + UrlPath(path));
        const TFileFacts facts = FactsOf(folder + path);
        list.Digests.push_back(facts.digest);
        list.Lengths.push_back(facts.length);
        list.IndexDigests.push_back(facts.indexDigest);
        list.IndexLengths.push_back(facts.indexLength);
        list.Executables.push_back(IsProgram(folder + path));
    }
    std::string text;
    if (version) text += "[Version]\nVer=" + *version + "\n";
    text += "[HTTP]\n";
    for (const std::string& entry : files) text += entry + "\n";
    // The release's execute bits travel with it: an updater gives a new copy of such a file a
    // program's mode. Written only where some file has one, so other manifests read as before.
    std::string programs;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (executables[i]) programs += EntryKey(files[i]) + "=1\n";
    if (!programs.empty()) text += "[Executable]\n" + programs;
    text += SignedSections(list, keys, format1Key ? &*format1Key : nullptr, "\n");

    ReplaceManifest(manifest, text, [&](const std::string& written) {
        // Read as the updater reads it: every file under its own name, in this order, with its digest.
        const TIniFile ini(written);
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
        if (MatchDigests(writtenFiles, writtenDigests).Strings() != digests)
            throw Exception("the [SHA256] section did not read back the same");
        if (MatchExecutables(writtenFiles, writtenExecutables) != executables)
            throw Exception("the [Executable] section did not read back the same");
        if (version && writtenVersion != std::vector<std::string>{"Ver=" + *version})
            throw Exception("the [Version] section did not read back the same");
        if (!keys.empty() || format1Key) CheckFormat2AsWritten(written, list, keys, format1Key ? &*format1Key : nullptr);
        CheckBlocksAsWritten(written, files, list.IndexDigests);
    });
    std::cerr << "zelvor-sign: " << manifest << ": " << files.size() << " files listed, sequence "
              << list.Release.Sequence << ", expires " << ShowUtcTime(list.Release.Expires);
    if (keys.empty() && !format1Key) std::cerr << ", digested, not signed";
    for (const auto& key : keys) std::cerr << ", signed by " << key->publicKey;
    if (format1Key) std::cerr << ", format 1 signed by " << format1Key->publicKey;
    std::cerr << "\n";
    return 0;
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

int Run(const std::vector<std::string>& all) {
    const Command* command = all.empty() ? nullptr : FindCommand(all[0]);
    try {
        if (all.empty()) throw UsageError("no command");
        if (IsHelp(all[0])) {
            std::cout << Usage() << "\n";
            for (const Command& c : kCommands) std::cout << c.name << ": " << c.help << "\n";
            return 0;
        }
        if (all[0] == "--version") {
            std::cout << "zelvor-sign " << ZELVOR_VERSION << "\n";
            return 0;
        }
        if (!command) throw UsageError("unknown command " + all[0]);
        const std::vector<std::string> args(all.begin() + 1, all.end());
        // COMMAND --help wins over anything wrong beside it; after "--" it is an operand.
        for (const std::string& arg : args) {
            if (arg == "--") break;
            if (IsHelp(arg)) {
                std::cout << Usage(command) << "\n" << command->help;
                return 0;
            }
        }
        return command->run(args);
    } catch (const UsageError& e) {
        std::cerr << "zelvor-sign: " << e.what() << "\n" << Usage(command);
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "zelvor-sign: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

#ifdef _WIN32
// The command line as UTF-16, each argument made UTF-8: main's narrow arguments would be in the ANSI
// code page, which loses the names beyond it.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> all;
    for (int i = 1; i < argc; ++i) all.push_back(WinText::Utf8(argv[i]));
    return Run(all);
}
#else
int main(int argc, char** argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
