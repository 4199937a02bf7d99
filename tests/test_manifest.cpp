// The pieces under a signed update: SHA-256 and Ed25519 as the program calls them (against published
// vectors), which digest belongs to which file, and the bytes a signature covers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Manifest.h"
#include "platform/Digest.h"
#include "platform/Signature.h"
#include "platform/SysUtils.h"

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
