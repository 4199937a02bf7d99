// The digest computed beside a transfer: the same digest as inline, whatever the blocks, the bytes
// in order on a thread other than the writer's, the consumer's failure raised to the writer, and a
// stream destroyed mid-way.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/HashThread.h"
#include "platform/Digest.h"

namespace {

constexpr std::size_t Small = 64;  // the buffer size of the tests: a block pattern crosses buffers

std::string Pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

struct TBuffer : TStream {
    void Write(const char* data, std::size_t size) override { Bytes.append(data, size); }
    std::string Bytes;
};

struct BlockCase {
    const char* what;
    std::vector<std::size_t> blocks;  // the sizes written, one Write each
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.what; }

class DigestBlocksTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(DigestBlocksTest, EqualsTheInlineDigestAndPassesEveryByteOn) {
    const BlockCase& c = GetParam();
    std::string all;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) all += Pattern(c.blocks[i], static_cast<unsigned>(i));
    // The thread from the first byte on, and taking over from the caller's thread in mid-stream.
    for (const std::size_t inlineBytes : {std::size_t{0}, Small + 3}) {
        TBuffer inlineSink, threadedSink;
        TSha256Stream inlineDigest(inlineSink);
        TThreadedSha256Stream threaded(threadedSink, 4, Small, inlineBytes);
        std::size_t at = 0;
        for (std::size_t size : c.blocks) {
            inlineDigest.Write(all.data() + at, size);
            threaded.Write(all.data() + at, size);
            at += size;
        }
        EXPECT_EQ(threadedSink.Bytes, all) << inlineBytes;
        EXPECT_EQ(threaded.Threaded(), all.size() > inlineBytes)
            << inlineBytes;
        EXPECT_EQ(threaded.HexDigest(), inlineDigest.HexDigest()) << inlineBytes;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, DigestBlocksTest,
                         ::testing::Values(BlockCase{"empty", {}}, BlockCase{"empty_blocks", {0, 0}},
                                           BlockCase{"one_byte", {1}}, BlockCase{"one_buffer", {Small}},
                                           BlockCase{"every_buffer_once", {4 * Small}},
                                           BlockCase{"many_small", std::vector<std::size_t>(1000, 3)},
                                           BlockCase{"uneven", {Small - 1, 2, Small + 1, 5 * Small - 3, 7}},
                                           BlockCase{"one_huge", {1000 * Small + 17}}),
                         [](const auto& info) { return std::string(info.param.what); });

// Bytes already in the sink count as inline (resume), a Reset forgets what came before even when it
// is still queued, and the digest goes on after a HexDigest and a Reset.
TEST(ThreadedSha256Stream, HashOnlyAndResetAsInline) {
    const std::string first = Pattern(10 * Small + 5, 1), rest = Pattern(3 * Small + 9, 2);
    TBuffer sink;
    TThreadedSha256Stream threaded(sink, 2, Small, 0);
    threaded.Write(Pattern(20 * Small, 3).data(), 20 * Small);
    threaded.Reset();
    threaded.HashOnly(first.data(), first.size());
    threaded.Write(rest.data(), rest.size());
    TSha256 expected;
    expected.Update(first.data(), first.size());
    expected.Update(rest.data(), rest.size());
    const std::string digest = expected.HexDigest();
    EXPECT_EQ(threaded.HexDigest(), digest);
    EXPECT_EQ(sink.Bytes.substr(20 * Small), rest);  // HashOnly passed nothing on
    threaded.Reset();
    threaded.HashOnly(first.data(), first.size());
    threaded.HashOnly(rest.data(), rest.size());
    EXPECT_EQ(threaded.HexDigest(), digest);
}

// A consumer that records the thread of every call and may hold the first call until released.
struct TRecorder : TStream {
    void Write(const char* data, std::size_t size) override {
        std::unique_lock<std::mutex> lock(Mutex);
        Threads.push_back(std::this_thread::get_id());
        ++Calls;
        Changed.notify_all();
        Changed.wait(lock, [&] { return !Hold; });
        if (FailAt && Calls == FailAt) throw std::runtime_error("consumer failed");
        Bytes.append(data, size);
    }
    void WaitForCalls(int n) {
        std::unique_lock<std::mutex> lock(Mutex);
        Changed.wait(lock, [&] { return Calls >= n; });
    }
    void Release() {
        {
            const std::lock_guard<std::mutex> lock(Mutex);
            Hold = false;
        }
        Changed.notify_all();
    }
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::thread::id> Threads;
    std::string Bytes;
    int Calls = 0;
    int FailAt = 0;
    bool Hold = false;
};

TEST(BlockThread, ConsumesInOrderOffTheWritersThread) {
    TRecorder consumer;
    const std::string bytes = Pattern(37 * Small + 11, 4);
    {
        TBlockThread thread(consumer, 3, Small);
        for (std::size_t at = 0; at < bytes.size(); at += 13)
            thread.Write(bytes.data() + at, std::min<std::size_t>(13, bytes.size() - at));
        thread.Drain();
        EXPECT_EQ(consumer.Bytes, bytes);
    }
    ASSERT_FALSE(consumer.Threads.empty());
    for (const std::thread::id& id : consumer.Threads) EXPECT_NE(id, std::this_thread::get_id());
}

// The writer's calls return while the consumer is held, until every buffer waits for it: the
// transfer never waits for the digest but when it is that far behind.
TEST(BlockThread, WriterGoesOnWhileTheConsumerIsBusy) {
    TRecorder consumer;
    consumer.Hold = true;
    TBlockThread thread(consumer, 3, Small);
    const std::string bytes = Pattern(3 * Small, 5);
    // One buffer in the consumer's hands, two queued: each of these returns without the consumer.
    thread.Write(bytes.data(), Small);
    consumer.WaitForCalls(1);
    thread.Write(bytes.data() + Small, 2 * Small - 1);
    consumer.Release();
    thread.Write(bytes.data() + 3 * Small - 1, 1);
    thread.Drain();
    EXPECT_EQ(consumer.Bytes, bytes);
}

TEST(BlockThread, TheConsumersFailureReachesTheWriter) {
    TRecorder consumer;
    consumer.FailAt = 2;
    TBlockThread thread(consumer, 2, Small);
    const std::string bytes = Pattern(2 * Small, 6);
    EXPECT_THROW(
        {
            thread.Write(bytes.data(), 2 * Small);  // both buffers handed: the second fails
            for (int i = 0; i < 100; ++i) thread.Write(bytes.data(), Small);
            thread.Drain();
        },
        std::runtime_error);
    EXPECT_EQ(consumer.Bytes, bytes.substr(0, Small));
    // Once discarded, the stream starts again.
    thread.Discard();
    thread.Write(bytes.data(), 5);
    thread.Drain();
    EXPECT_EQ(consumer.Bytes, bytes.substr(0, Small) + bytes.substr(0, 5));
}

// A stopped fetch destroys the stream mid-way: with the consumer busy, a buffer queued and another
// partly filled, the destructor returns once the consumer's call has ended, and what was not handed
// on (the partial buffer) never reaches the consumer.
TEST(BlockThread, DestroyedMidStream) {
    TRecorder consumer;
    consumer.Hold = true;
    const std::string bytes = Pattern(2 * Small + 7, 7);
    auto thread = std::make_unique<TBlockThread>(consumer, 3, Small);
    thread->Write(bytes.data(), bytes.size());
    consumer.WaitForCalls(1);
    std::thread releaser([&] { consumer.Release(); });
    thread.reset();
    releaser.join();
    EXPECT_GE(consumer.Bytes.size(), Small);
    EXPECT_LE(consumer.Bytes.size(), 2 * Small);
    EXPECT_EQ(consumer.Bytes, bytes.substr(0, consumer.Bytes.size()));
}

}  // namespace
