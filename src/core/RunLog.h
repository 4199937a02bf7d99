#pragma once
// The run log: what each run of the updater did, for the maker's support to read when an update went
// wrong on a customer's machine. One block per run, appended as the run goes, a line at a time: its
// start, the program folder, the manifest, each file's fate, the proxy, each box shown and how the run
// ended. The log keeps the last few runs. It never holds a password: URLs go in as a box shows them
// (UrlForDisplay), a proxy by its host alone. A log that cannot be written loses its lines and nothing
// else: no call here raises, and none stops or fails the run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/LogFile.h"

// Where the log's lines go: the file in the user's state folder (TLogFile), or a test's memory.
class TLogLines {
public:
    virtual ~TLogLines() = default;
    // A new run's block begins with the next line: the place to let the oldest runs go.
    virtual void BeginBlock() {}
    // One whole line, without its line end. Never raises: a line that cannot be written is lost.
    virtual void Line(const std::string& line) = 0;
};

// How much the log keeps: the runs before the one beginning, and their bytes, at most; and the most
// one run's block writes before its further lines are only counted.
struct TLogLimits {
    std::size_t EarlierRuns = 4;
    std::size_t EarlierBytes = 768 * 1024;
    std::size_t BlockBytes = 256 * 1024;
};

// The text of log that a trimmed log keeps: its last blocks, at most limits.EarlierRuns of them and
// limits.EarlierBytes bytes together, each whole. A block begins with a line that starts "=== "; what
// comes before the first such line belongs to no block and goes. A last line without its line end (a
// process killed while it wrote) gets one.
std::string KeptLogTail(std::string_view log, const TLogLimits& limits);

// The log file at a path. Before a run's first line it trims the file to what KeptLogTail keeps, the
// kept text written into a new file PATH.new that is then renamed over the log (a kill at any moment
// leaves the whole log or the trimmed one, and at most a leftover PATH.new that the next trim removes;
// the copy is made as the log is);
// then it opens the file for appending, making its folder where it is missing. Every line is one
// write. Where the log cannot be made, opened or written, its lines are lost.
class TLogFile : public TLogLines {
public:
    explicit TLogFile(std::string path, TLogLimits limits = {});
    // ZelvorUpdate/update.log in the user's state folder (see UserStateFolder); "" when there is none.
    static std::string DefaultPath();

    void BeginBlock() override;
    void Line(const std::string& line) override;

    // Test seam: called between the trimmed copy's writing and its renaming over the log.
    static void SetBeforeRenameForTesting(std::function<void()> hook);

private:
    void Trim();

    const std::string FPath;
    const TLogLimits FLimits;
    TAppendFile FFile;
};

// The lines of the run log, formatted; callers say what happened in one call each. Any thread may call
// it (the window's thread writes the boxes it shows): each line is whole and they come in the order
// the calls were made. Every line but a block's first starts with the time of day (UTC).
class TRunLog {
public:
    using TClock = std::function<std::chrono::system_clock::time_point()>;
    // out: where the lines go; none, no log. clock: the time, for tests; the system's by default.
    explicit TRunLog(TLogLines* out = nullptr, TLogLimits limits = {}, TClock clock = {});

    // A run begins: a new block, "=== ZelvorUpdate run of DATE TIME UTC", and the program folder.
    void BeginRun(const std::string& programFolder);
    // The manifest: its [Version] ("" for none) and the key its signature was checked with ("" for
    // none: the build takes unsigned manifests).
    void Manifest(const std::string& version, const std::string& publicKey);
    // The proxy the run's requests go through, by its host alone ("" for none: direct). Written when
    // it changes, so whoever sends the requests may say so before each one.
    void Proxy(const std::string& host);

    // The fate of the file of a row, by its name.
    void UpToDate(const std::string& name);
    void Assembled(const std::string& name, std::size_t blocks, std::size_t blocksHeld, std::uint64_t bytesFetched);
    // The copy is complete with bytes in all: fetched whole, or with some of them resumed.
    void Fetched(const std::string& name, std::uint64_t bytes, bool resumed);
    // An attempt goes on from the copy's first bytes, left by an earlier attempt or run.
    void Resumed(const std::string& name, std::uint64_t fromByte);
    // Attempt `retry` (1 for the first retry) follows a failed one after a wait.
    void Retry(const std::string& name, int retry, std::chrono::milliseconds wait, const std::string& cause);
    void Failed(const std::string& name, const std::string& cause);
    // Anything else the fetch of the file met on its way (a fallback, say).
    void Note(const std::string& name, const std::string& what);

    // A box, by its text as shown; answer "" for one with a single button.
    void Box(const std::string& text, const std::string& answer = "");
    // How the run ended ("completed", "stopped", "failed", ...), with its duration.
    void EndRun(const std::string& how);

private:
    void Write(const std::string& text, bool always = false);

    TLogLines* const FOut;
    const TLogLimits FLimits;
    const TClock FClock;
    std::mutex FLock;
    std::chrono::system_clock::time_point FStart;  // under FLock
    bool FInRun = false;                             // under FLock
    std::string FProxy;                              // under FLock: the last proxy written
    bool FProxyWritten = false;                      // under FLock
    std::size_t FBlockBytes = 0;                     // under FLock
    std::size_t FLeftOut = 0;                        // under FLock: lines past the block's cap
};
