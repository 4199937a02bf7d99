// zelvor-sign, the release tool: makes the key pair whose public half a build fixes into the program,
// and signs an Update.ini for the files of a release.
//
//   zelvor-sign keygen PRIVATE_KEY_FILE
//   zelvor-sign sign --key PRIVATE_KEY_FILE --files DIR [--base URL] UPDATE_INI
//
// sign digests the file of every [HTTP] entry (DIR followed by its name in the program folder: its
// URL with every occurrence of the base URL removed), then writes the [SHA256] and [Signature]
// sections anew and keeps every other line as it stands. The private key is read, never printed.
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "BuildSettings.h"
#include "Manifest.h"
#include "platform/Digest.h"
#include "platform/FileOps.h"
#include "platform/IniFile.h"
#include "platform/Signature.h"
#include "platform/SysUtils.h"

namespace {

const char* const kUsage =
    "usage: zelvor-sign keygen PRIVATE_KEY_FILE\n"
    "       zelvor-sign sign --key PRIVATE_KEY_FILE --files DIR [--base URL] UPDATE_INI\n";

// A usage error: the usage is shown with it.
struct UsageError : Exception {
    using Exception::Exception;
};

std::string ReadWholeFile(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw Exception("cannot read \"" + fileName + "\"");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Exception("cannot read \"" + fileName + "\"");
    return bytes;
}

std::string FileDigest(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in || !FileExists(fileName)) throw Exception("cannot read \"" + fileName + "\"");
    TSha256 digest;
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        digest.Update(block.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw Exception("cannot read \"" + fileName + "\"");
    return digest.HexDigest();
}

std::string Trim(const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The file's text without its [SHA256] and [Signature] sections, comments in them included; every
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
            dropping = section == "sha256" || section == "signature";
        }
        if (!dropping) kept += line;
        at = end;
    }
    if (!kept.empty() && kept.back() != '\n') kept += lineEnd;
    return kept;
}

int Keygen(const std::vector<std::string>& args) {
    if (args.size() != 1) throw UsageError("keygen takes one file name");
    Ed25519::TKeyPair pair = Ed25519::Generate();
    try {
        WritePrivateFile(args[0], pair.privateKeyPem);
    } catch (...) {
        OPENSSL_cleanse(pair.privateKeyPem.data(), pair.privateKeyPem.size());
        throw;
    }
    OPENSSL_cleanse(pair.privateKeyPem.data(), pair.privateKeyPem.size());
    std::cout << Base64Encode(pair.publicKey) << "\n";
    std::cerr << "zelvor-sign: private key written to " << args[0]
              << " (keep it secret); the public key above is the build's ZELVOR_UPDATE_PUBLIC_KEY\n";
    return 0;
}

int Sign(const std::vector<std::string>& args) {
    std::optional<std::string> keyFile, folder, manifest;
    std::string base = UpdateBaseUrl;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw UsageError(args[i] + " needs a value");
            return args[++i];
        };
        if (args[i] == "--key") keyFile = value();
        else if (args[i] == "--files") folder = value();
        else if (args[i] == "--base") base = value();
        else if (!args[i].empty() && args[i][0] == '-') throw UsageError("unknown option " + args[i]);
        else if (manifest) throw UsageError("one Update.ini at a time");
        else manifest = args[i];
    }
    if (!keyFile || !folder || !manifest) throw UsageError("sign needs --key, --files and an Update.ini");
    if (!folder->empty() && folder->back() != PathDelim && folder->back() != '/') *folder += PathDelim;

    std::string privateKey = ReadWholeFile(*keyFile);
    struct Cleanse {
        std::string& s;
        ~Cleanse() { OPENSSL_cleanse(s.data(), s.size()); }
    } cleanse{privateKey};
    std::string publicKey;
    try {
        publicKey = Base64Encode(Ed25519::PublicKeyOf(privateKey));
    } catch (const Exception&) {
        throw Exception("\"" + *keyFile + "\" holds no Ed25519 private key");
    }

    if (!FileExists(*manifest)) throw Exception("cannot read \"" + *manifest + "\"");
    std::vector<std::string> files;
    TIniFile(*manifest).ReadSectionValues("HTTP", files);
    std::vector<std::string> digests;
    for (const std::string& entry : files) {
        const std::string name = StringReplaceAll(EntryValue(entry), base, "");
        if (!IsInsideFolder(*folder, name))
            throw Exception("the file of [HTTP] entry \"" + EntryKey(entry) + "\", \"" + name +
                            "\", is not inside " + *folder + " (is --base right?)");
        digests.push_back(FileDigest(*folder + name));
    }
    const std::string signature = Base64Encode(Ed25519::Sign(privateKey, CanonicalManifest(files, digests)));

    std::string eol;
    std::string text = WithoutSignedSections(ReadWholeFile(*manifest), eol);
    text += "[SHA256]" + eol;
    for (std::size_t i = 0; i < files.size(); ++i) text += EntryKey(files[i]) + "=" + digests[i] + eol;
    text += "[Signature]" + eol + SignatureEntryName + "=" + signature + eol;

    // The new text takes the file's place only once the program's own check accepts it.
    TNewFile out(*manifest);
    out.Write(text.data(), text.size());
    out.Finish();
    const TIniFile written(out.PartialName());
    std::vector<std::string> writtenFiles, writtenDigests, writtenSignature;
    written.ReadSectionValues("HTTP", writtenFiles);
    written.ReadSectionValues("SHA256", writtenDigests);
    written.ReadSectionValues("Signature", writtenSignature);
    if (writtenFiles != files) throw Exception("the [HTTP] section did not read back the same");
    CheckManifestSignature(publicKey, writtenFiles, MatchDigests(writtenFiles, writtenDigests), writtenSignature);
    out.Commit(FileMode(*manifest));
    SyncRenamedFolders();
    std::cerr << "zelvor-sign: " << *manifest << ": " << files.size() << " files digested and signed by the key "
              << publicKey << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 1 ? 2 : 1), argv + argc);
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "keygen") return Keygen(args);
        if (command == "sign") return Sign(args);
        throw UsageError(command.empty() ? "no command" : "unknown command " + command);
    } catch (const UsageError& e) {
        std::cerr << "zelvor-sign: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "zelvor-sign: " << e.what() << "\n";
        return 1;
    }
}
