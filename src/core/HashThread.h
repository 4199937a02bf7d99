#pragma once
// A body's digest computed beside its transfer: the thread that reads the socket only copies each
// block into one of a few fixed buffers and writes it on, while a thread of the digest's own hashes
// the buffers filled before (hashing on the reading thread halves the throughput under Wine).
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Stream.h"
#include "platform/Digest.h"

// Hands bytes to a stream of its own (the consumer) on a thread of its own, in the order they were
// given, through a fixed set of buffers: the memory it holds is buffers x bufferSize, whatever the
// size of a block, and the caller waits only while every buffer waits for the consumer. Bytes are
// held in the buffer being filled until it is full or Drain is called. What the consumer raises is
// raised to the caller at its next Write or Drain, and the consumer gets nothing more. The
// destructor, at any point of a stream, drops what is not consumed yet and joins the thread.
class TBlockThread : public TStream {
public:
    TBlockThread(TStream& consumer, std::size_t buffers, std::size_t bufferSize);
    ~TBlockThread() override;
    TBlockThread(const TBlockThread&) = delete;
    TBlockThread& operator=(const TBlockThread&) = delete;

    void Write(const char* data, std::size_t size) override;
    // Once it returns, the consumer has had every byte written so far and is idle: the caller may
    // touch it.
    void Drain();
    // Drops the bytes not handed on yet (those a buffer still holds); once it returns, the consumer is
    // idle, as after Drain.
    void Discard();

private:
    struct TBuffer {
        std::vector<char> Bytes;
        std::size_t Size = 0;
    };
    void Hand();  // the buffer being filled goes to the consumer
    void WaitIdle(std::unique_lock<std::mutex>& lock);
    void RaiseFailure();
    void Run();

    TStream& FConsumer;
    std::vector<TBuffer> FBuffers;
    std::size_t FFill = 0;      // the caller's: the buffer it fills
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::size_t FNext = 0;      // under FMutex: the next buffer for the consumer
    std::size_t FQueued = 0;    // under FMutex: buffers handed and not consumed yet
    bool FBusy = false;         // under FMutex: the consumer has a buffer
    bool FQuit = false;         // under FMutex
    std::exception_ptr FFailure;  // under FMutex: what the consumer raised
    std::thread FThread;
};

// As TSha256Stream: hands every block on to its sink at once and adds it to a SHA-256. The first
// inlineBytes of a body are hashed on the caller's thread, the rest on a thread of the digest's own
// (see TBlockThread), started only then: a small file costs no thread (starting one costs more than
// hashing it, under Wine several times over), a large one is hashed beside its transfer. HexDigest
// waits for the bytes written so far.
class TThreadedSha256Stream : public TStream {
public:
    static constexpr std::size_t Buffers = 4;
    static constexpr std::size_t BufferSize = 256 * 1024;
    static constexpr std::size_t InlineBytes = 1024 * 1024;
    explicit TThreadedSha256Stream(TStream& sink, std::size_t buffers = Buffers, std::size_t bufferSize = BufferSize,
                                   std::size_t inlineBytes = InlineBytes)
        : FSink(sink), FBuffers(buffers), FBufferSize(bufferSize), FInlineLeft(inlineBytes) {}
    // The bytes join the digest first, then go to the sink: as inline, a block the sink refuses
    // is in the digest all the same.
    void Write(const char* data, std::size_t size) override {
        HashOnly(data, size);
        FSink.Write(data, size);
    }
    // The digest of every byte so far. Ends the digest: Reset before the next byte.
    std::string HexDigest() {
        if (FThread) FThread->Drain();
        return FDigest.HexDigest();
    }
    // Adds bytes that are already in the sink, without passing them on.
    void HashOnly(const char* data, std::size_t size) {
        if (!FThread && size <= FInlineLeft) {
            FDigest.Write(data, size);
            FInlineLeft -= size;
            return;
        }
        // The bytes hashed so far are in the digest already: the thread goes on from there, in order.
        if (!FThread) FThread.emplace(FDigest, FBuffers, FBufferSize);
        FThread->Write(data, size);
    }
    // Starts again, as if nothing had been passed (a thread once started stays for the rest).
    void Reset() {
        if (FThread) FThread->Discard();
        FDigest.Reset();
    }
    // The digest is being computed on a thread of its own.
    bool Threaded() const { return FThread.has_value(); }

private:
    struct TDigest : TStream {
        void Write(const char* data, std::size_t size) override { FSha.Update(data, size); }
        std::string HexDigest() { return FSha.HexDigest(); }
        void Reset() { FSha.Reset(); }
        TSha256 FSha;
    };
    TStream& FSink;
    const std::size_t FBuffers;
    const std::size_t FBufferSize;
    std::size_t FInlineLeft;  // what may still be hashed on the caller's thread
    TDigest FDigest;
    std::optional<TBlockThread> FThread;  // after FDigest: joined before the digest goes
};
