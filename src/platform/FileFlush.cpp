// TFileFlush (FileFlush.h) on every system: the process's one flush thread, the files waiting for it,
// the flushes asked for meanwhile taken together, and the waits of the files' owners. The flush
// itself is each system's (FileSync.h: platform/posix/FileFlush.cpp, platform/win32/FileFlush.cpp).
#include "platform/FileFlush.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/FileSync.h"

struct TFlushJob {
    std::intptr_t handle = -1;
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
class TFlushThread {
public:
    using TJobPtr = std::shared_ptr<TFlushJob>;

    static TFlushThread& Instance() {
        static TFlushThread instance;
        return instance;
    }

    ~TFlushThread() {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            FStopping = true;
        }
        FWork.notify_one();
        if (FThread.joinable()) FThread.join();
    }

    // The owner lets go: a flush not yet begun is dropped, one under way waited for, and the file
    // closed if still open.
    void Drop(TFlushJob& job) {
        std::unique_lock<std::mutex> lock(FMutex);
        job.dropped = true;
        FEnded.wait(lock, [&job] { return !job.running; });
        if (job.handle != -1) CloseFile(job.handle);
        job.handle = -1;
    }

    void Start(const TJobPtr& job, std::uint64_t length) {
        std::lock_guard<std::mutex> lock(FMutex);
        if (job->finishing) return;
        job->asked = length;
        Ask(job);
    }

    void Emptied(TFlushJob& job) {
        std::lock_guard<std::mutex> lock(FMutex);
        ++job.generation;
        job.synced = 0;
        job.asked = 0;
    }

    int SyncNow(TFlushJob& job, std::uint64_t length) {
        std::intptr_t handle = -1;
        {
            std::lock_guard<std::mutex> lock(FMutex);
            if (job.finishing) return 0;
            handle = job.handle;
        }
        const int error = SyncFile(handle, false);
        std::lock_guard<std::mutex> lock(FMutex);
        if (error == 0) job.synced = std::max(job.synced.load(), length);
        return error;
    }

    void Finish(const TJobPtr& job, std::uint64_t length, std::function<void()> onDone) {
        std::lock_guard<std::mutex> lock(FMutex);
        job->finishing = true;
        job->asked = length;
        job->onDone = std::move(onDone);
        Ask(job);
    }

    void Hurry() {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            if (FQueue.empty() || FHurried) return;
            FHurried = true;
        }
        FWork.notify_one();
    }

    bool Done(const TFlushJob& job) {
        std::lock_guard<std::mutex> lock(FMutex);
        return job.done;
    }

    int Wait(TFlushJob& job) {
        std::unique_lock<std::mutex> lock(FMutex);
        if (job.done && !job.running) return job.error;
        // Someone waiting for a file ends the flush thread's lingering.
        ++FWaiting;
        FWork.notify_one();
        FEnded.wait(lock, [&job] { return job.done && !job.running; });
        --FWaiting;
        return job.error;
    }

private:
    // Under FMutex.
    void Ask(const TJobPtr& job) {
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

    void Run() {
        std::unique_lock<std::mutex> lock(FMutex);
        for (;;) {
            FWork.wait(lock, [this] { return FStopping || !FQueue.empty(); });
            if (FQueue.empty()) return;
            // Files that arrive in quick succession go to disk together: every flush of its own would
            // make the file system commit its journal once more, and each commit holds up whoever
            // creates or renames a file meanwhile. Someone waiting for a file ends the lingering, and
            // so do kBatch files waiting: a batch is then big enough, and whoever keeps a few dozen
            // files waiting at most (as an update run does) goes on meanwhile rather than stalls.
            FWork.wait_for(lock, kLinger,
                           [this] { return FStopping || FWaiting > 0 || FHurried || FQueue.size() >= kBatch; });
            FHurried = false;
            struct TTaken {
                TJobPtr job;
                bool whole;
                int error;
                std::uint64_t length;
                unsigned generation;
            };
            std::vector<TTaken> batch;
            for (; !FQueue.empty(); FQueue.pop_front()) {
                const TJobPtr& job = FQueue.front();
                job->queued = false;
                if (job->dropped) continue;
                job->running = true;
                batch.push_back({job, job->finishing, 0, job->asked, job->generation});
            }
            lock.unlock();
            if (batch.size() > 1) {
                std::vector<std::intptr_t> handles;
                for (const TTaken& t : batch) handles.push_back(t.job->handle);
                BeginWriteBack(handles);
            }
            for (TTaken& t : batch) t.error = SyncFile(t.job->handle, t.whole);
            std::vector<std::function<void()>> calls;
            lock.lock();
            for (TTaken& t : batch) {
                TFlushJob& job = *t.job;
                if (job.error == 0) job.error = t.error;
                // Bytes written before the flush was asked for are on disk now, unless the file has
                // been emptied since.
                if (t.error == 0 && t.generation == job.generation) job.synced = std::max(job.synced.load(), t.length);
                if (t.whole) {
                    CloseFile(job.handle);
                    job.handle = -1;
                    job.done = true;
                    if (job.onDone) calls.push_back(std::move(job.onDone));
                }
            }
            lock.unlock();
            // The owners hear of it before they may let go of their jobs: running is still set.
            for (const auto& call : calls) call();
            lock.lock();
            for (TTaken& t : batch) {
                TFlushJob& job = *t.job;
                job.running = false;
                if (job.again && !job.done && !job.dropped) {
                    job.again = false;
                    job.queued = true;
                    FQueue.push_back(t.job);
                }
            }
            FEnded.notify_all();
        }
    }

    static constexpr std::chrono::milliseconds kLinger{10};
    static constexpr std::size_t kBatch = 32;
    std::mutex FMutex;
    std::condition_variable FEnded;  // a job left the flush thread's hands
    std::deque<TJobPtr> FQueue;
    std::condition_variable FWork;
    bool FStopping = false;
    int FWaiting = 0;
    bool FHurried = false;  // someone waits for a queued file on a wait of its own
    std::thread FThread;
};

}  // namespace

TFileFlush::TFileFlush(std::intptr_t handle) : FJob(std::make_shared<TFlushJob>()) { FJob->handle = handle; }
TFileFlush::~TFileFlush() { TFlushThread::Instance().Drop(*FJob); }
void TFileFlush::Start(std::uint64_t length) { TFlushThread::Instance().Start(FJob, length); }
std::uint64_t TFileFlush::Synced() const { return FJob->synced; }
void TFileFlush::Emptied() { TFlushThread::Instance().Emptied(*FJob); }
int TFileFlush::SyncNow(std::uint64_t length) { return TFlushThread::Instance().SyncNow(*FJob, length); }
void TFileFlush::Finish(std::uint64_t length, std::function<void()> onDone) {
    TFlushThread::Instance().Finish(FJob, length, std::move(onDone));
}
bool TFileFlush::Done() const { return TFlushThread::Instance().Done(*FJob); }
void TFileFlush::Hurry() { TFlushThread::Instance().Hurry(); }
int TFileFlush::Wait() { return TFlushThread::Instance().Wait(*FJob); }
