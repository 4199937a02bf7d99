#pragma once
// Which files of a run already hold their new version. A thread of its own reads the present copy of
// every file that has a digest, once, in list order, ahead of the fetches, and says for each whether
// it is current (its bytes have the digest) or must be fetched. Verdicts can be asked for at any time
// and become known in order, so whoever plans the fetches sees early which files come whole.
//
// A present copy counts as current only when it is a regular file under its own name (a link is never
// read through) whose bytes have the digest; it is read without changing its access time where the
// system allows that, and never written. A copy that cannot be read, for whatever reason (an error of
// the system, no memory for the reading), is not current: its file is fetched.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TCurrentCheck {
public:
    enum TVerdict { cvPending, cvCurrent, cvFetch };
    struct TItem {
        std::string Path;    // the target's path
        std::string Digest;  // SHA-256 in lower-case hex; "" for none: fetched without a look
    };

    // Starts reading at once. onVerdict, if given, is called on the checker's thread after each
    // verdict is known (to wake whoever waits for it).
    explicit TCurrentCheck(std::vector<TItem> items, std::function<void()> onVerdict = {});
    // The same for count items of which only those listed, by their index in ascending order, have a
    // digest: a long list without digests costs a few bytes an item.
    TCurrentCheck(std::size_t count, std::vector<std::pair<std::size_t, TItem>> withDigest,
                  std::function<void()> onVerdict = {});
    // The same for count items of which only those at rows (ascending) are read, each made by itemOf on
    // the checker's thread when its turn comes: a list of 100,000 files is not copied into paths and
    // digests first. itemOf must stay callable until the check has gone.
    TCurrentCheck(std::size_t count, std::vector<std::size_t> rows, std::function<TItem(std::size_t row)> itemOf,
                  std::function<void()> onVerdict = {});
    // Stops the reading (within one block) and waits for the thread.
    ~TCurrentCheck();
    TCurrentCheck(const TCurrentCheck&) = delete;
    TCurrentCheck& operator=(const TCurrentCheck&) = delete;

    // The verdict on item index so far; never waits.
    TVerdict Verdict(std::size_t index) const;
    std::size_t Count() const { return FCount; }

    // Whether the present copy at path is a regular file whose bytes have digest; reads it once, in
    // blocks, and gives up (false) as soon as stop holds.
    static bool IsCurrent(const std::string& path, const std::string& digest,
                          const std::atomic<bool>& stop);

    // Test seam: called on the checker's thread before each present copy is read, with its path; what
    // it raises is a failure of that copy's reading. Set it before a check starts, and clear it after.
    static void SetBeforeReadForTesting(std::function<void(const std::string& path)> hook);

private:
    void Check();

    std::size_t FCount;
    std::vector<std::size_t> FRows;                 // the items read, in ascending order
    std::function<TItem(std::size_t row)> FItemOf;  // an item of FRows, made when it is read
    std::function<void()> FOnVerdict;
    std::unique_ptr<std::atomic<int>[]> FVerdicts;  // a TVerdict per item
    std::atomic<bool> FStop{false};
    std::thread FThread;
};
