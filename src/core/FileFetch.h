#pragma once
// The fetch of one file of an update run into a new copy beside its target: its attempts and the
// waits between them, the rest of a partial copy that an earlier attempt or run left, the copy
// assembled from the present copy's blocks and its fallback to the whole file, and the check of
// every byte against the file's digest.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/DeltaFetch.h"
#include "core/http/HttpClient.h"
#include "platform/Waiter.h"

class TNewFile;
class TRetryPolicy;
class TRunLog;
class TRunView;
class TThreadedSha256Stream;

// How one run ends before its last file: its stop, the one token that every wait of the run looks
// at, or a replacement that failed meanwhile, which is then what the run reports. A run has its own:
// a stop holds for the whole run, and the next run starts without it. It also holds the run's
// gate: while the window asks whether to stop, nothing more is put in place and the run does not
// complete, so that the answer decides what the run leaves.
class TRunEnd {
public:
    TWaiter& Waiter() { return FWaiter; }
    // Any thread: the user confirmed the stop.
    void Stop() { FWaiter.Stop(); }
    bool Stopped() const { return FWaiter.Stopped(); }
    // The run's thread: a replacement failed; the run's wait in progress ends.
    void Fail(std::exception_ptr failure) {
        FFailure = std::move(failure);
        FWaiter.Wake();
    }
    bool Failed() const { return static_cast<bool>(FFailure); }
    // The run's thread: stopped or failed.
    bool Ended() const { return Failed() || Stopped(); }
    // Raises the failed replacement's failure; else, after a stop, the silent abort. While a question
    // is open, waits for its answer first: each step of the run begins only once it is answered.
    void RaiseIfEnded();
    void RaiseFailure() const;

    // The window's thread: a question is about to be asked. From now until Release, no file takes
    // its place (a replacement under way finishes first) and the run does not complete. False, and
    // nothing held, when the run has completed or was stopped already: there is nothing to ask.
    bool Hold();
    // The window's thread: the question has been answered; the run's wait ends.
    void Release();
    // The run's thread: while a question is open, waits through the waiter for its answer; a stop
    // ends the wait.
    void AwaitAnswer();
    // The run's thread: puts one file in place unless the gate is held (then false); the gate
    // cannot close meanwhile.
    template <class F>
    bool PutInPlace(F&& put) {
        const std::lock_guard<std::mutex> lock(FGate);
        if (FHeld) return false;
        std::forward<F>(put)();
        return true;
    }
    // The run's thread: the run completes unless the gate is held (then false); once it has, no
    // question holds it any more.
    bool Complete();
    bool Completed() const;

private:
    TWaiter FWaiter;
    std::exception_ptr FFailure;
    mutable std::mutex FGate;
    bool FHeld = false;       // under FGate
    bool FCompleted = false;  // under FGate
};

// An answer whose length differs from the file's signed length: it is not the file the manifest
// names, whatever its bytes.
class ELengthRefused : public Exception {
public:
    using Exception::Exception;
};
// The reasons, with the signed length N: "it is longer than the manifest says (N bytes)", "...
// shorter ...".
std::string TooLong(std::uint64_t length);
std::string TooShort(std::uint64_t length);

// Passes bytes on to sink until counted (which sees every byte of the copy, those resumed too) would
// go past length; the bytes up to it still go, then it raises ELengthRefused. Without a length,
// passes everything.
class TLengthBound : public TStream {
public:
    TLengthBound(TStream& sink, const TCountingStream& counted, std::optional<std::uint64_t> length)
        : FSink(sink), FCounted(counted), FLength(length) {}
    void Write(const char* data, std::size_t size) override;

private:
    TStream& FSink;
    const TCountingStream& FCounted;
    std::optional<std::uint64_t> FLength;
};

class TFileFetch {
public:
    struct TSettings {
        std::string ProgramFolder;            // with its trailing separator
        std::chrono::milliseconds RetryUnit;  // the unit of the waits between attempts (a second)
        TRunLog* Log = nullptr;               // where each file's fate is written; none, nowhere
    };
    // row: the file's row, whose cell shows a wait before a retry and an assembled copy's progress.
    // onDisk: what the finished copy calls, on another thread, once it is on disk.
    // onComplete: what the complete copy is given, on the fetch's thread, before it goes to disk
    // (its permission bits), so that it reaches the disk with them.
    TFileFetch(THttpClient& client, TRunView& view, TRunEnd& end, const TSettings& settings, int row,
               std::function<void()> onDisk, std::function<void(TNewFile&)> onComplete = {});
    ~TFileFetch();
    TFileFetch(const TFileFetch&) = delete;
    TFileFetch& operator=(const TFileFetch&) = delete;

    // Fetches the file of entry (key=URL) into a new copy beside the target name and returns it
    // complete and on its way to disk; with a digest, only a copy whose bytes match it, and with a
    // length (the manifest's), only one of that many bytes, no answer ever writing more. See the
    // definition for what it tries and what it raises.
    std::unique_ptr<TNewFile> Fetch(const std::string& entry, const std::string& digest,
                                    const std::string& indexDigest, const std::string& name,
                                    std::optional<std::uint64_t> length = std::nullopt,
                                    std::optional<std::uint64_t> indexLength = std::nullopt);

    // While a copy is assembled from blocks, shows its progress (the new file's length, not the
    // answer's) and says so; false otherwise, when the answer's progress is the file's.
    bool ShowAssemblyProgress();
    // The run's start found nothing an interrupted run left of this file (no partial copy, no
    // record): no record is looked for, since none can be there.
    void NoLeftovers() { FNoLeftovers = true; }
    // The signed length of the file being fetched, where the manifest gives one: the gauge's total
    // whatever an answer says of its length.
    std::optional<std::uint64_t> SignedLength() const { return FLength; }

private:
    bool FetchDelta(TDeltaFetch::TSource source, TStream& sink, TRetryPolicy& retry);
    [[noreturn]] void RaiseDownloadFailure(std::unique_ptr<TNewFile>& stream, const std::string& name,
                                           const std::exception& cause);
    void WaitBeforeRetry(std::chrono::milliseconds wait);
    void HashFirstBytes(const TNewFile& copy, TThreadedSha256Stream& digest);
    // The run log's line for this file, where there is a log.
    template <class F>
    void Log(F&& write) const;

    THttpClient& FClient;
    TRunView& FView;
    TRunEnd& FEnd;
    const TSettings& FSettings;
    const int FRow;
    std::function<void()> FOnDisk;
    std::function<void(TNewFile&)> FOnComplete;
    bool FNoLeftovers = false;
    const TDeltaFetch* FDelta = nullptr;  // the copy being assembled, for its progress
    std::string FName;                    // the file's name, as its row shows it
    int FRetries = 0;                     // the file's retries so far, for the log
    struct {
        std::size_t Blocks = 0, Held = 0;
        std::uint64_t Received = 0;
    } FAssembly;  // the copy assembled last, for the log
    bool FDeltaAskedServer = false;  // the last assembly got as far as the server: its fallback is logged
    std::optional<std::uint64_t> FLength;  // the file's signed length, during Fetch
};
