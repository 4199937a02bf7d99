#pragma once
// Taking an open file's bytes to disk on a thread of the process's own, so that whoever writes the
// file never waits for the disk: neither while the file grows nor when it is complete. Flushes that
// are asked for while the thread is busy are taken together, which lets the disk write many small
// files in one go instead of one after the other.
#include <cstdint>
#include <functional>
#include <memory>

struct TFlushJob;

class TFileFlush {
public:
    // Takes over handle, an open file: a descriptor, or on Windows a HANDLE opened for writing; it is
    // closed once the file is on disk.
    explicit TFileFlush(std::intptr_t handle);
    // Drops a flush not yet begun, waits for one under way, and closes the file if still open.
    ~TFileFlush();
    TFileFlush(const TFileFlush&) = delete;
    TFileFlush& operator=(const TFileFlush&) = delete;

    // Has what was written so far, length bytes, taken to disk in the background, unless that is
    // still under way. Never waits.
    void Start(std::uint64_t length);
    // The file is complete at length bytes: its bytes and size go to disk in the background, then it
    // is closed and onDone, if given, runs on the flush thread (it must not throw). Never waits.
    // Nothing may be written afterwards.
    void Finish(std::uint64_t length, std::function<void()> onDone = {});
    // How many of the file's first bytes are known to be on disk: what the last flush that ended
    // well had been asked for. Never more than is there.
    std::uint64_t Synced() const;
    // The file has been emptied: what was on disk counts no more, also for a flush under way.
    void Emptied();
    // Before Finish: takes what was written so far, length bytes, to disk now, on the caller's
    // thread. The system's error number (errno, or on Windows GetLastError's code), or 0.
    int SyncNow(std::uint64_t length);
    // Finish's flush has ended, well or not.
    bool Done() const;
    // After Finish, for one who waits for Done on a wait of its own (that onDone wakes): flushes held
    // back to be taken together with more begin now. Never waits.
    void Hurry();
    // After Finish: waits until Done. The system's error number (as SyncNow's) of the first flush that
    // failed, or 0.
    int Wait();

private:
    std::shared_ptr<TFlushJob> FJob;  // shared with the flush thread
};
