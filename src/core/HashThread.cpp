#include "core/HashThread.h"

#include <algorithm>
#include <cstring>


TBlockThread::TBlockThread(TStream& consumer, std::size_t buffers, std::size_t bufferSize)
    : FConsumer(consumer), FBuffers(std::max<std::size_t>(buffers, 2)) {
    for (TBuffer& buffer : FBuffers) buffer.Bytes.resize(std::max<std::size_t>(bufferSize, 1));
    FThread = std::thread([this] { Run(); });
}

TBlockThread::~TBlockThread() {
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        FQuit = true;
    }
    FChanged.notify_all();
    FThread.join();
}

void TBlockThread::Write(const char* data, std::size_t size) {
    RaiseFailure();
    while (size > 0) {
        TBuffer& buffer = FBuffers[FFill];
        const std::size_t part = std::min(size, buffer.Bytes.size() - buffer.Size);
        std::memcpy(buffer.Bytes.data() + buffer.Size, data, part);
        buffer.Size += part;
        data += part;
        size -= part;
        if (buffer.Size == buffer.Bytes.size()) Hand();
    }
}

// The filled buffer is the consumer's from here; the next one to fill is the caller's once the
// consumer has given it back.
void TBlockThread::Hand() {
    std::unique_lock<std::mutex> lock(FMutex);
    ++FQueued;
    FChanged.notify_all();
    FFill = (FFill + 1) % FBuffers.size();
    // The next buffer is free once the consumer holds fewer than all of them.
    FChanged.wait(lock, [this] { return FFailure || FQueued + (FBusy ? 1 : 0) < FBuffers.size(); });
    // After a failure the buffers stay as they are until Discard; every Write raises meanwhile.
    if (FFailure) {
        lock.unlock();
        RaiseFailure();
    }
    FBuffers[FFill].Size = 0;
}

void TBlockThread::WaitIdle(std::unique_lock<std::mutex>& lock) {
    FChanged.wait(lock, [this] { return FQueued == 0 && !FBusy; });
}

void TBlockThread::Drain() {
    RaiseFailure();
    if (FBuffers[FFill].Size > 0) Hand();
    std::unique_lock<std::mutex> lock(FMutex);
    WaitIdle(lock);
    lock.unlock();
    RaiseFailure();
}

void TBlockThread::Discard() {
    std::unique_lock<std::mutex> lock(FMutex);
    // What is queued goes unconsumed; the consumer's buffer in hand is finished first.
    FNext = (FNext + FQueued) % FBuffers.size();
    FQueued = 0;
    WaitIdle(lock);
    FFill = FNext;
    FBuffers[FFill].Size = 0;
    FFailure = nullptr;
}

void TBlockThread::RaiseFailure() {
    std::exception_ptr failure;
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        failure = FFailure;
    }
    if (failure) std::rethrow_exception(failure);
}

void TBlockThread::Run() {
    std::unique_lock<std::mutex> lock(FMutex);
    for (;;) {
        FChanged.wait(lock, [this] { return FQuit || (FQueued > 0 && !FFailure); });
        if (FQuit) return;
        TBuffer& buffer = FBuffers[FNext];
        --FQueued;
        FBusy = true;
        lock.unlock();
        std::exception_ptr failure;
        try {
            FConsumer.Write(buffer.Bytes.data(), buffer.Size);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        FBusy = false;
        FNext = (FNext + 1) % FBuffers.size();
        if (failure) FFailure = failure;
        FChanged.notify_all();
    }
}
