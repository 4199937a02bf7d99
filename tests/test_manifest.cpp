// The pieces under a signed update: SHA-256 and Ed25519 as the program calls them (against published
// vectors), which digest belongs to which file, and the bytes a signature covers.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockIndex.h"
#include "Manifest.h"
#include "platform/Digest.h"
#include "platform/Signature.h"
#include "platform/SysUtils.h"

// The bytes this test program holds through operator new, now and at most, to see what matching a
// long list costs while it runs.
std::atomic<std::size_t> gHeld{0}, gMostHeld{0};

void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    const std::size_t held = gHeld += malloc_usable_size(p);
    for (std::size_t most = gMostHeld; held > most && !gMostHeld.compare_exchange_weak(most, held);) {
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    gHeld -= malloc_usable_size(p);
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

const std::string kA(64, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Manifest, TheNthDigestOfAKeyNameBelongsToTheNthFileOfThatName) {
    const std::vector<std::string> files = {"Main=u1", "Doc=u2", "Free=u3", "doc=u4"};
    // Names match without regard to case; hex digits are taken in either case and kept in lower case.
    const std::vector<std::string> digests = {"DOC=" + kA, "main=" + std::string(64, 'F'), "Doc=" + kB};
    EXPECT_EQ(MatchDigests(files, digests), (std::vector<std::string>{std::string(64, 'f'), kA, "", kB}));
    EXPECT_EQ(MatchDigests(files, {}), (std::vector<std::string>{"", "", "", ""}));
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
        const std::vector<std::string> matched = blocks ? MatchBlockIndexes(files, digests) : MatchDigests(files, digests);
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
}

}  // namespace
