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
// The making of the manifest itself is ReleaseManifest.h's; this file is the command line.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/Base64.h"
#include "base/SysUtils.h"
#include "core/BuildSettings.h"
#include "core/IniFile.h"
#include "core/Manifest.h"
#include "core/ManifestCheck.h"
#include "platform/FileOps.h"
#include "platform/Signature.h"
#include "tools/ReleaseManifest.h"
#ifdef _WIN32
#include "platform/win32/WinText.h"
#endif

#ifndef ZELVOR_VERSION
#error "ZELVOR_VERSION: the project's version, set by the build"
#endif

namespace fs = std::filesystem;

namespace {

// A row of the command table: Run finds it by name, Usage prints name and usage as one line of the
// synopsis, and --help prints help. run gets the arguments after the command's name and returns
// the exit code.
struct Command {
    const char* name;
    const char* usage;  // the arguments after the command's name
    const char* help;   // what it does and what its options mean
    int (*run)(const std::vector<std::string>& args);
};

// Declared ahead because kCommands names these functions before they are defined further down.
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

// Row order is the order of the synopsis and of the full --help. FindCommand returns the first row
// whose name matches, so each name must appear once.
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

// A linear search over kCommands. It returns nullptr for an unknown name, which Run turns into a
// UsageError.
const Command* FindCommand(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// With only unset, it lists every command: the first line starts with "usage: " and the others
// with seven blanks, so the commands line up. With only set, it gives just that command's line,
// e.g. "usage: zelvor-sign keygen PRIVATE_KEY_FILE".
std::string Usage(const Command* only = nullptr) {
    std::string text;
    for (const Command& c : kCommands)
        if (!only || only == &c)
            text.append(text.empty() ? "usage: " : "       ").append("zelvor-sign ").append(c.name).append(" ").append(c.usage).append("\n");
    // The line for the tool's own --help and --version appears only in the full synopsis.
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
    // The last value given for each option. Repeated options land here too, so Option also answers
    // for them with their last value.
    std::map<std::string, std::string> options;
    // Every value of a repeatable option, in the order given on the command line.
    std::map<std::string, std::vector<std::string>> repeatedValues;  // of the options named in repeated
    std::vector<std::string> operands;

    // valued lists every option the command takes, and each of them takes a value. There are no
    // bare switches, so any other "-x" or "--x" is a UsageError.
    TArguments(const std::vector<std::string>& args, const std::vector<std::string>& valued,
               const std::vector<std::string>& repeated = {}) {
        bool optionsEnded = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            // A lone "-", an empty argument and anything not starting with "-" is an operand.
            // After "--", everything is an operand, even "--help".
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
            // Options of other commands are unknown here too, e.g. --first given to sign.
            if (std::find(valued.begin(), valued.end(), name) == valued.end())
                throw UsageError("unknown option " + name);
            const bool many = std::find(repeated.begin(), repeated.end(), name) != repeated.end();
            // A non-repeatable option given twice is a wrong use rather than last-one-wins.
            // Repeatable ones may come any number of times.
            if (!many && options.count(name)) throw UsageError(name + " given twice");
            std::string value;
            if (equals != std::string::npos) value = arg.substr(equals + 1);
            else if (i + 1 < args.size()) value = args[++i];
            else throw UsageError(name + " needs a value");
            if (many) repeatedValues[name].push_back(value);
            options[name] = value;
        }
    }
    // Returns a copy, empty when the option was not given.
    std::vector<std::string> All(const std::string& name) const {
        const auto it = repeatedValues.find(name);
        return it == repeatedValues.end() ? std::vector<std::string>{} : it->second;
    }

    // nullopt only when the option is absent; a given empty value comes back as "".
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
    // Exactly one operand is allowed. With more, the message quotes the second, the first one too
    // many.
    const std::string& OneOperand(const char* what) const {
        if (operands.empty()) throw UsageError(std::string(what) + " is missing");
        if (operands.size() > 1) throw UsageError("one " + std::string(what) + " only, got also \"" + operands[1] + "\"");
        return operands[0];
    }
};

// The release options of a command, as given.
TReleaseOptions ReleaseOptionsOf(const TArguments& arguments) {
    // Positional: the order must match TReleaseOptions' fields (Product, Channel, Sequence,
    // Expires), or values would land in the wrong field unnoticed.
    return {arguments.Option("--product"), arguments.Option("--channel"), arguments.Option("--sequence"),
            arguments.Option("--expires")};
}

// Seconds since 1970 on the system clock, the unit ReleaseOf's now and the expiries take.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The private keys of the --key options, at most as many as a build knows.
TPrivateKeys KeysOf(const TArguments& arguments) {
    // The count is checked before any key file is opened, so too many --key options never reads a
    // secret.
    const std::vector<std::string> files = arguments.All("--key");
    if (files.size() > MostBuildKeys)
        throw UsageError("at most " + std::to_string(MostBuildKeys) + " --key options, one per key a build knows");
    TPrivateKeys keys;
    // Keys keep the order of their --key options. Each TPrivateKey raises naming its own file when
    // it cannot be read.
    for (const std::string& file : files) keys.push_back(std::make_unique<TPrivateKey>(file));
    return keys;
}

// Takes no options at all, so any "--x" other than --help is an unknown option.
int Keygen(const std::vector<std::string>& args) {
    const TArguments arguments(args, {});
    const std::string& file = arguments.OneOperand("PRIVATE_KEY_FILE");
    Ed25519::TKeyPair pair = Ed25519::Generate();
    // The private key's bytes are wiped on both paths, when writing fails (before rethrowing) and
    // after it succeeds, so the PEM does not outlive this function in memory.
    try {
        WritePrivateFile(file, pair.privateKeyPem);
    } catch (...) {
        Wipe(pair.privateKeyPem);
        throw;
    }
    Wipe(pair.privateKeyPem);
    // Only the public key goes to standard output. The note about the private key file goes to
    // standard error, so the output can be captured as the key alone.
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
    // Checked before --files and the operand: sign always needs at least one key, unlike manifest,
    // which may write digests only.
    if (arguments.All("--key").empty()) throw UsageError("--key is missing");
    std::string folder = arguments.Required("--files");
    // Without --base, entries are matched against the base URL this build was made with.
    const std::string base = arguments.Option("--base").value_or(UpdateBaseUrl);
    const std::string manifest = arguments.OneOperand("UPDATE_INI");
    // Ends the folder in the separator so a relative path can follow it directly: "dist" becomes
    // "dist/" where "/" is the separator. An empty folder stays empty.
    if (!folder.empty() && folder.back() != PathDelim) folder += PathDelim;

    // Keys are read before the manifest is looked at, so a bad key file is reported first. The
    // format-1 key lives in an optional because TPrivateKey cannot be copied; emplace builds it in
    // place.
    const TPrivateKeys keys = KeysOf(arguments);
    std::optional<TPrivateKey> format1Key;
    if (const std::optional<std::string> file = arguments.Option("--format1-key")) format1Key.emplace(*file);
    // Checked here so a missing manifest gives "No such file"-style wording instead of an empty
    // [HTTP] from the INI reader.
    if (!FileExists(manifest)) throw Exception("cannot read " + Quoted(manifest) + ": " + SysErrorMessage(ENOENT));
    TSignedList list;
    // keepSequence true: without --sequence the manifest keeps its own sequence, so re-signing
    // with a later --expires does not raise it.
    list.Release = ReleaseOf(ReleaseOptionsOf(arguments), manifest, true, Now());
    std::vector<std::string> executableEntries;
    // The [HTTP] entries become list.Files as they stand; AddEntryFacts then finds each one's file
    // under folder through base and adds its digest and length.
    TIniFile(manifest).ReadSectionValues("HTTP", list.Files);
    // The execute marks stay as the manifest gives them, and the signature covers them.
    TIniFile(manifest).ReadSectionValues("Executable", executableEntries);
    list.Executables = MatchExecutables(list.Files, executableEntries);
    AddEntryFacts(list, folder, base);

    // Built from the manifest's current bytes: only the signed sections are replaced, and every
    // other line stays as it stands.
    const std::string text = ResignedText(ReadWholeFile(manifest), list, keys, format1Key ? &*format1Key : nullptr);
    // The check runs on the partial copy before it takes the manifest's name. It captures list and
    // keys by reference, which stay alive for the call.
    ReplaceManifest(manifest, text, [&](const std::string& written) {
        CheckFormat2AsWritten(written, list, keys, format1Key ? &*format1Key : nullptr);
    });
    // The summary goes to standard error and names each signing key's public half, never the
    // private key.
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
    // --public-key may repeat; every other option may be given once.
    const TArguments arguments(args, {"--public-key", "--product", "--channel"}, {"--public-key"});
    const std::string manifest = arguments.OneOperand("UPDATE_INI");
    const std::vector<std::string> publicKeys = arguments.All("--public-key");
    if (publicKeys.empty()) throw UsageError("--public-key is missing");
    std::string setting;
    // Joined with commas, as a build's setting lists its keys: keys "A" and "B" give "A,B".
    for (const std::string& key : publicKeys) setting += (setting.empty() ? "" : ",") + key;
    // Field order is the key setting, product, channel. Product and channel default to this
    // build's own.
    const TBuildIdentity build{setting, arguments.Option("--product").value_or(UpdateProduct),
                               arguments.Option("--channel").value_or(UpdateChannel)};
    if (!FileExists(manifest)) throw Exception("cannot read " + Quoted(manifest) + ": " + SysErrorMessage(ENOENT));
    // A refusal raises with the reason the program would show. Run prints it and returns 1, so
    // "taken" is printed only when the judgement passes.
    const TCheckedList checked = JudgeAsProgram(manifest, build);
    std::cout << manifest << ": taken, " << checked.Digests.size() << " files";
    // Release is set only for a format-2 manifest; a format-1 manifest is taken without product,
    // channel, sequence or expiry.
    if (checked.Release)
        std::cout << ", format 2: product \"" << checked.Release->Product << "\", channel \"" << checked.Release->Channel
                  << "\", sequence " << checked.Release->Sequence << ", expires "
                  << ShowUtcTime(checked.Release->Expires);
    else
        std::cout << ", format 1 (no release, sequence or expiry: a folder that has taken format 2 refuses it)";
    std::cout << "\n";
    return 0;
}

int Manifest(const std::vector<std::string>& args) {
    const TArguments arguments(args,
                               {"--files", "--base", "--first", "--version", "--key", "--sequence", "--expires",
                                "--product", "--channel", "--format1-key"},
                               {"--key"});
    std::string folder = arguments.Required("--files");
    // Unlike sign, manifest has no default base: every URL it writes starts with it.
    const std::string base = arguments.Required("--base");
    const std::optional<std::string> first = arguments.Option("--first");
    const std::optional<std::string> version = arguments.Option("--version");
    const std::string manifest = arguments.OneOperand("UPDATE_INI");

    if (!IsBaseUrl(base))
        throw Exception("the base URL " + Quoted(base) + " is not an absolute http:// or https:// URL ending in \"/\"");
    // Refuses an empty version, a control character, or blanks at either end: these could not
    // stand as the Ver value unchanged. " 1.2" is refused, "1.2" taken.
    if (version && (version->empty() || HasControlCharacter(*version) || Trim(*version) != *version))
        throw Exception("the version " + Quoted(*version) + " cannot stand as the [Version] entry Ver as it is");
    std::error_code ec;
    // is_directory also fails for an empty name, so past this point folder has a last character.
    // The message then says whether it failed to read, is no folder (ENOTDIR), or does not exist
    // (ENOENT).
    if (!fs::is_directory(PathOf(folder), ec))
        throw Exception("cannot read the folder " + Quoted(folder) + ": " +
                        (ec ? ec.message() : SysErrorMessage(fs::exists(PathOf(folder)) ? ENOTDIR : ENOENT)));
    if (folder.back() != PathDelim) folder += PathDelim;

    // The manifest and the partial copy ReplaceManifest writes beside it, in the form ReleaseFiles
    // compares with. An UPDATE_INI inside DIR is then not listed as a release file.
    // weakly_canonical also takes paths that do not exist yet.
    std::vector<fs::path> leftOut = {fs::weakly_canonical(PathOf(manifest), ec),
                                     fs::weakly_canonical(PathOf(PartialFileName(manifest)), ec)};
    std::vector<std::string> keyFiles = arguments.All("--key");
    const std::optional<std::string> format1File = arguments.Option("--format1-key");
    if (format1File) keyFiles.push_back(*format1File);
    // Runs before any key file is read. folder + "." names the folder itself without its trailing
    // separator. With folder "/srv/dist/", key "/srv/dist/k/a.pem" is relative "k/a.pem" and is
    // refused. "/srv/a.pem" gives "../a.pem" and is taken. An empty result (no common root) is
    // taken too.
    for (const std::string& keyFile : keyFiles) {
        const fs::path inFolder =
            fs::weakly_canonical(PathOf(keyFile), ec).lexically_relative(fs::weakly_canonical(PathOf(folder + "."), ec));
        if (!inFolder.empty() && *inFolder.begin() != "..")
            throw Exception("the private key " + Quoted(keyFile) + " lies inside " + folder +
                            ", which is published: keep it off the update server");
    }
    const TPrivateKeys keys = KeysOf(arguments);
    std::optional<TPrivateKey> format1Key;
    if (format1File) format1Key.emplace(*format1File);
    TSignedList list;
    // keepSequence false: without --sequence, the old manifest's sequence is not reused as is.
    list.Release = ReleaseOf(ReleaseOptionsOf(arguments), manifest, false, Now());

    std::vector<std::string> paths = ReleaseFiles(folder, leftOut);
    if (paths.empty()) throw Exception(Quoted(folder) + " holds no file to list");
    // Only this step changes the byte order ReleaseFiles returned.
    if (first) {
        // Compared as the system compares names: on Windows "--first setup.EXE" is "Setup.exe".
        const std::string wanted = NormalizedPath(*first);
        const auto it = std::find_if(paths.begin(), paths.end(),
                                     [&](const std::string& path) { return NormalizedPath(path) == wanted; });
        if (it == paths.end()) throw Exception("--first " + Quoted(*first) + " is no file of " + folder);
        // Moves the chosen path to the front and keeps the others in byte order: [a, b, c] with
        // --first c becomes [c, a, b].
        std::rotate(paths.begin(), it, it + 1);
    } else {
        // Without --first, the front is whatever sorts first by bytes, so the tool says which file
        // the updater will start.
        std::cerr << "zelvor-sign: " << paths.front()
                  << " comes first: the updater starts it once the update is complete (--first chooses another)\n";
    }

    AddFolderFiles(list, folder, paths, base);
    const TPrivateKey* format1 = format1Key ? &*format1Key : nullptr;
    // paths and the folder are handed again to the check, which reads the written copy as the
    // updater would before it takes the manifest's name.
    ReplaceManifest(manifest, FolderManifestText(version, list, keys, format1), [&](const std::string& written) {
        CheckFolderManifestAsWritten(written, folder, paths, base, version, list, keys, format1);
    });
    std::cerr << "zelvor-sign: " << manifest << ": " << list.Files.size() << " files listed, sequence "
              << list.Release.Sequence << ", expires " << ShowUtcTime(list.Release.Expires);
    // With neither --key nor --format1-key the manifest carries digests and lengths but no
    // [Signature].
    if (keys.empty() && !format1Key) std::cerr << ", digested, not signed";
    for (const auto& key : keys) std::cerr << ", signed by " << key->publicKey;
    if (format1Key) std::cerr << ", format 1 signed by " << format1Key->publicKey;
    std::cerr << "\n";
    return 0;
}

// "-h" is caught here before TArguments, which would take it as an unknown option.
bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

int Run(const std::vector<std::string>& all) {
    // Looked up before the try so the catch clauses can show this command's usage. For no command
    // or an unknown one, command is nullptr and the full synopsis is shown.
    const Command* command = all.empty() ? nullptr : FindCommand(all[0]);
    try {
        if (all.empty()) throw UsageError("no command");
        // Help and version are answered only as the first argument; they print to standard output
        // and return 0.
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
        // The command sees its arguments without its own name.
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
    } catch (const EBadOptionValue& e) {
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
    // Starts at 1, skipping the program's own name, as main does.
    for (int i = 1; i < argc; ++i) all.push_back(WinText::Utf8(argv[i]));
    return Run(all);
}
#else
// argv + 1 skips the program's name. The arguments' bytes are taken as given, the UTF-8 the path
// helpers expect.
int main(int argc, char** argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
