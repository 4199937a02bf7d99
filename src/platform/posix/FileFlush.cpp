#include "platform/FileFlush.h"

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

int SyncHandle(int handle, bool whole) {
    // The data alone while the file grows; with its size and times once it is complete.
    for (;;) {
        const int result = whole ? ::fsync(handle) : ::fdatasync(handle);
        if (result == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

void CloseHandle(int handle) {
    ::close(handle);
}

}  // namespace

struct TFlushJob {
    int handle;
    bool queued = false;    // waiting for the flush thread
    bool running = false;   // the flush thread has it
    bool again = false;     // asked for once more while running
    bool finishing = false; // the file is complete
    bool done = false;      // the complete file is on disk (or failed to get there) and closed
    bool dropped = false;   // its owner is gone
    int error = 0;
    std::function<void()> onDone;
    std::uint64_t asked = 0;    // the file's length when the flush last asked for began
    // How much of the file is known to be on disk: changed under the flush thread's lock, read
    // without it, since whoever writes the file asks after every block.
    std::atomic<std::uint64_t> synced{0};
    unsigned generation = 0;    // counts the times the file was emptied
};

namespace {

// The one flush thread of the process, started with the first flush asked for.
class FlushThread {
public:
    using JobPtr = std::shared_ptr<TFlushJob>;

    static FlushThread& Instance() {
        static FlushThread instance;
        return instance;
    }

    ~FlushThread() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            FStopping = true;
        }
        FWork.notify_one();
        if (FThread.joinable()) FThread.join();
    }

    // Under mutex.
    void Ask(const JobPtr& job) {
        if (job->running) {
            job->again = true;
            return;
        }
        if (job->queued) return;
        job->queued = true;
        FQueue.push_back(job);
        if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
        if (FQueue.size() == 1 || FQueue.size() == kBatch) FWork.notify_one();
    }

    // A caller is about to wait for a job.
    void Waiting(int delta) {
        FWaiting += delta;
        if (delta > 0) FWork.notify_one();
    }

    std::mutex mutex;
    std::condition_variable ended;  // a job left the flush thread's hands

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            FWork.wait(lock, [this] { return FStopping || !FQueue.empty(); });
            if (FQueue.empty()) return;
            // Files that arrive in quick succession go to disk together: every flush of its own would
            // make the file system commit its journal once more, and each commit holds up whoever
            // creates or renames a file meanwhile. Someone waiting for a file ends the lingering.
            FWork.wait_for(lock, kLinger, [this] { return FStopping || FWaiting > 0 || FQueue.size() >= kBatch; });
            struct Taken {
                JobPtr job;
                bool whole;
                int error;
                std::uint64_t length;
                unsigned generation;
            };
            std::vector<Taken> batch;
            for (; !FQueue.empty(); FQueue.pop_front()) {
                const JobPtr& job = FQueue.front();
                job->queued = false;
                if (job->dropped) continue;
                job->running = true;
                batch.push_back({job, job->finishing, 0, job->asked, job->generation});
            }
            lock.unlock();
#ifdef __linux__
            // Every file's write-back begins before the first wait, so the disk gets them together.
            if (batch.size() > 1)
                for (const Taken& t : batch) ::sync_file_range(t.job->handle, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
            for (Taken& t : batch) t.error = SyncHandle(t.job->handle, t.whole);
            std::vector<std::function<void()>> calls;
            lock.lock();
            for (Taken& t : batch) {
                TFlushJob& job = *t.job;
                if (job.error == 0) job.error = t.error;
                // Bytes written before the flush was asked for are on disk now, unless the file has
                // been emptied since.
                if (t.error == 0 && t.generation == job.generation) job.synced = std::max(job.synced.load(), t.length);
                if (t.whole) {
                    CloseHandle(job.handle);
                    job.handle = -1;
                    job.done = true;
                    if (job.onDone) calls.push_back(std::move(job.onDone));
                }
            }
            lock.unlock();
            // The owners hear of it before they may let go of their jobs: running is still set.
            for (const auto& call : calls) call();
            lock.lock();
            for (Taken& t : batch) {
                TFlushJob& job = *t.job;
                job.running = false;
                if (job.again && !job.done && !job.dropped) {
                    job.again = false;
                    job.queued = true;
                    FQueue.push_back(t.job);
                }
            }
            ended.notify_all();
        }
    }

    static constexpr std::chrono::milliseconds kLinger{10};
    static constexpr std::size_t kBatch = 256;
    std::deque<JobPtr> FQueue;
    std::condition_variable FWork;
    bool FStopping = false;
    int FWaiting = 0;
    std::thread FThread;
};

}  // namespace

TFileFlush::TFileFlush(int handle) : FJob(std::make_shared<TFlushJob>()) { FJob->handle = handle; }

TFileFlush::~TFileFlush() {
    FlushThread& flusher = FlushThread::Instance();
    std::unique_lock<std::mutex> lock(flusher.mutex);
    FJob->dropped = true;
    flusher.ended.wait(lock, [this] { return !FJob->running; });
    if (FJob->handle >= 0) CloseHandle(FJob->handle);
    FJob->handle = -1;
}

void TFileFlush::Start(std::uint64_t length) {
    FlushThread& flusher = FlushThread::Instance();
    std::lock_guard<std::mutex> lock(flusher.mutex);
    if (FJob->finishing) return;
    FJob->asked = length;
    flusher.Ask(FJob);
}

std::uint64_t TFileFlush::Synced() const { return FJob->synced; }

void TFileFlush::Emptied() {
    FlushThread& flusher = FlushThread::Instance();
    std::lock_guard<std::mutex> lock(flusher.mutex);
    ++FJob->generation;
    FJob->synced = 0;
    FJob->asked = 0;
}

int TFileFlush::SyncNow(std::uint64_t length) {
    FlushThread& flusher = FlushThread::Instance();
    int handle = -1;
    {
        std::lock_guard<std::mutex> lock(flusher.mutex);
        if (FJob->finishing) return 0;
        handle = FJob->handle;
    }
    const int error = SyncHandle(handle, false);
    std::lock_guard<std::mutex> lock(flusher.mutex);
    if (error == 0) FJob->synced = std::max(FJob->synced.load(), length);
    return error;
}

void TFileFlush::Finish(std::uint64_t length, std::function<void()> onDone) {
    FlushThread& flusher = FlushThread::Instance();
    std::lock_guard<std::mutex> lock(flusher.mutex);
    FJob->finishing = true;
    FJob->asked = length;
    FJob->onDone = std::move(onDone);
    flusher.Ask(FJob);
}

bool TFileFlush::Done() const {
    FlushThread& flusher = FlushThread::Instance();
    std::lock_guard<std::mutex> lock(flusher.mutex);
    return FJob->done;
}

int TFileFlush::Wait() {
    FlushThread& flusher = FlushThread::Instance();
    std::unique_lock<std::mutex> lock(flusher.mutex);
    flusher.Waiting(+1);
    flusher.ended.wait(lock, [this] { return FJob->done && !FJob->running; });
    flusher.Waiting(-1);
    return FJob->error;
}
