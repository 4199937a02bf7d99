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
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/Base64.h"
#include "core/BlockIndex.h"
#include "core/BuildSettings.h"
#include "core/LocalName.h"
#include "core/Manifest.h"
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

const Command kCommands[] = {
    {"keygen", "PRIVATE_KEY_FILE",
     "Makes an Ed25519 key pair: writes the private key to a new file that only its owner may read (an\n"
     "existing file is never replaced) and prints the public key, the build's ZELVOR_UPDATE_PUBLIC_KEY.\n",
     Keygen},
    {"manifest", "--files DIR --base URL [--first NAME] [--version V] [--key KEYFILE] UPDATE_INI",
     "Writes UPDATE_INI for every file under DIR: its URL (the base URL followed by its path under DIR)\n"
     "and its SHA-256, in byte order of the paths, the first file first; files with an execute bit are\n"
     "listed in the [Executable] section (signed with the rest), so that updaters make new copies programs.\n"
     "  --files DIR      the release folder, laid out as the program folder will be\n"
     "  --base URL       the update folder on the server, as the updater was built with it\n"
     "                   (an absolute http:// or https:// URL ending in \"/\")\n"
     "  --first NAME     the file the updater starts once the update is complete (its path under DIR);\n"
     "                   without it the first in byte order, and the tool says which\n"
     "  --version V      the [Version] entry Ver=V\n"
     "  --key KEYFILE    signs the manifest at once, as sign would\n"
     "A symbolic link, a special file or a name the updater would refuse stops it with nothing written;\n"
     "UPDATE_INI itself, inside DIR, is left out, and so are block indexes (NAME.zelvor-blocks).\n"
     "Beside every file of at least 1 MiB it writes its block index, NAME.zelvor-blocks, to be published\n"
     "with it, and lists it in the [Blocks] section: an updater then fetches only the blocks that changed.\n",
     Manifest},
    {"sign", "--key PRIVATE_KEY_FILE --files DIR [--base URL] UPDATE_INI",
     "Digests the file of every [HTTP] entry of UPDATE_INI (DIR followed by its name in the program\n"
     "folder: the URL with the base URL removed; the base defaults to this build's) and writes the\n"
     "[SHA256] and [Signature] sections anew, and the [Blocks] section with the block index it writes beside\n"
     "every file of at least 1 MiB (NAME.zelvor-blocks); every other line is kept as it stands, and the\n"
     "signature covers the [Executable] section where there is one.\n",
     Sign},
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
    std::vector<std::string> operands;

    TArguments(const std::vector<std::string>& args, const std::vector<std::string>& valued) {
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
            if (options.count(name)) throw UsageError(name + " given twice");
            if (equals != std::string::npos) options[name] = arg.substr(equals + 1);
            else if (i + 1 < args.size()) options[name] = args[++i];
            else throw UsageError(name + " needs a value");
        }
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

// The file's text without its [SHA256], [Signature] and [Blocks] sections, comments in them included; every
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
            dropping = section == "sha256" || section == "signature" || section == "blocks";
        }
        if (!dropping) kept += line;
        at = end;
    }
    if (!kept.empty() && kept.back() != '\n') kept += lineEnd;
    return kept;
}

// Writes the block index of the release file at fileName beside it (fileName + BlockIndexSuffix), in
// one step, when the file is large enough to have one; returns the index's SHA-256, or "" for none.
std::string WriteBlockIndex(const std::string& fileName) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(PathOf(fileName), ec);
    if (ec) throw Exception("cannot read " + Quoted(fileName) + ": " + ec.message());
    if (size < BlockIndexMinFileSize) return "";
    const std::string bytes = BlockIndexBytes(MakeBlockIndex(fileName));
    TNewFile out(fileName + BlockIndexSuffix);
    out.Write(bytes.data(), bytes.size());
    out.Finish();
    out.Commit(std::nullopt);
    TSha256 digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.HexDigest();
}

// The [Blocks] section for files with their block indexes' digests ("" for none); empty when no file has one.
std::string BlocksSection(const std::vector<std::string>& files, const std::vector<std::string>& blockDigests,
                          const std::string& eol) {
    std::string text;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!blockDigests[i].empty()) text += EntryKey(files[i]) + "=" + blockDigests[i] + eol;
    return text.empty() ? text : "[Blocks]" + eol + text;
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

// The [SHA256], [Executable] and [Signature] entries of the manifest at fileName, checked against
// files and their execute marks as the program checks them at the start of a run.
void CheckSignedAsWritten(const std::string& fileName, const std::vector<std::string>& files,
                          const std::vector<bool>& executables, const std::string& publicKey) {
    const TIniFile written(fileName);
    std::vector<std::string> writtenFiles, writtenDigests, writtenSignature, writtenExecutables;
    written.ReadSectionValues("HTTP", writtenFiles);
    written.ReadSectionValues("SHA256", writtenDigests);
    written.ReadSectionValues("Signature", writtenSignature);
    written.ReadSectionValues("Executable", writtenExecutables);
    if (writtenFiles != files) throw Exception("the [HTTP] section did not read back the same");
    const std::vector<bool> marks = MatchExecutables(writtenFiles, writtenExecutables);
    if (marks != executables) throw Exception("the [Executable] section did not read back the same");
    CheckManifestSignature(publicKey, writtenFiles, MatchDigests(writtenFiles, writtenDigests), writtenSignature, marks);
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
    const TArguments arguments(args, {"--key", "--files", "--base"});
    const std::string keyFile = arguments.Required("--key");
    std::string folder = arguments.Required("--files");
    const std::string base = arguments.Option("--base").value_or(UpdateBaseUrl);
    const std::string manifest = arguments.OneOperand("UPDATE_INI");
    if (!folder.empty() && folder.back() != PathDelim) folder += PathDelim;

    const TPrivateKey key(keyFile);
    if (!FileExists(manifest)) throw Exception("cannot read " + Quoted(manifest) + ": " + SysErrorMessage(ENOENT));
    std::vector<std::string> files, executableEntries;
    TIniFile(manifest).ReadSectionValues("HTTP", files);
    // The execute marks stay as the manifest gives them, and the signature covers them.
    TIniFile(manifest).ReadSectionValues("Executable", executableEntries);
    const std::vector<bool> executables = MatchExecutables(files, executableEntries);
    std::vector<std::string> digests, blockDigests;
    for (const std::string& entry : files) {
        // The file the updater would save for this entry.
        const TLocalName local = LocalNameOf(EntryValue(entry), base);
        if (!local.fault.empty())
            throw Exception("the [HTTP] entry \"" + EntryKey(entry) + "\" " + local.fault + " (is --base right?)");
        const std::string& name = local.name;
        if (!IsInsideFolder(folder, name))
            throw Exception("the file of [HTTP] entry \"" + EntryKey(entry) + "\", \"" + name +
                            "\", is not inside " + folder + " (is --base right?)");
        digests.push_back(FileDigest(folder + name));
        blockDigests.push_back(WriteBlockIndex(folder + name));
    }
    const std::string signature = Base64Encode(Ed25519::Sign(key.pem, CanonicalManifest(files, digests, executables)));

    std::string eol;
    std::string text = WithoutSignedSections(ReadWholeFile(manifest), eol);
    text += "[SHA256]" + eol;
    for (std::size_t i = 0; i < files.size(); ++i) text += EntryKey(files[i]) + "=" + digests[i] + eol;
    text += "[Signature]" + eol + SignatureEntryName + "=" + signature + eol;
    text += BlocksSection(files, blockDigests, eol);

    ReplaceManifest(manifest, text, [&](const std::string& written) {
        CheckSignedAsWritten(written, files, executables, key.publicKey);
        CheckBlocksAsWritten(written, files, blockDigests);
    });
    std::cerr << "zelvor-sign: " << manifest << ": " << files.size() << " files digested and signed by the key "
              << key.publicKey << "\n";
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
    const TArguments arguments(args, {"--files", "--base", "--first", "--version", "--key"});
    std::string folder = arguments.Required("--files");
    const std::string base = arguments.Required("--base");
    const std::optional<std::string> first = arguments.Option("--first");
    const std::optional<std::string> version = arguments.Option("--version");
    const std::optional<std::string> keyFile = arguments.Option("--key");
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

    std::optional<TPrivateKey> key;
    std::vector<fs::path> leftOut = {fs::weakly_canonical(PathOf(manifest), ec),
                                     fs::weakly_canonical(PathOf(PartialFileName(manifest)), ec)};
    if (keyFile) {
        key.emplace(*keyFile);
        const fs::path inFolder =
            fs::weakly_canonical(PathOf(*keyFile), ec).lexically_relative(fs::weakly_canonical(PathOf(folder + "."), ec));
        if (!inFolder.empty() && *inFolder.begin() != "..")
            throw Exception("the private key " + Quoted(*keyFile) + " lies inside " + folder +
                            ", which is published: keep it off the update server");
    }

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

    std::vector<std::string> files, digests, blockDigests;
    std::vector<bool> executables;
    for (const std::string& path : paths) {
        files.push_back(KeyName(path) + "=" + base + UrlPath(path));
        digests.push_back(FileDigest(folder + path));
        blockDigests.push_back(WriteBlockIndex(folder + path));
        executables.push_back(IsProgram(folder + path));
    }
    std::string text;
    if (version) text += "[Version]\nVer=" + *version + "\n";
    text += "[HTTP]\n";
    for (const std::string& entry : files) text += entry + "\n";
    text += "[SHA256]\n";
    for (std::size_t i = 0; i < files.size(); ++i) text += EntryKey(files[i]) + "=" + digests[i] + "\n";
    // The release's execute bits travel with it: an updater gives a new copy of such a file a
    // program's mode. Written only where some file has one, so other manifests read as before.
    std::string programs;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (executables[i]) programs += EntryKey(files[i]) + "=1\n";
    if (!programs.empty()) text += "[Executable]\n" + programs;
    if (key) {
        text += "[Signature]\n" + std::string(SignatureEntryName) + "=" +
                Base64Encode(Ed25519::Sign(key->pem, CanonicalManifest(files, digests, executables))) + "\n";
    }
    text += BlocksSection(files, blockDigests, "\n");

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
        if (key) CheckSignedAsWritten(written, files, executables, key->publicKey);
        CheckBlocksAsWritten(written, files, blockDigests);
    });
    std::cerr << "zelvor-sign: " << manifest << ": " << files.size() << " files listed"
              << (key ? ", digested and signed by the key " + key->publicKey : std::string(" and digested, not signed"))
              << "\n";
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
