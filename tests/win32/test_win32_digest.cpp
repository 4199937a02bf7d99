// SHA-256 through CNG: the standard's test vectors, whole and fed in pieces, and a digest that starts
// again after Reset and after Digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Digest.h"

namespace {

struct TVector {
    std::string message;
    const char* digest;
};

std::vector<TVector> Vectors() {
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

TEST(Win32DigestTest, KnownVectorsWholeAndInPieces) {
    for (const TVector& v : Vectors()) {
        TSha256 whole;
        whole.Update(v.message.data(), v.message.size());
        EXPECT_EQ(whole.HexDigest(), v.digest) << v.message.size() << " bytes at once";
        // Pieces of a size that crosses the 64-byte blocks at every offset.
        TSha256 pieces;
        for (std::size_t at = 0; at < v.message.size(); at += 37)
            pieces.Update(v.message.data() + at, std::min<std::size_t>(37, v.message.size() - at));
        EXPECT_EQ(pieces.HexDigest(), v.digest) << v.message.size() << " bytes in pieces";
    }
}

TEST(Win32DigestTest, StartsAgainAfterResetAndAfterDigest) {
    TSha256 sha;
    sha.Update("garbage", 7);
    sha.Reset();
    sha.Update("abc", 3);
    EXPECT_EQ(sha.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Digest ends the digest: what follows is a new one (this side promises so; Wine's finished hash
    // object would go on from a wrong state).
    sha.Update("abc", 3);
    const auto bytes = sha.Digest();
    EXPECT_EQ(bytes[0], 0xba);
    EXPECT_EQ(bytes[31], 0xad);
    // The stream passes every byte on and digests them on the way.
    struct : TStream {
        std::string got;
        void Write(const char* data, std::size_t size) override { got.append(data, size); }
    } sink;
    TSha256Stream stream(sink);
    stream.Write("ab", 2);
    stream.HashOnly("c", 1);
    EXPECT_EQ(sink.got, "ab");
    EXPECT_EQ(stream.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
