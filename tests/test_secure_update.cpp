// The update run's safeguards in a program folder of its own: per-file digests, a manifest signed by
// zelvor-sign (the real tool), and https with refused certificates. What each case must show is the
// box, what the server was asked, and what the folder holds afterwards.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FormFixture.h"
#include "ScriptedServer.h"
#include "TlsServer.h"
#include "platform/Digest.h"
#include "platform/Signature.h"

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

ConnectionScript Answers(const std::vector<std::string>& bodies) {
    ConnectionScript script;
    for (const std::string& body : bodies) {
        script.push_back(ScriptStep::receive());
        script.push_back(ScriptStep::send(httpResponse(200, "OK", body)));
    }
    return script;
}

class SecureRunTest : public FormFixture {
protected:
    // Shows the window, which starts the run, and waits until the run has ended.
    std::unique_ptr<TMainForm> Run(const std::string& baseUrl, const std::string& publicKey = "",
                                   const std::function<void(TMainForm&)>& prepare = nullptr) {
        auto form = std::make_unique<TMainForm>(baseUrl, publicKey);
        app.SetMainForm(form.get());
        if (prepare) prepare(*form);
        form->show();
        RunUntil([&] { return app.Terminated() || !dialogs.shown.empty(); });
        return form;
    }

    void ExpectOneBox(const std::string& text) {
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].text, text);
    }
};

const std::string kCompleted = "OK, Update Completed!\r\rClick OK Button to run now?";

// ---- Digests, in a build without a key ----

TEST_F(SecureRunTest, FilesMatchingTheirDigestsReplaceThePresentCopies) {
    const std::string big = Pattern(300 * 1024 + 5);  // many blocks, digested as they stream
    ScriptedServer server({Answers({big, "readme", "notes", "free"})});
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
        {"a wrong digest", "First=" + Sha256("new first") + "\nMain=" + Sha256("what was signed off") + "\n"},
        {"two digests of one name in the wrong order",
         "First=" + Sha256("new first") + "\nMain=" + Sha256("new last") + "\nMain=" + Sha256("new exe") + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs.shown.clear();
        for (const auto& [name, bytes] : folder.files()) std::filesystem::remove(folder / name);
        ScriptedServer server({Answers({"new first", "new exe", "new last"})});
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
        EXPECT_EQ(server.requests().size(), 2u) << "the run stopped at the refused file";
    }
}

TEST_F(SecureRunTest, AMalformedDigestIsRefusedBeforeAnythingIsFetched) {
    const std::string good = Sha256("x");
    const std::pair<std::string, std::string> cases[] = {
        {"Second=" + good.substr(1), "the [SHA256] entry \"Second\" is not 64 hex digits"},
        {"Second=" + good + "0", "the [SHA256] entry \"Second\" is not 64 hex digits"},
        {"Second=" + good.substr(1) + "g", "the [SHA256] entry \"Second\" is not 64 hex digits"},
        {"Second=sha256:" + good, "the [SHA256] entry \"Second\" is not 64 hex digits"},
        {"Second=", "the [SHA256] entry \"Second\" is not 64 hex digits"},
        {"Third=" + good, "the [SHA256] entry \"Third\" belongs to no [HTTP] entry"},
    };
    for (const auto& [line, reason] : cases) {
        SCOPED_TRACE(line);
        dialogs.shown.clear();
        ScriptedServer server({Answers({"x", "x"})});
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
    ScriptedServer server({Answers({newFiles.at("Main.exe"), newFiles.at("data/maps.pak")})});
    const std::string base = server.url("/update/");
    WriteOldFiles();
    WriteSignedManifest(base, Key());
    const std::string manifest = folder.read("Update.ini");

    Run(base, Key().publicKey);

    ExpectOneBox(kCompleted);
    const Files expected = {{"Update.ini", manifest},           {"Main.exe", "new exe"},      {"Main.BAK", "old exe"},
                            {"data/maps.pak", Pattern(70000)}, {"data/maps.BAK", "old maps"}};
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
        {"signed by another key", true, [](const std::string& t) { return t; }, noMatch},
        {"no [Signature] section", false, [](const std::string& t) { return t.substr(0, t.find("[Signature]")); },
         "Update.ini is not signed correctly: it has no [Signature] entry Ed25519."},
        {"an entry without a digest", false,
         [](const std::string& t) {
             const std::size_t line = t.find("Maps=", t.find("[SHA256]"));
             return t.substr(0, line) + t.substr(t.find('\n', line) + 1);
         },
         "Update.ini is not signed correctly: the [HTTP] entry \"Maps\" has no [SHA256] digest."},
        {"a signature that is not base64", false,
         [](const std::string& t) { return t.substr(0, t.find("Ed25519=")) + "Ed25519=not base64!\r\n"; },
         "Update.ini is not signed correctly: the signature is not 64 bytes of base64."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs.shown.clear();
        // Were anything fetched, the run would go on and replace the files.
        ScriptedServer server({Answers({newFiles.at("Main.exe"), newFiles.at("data/maps.pak")})});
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

TEST_F(SignedRunTest, SignRewritesTheTwoSectionsAndKeepsEveryOtherLine) {
    release.write("Main.exe", "exe");
    release.write("sub/Tool", "tool");
    const std::string base = "https://u.example/zelvor/update/";
    folder.write("Update.ini",
                 "; Zelvor 2.0\r\n[Version]\r\nVer=2.0\r\n[SHA256]\r\n; stale\r\nMain=" + std::string(64, '0') +
                     "\r\n[HTTP]\r\nMain = " + base + "Main.exe\r\nTool=\"" + base + "sub/Tool\"\r\n[Signature]\r\n"
                     "Ed25519=old\r\n[Extra]\r\nkept=yes");
    ASSERT_EQ(Command(Quote(kSign) + " sign --key " + Quote(Key().file) + " --files " + Quote(release.path()) +
                      " --base " + Quote(base) + " " + Quote(folder / "Update.ini") + " 2>/dev/null"),
              0);

    const std::string text = folder.read("Update.ini");
    const std::string signatureLine = "\r\nEd25519=";
    const std::size_t at = text.find(signatureLine);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, at + 2),
              "; Zelvor 2.0\r\n[Version]\r\nVer=2.0\r\n[HTTP]\r\nMain = " + base + "Main.exe\r\nTool=\"" + base +
                  "sub/Tool\"\r\n[Extra]\r\nkept=yes\r\n[SHA256]\r\nMain=" + Sha256("exe") + "\r\nTool=" +
                  Sha256("tool") + "\r\n[Signature]\r\n");
    const std::string signature = text.substr(at + signatureLine.size(), text.size() - at - signatureLine.size() - 2);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    const std::string canonical = "ZelvorUpdate manifest 1\n" + Sha256("exe") + " Main=" + base + "Main.exe\n" +
                                  Sha256("tool") + " Tool=" + base + "sub/Tool\n";
    EXPECT_TRUE(Ed25519::Verify(Ed25519::PublicKeyOf(Key().folder.read("release.key")), canonical,
                                Base64Decode(signature).value_or("")));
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

}  // namespace
