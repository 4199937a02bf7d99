// The block index and the search of a present copy for the blocks of a new file: every case rebuilt
// byte for byte from what the copy holds and what would be fetched, and hostile indexes refused.
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/BlockIndex.h"
#include "core/BlockMatcher.h"
#include "Search.h"
#include "TempFolder.h"
#include "base/SysUtils.h"

namespace {

std::string Random(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

struct MatchCase {
    const char* what;
    std::string oldBytes, newBytes;
    std::uint64_t mostMissing;  // the bytes that may have to be fetched
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.what; }

class MatcherTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatcherTest, RebuildsTheNewFileFromTheCopyAndTheMissingSpans) {
    const MatchCase& c = GetParam();
    TempFolder folder;
    folder.write("new", c.newBytes);
    const TBlockIndex index = MakeBlockIndex(folder / "new");
    ASSERT_EQ(index.FileLength, c.newBytes.size());
    // The index survives its published form.
    TBlockIndexReader reader;
    const std::string published = BlockIndexBytes(index);
    reader.Write(published.data(), published.size());
    const TBlockIndex read = reader.Take();
    ASSERT_EQ(read.Blocks.size(), index.Blocks.size());

    TBlockMatcher matcher(read, c.oldBytes.size());
    const int steps = SearchCopy(matcher, c.oldBytes, 5000);
    if (c.oldBytes.size() > 10000 && !c.newBytes.empty()) {
        EXPECT_GT(steps, 0) << "the search goes in steps";
    }
    // However the reader splits the copy's bytes, the search takes the same steps to the same end.
    for (const std::size_t piece : {std::size_t(1), std::size_t(4097)}) {
        TBlockMatcher pieces(read, c.oldBytes.size());
        EXPECT_EQ(SearchCopy(pieces, c.oldBytes, 5000, piece), steps) << c.what << ", pieces of " << piece;
        EXPECT_EQ(pieces.Sources(), matcher.Sources()) << c.what << ", pieces of " << piece;
    }

    // Held blocks from the copy (zeros past its end), the rest as the fetch would bring it.
    std::string rebuilt;
    const auto& sources = matcher.Sources();
    const auto spans = MissingSpans(read, sources);
    std::uint64_t missing = 0;
    std::size_t span = 0;
    for (std::size_t i = 0; i < read.Blocks.size(); ++i) {
        const std::uint64_t at = std::uint64_t(i) * read.BlockSize;
        const std::uint32_t n = read.LengthOf(i);
        if (sources[i] >= 0) {
            std::string piece = c.oldBytes.substr(std::min<std::size_t>(sources[i], c.oldBytes.size()), n);
            piece.resize(n, '\0');
            rebuilt += piece;
            continue;
        }
        while (span < spans.size() && spans[span].second < at) ++span;
        ASSERT_LT(span, spans.size()) << c.what << ": block " << i << " is in no span";
        ASSERT_TRUE(spans[span].first <= at && at + n - 1 <= spans[span].second) << c.what;
        rebuilt += c.newBytes.substr(at, n);
    }
    for (std::size_t s = 0; s < spans.size(); ++s) {
        missing += spans[s].second - spans[s].first + 1;
        if (s > 0) {
            EXPECT_GT(spans[s].first, spans[s - 1].second + 1) << c.what << ": adjacent spans are one";
        }
    }
    EXPECT_TRUE(rebuilt == c.newBytes) << c.what;
    EXPECT_LE(missing, c.mostMissing) << c.what;
}

const std::string kOld = Random(100000, 1);  // 25 blocks of 4 KiB, the last partial
std::string Replaced(std::string s, std::size_t at, const std::string& with) { return s.replace(at, with.size(), with); }

INSTANTIATE_TEST_SUITE_P(
    Cases, MatcherTest,
    ::testing::Values(
        MatchCase{"identical", kOld, kOld, 0},
        MatchCase{"all different", kOld, Random(100000, 2), 100000},
        MatchCase{"a change at the start", kOld, Replaced(kOld, 0, "X"), 4096},
        MatchCase{"a change in the middle", kOld, Replaced(kOld, 50000, "XYZ"), 4096},
        MatchCase{"a change at the end", kOld, Replaced(kOld, 99999, "X"), 100000 % 4096},
        MatchCase{"a few bytes inserted early", kOld, std::string(kOld).insert(1000, "inserted"), 4096},
        MatchCase{"a few bytes removed early", kOld, std::string(kOld).erase(1000, 5), 4096},
        MatchCase{"shorter than before", kOld, kOld.substr(0, 90000), 90000 % 4096},
        MatchCase{"longer than before", kOld, kOld + Random(10000, 3), 10000 + 4096},
        MatchCase{"blocks moved around", kOld, kOld.substr(60000) + kOld.substr(0, 60000), 2 * 4096},
        MatchCase{"one partial block, unchanged", kOld.substr(0, 1000), kOld.substr(0, 1000), 0},
        MatchCase{"one partial block, changed", kOld.substr(0, 1000), Replaced(kOld.substr(0, 1000), 10, "X"), 1000},
        MatchCase{"an empty new file", kOld, "", 0},
        MatchCase{"an empty present copy", "", kOld, 100000},
        MatchCase{"zeros throughout", std::string(50000, '\0'), std::string(60000, '\0'), 0}));

// An index made to waste the search's time: every window's weak checksum agrees, no strong one does.
TEST(BlockMatcherTest, AnIndexThatOnlyWastesTheSearchsTimeIsGivenUpWithinBoundedSteps) {
    TBlockIndex index;
    index.BlockSize = 4096;
    index.FileLength = 64 * 4096;
    index.Blocks.resize(64);  // weak 0, the zero window's; strong all zero bytes, no window's
    TBlockMatcher matcher(index, 1 << 20);
    const int steps = SearchCopy(matcher, std::string(1 << 20, '\0'), 1 << 16, 1 << 20, 100000);
    EXPECT_TRUE(matcher.Abandoned());
    // Each step hashes about its budget: 16 windows of 4 KiB, so the 1,024 misses allowed take 64.
    EXPECT_LE(steps, 70);
}

// A copy that ends early while it is read (it shrank) is searched as far as it reaches, zeros past it.
TEST(BlockMatcherTest, ACopyThatShrankWhileReadIsSearchedAsFarAsItReaches) {
    TempFolder folder;
    folder.write("new", kOld);
    const TBlockIndex index = MakeBlockIndex(folder / "new");
    const std::string left = kOld.substr(0, 70000);  // 17 whole blocks, and part of the 18th
    TBlockMatcher matcher(index, kOld.size());
    SearchCopy(matcher, left, 5000);  // hands on what there is, then says the copy ends there
    EXPECT_FALSE(matcher.Abandoned());
    EXPECT_GE(matcher.Position(), left.size());
    for (std::size_t i = 0; i < index.Blocks.size(); ++i)
        EXPECT_EQ(matcher.Sources()[i], i < 17 ? std::int64_t(i * 4096) : -1) << "block " << i;
}

TEST(BlockIndexTest, BlockSizeGrowsWithTheSquareRootWithinBounds) {
    EXPECT_EQ(BlockSizeFor(0), MinBlockSize);
    EXPECT_EQ(BlockSizeFor(1 << 20), MinBlockSize);
    EXPECT_EQ(BlockSizeFor(64ull << 20), 8192u);
    EXPECT_EQ(BlockSizeFor(1ull << 30), 32768u);
    EXPECT_EQ(BlockSizeFor(1ull << 40), MaxBlockSize);
    EXPECT_LE((std::uint64_t(1) << 43) / BlockSizeFor(std::uint64_t(1) << 43), MaxBlocks);
}

std::string Header(std::uint32_t version, std::uint32_t blockSize, std::uint64_t length, std::uint32_t count) {
    std::string out = "ZVBLOCKS";
    const auto u32 = [&](std::uint32_t v) { for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(v >> s); };
    u32(version);
    u32(blockSize);
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(length >> s);
    u32(count);
    return out;
}

TEST(BlockIndexTest, AHostileIndexIsRefused) {
    const std::string entry(BlockIndexEntrySize, 'e');
    const struct {
        const char* what;
        std::string bytes;
        const char* reason;  // "" : refused only as incomplete
    } cases[] = {
        {"another magic", "ZVBLOCKZ" + Header(1, 4096, 4096, 1).substr(8) + entry, "ZVBLOCKS"},
        {"another version", Header(2, 4096, 4096, 1) + entry, "version 2"},
        {"a block size that is no power of two", Header(1, 5000, 5000, 1) + entry, "block size 5000"},
        {"a block size too small", Header(1, 1024, 1024, 1) + entry, "block size 1024"},
        {"a block size too large", Header(1, 1u << 21, 1u << 21, 1) + entry, "block size"},
        {"a huge count", Header(1, 4096, std::uint64_t(4096) << 23, 1u << 23), "too many"},
        {"a count that does not fit the length", Header(1, 4096, 4096 * 3, 2) + entry + entry, "block count"},
        {"a huge length", Header(1, 4096, ~std::uint64_t(0), 0), "block count"},
        {"more bytes than blocks", Header(1, 4096, 4096, 1) + entry + "x", "more than its blocks"},
        {"truncated in the header", Header(1, 4096, 4096, 1).substr(0, 20), ""},
        {"truncated in the table", Header(1, 4096, 8192, 2) + entry + entry.substr(3), ""},
    };
    for (const auto& c : cases) {
        TBlockIndexReader reader;
        try {
            reader.Write(c.bytes.data(), c.bytes.size());
            reader.Take();
            ADD_FAILURE() << c.what << ": taken";
        } catch (const Exception& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("the block index is damaged: ", 0), 0u) << c.what << ": " << message;
            EXPECT_NE(message.find(*c.reason ? c.reason : "ends early"), std::string::npos) << c.what << ": " << message;
        }
    }
}

TEST(BlockIndexTest, ItsEntriesBelongToFilesAsDigestsDo) {
    const std::vector<std::string> files = {"Main=u1", "data=u2", "Main=u3"};
    const std::string a(64, 'a'), b(64, 'B');
    EXPECT_EQ(MatchBlockIndexes(files, {"main=" + a, "MAIN=" + b, "other=" + a}).Strings(),
              (std::vector<std::string>{a, "", std::string(64, 'b')}));
    EXPECT_EQ(MatchBlockIndexes(files, {"data=not a digest", "data=" + a}).Strings(), (std::vector<std::string>{"", "", ""}))
        << "an entry that is no digest is left out and still takes its file's turn";
}

}  // namespace
