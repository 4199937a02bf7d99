#include "platform/FileFlush.h"

#include <cerrno>
#include <algorithm>
#include <atomic>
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
    bool queued = false;    // waiting for a flush worker
    bool running = false;   // a flush worker has it; never two at once
    bool again = false;     // asked for once more while running
    bool finishing = false; // the file is complete
    bool done = false;      // the complete file is on disk (or failed to get there) and closed
    bool dropped = false;   // its owner is gone
    int error = 0;
    std::function<void()> onDone;
    std::uint64_t asked = 0;    // the file's length when the flush last asked for began
    // How much of the file is known to be on disk: changed under the workers' lock, read without it,
    // since whoever writes the file asks after every block.
    std::atomic<std::uint64_t> synced{0};
    unsigned generation = 0;    // counts the times the file was emptied
};

namespace {

// The process's flush workers, started as flushes are asked for, up to Workers of them. Every file
// goes to disk on one worker at a time; files that are complete one after the other go to disk side
// by side. A flush is mostly waiting for the disk, and the disk and the system serve flushes that
// are in flight together at once (one cache flush of the disk, one journal commit where there is a
// journal, for all of them), where one flush after another would wait for each in turn: many small
// files would then reach the disk at the disk's pace per flush, not per file.
class TFlushWorkers {
public:
    using TJobPtr = std::shared_ptr<TFlushJob>;

    static TFlushWorkers& Instance() {
        static TFlushWorkers instance;
        return instance;
    }

    ~TFlushWorkers() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            FStopping = true;
        }
        FWork.notify_all();
        for (std::thread& worker : FThreads)
            if (worker.joinable()) worker.join();
    }

    // Under mutex.
    void Ask(const TJobPtr& job) {
        if (job->running) {
            job->again = true;
            return;
        }
        if (job->queued) return;
        job->queued = true;
        FQueue.push_back(job);
        if (FQueue.size() > FFree && FThreads.size() < Workers) {
            ++FFree;
            FThreads.emplace_back([this] { Run(); });
        } else {
            FWork.notify_one();
        }
    }

    std::mutex mutex;
    std::condition_variable ended;  // a job left a worker's hands

private:
    void Run() {
        struct TTaken {
            TJobPtr job;
            bool whole;
            std::uint64_t length;
            unsigned generation;
            int handle;
        };
        std::vector<TTaken> taken;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            FWork.wait(lock, [this] { return FStopping || !FQueue.empty(); });
            if (FQueue.empty()) return;
            // A share of what waits, from the front: the files complete first are asked for first.
            const std::size_t share = std::max<std::size_t>(1, FQueue.size() / Workers);
            taken.clear();
            while (!FQueue.empty() && taken.size() < share) {
                const TJobPtr job = std::move(FQueue.front());
                FQueue.pop_front();
                job->queued = false;
                if (job->dropped) continue;
                job->running = true;
                taken.push_back({job, job->finishing, job->asked, job->generation, job->handle});
            }
            if (taken.empty()) continue;
            --FFree;
            lock.unlock();
#ifdef __linux__
            // The share's write-back begins before the first wait, so that the disk gets them together.
            if (taken.size() > 1)
                for (const TTaken& t : taken) ::sync_file_range(t.handle, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
            for (const TTaken& t : taken) {
                const int error = SyncHandle(t.handle, t.whole);
                TFlushJob& job = *t.job;
                lock.lock();
                if (job.error == 0) job.error = error;
                // Bytes written before the flush was asked for are on disk now, unless the file has
                // been emptied since.
                if (error == 0 && t.generation == job.generation) job.synced = std::max(job.synced.load(), t.length);
                if (t.whole) {
                    CloseHandle(job.handle);
                    job.handle = -1;
                    job.done = true;
                    if (job.onDone) {
                        const std::function<void()> call = std::move(job.onDone);
                        job.onDone = nullptr;
                        lock.unlock();
                        // The owner hears of it before it may let go of its job: running is still set.
                        call();
                        lock.lock();
                    }
                }
                job.running = false;
                if (job.again && !job.done && !job.dropped) {
                    job.again = false;
                    job.queued = true;
                    FQueue.push_back(t.job);
                    FWork.notify_one();
                }
                ended.notify_all();
                lock.unlock();
            }
            taken.clear();
            lock.lock();
            ++FFree;
        }
    }

    // Enough flushes in flight for the disk to take them together; more threads would only compete
    // for the processor with whoever fetches the files.
    static constexpr std::size_t Workers = 4;
    std::deque<TJobPtr> FQueue;
    std::condition_variable FWork;
    bool FStopping = false;
    std::size_t FFree = 0;  // workers started that hold no job
    std::vector<std::thread> FThreads;
};

}  // namespace

TFileFlush::TFileFlush(int handle) : FJob(std::make_shared<TFlushJob>()) { FJob->handle = handle; }

TFileFlush::~TFileFlush() {
    TFlushWorkers& flusher = TFlushWorkers::Instance();
    std::unique_lock<std::mutex> lock(flusher.mutex);
    FJob->dropped = true;
    flusher.ended.wait(lock, [this] { return !FJob->running; });
    if (FJob->handle >= 0) CloseHandle(FJob->handle);
    FJob->handle = -1;
}

void TFileFlush::Start(std::uint64_t length) {
    TFlushWorkers& flusher = TFlushWorkers::Instance();
    std::lock_guard<std::mutex> lock(flusher.mutex);
    if (FJob->finishing) return;
    FJob->asked = length;
    flusher.Ask(FJob);
}

std::uint64_t TFileFlush::Synced() const { return FJob->synced; }

void TFileFlush::Emptied() {
    TFlushWorkers& flusher = TFlushWorkers::Instance();
    std::lock_guard<std::mutex> lock(flusher.mutex);
    ++FJob->generation;
    FJob->synced = 0;
    FJob->asked = 0;
}

int TFileFlush::SyncNow(std::uint64_t length) {
    TFlushWorkers& flusher = TFlushWorkers::Instance();
    int handle = -1;
    unsigned generation = 0;
    {
        std::lock_guard<std::mutex> lock(flusher.mutex);
        if (FJob->finishing) return 0;
        handle = FJob->handle;
        generation = FJob->generation;
    }
    const int error = SyncHandle(handle, false);
    std::lock_guard<std::mutex> lock(flusher.mutex);
    if (error == 0 && generation == FJob->generation) FJob->synced = std::max(FJob->synced.load(), length);
    return error;
}

void TFileFlush::Finish(std::uint64_t length, std::function<void()> onDone) {
    TFlushWorkers& flusher = TFlushWorkers::Instance();
    std::lock_guard<std::mutex> lock(flusher.mutex);
    FJob->finishing = true;
    FJob->asked = length;
    FJob->onDone = std::move(onDone);
    flusher.Ask(FJob);
}

bool TFileFlush::Done() const {
    TFlushWorkers& flusher = TFlushWorkers::Instance();
    std::lock_guard<std::mutex> lock(flusher.mutex);
    return FJob->done;
}

int TFileFlush::Wait() {
    TFlushWorkers& flusher = TFlushWorkers::Instance();
    std::unique_lock<std::mutex> lock(flusher.mutex);
    flusher.ended.wait(lock, [this] { return FJob->done && !FJob->running; });
    return FJob->error;
}
