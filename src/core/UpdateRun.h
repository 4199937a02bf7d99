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
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/CompactStrings.h"
#include "core/CurrentCheck.h"
#include "core/FileFetch.h"
#include "core/RunLog.h"
#include "core/Manifest.h"
#include "core/ManifestCheck.h"
#include "platform/Waiter.h"

class THttpClient;
class TIniFile;
class TNewFile;
struct TPresentCopy;
class TRunView;

// The manifest as the window read it, held compactly: a list of 100,000 files costs its bytes and a
// few dozen bytes a file, digests 32 bytes each.
struct TRunList {
    bool Loaded = false;               // it was read; a run never starts from one that was not
    TCompactStrings Entries;           // [HTTP], key=URL, in file order; entry i is the file of row i
    TCompactStrings Names;             // each entry's local name, as its row shows it
    // [SHA256] and [Blocks], matched to the entries as the manifest was read (the sections' own text is
    // not kept): per file, the digest it must match and the SHA-256 of its block index, or none.
    TFileDigests Digests;
    TFileDigests BlockIndexes;
    std::exception_ptr DigestFault;    // why the [SHA256] entries fit no file: the run refuses the list
    TCompactStrings SignatureEntries;  // [Signature]
    TCompactStrings ExecutableEntries; // [Executable], key=1 for a program
    TCompactStrings VersionEntries;    // [Version], informative only: for the run log
    TCompactStrings ReleaseEntries;    // [Release]: Product, Channel, Sequence, Expires (format 2)
    // Format 2 only: [Blocks] are signed there and matched as MatchDigests matches [SHA256] (section "Blocks");
    // why they fit no file, for the run to raise where its check of the manifest does.
    std::exception_ptr BlockFault;
    // Format 2 only (empty for a manifest without [Release]): [Length] and [BlockLength], key=length
    // in bytes of the file and of its block index.
    TCompactStrings LengthEntries;
    TCompactStrings BlockLengthEntries;

    // Everything but Names and Loaded, from the manifest: its entries, their digests and block indexes
    // matched as MatchDigests and MatchBlockIndexes (format 2: MatchDigests, section "Blocks") match them, a
    // fault of either kept for the run to raise. Each section goes from ini once it is read, so that the
    // manifest is never held whole beside what is taken from it.
    void Read(TIniFile& ini);
};

// The box that asks the user to close the programs holding a file that could not be replaced:
// name the file's name as its row shows it, holders as FileHolders gives them (none: the box says
// only that the file is in use).
std::string HeldFileMessage(const std::string& name, const std::vector<std::string>& holders);

class TUpdateRun {
public:
    // programFolder ends with its separator; updateBaseUrl and publicKey as the window was given them
    // (an empty key takes any manifest); log, if given, gets each run's start, its manifest and each
    // file's fate (the run's caller writes the boxes it shows and the run's end).
    TUpdateRun(TRunView& view, THttpClient& client, std::string programFolder, std::string updateBaseUrl,
               std::string publicKey, TRunLog* log = nullptr);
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
    // The first of the growing waits before a replacement refused as held is tried again (the
    // build's setting; a test's own shorter one).
    void SetHeldWait(std::chrono::milliseconds wait) { FHeldWait = wait; }
    // This copy was started with administrator rights on another's behalf (see HandOver): it never
    // hands over again and never starts the first file, which the copy that started it does.
    void SetElevated() { FElevated = true; }
    // The last run completed and its box was answered: the first file is (or, elevated, is to be) started.
    bool StartDue() const { return FStartDue; }
    // The means of starting this program with administrator rights (RunElevated where the system
    // offers it, else none).
    using TElevate = std::function<std::optional<int>(const std::string& folder, const std::function<bool()>& keepWaiting)>;
    // Test seam: a hand-over of the test's own in place of the system's.
    void SetElevationForTesting(TElevate elevate) { FElevate = std::move(elevate); }
    // How many times a held replacement is tried again, each wait twice the one before, before the
    // user is asked.
    static constexpr int HeldAttempts = 4;

private:
    TCheckedManifest CheckedManifest(const TRunList& list) const;
    std::vector<std::size_t> CurrentCheckRows(const TRunList& list) const;
    TCurrentCheck::TVerdict AwaitVerdict(const TCurrentCheck& check, int index);
    void ReplaceFile(TNewFile& fetched, const std::string& name, bool program);
    void ReplaceFilesOnDisk(bool waitForDisk = false);
    void SettleHeldFile();
    void HandOver(const TRunList& list, const std::optional<std::string>& deniedFile);
    void AwaitCompletion();
    void WaitForReplacements();
    void WaitForRoomOnDisk();
    std::string BackupPath(const std::string& name) const;
    static std::optional<unsigned> ModeFor(const TPresentCopy& present, bool program);

    TRunView& FView;
    THttpClient& FClient;
    const std::string FProgramFolder;
    const std::string FUpdateBaseUrl;
    const std::string FPublicKey;
    TRunLog FNoLog;  // where a run without a log writes: nowhere
    TRunLog& FLog;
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
        int row = 0;
    };
    std::deque<TFetchedFile> FFetched;
    static constexpr std::size_t MostCopiesWaiting = 64;  // at most this many in FFetched
    std::set<std::string> FReplacedTargets;  // the targets this run has replaced, by normalized path
    // The run's thread: the first of FFetched was refused as held; nothing is put in place until
    // SettleHeldFile has seen to it.
    bool FHeldFile = false;
    bool FElevated = false;
    bool FStartDue = false;
    TElevate FElevate;
    std::chrono::milliseconds FHeldWait{250};
    int FCurrentRow = 0;
    bool FFirstIsSelf = false; // the first file is this updater's own executable: it is never started
};
