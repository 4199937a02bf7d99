// The pieces under a signed update: SHA-256 and Ed25519 as the program calls them (against published
// vectors), which digest belongs to which file, and the bytes a signature covers; and which file of
// the program folder each URL stands for.
#include "HeapSize.h"
#include "SignatureForms.h"

#include <atomic>
#include <functional>
#include <optional>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempFolder.h"
#include "core/BlockIndex.h"
#include "core/IniFile.h"
#include "core/LocalName.h"
#include "core/Manifest.h"
#include "core/UpdateRun.h"
#include "core/ManifestCheck.h"
#include "core/ReleaseState.h"
#include "base/Base64.h"
#include "platform/Digest.h"
#include "platform/Signature.h"
#include "base/CompactStrings.h"
#include "base/SysUtils.h"

// The bytes this test program holds through operator new, now and at most, to see what matching a
// long list costs while it runs.
std::atomic<std::size_t> gHeld{0}, gMostHeld{0};

void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    const std::size_t held = gHeld += HeapBlockSize(p);
    for (std::size_t most = gMostHeld; held > most && !gMostHeld.compare_exchange_weak(most, held);) {
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    gHeld -= HeapBlockSize(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

struct StringStream : TStream {
    std::string data;
    void Write(const char* bytes, std::size_t size) override { data.append(bytes, size); }
};

TEST(Sha256Stream, PassesEveryByteOnAndDigestsThemAsTheyGo) {
    struct Case {
        std::string input;
        std::size_t block;  // written in pieces of this size
        std::string digest;
    };
    const Case cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), 32768, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string(1000000, 'a'), 999, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.size());
        StringStream sink;
        TSha256Stream hashed(sink);
        for (std::size_t at = 0; at < c.input.size(); at += c.block)
            hashed.Write(c.input.data() + at, std::min(c.block, c.input.size() - at));
        EXPECT_EQ(hashed.HexDigest(), c.digest);
        EXPECT_TRUE(sink.data == c.input);
    }
}

TEST(Ed25519, VerifiesThePublishedVectorAndNothingElse) {
    // RFC 8032, section 7.1, test 2.
    const std::string key = FromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const std::string message = FromHex("72");
    const std::string signature = FromHex(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    EXPECT_TRUE(Ed25519::Verify(key, message, signature));
    EXPECT_FALSE(Ed25519::Verify(key, "s", signature));
    std::string flipped = signature;
    flipped[10] ^= 1;
    EXPECT_FALSE(Ed25519::Verify(key, message, flipped));
    EXPECT_FALSE(Ed25519::Verify(key, message, signature.substr(0, 63)));
    EXPECT_FALSE(Ed25519::Verify(key.substr(0, 31), message, signature));

    const Ed25519::TKeyPair pair = Ed25519::Generate();
    EXPECT_EQ(Ed25519::PublicKeyOf(pair.privateKeyPem), pair.publicKey);
    EXPECT_TRUE(Ed25519::Verify(pair.publicKey, "text", Ed25519::Sign(pair.privateKeyPem, "text")));
    EXPECT_FALSE(Ed25519::Verify(key, "text", Ed25519::Sign(pair.privateKeyPem, "text")));
    EXPECT_THROW(Ed25519::Sign("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "text"), Exception);
}

TEST(Ed25519, AMessageCheckedInPiecesHasTheVerdictOfTheWholeAndOneFormOnly) {
    const Ed25519::TKeyPair pair = Ed25519::Generate();
    std::string message;
    for (int i = 0; message.size() < 200000; ++i) message += std::to_string(i * 7919) + "\n";
    const std::string signature = Ed25519::Sign(pair.privateKeyPem, message);
    const std::string malleable = WithOrderAddedToS(signature);
    ASSERT_NE(malleable, signature);
    std::string changed = message;
    changed[123456] ^= 1;
    struct Case {
        const char* what;
        std::string message, signature;
        bool valid;
    };
    const Case cases[] = {
        {"the message signed", message, signature, true},
        {"one byte changed", changed, signature, false},
        {"its last byte left out", message.substr(0, message.size() - 1), signature, false},
        {"S + L", message, malleable, false},
        {"a signature of 63 bytes", message, signature.substr(0, 63), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Ed25519::Verify(pair.publicKey, c.message, c.signature), c.valid);
        const std::string_view m = c.message;
        for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{65536}, m.size()}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            Ed25519::TCheck check(pair.publicKey, c.signature);
            // A byte at a time over the first 3,000 bytes only: the rest would only slow the test's loop.
            const std::size_t end = piece == 1 ? std::min<std::size_t>(3000, m.size()) : m.size();
            std::size_t at = 0;
            for (; at < end; at += piece) check.Add(m.substr(at, piece));
            check.Add(m.substr(std::min(at, m.size())));
            EXPECT_EQ(check.Valid(), c.valid);
        }
    }
}

const std::string kA(64, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Manifest, TheNthDigestOfAKeyNameBelongsToTheNthFileOfThatName) {
    const std::vector<std::string> files = {"Main=u1", "Doc=u2", "Free=u3", "doc=u4"};
    // Names match without regard to case; hex digits are taken in either case and kept in lower case.
    const std::vector<std::string> digests = {"DOC=" + kA, "main=" + std::string(64, 'F'), "Doc=" + kB};
    EXPECT_EQ(MatchDigests(files, digests).Strings(), (std::vector<std::string>{std::string(64, 'f'), kA, "", kB}));
    EXPECT_EQ(MatchDigests(files, {}).Strings(), (std::vector<std::string>{"", "", "", ""}));
}

TEST(Manifest, MatchingALongListHoldsAFewBytesPerFileBesidesItsResult) {
    // Every name had a queue of its own while digests were matched: 600 bytes a file, 60 MB for a
    // list of 100,000 files, before its first request.
    constexpr std::size_t Files = 100000;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < Files; ++i) files.push_back("file" + std::to_string(i) + "=u" + std::to_string(i));
    const std::vector<std::string> digests = {"file7=" + kA};
    for (int blocks = 0; blocks < 2; ++blocks) {
        SCOPED_TRACE(blocks ? "block indexes" : "digests");
        const std::size_t before = gHeld;
        gMostHeld = before;
        const TFileDigests matched = blocks ? MatchBlockIndexes(files, digests) : MatchDigests(files, digests);
        const std::size_t result = gHeld - before;
        ASSERT_EQ(matched[7], kA);
        EXPECT_LT(gMostHeld - before - result, Files * 120) << "bytes held besides the result, at most";
    }
}

TEST(Manifest, RefusesADigestThatIsMalformedOrBelongsToNoFile) {
    const std::vector<std::string> files = {"Main=u1", "Doc=u2"};
    const std::string notHex = "Update.ini: the [SHA256] entry \"Doc\" is not 64 hex digits";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"Doc=" + kA.substr(1)}, notHex},
        {{"Doc=" + kA + "a"}, notHex},
        {{"Doc=" + kA.substr(1) + "g"}, notHex},
        {{"Doc=" + kA.substr(2) + " a"}, notHex},
        {{"Doc="}, notHex},
        {{"Main=" + kA, "Data=" + kB}, "Update.ini: the [SHA256] entry \"Data\" belongs to no [HTTP] entry"},
        {{"Main=" + kA, "Main=" + kB}, "Update.ini: the [SHA256] entry \"Main\" belongs to no [HTTP] entry"},
    };
    for (const auto& [digests, message] : cases) {
        SCOPED_TRACE(digests.back());
        try {
            MatchDigests(files, digests);
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), message);
        }
    }
}

TEST(Manifest, TheSignedTextIsAVersionLineThenDigestKeyAndUrlPerFile) {
    // These bytes are what every signed Update.ini was signed over: changing them breaks them all.
    const std::vector<std::string> files = {"Main=https://u.example/update/Main.exe", "Data=https://u.example/update/a b.dat"};
    EXPECT_EQ(CanonicalManifest(files, {kA, kB}),
              "ZelvorUpdate manifest 1\n" + kA + " Main=https://u.example/update/Main.exe\n" + kB +
                  " Data=https://u.example/update/a b.dat\n");
    EXPECT_EQ(CanonicalManifest({}, {}), "ZelvorUpdate manifest 1\n");
    // The URL as written is signed, not the name the program folder gets from it.
    EXPECT_EQ(CanonicalManifest({"Doc=https://u.example/update/my%20file.txt?v=2#top"}, {kA}),
              "ZelvorUpdate manifest 1\n" + kA + " Doc=https://u.example/update/my%20file.txt?v=2#top\n");
}

// ---- Local names ----

const std::string kBase = "http://127.0.0.1:8787/update/";

struct NameCase {
    std::string url;
    std::string name;   // the local name, where fault is empty
    std::string fault;  // why the run refuses the URL, "" where it takes it
    std::string caption = "\x01";  // what its row shows: "\x01" for name where it is taken, else the URL
};

const std::string kNotHttp = "is not an absolute http or https URL with a host";
const std::string kBadPort = "has a port that is not a number from 1 to 65535";
const std::string kUserInfo = "holds a user name or password, which the updater does not send";
const std::string kNotBelow = "is not below the base URL " + kBase;
const std::string kBadEscape = "has a % that is not followed by two hex digits";
const std::string kControl = "has a control character percent-encoded in its name";
const std::string kSeparator = "has a / or \\ percent-encoded in its name";
const std::string kNoFile = "names no file";

// ---- The INI reader ----

TEST(IniFile, ReadsEverySectionAsEarlierVersionsDid) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> http;  // ReadSectionValues("HTTP")
    };
    const Case cases[] = {
        {"a UTF-8 byte order mark is no part of the first line", "\xEF\xBB\xBF[HTTP]\na=1\n", {"a=1"}},
        {"a section named twice holds both parts, in file order", "[HTTP]\na=1\n[X]\nb=2\n[http]\nc=3\n", {"a=1", "c=3"}},
        {"entries before the first section belong to none", "a=1\n[HTTP]\nb=2\n", {"b=2"}},
        {"lines that are no entry are passed over", "[HTTP]\njustakey\n=novalue\nb=2\n", {"b=2"}},
        {"a [ line without ] ends the section; what follows is in none up to the next",
         "[HTTP]\na=1\n[unclosed\nb=2\n[HTTP]\nc=3\n", {"a=1", "c=3"}},
        {"what follows ] is passed over; blanks around the name go", "[  HTTP\t] trailing\na=1\n", {"a=1"}},
        {"a [ on its own line names the section by what follows it", "[\nHTTP]\na=1\n", {"a=1"}},
        {"lone CR line ends, and none after the last line", "[HTTP]\ra=1\rb=2", {"a=1", "b=2"}},
        {"quotes go only in pairs around the whole value", "[HTTP]\na=\"\nb=\"x\"y\"\nc=\"\"\nd= \"q\" \n",
         {"a=\"", "b=x\"y", "c=", "d=q"}},
        {"comments may be indented; ; and # inside a value are part of it",
         "[HTTP]\n   ; c=1\n\t# d=2\ne=x;y=z # w\n", {"e=x;y=z # w"}},
        {"blanks inside keys and values stay", "[HTTP]\nmy key = v a l \t\n", {"my key=v a l"}},
        {"a value starting with <<< is one line like any other", "[HTTP]\na=<<<END\nb=2\nEND\n", {"a=<<<END", "b=2"}},
        {"an empty file", "", {}},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        folder.write("Update.ini", c.text);
        // Read whole, and a few bytes at a time, so that each line and "[" is cut at every place.
        for (const std::size_t readSize : {std::size_t{65536}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
            SCOPED_TRACE("read " + std::to_string(readSize) + " bytes at a time");
            std::vector<std::string> http = {"left from before"};
            TIniFile(folder / "Update.ini", readSize).ReadSectionValues("HTTP", http);
            EXPECT_EQ(http, c.http);
        }
    }
}

TEST(IniFile, ALongManifestIsHeldOnceWhileItsSectionsAreRead) {
    // The reader's tree held a node of about 100 bytes per entry beside a second copy of the text:
    // 40 MB for a manifest of 100,000 files with digests and block indexes, before the first request.
    constexpr std::size_t Files = 100000;
    std::string text = "[HTTP]\n";
    for (std::size_t i = 0; i < Files; ++i) text += "F" + std::to_string(i) + "=http://h/update/s4/f" + std::to_string(i) + ".bin\n";
    text += "[SHA256]\n";
    for (std::size_t i = 0; i < Files; ++i) text += "F" + std::to_string(i) + "=" + kA + "\n";
    TempFolder folder;
    folder.write("Update.ini", text);
    const std::size_t before = gHeld;
    gMostHeld = before;
    std::vector<std::string> digests;
    {
        const TIniFile ini(folder / "Update.ini");
        ini.ReadSectionValues("SHA256", digests);
    }
    const std::size_t result = gHeld - before;
    ASSERT_EQ(digests.size(), Files);
    EXPECT_EQ(digests[7], "F7=" + kA);
    EXPECT_LT(gMostHeld - before - result, text.size() + Files * 24) << "bytes held besides the result, at most";
}

TEST(CompactStrings, GivesBackEveryStringAsItWasAdded) {
    // Empty strings, a NUL byte inside one, one longer than any reserved room: each ends where the next
    // begins, the first at the start.
    const std::vector<std::string> strings = {"", "a", std::string("n\0ul", 4), "", std::string(5000, 'x'), "last="};
    TCompactStrings list;
    list.reserve(2, 3);
    for (const std::string& text : strings) list.push_back(text);
    ASSERT_EQ(list.size(), strings.size());
    for (std::size_t i = 0; i < strings.size(); ++i) EXPECT_EQ(list[i], strings[i]) << "string " << i;
    EXPECT_EQ(list.Strings(), strings);
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), strings);
    EXPECT_EQ(list.back(), "last=");
    EXPECT_EQ(TCompactStrings(strings), list);
    list.clear();
    EXPECT_TRUE(list.empty());
    list.push_back("again");
    EXPECT_EQ(list.Strings(), std::vector<std::string>{"again"});
}

TEST(RunList, AManifestOf100000FilesWithDigestsIsHeldInAFewDozenBytesAFile) {
    // Held as key=value strings, the sections of such a manifest and the digests matched from them
    // took 70 MB for the whole run, and the window's process peaked at 130 MiB before its first
    // request. Now the entries are kept as bytes and each digest as 32 bytes.
    constexpr std::size_t Files = 100000;
    std::string http = "[HTTP]\n", sha = "[SHA256]\n", blocks = "[Blocks]\n";
    std::size_t entryBytes = 0;
    for (std::size_t i = 0; i < Files; ++i) {
        const std::string key = "F" + std::to_string(i);
        const std::string entry = key + "=http://h/update/s4/f" + std::to_string(i) + ".bin";
        entryBytes += entry.size();
        http += entry + "\n";
        sha += key + "=" + (i % 2 ? kA : kB) + "\n";
        blocks += key + "=" + kB + "\n";
    }
    const std::string text = http + sha + blocks;
    TempFolder folder;
    folder.write("Update.ini", text);
    const std::size_t before = gHeld;
    gMostHeld = before;
    TRunList list;
    {
        TIniFile ini(folder / "Update.ini");
        list.Read(ini);
    }
    const std::size_t kept = gHeld - before;
    ASSERT_FALSE(list.DigestFault);
    ASSERT_EQ(list.Entries.size(), Files);
    EXPECT_EQ(list.Entries[7], "F7=http://h/update/s4/f7.bin");
    EXPECT_EQ(list.Entries[Files - 1], "F99999=http://h/update/s4/f99999.bin");
    EXPECT_EQ(list.Digests[7], kA);
    EXPECT_EQ(list.Digests[8], kB);
    EXPECT_EQ(list.BlockIndexes[Files - 1], kB);
    EXPECT_LT(kept, entryBytes + Files * 80) << "bytes kept for the run, at most";
    // The text of each section goes once it has been read: at most the text, the entries, and the
    // digests with their matcher while they are matched (72 bytes a file), where the whole text was
    // held beside everything taken from it.
    EXPECT_LT(gMostHeld - before, text.size() + entryBytes + Files * 72) << "bytes held while it is read, at most";
}

TEST(RunList, AFaultOfTheDigestsIsKeptForTheRunAndTheRestIsRead) {
    TempFolder folder;
    folder.write("Update.ini", "[HTTP]\nA=http://h/update/a\nB=http://h/update/b\n[SHA256]\nB=" + kA +
                                   "\nC=" + kB + "\n[Blocks]\nA=" + kB + "\n[Executable]\nB=1\n");
    TRunList list;
    TIniFile ini(folder / "Update.ini");
    list.Read(ini);
    ASSERT_TRUE(list.DigestFault);
    try {
        std::rethrow_exception(list.DigestFault);
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Update.ini: the [SHA256] entry \"C\" belongs to no [HTTP] entry");
    }
    EXPECT_EQ(list.Entries.Strings(), (std::vector<std::string>{"A=http://h/update/a", "B=http://h/update/b"}));
    EXPECT_EQ(list.BlockIndexes.Strings(), (std::vector<std::string>{kB, ""}));
    EXPECT_EQ(list.ExecutableEntries.Strings(), std::vector<std::string>{"B=1"});
}

TEST(LocalName, IsThePathBelowTheBaseDecodedWithoutQueryOrFragment) {
    const NameCase cases[] = {
        {kBase + "Main.exe", "Main.exe", ""},
        {kBase + "data/maps.pak", "data/maps.pak", ""},
        // Names as every earlier version gave them: a further occurrence of the base goes too, and
        // bytes that are no URL's (blanks, control characters, non-ASCII, "\") are the name's own.
        {kBase + "x/" + kBase + "y", "x/y", ""},
        {kBase + "a" + kBase, "a", ""},
        {kBase + "sp ace\tand\x01" "ctl\x7f.txt", "sp ace\tand\x01" "ctl\x7f.txt", ""},
        {kBase + "caf\xC3\xA9 \\ x.txt", "caf\xC3\xA9 \\ x.txt", ""},
        {kBase + "..", "..", ""},  // for the check of the folder to refuse
        {kBase + "./Q.txt", "./Q.txt", ""},
        // Percent escapes decoded, as the server decodes them; query and fragment are not the name.
        {kBase + "my%20file.txt", "my file.txt", ""},
        {kBase + "caf%C3%a9.txt", "caf\xC3\xA9.txt", ""},
        {kBase + "%2E%2E/escape.txt", "../escape.txt", ""},
        {kBase + "100%25.txt", "100%.txt", ""},
        {kBase + "q.txt?v=2", "q.txt", ""},
        {kBase + "f.txt#frag", "f.txt", ""},
        {kBase + "sub/f.txt?x=%zz#%00", "sub/f.txt", ""},
        {kBase + "f.txt#a?b", "f.txt", ""},
        // Scheme and host compared as URLs compare them, the port as a number.
        {"HTTP://127.0.0.1:8787/update/a.txt", "a.txt", ""},
        {"http://127.0.0.1:08787/update/a.txt", "a.txt", ""},
        // Refused: no URL the client fetches.
        {"", "", kNotHttp, ""},
        {"Main.exe", "", kNotHttp, "Main.exe"},
        {"127.0.0.1:8787/update/a.txt", "", kNotHttp, "127.0.0.1:8787/update/a.txt"},
        {"ftp://127.0.0.1:8787/update/a.txt", "", kNotHttp, "ftp://127.0.0.1:8787/update/a.txt"},
        {"http:/127.0.0.1:8787/update/a.txt", "", kNotHttp, "http:/127.0.0.1:8787/update/a.txt"},
        {"http:///update/a.txt", "", kNotHttp, "http:///update/a.txt"},
        {"http://:8787/update/a.txt", "", kNotHttp, "http://:8787/update/a.txt"},
        {"http://127.0.0.1\\x:8787/update/a.txt", "", kNotHttp, "http://127.0.0.1\\x:8787/update/a.txt"},
        {"http://[::1:8787/update/a.txt", "", kNotHttp, "http://[::1:8787/update/a.txt"},
        {"http://127.0.0.1:0/update/a.txt", "", kBadPort, "http://127.0.0.1:0/update/a.txt"},
        {"http://127.0.0.1:65536/update/a.txt", "", kBadPort, "http://127.0.0.1:65536/update/a.txt"},
        {"http://127.0.0.1:008787/update/a.txt", "", kBadPort, "http://127.0.0.1:008787/update/a.txt"},
        {"http://127.0.0.1:87a/update/a.txt", "", kBadPort, "http://127.0.0.1:87a/update/a.txt"},
        {"http://user:secret@127.0.0.1:8787/update/a.txt", "", kUserInfo, "a.txt"},
        {"http://user:secret@other.example/a.txt", "", kUserInfo, "http://user:***@other.example/a.txt"},
        // Refused: not below the base.
        {"http://127.0.0.2:8787/update/a.txt", "", kNotBelow, "http://127.0.0.2:8787/update/a.txt"},
        {"http://127.0.0.1:8788/update/a.txt", "", kNotBelow, "http://127.0.0.1:8788/update/a.txt"},
        {"http://127.0.0.1/update/a.txt", "", kNotBelow, "http://127.0.0.1/update/a.txt"},
        {"https://127.0.0.1:8787/update/a.txt", "", kNotBelow, "https://127.0.0.1:8787/update/a.txt"},
        {"http://127.0.0.1:8787/Update/a.txt", "", kNotBelow, "http://127.0.0.1:8787/Update/a.txt"},
        {"http://127.0.0.1:8787/update", "", kNotBelow, "http://127.0.0.1:8787/update"},
        {"http://127.0.0.1:8787/update?/a.txt", "", kNotBelow, "http://127.0.0.1:8787/update?/a.txt"},
        {"http://mirror.example/" + kBase + "z", "", kNotBelow, "http://mirror.example/" + kBase + "z"},
        // Refused: the decoded name would not be the server's.
        {kBase + "a%2Fb.txt", "", kSeparator, "a%2Fb.txt"},
        {kBase + "a%2fb.txt", "", kSeparator, "a%2fb.txt"},
        {kBase + "a%5Cb.txt", "", kSeparator, "a%5Cb.txt"},
        {kBase + "a%00b.txt", "", kControl, "a%00b.txt"},
        {kBase + "a%0Ab.txt", "", kControl, "a%0Ab.txt"},
        {kBase + "a%1f.txt", "", kControl, "a%1f.txt"},
        {kBase + "a%7F.txt", "", kControl, "a%7F.txt"},
        {kBase + "a%zz.txt", "", kBadEscape, "a%zz.txt"},
        {kBase + "a%4", "", kBadEscape, "a%4"},
        {kBase + "a%", "", kBadEscape, "a%"},
        // Refused: no file.
        {kBase, "", kNoFile, ""},
        {kBase + kBase, "", kNoFile, ""},
        {kBase + "?v=2", "", kNoFile, ""},
        {kBase + "#top", "", kNoFile, ""},
        {kBase + "sub/", "", kNoFile, "sub/"},
        {kBase + ".", "", kNoFile, "."},
        {kBase + "sub/.", "", kNoFile, "sub/."},
        {kBase + "sub%2E/", "", kNoFile, "sub./"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.url);
        const TLocalName local = LocalNameOf(c.url, kBase);
        EXPECT_EQ(local.fault, c.fault);
        EXPECT_EQ(local.name, c.name);
        EXPECT_EQ(local.caption, c.caption == "\x01" ? c.name : c.caption);
        // A URL that starts with the base and holds no "%", "?" or "#" is named as it always was.
        if (c.fault.empty() && c.url.rfind(kBase, 0) == 0 && c.url.find_first_of("%?#") == std::string::npos) {
            EXPECT_EQ(local.name, StringReplaceAll(c.url, kBase, ""));
        }
    }
}

TEST(LocalName, BasesOfOtherSchemesHostsAndPortsCompareAsURLs) {
    const struct {
        std::string base, url, name, fault;
    } cases[] = {
        {"https://u.example/zelvor/update/", "https://U.Example:443/zelvor/update/a.txt", "a.txt", ""},
        {"https://u.example/zelvor/update/", "HTTPS://u.example:/zelvor/update/a.txt", "a.txt", ""},
        {"https://u.example/zelvor/update/", "http://u.example/zelvor/update/a.txt", "",
         "is not below the base URL https://u.example/zelvor/update/"},
        {"https://u.example/zelvor/update/", "https://u.example/update/a.txt", "",
         "is not below the base URL https://u.example/zelvor/update/"},
        {"http://[::1]:8787/update/", "http://[::1]:8787/update/a.txt", "a.txt", ""},
        {"http://[::1]:8787/update/", "http://[0::1]:8787/update/a.txt", "", "is not below the base URL http://[::1]:8787/update/"},
        {"http://[FE80::1]/update/", "http://[fe80::1]:80/update/a.txt", "a.txt", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const TLocalName local = LocalNameOf(c.url, c.base);
        EXPECT_EQ(local.fault, c.fault);
        EXPECT_EQ(local.name, c.name);
    }
}

TEST(LocalName, AUrlIsShownWithoutItsPassword) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:secret@h.example/update/a", "http://user:***@h.example/update/a"},
        {"https://user:secret@h.example", "https://user:***@h.example"},
        {"http://user:se:cr:et@h.example:8787/a", "http://user:***@h.example:8787/a"},
        {"http://user:se@cret@h.example/a", "http://user:***@h.example/a"},
        {"http://token@h.example/a", "http://***@h.example/a"},
        {"http://:secret@h.example?a", "http://:***@h.example?a"},
        {"ftp://user:secret@h.example/", "ftp://user:***@h.example/"},
        {"http://h.example/a@b:c", "http://h.example/a@b:c"},
        {"http://h.example?u=a:b@c", "http://h.example?u=a:b@c"},
        {"http://h.example#a:b@c", "http://h.example#a:b@c"},
        {"user:secret@h.example", "user:secret@h.example"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(UrlForDisplay(url), shown) << url;
}

TEST(LocalName, TheRefusalNamesTheEntryAndNeverItsPassword) {
    const std::pair<std::string, std::string> cases[] = {
        {"Main=" + kBase + "Main.exe", ""},
        {"Main=http://user:secret@127.0.0.1:8787/update/Main.exe",
         "Update.ini: the [HTTP] entry \"Main=http://user:***@127.0.0.1:8787/update/Main.exe\" " + kUserInfo},
        {"Main=http://user:secret@127.0.0.1:0/update/Main.exe",
         "Update.ini: the [HTTP] entry \"Main=http://user:***@127.0.0.1:0/update/Main.exe\" " + kBadPort},
        {"Data=http://other.example/a.dat", "Update.ini: the [HTTP] entry \"Data=http://other.example/a.dat\" " + kNotBelow},
        {"Data=", "Update.ini: the [HTTP] entry \"Data=\" " + kNotHttp},
        {"Data=" + kBase + "a%2Fb", "Update.ini: the [HTTP] entry \"Data=" + kBase + "a%2Fb\" " + kSeparator},
    };
    for (const auto& [entry, message] : cases) {
        SCOPED_TRACE(entry);
        try {
            CheckFileEntry(entry, kBase);
            EXPECT_EQ(message, "");
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), message);
        }
    }
}

// ---- Format 2 ----

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A format-2 manifest's sections, as the reader would return them, for one file.
struct Format2Entries {
    std::vector<std::string> files = {"Main=https://u.example/update/Main.exe"};
    std::vector<std::string> digests = {"Main=" + std::string(64, 'a')};
    std::vector<std::string> signatures, executables, blocks;
    std::vector<std::string> release = {"Product=Zelvor", "Channel=stable", "Sequence=42", "Expires=2027-01-15T00:00:00Z"};
    std::vector<std::string> lengths = {"Main=1234"};
    std::vector<std::string> blockLengths;

    TManifestEntries Entries() const {
        return {files, digests, signatures, executables, blocks, release, lengths, blockLengths};
    }
    TSignedList Signed() const {
        TSignedList list;
        list.Release = *ReadRelease(release);
        list.Files = files;
        list.Digests = {std::string(64, 'a')};
        list.Lengths = {1234};
        list.Executables = {false};
        list.IndexDigests = {""};
        list.IndexLengths = {0};
        return list;
    }
};

const std::int64_t kJan15 = *ParseUtcTime("2027-01-15T00:00:00Z");

// The canonical bytes of format 2, spelled out: a version line, the release, then every file with its
// digest and length, the marks and the block indexes by the file's place.
TEST(Manifest2, CanonicalBytesAreTheReleaseAndEveryFileWithItsLength) {
    Format2Entries e;
    TSignedList list = e.Signed();
    list.Files.push_back("Data=https://u.example/update/d.pak");
    list.Digests.push_back(std::string(64, 'b'));
    list.Lengths.push_back(5);
    list.Executables = {true, false};
    list.IndexDigests = {"", std::string(64, 'c')};
    list.IndexLengths = {0, 77};
    EXPECT_EQ(CanonicalManifest2(list), "ZelvorUpdate manifest 2\nproduct Zelvor\nchannel stable\nsequence 42\n"
                                        "expires 2027-01-15T00:00:00Z\n" + std::string(64, 'a') +
                                            " 1234 Main=https://u.example/update/Main.exe\n" + std::string(64, 'b') +
                                            " 5 Data=https://u.example/update/d.pak\nexecutable 1\nblocks 2 " +
                                            std::string(64, 'c') + " 77\n");
}

TEST(Manifest2, UtcTimesOfOneSpellingOnly) {
    EXPECT_EQ(ParseUtcTime("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(ParseUtcTime("2000-02-29T23:59:59Z"), 951868799);
    EXPECT_EQ(FormatUtcTime(951868799), "2000-02-29T23:59:59Z");
    EXPECT_EQ(ShowUtcTime(kJan15), "2027-01-15 00:00 UTC");
    for (const char* bad : {"2027-02-29T00:00:00Z", "2027-01-15T24:00:00Z", "2027-01-15 00:00:00Z", "2027-01-15T00:00:00",
                            "2027-1-15T00:00:00Z", "2027-01-15T00:00:00+01:00", ""})
        EXPECT_FALSE(ParseUtcTime(bad)) << bad;
}

// Product, channel and expiry are judged after the signature, in a build without keys as with them;
// the expiry at the second, with no grace: refused from the moment it names on, with the clock's time
// in the box.
TEST(Manifest2, ProductChannelAndExpiryAreJudgedAgainstTheBuildAndTheClock) {
    const Format2Entries e;
    const TBuildIdentity zelvor{"", "Zelvor", "stable"};
    EXPECT_EQ(CheckManifest(e.Entries(), zelvor, kJan15 - 1).Lengths, std::vector<std::optional<std::uint64_t>>{1234u});
    const auto refusal = [&](const TBuildIdentity& build, std::int64_t now) -> std::string {
        try {
            CheckManifest(e.Entries(), build, now);
        } catch (const Exception& x) {
            return x.what();
        }
        return "taken";
    };
    EXPECT_EQ(refusal(zelvor, kJan15),
              "Update.ini is not signed correctly: it expired on 2027-01-15 00:00 UTC. This computer's clock says "
              "2027-01-15 00:00 UTC");
    EXPECT_EQ(refusal(zelvor, kJan15 + 40 * 86400 + 3600 * 9 + 60 * 31),
              "Update.ini is not signed correctly: it expired on 2027-01-15 00:00 UTC. This computer's clock says "
              "2027-02-24 09:31 UTC");
    EXPECT_EQ(refusal({"", "Zelvor", "beta"}, 0),
              "Update.ini is not signed correctly: it is for product \"Zelvor\", channel \"stable\"; this program "
              "updates \"Zelvor\", channel \"beta\".");
    EXPECT_EQ(refusal({"", "zelvor", "stable"}, 0).substr(0, 55),
              "Update.ini is not signed correctly: it is for product \"") << "names compare byte for byte";
}

TEST(Manifest2, AMalformedReleaseOrLengthStopsTheRun) {
    struct Case {
        const char* what;
        std::function<void(Format2Entries&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"no sequence", [](Format2Entries& e) { e.release.erase(e.release.begin() + 2); },
         "Update.ini: the [Release] section has no Sequence entry"},
        {"a signed sequence", [](Format2Entries& e) { e.release[2] = "Sequence=+4"; },
         "Update.ini: the [Release] entry \"Sequence\" is not a whole number"},
        {"a sequence past 64 bits", [](Format2Entries& e) { e.release[2] = "Sequence=99999999999999999999"; },
         "Update.ini: the [Release] entry \"Sequence\" is not a whole number"},
        {"a field twice", [](Format2Entries& e) { e.release.push_back("channel=beta"); },
         "Update.ini: the [Release] entry \"channel\" is given twice"},
        {"an unknown field", [](Format2Entries& e) { e.release.push_back("Edition=pro"); },
         "Update.ini: the [Release] entry \"Edition\" is not known"},
        {"a local time", [](Format2Entries& e) { e.release[3] = "Expires=2027-01-15T00:00:00"; },
         "Update.ini: the [Release] entry \"Expires\" is not a UTC time such as 2027-01-15T00:00:00Z"},
        {"no length", [](Format2Entries& e) { e.lengths.clear(); },
         "Update.ini: the [HTTP] entry \"Main\" has no [Length] entry"},
        {"a length that is no number", [](Format2Entries& e) { e.lengths = {"Main=12 KB"}; },
         "Update.ini: the [Length] entry \"Main\" is not a whole number of bytes"},
        {"a length of no file", [](Format2Entries& e) { e.lengths.push_back("Other=1"); },
         "Update.ini: the [Length] entry \"Other\" belongs to no [HTTP] entry"},
        {"a block index without its length", [](Format2Entries& e) { e.blocks = {"Main=" + std::string(64, 'c')}; },
         "Update.ini: the [HTTP] entry \"Main\" has a [Blocks] entry without its [BlockLength] entry"},
        {"a block index that is no digest", [](Format2Entries& e) { e.blocks = {"Main=xyz"}; },
         "Update.ini: the [Blocks] entry \"Main\" is not 64 hex digits"},
        {"a length that is no number beside a block index of no file",
         [](Format2Entries& e) {
             e.lengths = {"Main=12 KB"};
             e.blocks = {"Other=" + std::string(64, 'c')};
         },
         "Update.ini: the [Length] entry \"Main\" is not a whole number of bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Format2Entries e;
        c.change(e);
        try {
            CheckManifest(e.Entries(), {"", "Zelvor", "stable"}, 0);
            ADD_FAILURE() << "taken";
        } catch (const Exception& x) {
            EXPECT_EQ(std::string(x.what()), c.message);
        }
    }
}

// A manifest is taken when one signature by one of the build's keys verifies: signatures by keys the
// build does not know are passed by, and so is a bad one beside a good one. A build of up to four keys
// takes format 1 signed by any of them.
TEST(Manifest2, OneGoodSignatureByAKeyOfTheBuildIsEnough) {
    std::vector<Ed25519::TKeyPair> pairs;
    for (int i = 0; i < 5; ++i) pairs.push_back(Ed25519::Generate());
    const auto b64 = [&](int i) { return Base64Encode(pairs[i].publicKey); };
    const std::string build = b64(0) + ", " + b64(1);
    const Format2Entries plain;
    const std::string canonical = CanonicalManifest2(plain.Signed());
    const auto entry = [&](int key, const std::string& message) {
        return std::string(KeyIdSignaturePrefix) + KeyId(pairs[key].publicKey) + "=" +
               Base64Encode(Ed25519::Sign(pairs[key].privateKeyPem, message));
    };
    const std::string noKey = "Update.ini is not signed correctly: it has no signature by a key of this program";
    const std::string noMatch = "Update.ini is not signed correctly: the signature does not match this program's key";
    struct Case {
        const char* what;
        std::vector<std::string> signatures;
        std::string message;  // "" for taken
    };
    const Case cases[] = {
        {"the second key of the build", {entry(1, canonical)}, ""},
        {"an unknown key id, then a good one", {entry(3, canonical), entry(0, canonical)}, ""},
        {"a bad signature by a known key, then a good one", {entry(0, canonical + "x"), entry(1, canonical)}, ""},
        {"a key id in capitals", {"ED25519." + Upper(KeyId(pairs[1].publicKey)) + entry(1, canonical).substr(24)}, ""},
        {"only unknown key ids", {entry(3, canonical), entry(4, canonical)}, noKey},
        {"a bad signature alone", {entry(0, canonical + "x")}, noMatch},
        {"a known key id with a signature that is not base64", {"Ed25519." + KeyId(pairs[0].publicKey) + "=!!"}, noMatch},
        {"none of format 2", {"Ed25519=" + Base64Encode(Ed25519::Sign(pairs[0].privateKeyPem, canonical))},
         "Update.ini is not signed correctly: it has no [Signature] entry Ed25519.KEYID"},
        {"too many", std::vector<std::string>(17, entry(3, canonical)),
         "Update.ini is not signed correctly: it has more than 16 signatures"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Format2Entries e;
        e.signatures = c.signatures;
        try {
            CheckManifest(e.Entries(), {build, "Zelvor", "stable"}, 0);
            EXPECT_EQ(c.message, "");
        } catch (const Exception& x) {
            EXPECT_EQ(std::string(x.what()), c.message);
        }
    }
    // Format 1 names no key: any of the build's verifies it.
    const std::vector<std::string> files = {"Main=https://u.example/update/Main.exe"};
    const std::vector<std::string> digests = {std::string(64, 'a')};
    const std::string signature1 =
        "Ed25519=" + Base64Encode(Ed25519::Sign(pairs[1].privateKeyPem, CanonicalManifest(files, digests)));
    EXPECT_NO_THROW(CheckManifestSignature(build, files, digests, {signature1}));
    EXPECT_THROW(CheckManifestSignature(b64(0), files, digests, {signature1}), Exception);
    // The build's list: up to four keys, each 32 bytes.
    EXPECT_EQ(PublicKeysOf(b64(0) + "," + b64(1) + "," + b64(2) + "," + b64(3)).size(), 4u);
    EXPECT_THROW(PublicKeysOf(b64(0) + "," + b64(1) + "," + b64(2) + "," + b64(3) + "," + b64(4)), Exception);
    EXPECT_THROW(PublicKeysOf(b64(0) + ",,"), Exception);
    EXPECT_EQ(KeyId(pairs[0].publicKey).size(), 16u);
}

TEST(Manifest2, CheckingTheSignatureOf100000FilesHoldsAFewBytesAFileBesidesTheList) {
    // The signed bytes were made whole and checked at once, and the digests copied beside them: some
    // 30 MB more at 100,000 files, while the window's process waited to send its first request.
    constexpr std::size_t Files = 100000;
    TCompactStrings files, lengths, blockLengths, signatures, executables;
    TFileDigests digests(Files), blocks(Files);
    for (std::size_t i = 0; i < Files; ++i) {
        const std::string key = "F" + std::to_string(i);
        files.push_back(key + "=http://h/update/s4/f" + std::to_string(i) + ".bin");
        digests.Set(i, i % 2 ? kA : kB);
        blocks.Set(i, kB);
        lengths.push_back(key + "=4096");
        blockLengths.push_back(key + "=120");
    }
    const TCompactStrings release(
        std::vector<std::string>{"Product=Zelvor", "Channel=stable", "Sequence=3", "Expires=2100-01-01T00:00:00Z"});
    const Ed25519::TKeyPair pair = Ed25519::Generate();
    const std::int64_t now = 1767225600;  // 2026-01-01
    const TMatchedEntries entries{files, digests, nullptr, signatures, executables, blocks, nullptr, release,
                                  lengths, blockLengths};
    {
        // Signed as the maker's tool signs: the canonical bytes of the list as a build without keys reads it.
        const TCheckedManifest read = CheckMatchedManifest(entries, {"", "Zelvor", "stable"}, now);
        const std::string canonical = CanonicalManifest2(
            TSignedView{*read.Release, files, digests, read.Lengths, read.Programs, blocks, read.IndexLengths});
        signatures.push_back(std::string(KeyIdSignaturePrefix) + KeyId(pair.publicKey) + "=" +
                             Base64Encode(Ed25519::Sign(pair.privateKeyPem, canonical)));
    }
    const TBuildIdentity build{Base64Encode(pair.publicKey), "Zelvor", "stable"};
    const std::size_t before = gHeld;
    gMostHeld = before;
    {
        const TCheckedManifest checked = CheckMatchedManifest(entries, build, now);
        EXPECT_EQ(checked.Length(Files - 1), 4096u);
        EXPECT_EQ(checked.IndexLength(7), 120u);
    }
    // Per file: its length and its block index's, as the run keeps them (32 bytes), and the matcher of
    // their entries while it runs; and a piece of the signed bytes at a time.
    EXPECT_LT(gMostHeld - before, Files * 80 + 256 * 1024) << "bytes held while the list is checked, at most";
    // What is checked so is the whole list: its last digest changed, the signature fails.
    digests.Set(Files - 1, std::string(64, 'c'));
    try {
        CheckMatchedManifest(entries, build, now);
        ADD_FAILURE() << "a changed list was taken";
    } catch (const Exception& x) {
        EXPECT_EQ(std::string(x.what()), "Update.ini is not signed correctly: the signature does not match this program's key");
    }
}

// The folder's memory of releases, on every system: written whole and read back; missing is nothing
// seen, damaged is nothing seen and says so; and what it lets through.
TEST(ReleaseState, WrittenWholeReadBackAndDamagedIsNothingSeen) {
    TempFolder folder;
    const std::string path = folder.path();
    EXPECT_FALSE(ReadReleaseState(path).Format2);
    EXPECT_FALSE(ReadReleaseState(path).Damaged) << "a missing file is no damage";
    TReleaseState taken;
    taken.Format2 = true;
    taken.Sequence = 9999999999999999999u;  // the highest a manifest can give (19 digits)
    WriteReleaseState(path, taken);
    WriteReleaseState(path, taken);  // over an existing one
    const TReleaseState read = ReadReleaseState(path);
    EXPECT_TRUE(read.Format2);
    EXPECT_EQ(read.Sequence, 9999999999999999999u);
    EXPECT_FALSE(read.Damaged);
    for (const std::string& damaged : {std::string("ZelvorUpdate state 1\nformat 2\nsequence 4x\n"),
                                      std::string("ZelvorUpdate state 1\nformat 2\nsequence 42"),
                                      std::string("ZelvorUpdate state 1\nformat 2\nsequence 42\nmore\n"),
                                      std::string("ZelvorUpdate state 1\nformat 2\nsequence 99999999999999999999\n"),
                                      std::string(5000, 'x'), std::string()}) {
        folder.write(ReleaseStateFileName, damaged);
        const TReleaseState state = ReadReleaseState(path);
        EXPECT_FALSE(state.Format2) << damaged.substr(0, 60);
        EXPECT_TRUE(state.Damaged) << damaged.substr(0, 60);
    }

    TRelease r41, r42, r43;
    r41.Sequence = 41;
    r42.Sequence = 42;
    r43.Sequence = 43;
    TReleaseState seen;
    seen.Format2 = true;
    seen.Sequence = 42;
    EXPECT_THROW(CheckNotRolledBack(seen, r41), Exception);
    EXPECT_THROW(CheckNotRolledBack(seen, std::nullopt), Exception);
    EXPECT_NO_THROW(CheckNotRolledBack(seen, r42));
    EXPECT_NO_THROW(CheckNotRolledBack(TReleaseState{}, std::nullopt)) << "format 1 where format 2 was never seen";
    EXPECT_FALSE(StateAfter(seen, r42)) << "a rerun leaves the file as it is";
    EXPECT_EQ(StateAfter(seen, r43)->Sequence, 43u);
    EXPECT_FALSE(StateAfter(TReleaseState{}, std::nullopt)) << "format 1 writes nothing";
    TReleaseState damagedState;
    damagedState.Damaged = true;
    EXPECT_EQ(StateAfter(damagedState, r41)->Sequence, 41u) << "a damaged file is written anew";
}

}  // namespace
