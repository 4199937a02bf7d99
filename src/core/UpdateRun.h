#pragma once
// The order of an update run and the replacement of its files: the leftovers of interrupted runs,
// the judgement of the whole list, the check of present copies, the requests that may go ahead, the
// fetch of every file that needs one, the waits for the disk, the backups, and the end of the run.
// The run executes on a thread of its own, shows itself through a TRunView and fetches each file with a
// TFileFetch; every wait of it goes through the run's waiter, whose stop is the run's one stop token.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/CurrentCheck.h"
#include "core/FileFetch.h"
#include "core/Manifest.h"
#include "core/ManifestCheck.h"
#include "platform/Waiter.h"

class THttpClient;
class TNewFile;
class TRunView;

// The manifest as the window read it.
struct TRunList {
    bool Loaded = false;                 // it was read; a run never starts from one that was not
    std::vector<std::string> Entries;    // [HTTP], key=URL, in file order; entry i is the file of row i
    std::vector<std::string> Names;      // each entry's local name, as its row shows it
    std::vector<std::string> DigestEntries;      // [SHA256], key=digest
    std::vector<std::string> SignatureEntries;   // [Signature]
    std::vector<std::string> BlockEntries;       // [Blocks], key=SHA-256 of the file's block index
    std::vector<std::string> ExecutableEntries;  // [Executable], key=1 for a program
    std::vector<std::string> ReleaseEntries;      // [Release]: Product, Channel, Sequence, Expires
    std::vector<std::string> LengthEntries;       // [Length], key=the file's length in bytes
    std::vector<std::string> BlockLengthEntries;  // [BlockLength], key=the length of its block index
};

class TUpdateRun {
public:
    // programFolder ends with its separator; updateBaseUrl and publicKey as the window was given them
    // (an empty key takes any manifest).
    TUpdateRun(TRunView& view, THttpClient& client, std::string programFolder, std::string updateBaseUrl,
               std::string publicKey);
    ~TUpdateRun();
    TUpdateRun(const TUpdateRun&) = delete;
    TUpdateRun& operator=(const TUpdateRun&) = delete;

    // The window's thread, with no run executing: a new run is to start, without the last one's stop,
    // its waits (the client's among them) going through a waiter of its own from now on.
    void Prepare();
    // The run's own thread (never the window's), after Prepare: runs the update of list to its end:
    // the completion box, the end of the program and the start of the first file; raises what ended
    // it otherwise (EAbort, silently, after a stop).
    void Execute(const TRunList& list);

    // Any thread, during a run or between runs: the user confirmed the stop. The run's wait in
    // progress ends, and so does every later one, the client's too; no request, file fetched after
    // it, completion box or program follows. The files fetched before it still take their places.
    void Stop();
    // The run under way, or else the last one, was stopped; the next run starts without it.
    bool Stopped() const;
    // The window's thread: the user is asked whether to stop; until EndQuestion no file takes its
    // place and the run does not complete. False when the last run has completed or was stopped
    // already: there is nothing left to stop, nor to ask.
    bool BeginQuestion() { return FEnd->Hold(); }
    void EndQuestion() { FEnd->Release(); }
    // The last run completed: there is nothing left to stop.
    bool Completed() const { return FEnd->Completed(); }
    // The waiter of the run under way, or else of the last one: any thread may wake it.
    TWaiter& Waiter() { return FEnd->Waiter(); }
    // The row of the file in flight.
    int CurrentRow() const { return FCurrentRow; }
    // While a copy is assembled from blocks, shows its progress and says so (see TFileFetch).
    bool ShowAssemblyProgress();
    // The run's thread: the signed length of the file in flight, where the manifest gives one.
    std::optional<std::uint64_t> SignedLength() const;

    // The product and channel this program updates (the build's; "Zelvor", "stable" unless set).
    void SetProduct(std::string product, std::string channel) {
        FProduct = std::move(product);
        FChannel = std::move(channel);
    }
    // Test seam: the clock a manifest's expiry is judged by, in seconds since 1970 (the system's).
    void SetClockForTesting(std::function<std::int64_t()> now) { FNow = std::move(now); }
    // Test seam: the unit of the waits between attempts at a file (a second).
    void SetRetryUnitForTesting(std::chrono::milliseconds unit) { FFetchSettings.RetryUnit = unit; }

private:
    TCheckedManifest CheckedManifest(const TRunList& list) const;
    std::vector<std::pair<std::size_t, TCurrentCheck::TItem>> CurrentCheckItems(
        const TRunList& list, const std::vector<std::string>& digests) const;
    TCurrentCheck::TVerdict AwaitVerdict(const TCurrentCheck& check, int index);
    void ReplaceFile(TNewFile& fetched, const std::string& name, bool program);
    void ReplaceFilesOnDisk(bool waitForDisk = false);
    void AwaitCompletion();
    void WaitForReplacements();
    void WaitForRoomOnDisk();
    std::string BackupPath(const std::string& name) const;

    TRunView& FView;
    THttpClient& FClient;
    const std::string FProgramFolder;
    const std::string FUpdateBaseUrl;
    const std::string FPublicKey;
    std::string FProduct = "Zelvor";
    std::string FChannel = "stable";
    std::function<std::int64_t()> FNow;  // empty: the system's clock
    TFileFetch::TSettings FFetchSettings;
    std::unique_ptr<TRunEnd> FEnd;  // the run under way, or else the last one
    // A copy reached the disk since the run last looked (set by the flush's thread).
    std::atomic<bool> FCopyOnDisk{false};
    TFileFetch* FFetch = nullptr;  // the fetch under way
    // Files fetched in this run whose new copies are still on their way to disk, in list order. Each
    // replaces its file once its copy is there, and never before the files ahead of it.
    struct TFetchedFile {
        std::unique_ptr<TNewFile> copy;
        std::string name;
        bool program = false;  // marked in [Executable]: a new file gets a program's mode
    };
    std::deque<TFetchedFile> FFetched;
    static constexpr std::size_t MostCopiesWaiting = 64;  // at most this many in FFetched
    std::set<std::string> FReplacedTargets;  // the targets this run has replaced, by normalized path
    int FCurrentRow = 0;
    bool FFirstIsSelf = false; // the first file is this updater's own executable: it is never started
};
