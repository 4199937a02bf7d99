// The update run's safeguards in a program folder of its own: per-file digests, a manifest signed by
// zelvor-sign (the real tool), and https with refused certificates. What each case must show is the
// box, what the server was asked, and what the folder holds afterwards.
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FormFixture.h"
#include "ScriptedServer.h"
#include "TlsServer.h"
#include "base/Base64.h"
#include "core/BlockIndex.h"
#include "core/Manifest.h"
#include "core/ManifestCheck.h"
#include "platform/Digest.h"
#include "core/IniFile.h"
#include "platform/Signature.h"
#include "base/SysUtils.h"

namespace {

using Files = std::map<std::string, std::string>;

std::string Sha256(const std::string& bytes) {
    TSha256 digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.HexDigest();
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Bytes whose value depends on their offset, so a lost or doubled block changes the digest.
std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

class SecureRunTest : public FormFixture {
protected:
    // Shows the window, which starts the run, and waits until the run has ended.
    std::unique_ptr<TMainForm> Run(const std::string& baseUrl, const std::string& publicKey = "",
                                   const std::function<void(TMainForm&)>& prepare = nullptr) {
        auto form = std::make_unique<TMainForm>(baseUrl, publicKey);
        app.SetMainForm(form.get());
        if (prepare) prepare(*form);
        form->Show();
        RunUntil([&] { return app.Terminated() || !dialogs.shown.empty(); });
        RunUntilRunEnds(*form);
        return form;
    }

    void ExpectOneBox(const std::string& text) {
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].text, text);
    }
};

const std::string kCompleted = "OK, Update Completed!\r\rClick OK Button to run now?";

// The program folder's record of the highest release taken, as a run leaves it.
std::pair<const std::string, std::string> StateOf(unsigned long long sequence) {
    return {".zelvor-update.state", "ZelvorUpdate state 1\nformat 2\nsequence " + std::to_string(sequence) + "\n"};
}

// ---- Digests, in a build without a key ----

TEST_F(SecureRunTest, FilesMatchingTheirDigestsReplaceThePresentCopies) {
    const std::string big = Pattern(300 * 1024 + 5);  // many blocks, digested as they stream
    ScriptedServer server({OkAnswers({big, "readme", "notes", "free"})});
    const std::string base = server.url("/update/");
    folder.write("Main.exe", "old exe");
    folder.write("readme.txt", "old readme");
    // Key names pair without regard to case; a repeated name pairs its Nth file with its Nth digest;
    // hex digits count in either case; a file without a digest is taken as it comes.
    folder.write("Update.ini", "[HTTP]\nMain=" + base + "Main.exe\nDoc=" + base + "readme.txt\nDoc=" + base +
                                   "notes.txt\nFree=" + base + "free.txt\n[SHA256]\nMAIN=" + Sha256(big) +
                                   "\ndoc=" + Upper(Sha256("readme")) + "\nDoc=" + Sha256("notes") + "\n");
    const std::string manifest = folder.read("Update.ini");

    Run(base);

    ExpectOneBox(kCompleted);
    const Files expected = {{"Update.ini", manifest}, {"Main.exe", big},         {"Main.BAK", "old exe"},
                            {"readme.txt", "readme"}, {"readme.BAK", "old readme"}, {"notes.txt", "notes"},
                            {"free.txt", "free"}};
    EXPECT_EQ(folder.files(), expected);
}

TEST_F(SecureRunTest, AFileNotMatchingItsDigestKeepsThePresentCopy) {
    struct Case {
        const char* what;
        std::string digests;  // [SHA256] of the files First, Main and Last
    };
    const Case cases[] = {
        {"a wrong digest",
         "First=" + Sha256("new first") + "\nMain=" + Sha256("what was signed off") + "\nMain=" + Sha256("new last") + "\n"},
        {"two digests of one name in the wrong order",
         "First=" + Sha256("new first") + "\nMain=" + Sha256("new last") + "\nMain=" + Sha256("new exe") + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs.shown.clear();
        for (const auto& [name, bytes] : folder.files()) std::filesystem::remove(folder / name);
        ScriptedServer server({OkAnswers({"new first", "new exe", "new last"})});
        const std::string base = server.url("/update/");
        folder.write("first.txt", "old first");
        folder.write("Main.exe", "old exe");
        folder.write("Update.ini", "[HTTP]\nFirst=" + base + "first.txt\nMain=" + base + "Main.exe\nMain=" + base +
                                       "last.txt\n[SHA256]\n" + c.digests);
        const Files before = folder.files();

        Run(base);

        ExpectOneBox("Unable to download Main.exe: checksum mismatch.");
        EXPECT_EQ(dialogs.shown[0].flags, MB_ICONSTOP | MB_OK);
        Files expected = before;
        expected["first.txt"] = "new first";
        expected["first.BAK"] = "old first";
        EXPECT_EQ(folder.files(), expected) << "the refused copy was discarded";
        // last.txt's request went ahead of Main.exe's answer; the run stopped at the refused file and
        // dropped its answer unread.
        EXPECT_EQ(server.requests().size(), 3u);
    }
}

TEST_F(SecureRunTest, AMalformedDigestOrExecuteMarkIsRefusedBeforeAnythingIsFetched) {
    const std::string good = Sha256("x");
    // Lines that follow the [SHA256] entry of First: more of that section, or a section of their own.
    const std::pair<std::string, std::string> cases[] = {
        {"Second=" + good.substr(1), "the [SHA256] entry \"Second\" is not 64 hex digits"},
        {"Second=" + good + "0", "the [SHA256] entry \"Second\" is not 64 hex digits"},
        {"Second=" + good.substr(1) + "g", "the [SHA256] entry \"Second\" is not 64 hex digits"},
        {"Second=sha256:" + good, "the [SHA256] entry \"Second\" is not 64 hex digits"},
        {"Second=", "the [SHA256] entry \"Second\" is not 64 hex digits"},
        {"Third=" + good, "the [SHA256] entry \"Third\" belongs to no [HTTP] entry"},
        {"[Executable]\nSecond=0", "the [Executable] entry \"Second\" is not 1"},
        {"[Executable]\nSecond=yes", "the [Executable] entry \"Second\" is not 1"},
        {"[Executable]\nSecond=", "the [Executable] entry \"Second\" is not 1"},
        {"[Executable]\nThird=1", "the [Executable] entry \"Third\" belongs to no [HTTP] entry"},
        {"[Executable]\nFirst=1\nfirst=1", "the [Executable] entry \"first\" belongs to no [HTTP] entry"},
    };
    for (const auto& [line, reason] : cases) {
        SCOPED_TRACE(line);
        dialogs.shown.clear();
        ScriptedServer server({OkAnswers({"x", "x"})});
        const std::string base = server.url("/update/");
        folder.write("first.txt", "old first");
        folder.write("Update.ini", "[HTTP]\nFirst=" + base + "first.txt\nSecond=" + base + "second.txt\n[SHA256]\nFirst=" +
                                       good + "\n" + line + "\n");
        const Files before = folder.files();
        Run(base);
        ExpectOneBox("Update.ini: " + reason + ".");
        EXPECT_TRUE(server.requests().empty());
        EXPECT_EQ(folder.files(), before);
    }
}

// ---- Signed manifests ----

const std::string kSign = ZELVOR_SIGN;

// Runs a command; its exit code, and what it printed on stdout into out.
int Command(const std::string& command, std::string* out = nullptr) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A key pair made by the tool: the private key file and the public key it printed.
struct ToolKey {
    TempFolder folder;
    std::string file = folder / "release.key";
    std::string publicKey;
    ToolKey() {
        if (Command(Quote(kSign) + " keygen " + Quote(file) + " 2>/dev/null", &publicKey) != 0)
            throw std::runtime_error("zelvor-sign keygen failed");
        publicKey = publicKey.substr(0, publicKey.find('\n'));
    }
};

class SignedRunTest : public SecureRunTest {
protected:
    static ToolKey& Key() {
        static ToolKey key;
        return key;
    }
    static ToolKey& OtherKey() {
        static ToolKey key;
        return key;
    }

    TempFolder release;  // the files of the new version, as the maker has them
    const std::map<std::string, std::string> newFiles = {{"Main.exe", "new exe"}, {"data/maps.pak", Pattern(70000)}};

    // A manifest for newFiles at base, in the program folder, signed by the tool with key.
    void WriteSignedManifest(const std::string& base, const ToolKey& key) {
        for (const auto& [name, bytes] : newFiles) release.write(name, bytes);
        folder.write("Update.ini", "[Version]\r\nVer=2.0\r\n[HTTP]\r\nMain=" + base + "Main.exe\r\nMaps=" + base +
                                       "data/maps.pak\r\n");
        ASSERT_EQ(Command(Quote(kSign) + " sign --key " + Quote(key.file) + " --files " + Quote(release.path()) +
                          " --base " + Quote(base) + " " + Quote(folder / "Update.ini") + " 2>/dev/null"),
                  0);
    }

    void WriteOldFiles() {
        folder.write("Main.exe", "old exe");
        folder.write("data/maps.pak", "old maps");
    }
};

TEST_F(SignedRunTest, AManifestSignedByTheToolPasses) {
    ScriptedServer server({OkAnswers({newFiles.at("Main.exe"), newFiles.at("data/maps.pak")})});
    const std::string base = server.url("/update/");
    WriteOldFiles();
    WriteSignedManifest(base, Key());
    const std::string manifest = folder.read("Update.ini");

    Run(base, Key().publicKey);

    ExpectOneBox(kCompleted);
    const Files expected = {{"Update.ini", manifest},           {"Main.exe", "new exe"},      {"Main.BAK", "old exe"},
                            {"data/maps.pak", Pattern(70000)}, {"data/maps.BAK", "old maps"}, StateOf(1)};
    EXPECT_EQ(folder.files(), expected);
}

// The text with the first occurrence of from replaced by to; from must occur.
std::string ReplaceOnce(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("\"" + from + "\" is not in the manifest");
    return text.substr(0, at) + to + text.substr(at + from.size());
}

TEST_F(SignedRunTest, AManifestChangedAfterSigningStopsTheRunBeforeTheFirstRequest) {
    const std::string mainDigest = Sha256("new exe");
    std::string otherDigit = mainDigest.substr(10, 1) == "0" ? "1" : "0";
    const std::string noMatch = "Update.ini is not signed correctly: the signature does not match this program's key.";
    struct Case {
        const char* what;
        bool otherKey;                                    // signed by another key
        std::function<std::string(const std::string&)> change;  // of the signed text
        std::string message;
    };
    const Case cases[] = {
        {"one byte of a URL", false, [](const std::string& t) { return ReplaceOnce(t, "Main.exe\r\n", "Main.exf\r\n"); },
         noMatch},
        {"one digit of a digest", false,
         [&](const std::string& t) {
             return ReplaceOnce(t, mainDigest, mainDigest.substr(0, 10) + otherDigit + mainDigest.substr(11));
         },
         noMatch},
        {"signed by another key", true, [](const std::string& t) { return t; },
         "Update.ini is not signed correctly: it has no signature by a key of this program."},
        {"no [Signature] section", false, [](const std::string& t) { return t.substr(0, t.find("[Signature]")); },
         "Update.ini is not signed correctly: it has no [Signature] entry Ed25519.KEYID."},
        {"another length", false, [](const std::string& t) { return ReplaceOnce(t, "Main=7\r\n", "Main=8\r\n"); },
         noMatch},
        {"another sequence", false,
         [](const std::string& t) { return ReplaceOnce(t, "Sequence=1\r\n", "Sequence=2\r\n"); }, noMatch},
        {"a later expiry", false, [](const std::string& t) { return ReplaceOnce(t, "Expires=2", "Expires=3"); }, noMatch},
        {"format 1 signature alone, [Release] taken away", false,
         [](const std::string& t) {
             const std::size_t from = t.find("[Release]");
             return t.substr(0, from) + t.substr(t.find("[SHA256]"));
         },
         "Update.ini is not signed correctly: it has no [Signature] entry Ed25519."},
        {"an entry without a digest", false,
         [](const std::string& t) {
             const std::size_t line = t.find("Maps=", t.find("[SHA256]"));
             return t.substr(0, line) + t.substr(t.find('\n', line) + 1);
         },
         "Update.ini: the [HTTP] entry \"Maps\" has no [SHA256] digest."},
        {"an [Executable] section added", false,
         [](const std::string& t) { return t + "[Executable]\r\nMain=1\r\n"; }, noMatch},
        {"a signature that is not base64", false,
         [](const std::string& t) {
             const std::size_t at = t.find('=', t.find("Ed25519."));
             return t.substr(0, at) + "=not base64!\r\n";
         },
         noMatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs.shown.clear();
        // Were anything fetched, the run would go on and replace the files.
        ScriptedServer server({OkAnswers({newFiles.at("Main.exe"), newFiles.at("data/maps.pak")})});
        const std::string base = server.url("/update/");
        WriteOldFiles();
        WriteSignedManifest(base, c.otherKey ? OtherKey() : Key());
        folder.write("Update.ini", c.change(folder.read("Update.ini")));
        const Files before = folder.files();

        Run(base, Key().publicKey);

        ExpectOneBox(c.message);
        EXPECT_EQ(server.connectionsAccepted(), 0);
        EXPECT_EQ(folder.files(), before);
    }
}

// ---- The release tool ----

TEST_F(SignedRunTest, KeygenWritesAPrivateFileAndPrintsOnlyThePublicKey) {
    TempFolder keys;
    const std::string file = keys / "k.pem";
    std::string printed;
    ASSERT_EQ(Command(Quote(kSign) + " keygen " + Quote(file) + " 2>&1", &printed), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string pem = keys.read("k.pem");
    const std::string publicKey = Base64Encode(Ed25519::PublicKeyOf(pem));
    EXPECT_EQ(printed.substr(0, printed.find('\n')), publicKey);
    const std::string secret = pem.substr(pem.find('\n') + 1, 40);  // from the key's own base64
    EXPECT_EQ(printed.find(secret), std::string::npos) << "the private key was printed";

    // An existing key is never overwritten.
    EXPECT_NE(Command(Quote(kSign) + " keygen " + Quote(file) + " 2>/dev/null"), 0);
    EXPECT_EQ(keys.read("k.pem"), pem);
}

TEST_F(SignedRunTest, SignRewritesTheSignedSectionsAndKeepsEveryOtherLine) {
    release.write("Main.exe", "exe");
    release.write("sub/Tool", "tool");
    const std::string base = "https://u.example/zelvor/update/";
    folder.write("Update.ini",
                 "; Zelvor 2.0\r\n[Version]\r\nVer=2.0\r\n[SHA256]\r\n; stale\r\nMain=" + std::string(64, '0') +
                     "\r\n[HTTP]\r\nMain = " + base + "Main.exe\r\nTool=\"" + base + "sub/Tool\"\r\n[Signature]\r\n"
                     "Ed25519=old\r\n[Release]\r\nProduct=Old\r\nChannel=stable\r\nSequence=6\r\n"
                     "Expires=2001-01-01T00:00:00Z\r\n[Length]\r\nMain=1\r\n[Extra]\r\nkept=yes");
    ASSERT_EQ(Command(Quote(kSign) + " sign --key " + Quote(Key().file) + " --files " + Quote(release.path()) +
                      " --base " + Quote(base) + " --sequence 7 --expires 2090-05-01 --product Zelvor --channel beta " +
                      Quote(folder / "Update.ini") + " 2>/dev/null"),
              0);

    const std::string text = folder.read("Update.ini");
    const std::string keyId = KeyId(Ed25519::PublicKeyOf(Key().folder.read("release.key")));
    const std::string signatureLine = "\r\nEd25519." + keyId + "=";
    const std::size_t at = text.find(signatureLine);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, at + 2),
              "; Zelvor 2.0\r\n[Version]\r\nVer=2.0\r\n[HTTP]\r\nMain = " + base + "Main.exe\r\nTool=\"" + base +
                  "sub/Tool\"\r\n[Extra]\r\nkept=yes\r\n[Release]\r\nProduct=Zelvor\r\nChannel=beta\r\nSequence=7\r\n"
                  "Expires=2090-05-01T00:00:00Z\r\n[SHA256]\r\nMain=" + Sha256("exe") + "\r\nTool=" + Sha256("tool") +
                  "\r\n[Length]\r\nMain=3\r\nTool=4\r\n[Signature]\r\n");
    const std::string signature = text.substr(at + signatureLine.size(), text.size() - at - signatureLine.size() - 2);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    const std::string canonical = "ZelvorUpdate manifest 2\nproduct Zelvor\nchannel beta\nsequence 7\n"
                                  "expires 2090-05-01T00:00:00Z\n" + Sha256("exe") + " 3 Main=" + base + "Main.exe\n" +
                                  Sha256("tool") + " 4 Tool=" + base + "sub/Tool\n";
    EXPECT_TRUE(Ed25519::Verify(Ed25519::PublicKeyOf(Key().folder.read("release.key")), canonical,
                                Base64Decode(signature).value_or("")));

    // Signed again with a later expiry and nothing else: the same release (product, channel and
    // sequence kept), so that a folder that took it takes it again.
    ASSERT_EQ(Command(Quote(kSign) + " sign --key " + Quote(Key().file) + " --files " + Quote(release.path()) +
                      " --base " + Quote(base) + " --expires 2091-01-01T12:00:00Z " + Quote(folder / "Update.ini") +
                      " 2>/dev/null"),
              0);
    const std::string again = folder.read("Update.ini");
    EXPECT_NE(again.find("[Release]\r\nProduct=Zelvor\r\nChannel=beta\r\nSequence=7\r\nExpires=2091-01-01T12:00:00Z\r\n"),
              std::string::npos)
        << again;
}

TEST_F(SignedRunTest, SignStopsAtAMissingFileAndLeavesTheManifestAlone) {
    release.write("Main.exe", "exe");
    const std::string base = "http://u.example/update/";
    folder.write("Update.ini", "[HTTP]\nMain=" + base + "Main.exe\nGone=" + base + "gone.dat\n");
    const Files before = folder.files();
    std::string printed;
    EXPECT_EQ(Command(Quote(kSign) + " sign --key " + Quote(Key().file) + " --files " + Quote(release.path()) +
                          " --base " + Quote(base) + " " + Quote(folder / "Update.ini") + " 2>&1",
                      &printed),
              1);
    EXPECT_NE(printed.find("gone.dat"), std::string::npos) << printed;
    EXPECT_EQ(folder.files(), before);
}

// ---- zelvor-sign manifest, and the tool's command line ----

// What an updater with publicKey concludes of the manifest at fileName now (Zelvor, stable).
TCheckedList Judge(const std::string& fileName, const std::string& publicKey) {
    return CheckManifestFile(fileName, {publicKey, "Zelvor", "stable"}, 1800000000);
}

// What one run of the tool printed and how it ended.
struct ToolRun {
    int code;
    std::string out, err;
};

ToolRun Tool(const std::string& arguments) {
    TempFolder scratch;
    ToolRun run;
    run.code = Command(Quote(kSign) + " " + arguments + " 2>" + Quote(scratch / "err"), &run.out);
    run.err = scratch.read("err");
    return run;
}

class ManifestToolTest : public SignedRunTest {
protected:
    std::string Manifest(const std::string& options, const std::string& target) {
        const ToolRun run = Tool("manifest --files " + Quote(release.path()) + " " + options + " " + Quote(target));
        EXPECT_EQ(run.code, 0) << run.err;
        return run.err;
    }
};

// A release folder becomes a manifest that the updater, built with the key, follows to the letter:
// the first file first, the rest in byte order of their paths, each fetched under its own name (the
// client carries the blank and the UTF-8 bytes percent-encoded), the folder ending up as the release.
TEST_F(ManifestToolTest, AReleaseFolderBecomesASignedManifestThatTheUpdaterFollows) {
    const Files releaseFiles = {{"Zelvor", "#!/bin/sh\n"},     {"Assets.dat", Pattern(90000)},
                                {"data/maps.pak", "maps"},       {"data/Maps.pak", "Maps"},
                                {"a b/\xC3\xBC.txt", "umlaut"}, {"z", ""}};
    for (const auto& [name, bytes] : releaseFiles) release.write(name, bytes);
    std::vector<std::string> order = {"Zelvor", "Assets.dat", "a b/\xC3\xBC.txt", "data/Maps.pak", "data/maps.pak", "z"};
    std::vector<std::string> bodies;
    for (const std::string& name : order) bodies.push_back(releaseFiles.at(name));
    ScriptedServer server({OkAnswers(bodies)});
    const std::string base = server.url("/update/");
    folder.write("Zelvor", "old");
    std::filesystem::create_directories(folder / "data");
    std::filesystem::create_directories(folder / "a b");

    const std::string said = Manifest("--base " + Quote(base) + " --first Zelvor --version 2.0 --key " +
                                          Quote(Key().file),
                                      folder / "Update.ini");
    EXPECT_EQ(said.find("comes first"), std::string::npos) << said;

    const std::string text = folder.read("Update.ini");
    std::string expectedHttp = "[Version]\nVer=2.0\n[HTTP]\n";
    std::vector<std::string> keys;
    for (const std::string& name : order) {
        const std::size_t at = text.find("=" + base + name + "\n");
        ASSERT_NE(at, std::string::npos) << name << " in\n" << text;
        keys.push_back(text.substr(text.rfind('\n', at) + 1, at - text.rfind('\n', at) - 1));
        expectedHttp += keys.back() + "=" + base + name + "\n";
    }
    EXPECT_EQ(keys[0], "Zelvor");
    EXPECT_EQ(keys[4], "data/maps.pak");
    EXPECT_EQ(keys[2].substr(0, 5), "file-") << "a name with a blank gets a key of plain characters";
    std::string expectedDigests = "[SHA256]\n";
    for (std::size_t i = 0; i < order.size(); ++i)
        expectedDigests += keys[i] + "=" + Sha256(releaseFiles.at(order[i])) + "\n";
    EXPECT_EQ(text.substr(0, text.find("[Release]\n")), expectedHttp);
    EXPECT_NE(text.find(expectedDigests + "[Length]\n"), std::string::npos) << text;

    Run(base, Key().publicKey);

    ExpectOneBox(kCompleted);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), order.size());
    const std::vector<std::string> paths = {"Zelvor", "Assets.dat", "a%20b/%C3%BC.txt", "data/Maps.pak",
                                            "data/maps.pak", "z"};
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(requests[i].substr(0, requests[i].find("\r\n")), "GET /update/" + paths[i] + " HTTP/1.1");
    for (const auto& [name, bytes] : releaseFiles) EXPECT_EQ(folder.read(name), bytes) << name;
    EXPECT_EQ(folder.read("Zelvor.BAK"), "old");
}

// A release file whose name holds a "%", "?" or "#" goes into its URL with those escaped, so that the
// updater saves it under its own name and asks for it by that name; sign finds it as the updater does.
TEST_F(ManifestToolTest, NamesWithAnEscapeQueryOrFragmentCharacterArriveUnderTheirOwnName) {
    const Files releaseFiles = {{"z", "first"}, {"50%.txt", "half"}, {"no#1.txt", "hash"}, {"what?.txt", "query"}};
    for (const auto& [name, bytes] : releaseFiles) release.write(name, bytes);
    const std::vector<std::string> order = {"z", "50%.txt", "no#1.txt", "what?.txt"};
    std::vector<std::string> bodies;
    for (const std::string& name : order) bodies.push_back(releaseFiles.at(name));
    ScriptedServer server({OkAnswers(bodies)});
    const std::string base = server.url("/update/");
    const std::string target = folder / "Update.ini";
    Manifest("--base " + Quote(base) + " --first z --key " + Quote(Key().file), target);
    const std::string text = folder.read("Update.ini");
    for (const char* url : {"50%25.txt", "no%231.txt", "what%3F.txt"})
        EXPECT_NE(text.find("=" + base + url + "\n"), std::string::npos) << url << " in\n" << text;
    ASSERT_EQ(Tool("sign --key " + Quote(Key().file) + " --files " + Quote(release.path()) + " --base " + Quote(base) +
                   " " + Quote(target)).code,
              0);

    Run(base, Key().publicKey);

    ExpectOneBox(kCompleted);
    const std::vector<std::string> requests = server.requests();
    const std::vector<std::string> paths = {"z", "50%25.txt", "no%231.txt", "what%3F.txt"};
    ASSERT_EQ(requests.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(requests[i].substr(0, requests[i].find("\r\n")), "GET /update/" + paths[i] + " HTTP/1.1");
    for (const auto& [name, bytes] : releaseFiles) EXPECT_EQ(folder.read(name), bytes) << name;
}

// The release's execute bits travel: the tool lists the files that have one under [Executable],
// inside the signed text, and the updater gives a new copy of such a file a program's mode (0755
// less the umask) and starts it; other new files get the default mode. Without the section, or with
// one the signature did not cover, the manifest is refused.
TEST_F(ManifestToolTest, ExecuteBitsOfTheReleaseTravelSignedAndANewProgramIsStarted) {
    const std::string program = "#!/bin/sh\necho started > \"$(dirname \"$0\")/marker\"\n";
    release.write("Zelvor", program);
    release.write("tools/helper", "#!/bin/sh\n");
    release.write("readme.txt", "read me");
    ::chmod((release / "Zelvor").c_str(), 0755);
    ::chmod((release / "tools/helper").c_str(), 0710);
    std::filesystem::create_directories(folder / "tools");
    const std::string target = folder / "Update.ini";
    const auto manifest = [&](const std::string& base) {
        Manifest("--base " + Quote(base) + " --first Zelvor --key " + Quote(Key().file), target);
        return folder.read("Update.ini");
    };
    const std::string text = manifest("https://updates.example/zelvor/update/");
    EXPECT_NE(text.find("\n[Executable]\nZelvor=1\ntools/helper=1\n[Release]\n"), std::string::npos) << text;

    const std::string noMatch = "Update.ini is not signed correctly: the signature does not match this program's key.";
    for (const bool tampered : {true, false}) {
        SCOPED_TRACE(tampered ? "the section taken out after signing" : "as signed");
        dialogs.shown.clear();
        ScriptedServer server({OkAnswers({program, "read me", "#!/bin/sh\n"})});
        const std::string written = manifest(server.url("/update/"));
        if (tampered) {
            const std::size_t at = written.find("[Executable]");
            folder.write("Update.ini", written.substr(0, at) + written.substr(written.find("[Release]")));
        }
        const Files before = folder.files();

        Run(server.url("/update/"), Key().publicKey);

        if (tampered) {
            ExpectOneBox(noMatch);
            EXPECT_EQ(server.connectionsAccepted(), 0);
            EXPECT_EQ(folder.files(), before);
            continue;
        }
        ExpectOneBox(kCompleted);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        const auto mode = [&](const std::string& name) {
            struct stat st {};
            return ::stat((folder / name).c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000u;
        };
        EXPECT_EQ(mode("Zelvor"), 0755u & ~mask);
        EXPECT_EQ(mode("tools/helper"), 0755u & ~mask) << "a program's mode, not the release's own bits";
        EXPECT_EQ(mode("readme.txt"), 0666u & ~mask);
        EXPECT_TRUE(RunUntil([&] { return folder.exists("marker"); }, 5000)) << "the new program was started";
    }
}

// Without --first the tool says which file the updater will start; without --key the manifest is
// digested but unsigned, and sign signs it later. A manifest inside the release folder is left out
// of its own list, and writing it again gives the same text: the key names stay with their paths.
TEST_F(ManifestToolTest, UnsignedThenSignedInsideTheReleaseFolderAndTheSameTextTheSecondTime) {
    release.write("b/Tool", "tool");
    release.write("a b", "blank");
    release.write("Main", "main");
    const std::string base = "https://updates.example/zelvor/update/";
    const std::string target = release / "Update.ini";

    const std::string fixed = " --sequence 5 --expires 2090-01-01";  // the same release both times
    const std::string said = Manifest("--base " + Quote(base) + fixed, target);
    EXPECT_NE(said.find("Main comes first"), std::string::npos) << said;
    const std::string first = release.read("Update.ini");
    EXPECT_EQ(first.find("[Signature]"), std::string::npos);
    EXPECT_EQ(first.find("Update.ini"), std::string::npos) << first;
    EXPECT_EQ(first.find("[Version]"), std::string::npos) << "no --version, no [Version]";
    EXPECT_EQ(first.substr(0, first.find("[SHA256]")),
              "[HTTP]\nMain=" + base + "Main\nfile-" + Sha256("a b").substr(0, 16) + "=" + base + "a b\nb/Tool=" + base +
                  "b/Tool\n[Release]\nProduct=Zelvor\nChannel=stable\nSequence=5\nExpires=2090-01-01T00:00:00Z\n");

    Manifest("--base " + Quote(base) + fixed, target);
    EXPECT_EQ(release.read("Update.ini"), first);

    ASSERT_EQ(Tool("sign --key " + Quote(Key().file) + " --files " + Quote(release.path()) + " --base " + Quote(base) +
                   " " + Quote(target)).code,
              0);
    const TCheckedList checked = Judge(target, Key().publicKey);
    ASSERT_EQ(checked.Digests.size(), 3u);
    ASSERT_TRUE(checked.Release);
    EXPECT_EQ(checked.Release->Sequence, 5u) << "sign keeps the release's sequence";
}

// Beside every file of at least 1 MiB the tool writes its block index and lists its digest under
// [Blocks] and its length under [BlockLength], both signed; the indexes are no release files of their
// own, and sign rewrites the sections rather than adding second ones.
TEST_F(ManifestToolTest, LargeFilesGetABlockIndexBesideThemAndSignedEntries) {
    const std::string big = Pattern(3 << 20);
    release.write("Big.dat", big);
    release.write("data/Edge.bin", Pattern(1 << 20));
    release.write("Small", Pattern((1 << 20) - 1));
    const std::string base = "https://updates.example/zelvor/update/";
    const std::string target = folder / "Update.ini";
    const std::string options = "--base " + Quote(base) + " --first Small --sequence 3 --expires 2090-01-01 --key " +
                                Quote(Key().file);
    Manifest(options, target);

    ASSERT_TRUE(release.exists("Big.dat.zelvor-blocks"));
    ASSERT_TRUE(release.exists("data/Edge.bin.zelvor-blocks"));
    EXPECT_FALSE(release.exists("Small.zelvor-blocks")) << "a file under 1 MiB gets no index";
    const std::string index = release.read("Big.dat.zelvor-blocks");
    EXPECT_TRUE(index == BlockIndexBytes(MakeBlockIndex(release / "Big.dat")));
    const std::string text = folder.read("Update.ini");
    const std::string blocks = "[Blocks]\nBig.dat=" + Sha256(index) + "\ndata/Edge.bin=" +
                               Sha256(release.read("data/Edge.bin.zelvor-blocks")) + "\n[BlockLength]\nBig.dat=" +
                               std::to_string(index.size()) + "\ndata/Edge.bin=" +
                               std::to_string(release.read("data/Edge.bin.zelvor-blocks").size()) + "\n";
    EXPECT_NE(text.find(blocks), std::string::npos) << text;
    const TCheckedList checked = Judge(target, Key().publicKey);
    EXPECT_EQ(checked.Digests.size(), 3u) << "the indexes are not listed";
    EXPECT_EQ(checked.IndexLengths[1], index.size());
    // The index's entries are signed: another length fails the signature.
    folder.write("Update.ini", ReplaceOnce(text, "[BlockLength]\nBig.dat=", "[BlockLength]\nBig.dat=1"));
    EXPECT_THROW(Judge(target, Key().publicKey), Exception);

    // Written again, the indexes of the first run are not taken for release files.
    Manifest(options, target);
    EXPECT_EQ(folder.read("Update.ini"), text);
    ASSERT_EQ(Tool("sign --key " + Quote(Key().file) + " --files " + Quote(release.path()) + " --base " + Quote(base) +
                   " " + Quote(target)).code,
              0);
    const std::string resigned = folder.read("Update.ini");
    EXPECT_EQ(resigned.find("[Blocks]"), resigned.rfind("[Blocks]")) << resigned;
    EXPECT_NE(resigned.find("Big.dat=" + Sha256(index)), std::string::npos) << resigned;
}

// What the tool refuses: each stops it with exit code 1 and a message naming the file or the URL,
// the Update.ini that was there untouched and no partial copy left beside it.
TEST_F(ManifestToolTest, RefusalsNameTheCauseAndWriteNothing) {
    struct Case {
        const char* what;
        std::function<void(const TempFolder&)> lay;  // extra files in the release folder
        std::string options;                          // besides --files
        std::string named;                            // in the message
    };
    const std::string base = " --base http://u.example/update/";
    const Case cases[] = {
        {"a symbolic link", [](const TempFolder& r) { std::filesystem::create_symlink("Main", r / "link"); }, base,
         "link\" is a symbolic link"},
        {"a link to a folder", [](const TempFolder& r) { std::filesystem::create_directory_symlink("/tmp", r / "tmp"); },
         base, "tmp\" is a symbolic link"},
        {"a pipe", [](const TempFolder& r) { ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0600), 0); }, base,
         "pipe\" is not a regular file"},
        {"a line break in a name", [](const TempFolder& r) { r.write("two\nlines", "x"); }, base, "two\nlines\""},
        {"a control character", [](const TempFolder& r) { r.write("sub/bell\a", "x"); }, base, "sub/bell\a\""},
        {"a name ending in a blank", [](const TempFolder& r) { r.write("end ", "x"); }, base, "end \""},
        {"a base without its slash", nullptr, " --base http://u.example/update", "\"http://u.example/update\""},
        {"a relative base", nullptr, " --base update/", "\"update/\""},
        {"an ftp base", nullptr, " --base ftp://u.example/update/", "\"ftp://u.example/update/\""},
        {"a base without a host", nullptr, " --base http:///update/", "\"http:///update/\""},
        {"a --first that is no file", nullptr, base + " --first Gone", "\"Gone\""},
        {"the private key inside the folder",
         [](const TempFolder& r) { std::filesystem::copy_file(Key().file, r / "keys/release.key"); },
         base + " --key " + Quote(release / "keys/release.key"), "release.key\" lies inside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder fresh;
        fresh.write("Main", "main");
        std::filesystem::create_directories(fresh / "keys");
        if (c.lay) c.lay(fresh);
        folder.write("Update.ini", "old");
        const std::string options = StringReplaceAll(c.options, release.path(), fresh.path());
        const ToolRun run = Tool("manifest --files " + Quote(fresh.path()) + options + " " + Quote(folder / "Update.ini"));
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
        EXPECT_EQ(folder.files(), (Files{{"Update.ini", "old"}}));
    }
}

TEST(ToolCommandLine, HelpVersionAndWrongUse) {
    struct Case {
        std::string arguments;
        int code;
        std::string out;  // the start of stdout; empty: stdout must be empty
        std::string err;  // found in stderr; empty: stderr must be empty
    };
    const std::string usage = "usage: zelvor-sign ";
    const Case cases[] = {
        {"--help", 0, usage + "keygen", ""},
        {"-h", 0, usage + "keygen", ""},
        {"--version", 0, "zelvor-sign " + std::string(ZELVOR_VERSION) + "\n", ""},
        {"manifest --help", 0, usage + "manifest --files DIR --base URL", ""},
        {"sign --files x --help", 0, usage + "sign --key", ""},
        {"keygen --help", 0, usage + "keygen PRIVATE_KEY_FILE", ""},
        {"", 2, "", "no command\n" + usage},
        {"publish", 2, "", "unknown command publish\n" + usage},
        {"manifest --files . --base http://u/update/ --frist Main x.ini", 2, "", "unknown option --frist\n" + usage + "manifest"},
        {"manifest --base http://u/update/ x.ini", 2, "", "--files is missing\n" + usage + "manifest"},
        {"manifest --files . --base http://u/update/", 2, "", "UPDATE_INI is missing"},
        {"manifest --files . --base http://u/update/ a.ini b.ini", 2, "", "one UPDATE_INI only"},
        {"manifest --files . --base http://u/update/ --version", 2, "", "--version needs a value"},
        {"sign --key k --files . --files . x.ini", 2, "", "--files given twice"},
        {"sign --key a --key b --key c --key d --key e --files . x.ini", 2, "", "at most 4 --key options"},
        {"manifest --files . --base http://u/update/ --sequence 4x x.ini", 2, "", "--sequence takes a whole number or auto"},
        {"manifest --files . --base http://u/update/ --expires soon x.ini", 2, "", "--expires takes a number of days"},
        {"verify x.ini", 2, "", "--public-key is missing"},
        {"keygen", 2, "", "PRIVATE_KEY_FILE is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ToolRun run = Tool(c.arguments);
        EXPECT_EQ(run.code, c.code);
        if (c.out.empty()) EXPECT_EQ(run.out, "");
        else EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
        if (c.err.empty()) EXPECT_EQ(run.err, "");
        else EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

// ---- https ----

class HttpsRunTest : public SecureRunTest {
protected:
    TlsServer& server = TlsServer::Shared();
};

TEST_F(HttpsRunTest, WithTheTestCaTrustedTheRunCompletesOnOneConnection) {
    server.root().write("update/Main.exe", "new exe");
    server.root().write("update/Zelvor.dat", Pattern(200000));
    const std::size_t before = server.requests().size();
    const std::string base = server.url(TlsServer::Good, "/update/");
    folder.write("Main.exe", "old exe");
    folder.write("Update.ini", "[HTTP]\nMain=" + base + "Main.exe\nData=" + base + "Zelvor.dat\n[SHA256]\nData=" +
                                   Sha256(Pattern(200000)) + "\n");

    Run(base, "", [&](TMainForm& form) { form.IdHTTP1->AddTrustedCertificatesForTesting(server.testCa()); });

    ExpectOneBox(kCompleted);
    EXPECT_EQ(folder.read("Main.exe"), "new exe");
    EXPECT_EQ(folder.read("Main.BAK"), "old exe");
    EXPECT_TRUE(folder.read("Zelvor.dat") == Pattern(200000));
    const auto requests = server.requests(before + 2);
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].connection, requests[before + 1].connection);
}

TEST_F(HttpsRunTest, ARefusedCertificateStopsTheRunWithTheFolderUnchanged) {
    server.root().write("update/Main.exe", "new exe");
    const std::pair<TlsServer::Certificate, std::string> cases[] = {
        {TlsServer::SelfSigned, "The certificate is self-signed, and untrusted"},
        {TlsServer::WrongName, "The host name did not match any of the valid hosts for this certificate"},
        {TlsServer::Expired, "The certificate has expired"},
    };
    for (const auto& [certificate, reason] : cases) {
        SCOPED_TRACE(reason);
        dialogs.shown.clear();
        const std::string base = server.url(certificate, "/update/");
        folder.write("Main.exe", "old exe");
        folder.write("Update.ini", "[HTTP]\nMain=" + base + "Main.exe\n");
        const Files before = folder.files();
        Run(base, "", [&](TMainForm& form) { form.IdHTTP1->AddTrustedCertificatesForTesting(server.testCa()); });
        ExpectOneBox("Unable to download Main.exe: " + reason + ".");
        EXPECT_EQ(folder.files(), before);
    }
}

// ---- Format 2 in a build without a key: the folder's memory of releases, and signed lengths ----

// An unsigned format-2 manifest for the files (name, bytes) at base, release sequence, for Zelvor's
// stable channel until 2090; lengths gives each file's [Length] where it is to differ from its bytes.
std::string Format2(const std::string& base, unsigned long long sequence, const std::vector<std::pair<std::string, std::string>>& files,
                    const std::map<std::string, unsigned long long>& lengths = {}) {
    std::string http = "[HTTP]\n", digests = "[SHA256]\n", sizes = "[Length]\n";
    for (const auto& [name, bytes] : files) {
        http += name + "=" + base + name + "\n";
        digests += name + "=" + Sha256(bytes) + "\n";
        const auto given = lengths.find(name);
        sizes += name + "=" + std::to_string(given == lengths.end() ? bytes.size() : given->second) + "\n";
    }
    return "[Release]\nProduct=Zelvor\nChannel=stable\nSequence=" + std::to_string(sequence) +
           "\nExpires=2090-01-01T00:00:00Z\n" + http + digests + sizes;
}

// What the folder has taken decides: an older release is refused, the same one is a rerun, a newer
// one moves the state on, a format-1 manifest after format 2 is refused, and a damaged state file is
// nothing seen (the run goes on and writes it anew). Each refusal touches nothing and asks nothing.
struct StateCase {
    const char* what;
    std::string state;  // the state file before the run ("" for none)
    bool format2;       // the manifest served is format 2 (else format 1)
    unsigned long long sequence;
    std::string message;     // "" for a completed run
    std::string stateAfter;  // the state file after it
};

class ReleaseStateTest : public SecureRunTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ReleaseStateTest, TheFolderRefusesAReleaseOlderThanTheOneItHasTaken) {
    const StateCase& c = GetParam();
    ScriptedServer server({OkAnswers({"new exe"})});
    const std::string base = server.url("/update/");
    folder.write("Main.exe", "old exe");
    if (!c.state.empty()) folder.write(".zelvor-update.state", c.state);
    folder.write("Update.ini", c.format2 ? Format2(base, c.sequence, {{"Main.exe", "new exe"}})
                                         : "[HTTP]\nMain.exe=" + base + "Main.exe\n[SHA256]\nMain.exe=" +
                                               Sha256("new exe") + "\n");
    const Files before = folder.files();

    Run(base);

    if (!c.message.empty()) {
        ExpectOneBox(c.message);
        EXPECT_EQ(server.connectionsAccepted(), 0);
        EXPECT_EQ(folder.files(), before);
        return;
    }
    ExpectOneBox(kCompleted);
    EXPECT_EQ(folder.read("Main.exe"), "new exe");
    if (c.stateAfter.empty()) EXPECT_FALSE(folder.exists(".zelvor-update.state"));
    else EXPECT_EQ(folder.read(".zelvor-update.state"), c.stateAfter);
}

INSTANTIATE_TEST_SUITE_P(
    States, ReleaseStateTest,
    ::testing::Values(
        StateCase{"OlderSequence", StateOf(42).second, true, 41,
                  "Update.ini is not signed correctly: it is older than the update already installed (sequence 41, "
                  "installed 42).",
                  ""},
        StateCase{"Format1AfterFormat2", StateOf(42).second, false, 0,
                  "Update.ini is not signed correctly: it is of format 1, older than the update already installed "
                  "(installed 42).",
                  ""},
        StateCase{"SameSequenceAgain", StateOf(42).second, true, 42, "", StateOf(42).second},
        StateCase{"NewerSequence", StateOf(42).second, true, 43, "", StateOf(43).second},
        StateCase{"NothingSeenYet", "", true, 42, "", StateOf(42).second},
        StateCase{"Format1NeverFormat2", "", false, 0, "", ""},
        StateCase{"DamagedState", "ZelvorUpdate state 1\nformat 2\nsequence 4x\n", true, 7, "", StateOf(7).second},
        StateCase{"StateCutShort", "ZelvorUpdate state 1\nform", true, 7, "", StateOf(7).second}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.what); });

// A signed length bounds the body, however the server delimits it: a Content-Length other than the
// signed one is refused before a byte is written, and a body that runs past the length (closed at
// its end or chunked) is cut there. Either way the file keeps its present copy and the box names the
// signed length; a body shorter than signed is refused as well.
TEST_F(SecureRunTest, ABodyOfAnotherLengthThanSignedIsRefused) {
    const std::string file = Pattern(5000);
    const std::string longer = file + "and far more than that";
    const auto chunked = [](const std::string& body) {
        std::ostringstream hex;
        hex << std::hex << body.size();
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex.str() + "\r\n" + body + "\r\n0\r\n\r\n";
    };
    const std::string tooLong = "Unable to download Main.exe: it is longer than the manifest says (5000 bytes).";
    const std::string tooShort = "Unable to download Main.exe: it is shorter than the manifest says (5000 bytes).";
    struct Case {
        const char* what;
        ConnectionScript script;
        std::string message;
    };
    const Case cases[] = {
        {"a longer Content-Length", {ScriptStep::receive(), ScriptStep::send(httpResponse(200, "OK", longer))}, tooLong},
        {"a shorter Content-Length", {ScriptStep::receive(), ScriptStep::send(httpResponse(200, "OK", file.substr(0, 4000)))},
         tooShort},
        {"a longer body closed at its end",
         {ScriptStep::receive(), ScriptStep::send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + longer), ScriptStep::close()},
         tooLong},
        {"a shorter body closed at its end",
         {ScriptStep::receive(), ScriptStep::send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + file.substr(0, 10)),
          ScriptStep::close()},
         tooShort},
        {"a longer chunked body", {ScriptStep::receive(), ScriptStep::send(chunked(longer))}, tooLong},
        {"a shorter chunked body", {ScriptStep::receive(), ScriptStep::send(chunked(file.substr(0, 4999)))}, tooShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs.shown.clear();
        ScriptedServer server({c.script});
        const std::string base = server.url("/update/");
        folder.write("Main.exe", "old exe");
        folder.write("Update.ini", Format2(base, 1, {{"Main.exe", file}}));
        std::filesystem::remove(folder / ".zelvor-update.state");
        const Files before = folder.files();

        Run(base);

        ExpectOneBox(c.message);
        Files expected = before;
        expected.insert(StateOf(1));  // taken before the first file: the release itself was sound
        EXPECT_EQ(folder.files(), expected) << "no partial copy is left, none of it in place";
        EXPECT_EQ(server.connectionsAccepted(), 1) << "no second attempt at a body that is not the file";
    }
}

// The gauge runs over the signed length from the start, and the signed bytes arrive as ever.
TEST_F(SecureRunTest, AFileOfItsSignedLengthIsTaken) {
    const std::string file = Pattern(70000);
    ScriptedServer server({{ScriptStep::receive(),
                            ScriptStep::send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + file), ScriptStep::close()}});
    const std::string base = server.url("/update/");
    folder.write("Update.ini", Format2(base, 3, {{"Main.exe", file}}));

    const std::unique_ptr<TMainForm> form = Run(base);

    ExpectOneBox(kCompleted);
    EXPECT_TRUE(folder.read("Main.exe") == file);
    EXPECT_EQ(form->PB_Whole->MaxValue(), 70000) << "a body closed at its end declares no length; the manifest does";
    EXPECT_EQ(folder.read(".zelvor-update.state"), StateOf(3).second);
}

// A format-2 manifest for another product or channel, or one that has expired, is refused before a
// request, in a build without a key as in one with.
TEST_F(SecureRunTest, AReleaseForAnotherProductOrPastItsExpiryIsRefused) {
    ScriptedServer server({OkAnswers({"new exe"})});
    const std::string base = server.url("/update/");
    const std::string manifest = Format2(base, 1, {{"Main.exe", "new exe"}});
    const std::pair<std::string, std::string> cases[] = {
        {ReplaceOnce(manifest, "Channel=stable", "Channel=beta"),
         "Update.ini is not signed correctly: it is for product \"Zelvor\", channel \"beta\"; this program updates "
         "\"Zelvor\", channel \"stable\"."},
        {ReplaceOnce(manifest, "Product=Zelvor", "Product=Other"),
         "Update.ini is not signed correctly: it is for product \"Other\", channel \"stable\"; this program updates "
         "\"Zelvor\", channel \"stable\"."},
        {ReplaceOnce(manifest, "Expires=2090-01-01T00:00:00Z", "Expires=2001-02-03T04:05:06Z"),
         "Update.ini is not signed correctly: it expired on 2001-02-03 04:05 UTC. This computer's clock says "},
        {ReplaceOnce(manifest, "[Length]\nMain.exe=7\n", ""),
         "Update.ini: the [HTTP] entry \"Main.exe\" has no [Length] entry."},
        // [Blocks] is matched as the manifest is read, and its fault raised where the check raises it:
        // after a fault of the lengths, before a missing length.
        {manifest + "[Blocks]\nOther=" + std::string(64, 'c') + "\n",
         "Update.ini: the [Blocks] entry \"Other\" belongs to no [HTTP] entry"},
        {ReplaceOnce(manifest, "Main.exe=7\n", "Main.exe=7 B\n") + "[Blocks]\nOther=" + std::string(64, 'c') + "\n",
         "Update.ini: the [Length] entry \"Main.exe\" is not a whole number of bytes"},
        {ReplaceOnce(manifest, "[Length]\nMain.exe=7\n", "") + "[Blocks]\nMain.exe=xyz\n",
         "Update.ini: the [Blocks] entry \"Main.exe\" is not 64 hex digits"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(message);
        dialogs.shown.clear();
        folder.write("Update.ini", text);
        const Files before = folder.files();

        Run(base);

        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].text.substr(0, message.size()), message);
        EXPECT_EQ(folder.files(), before);
    }
    EXPECT_EQ(server.connectionsAccepted(), 0);
}

}  // namespace
