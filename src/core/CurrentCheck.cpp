/*
 * Decides, on a thread of its own, which files are already current. Check walks the rows in
 * ascending order, makes each item through FItemOf, hashes its file with IsCurrent, and stores
 * cvCurrent or cvFetch in that row's atomic slot before calling onVerdict. The two shorter
 * constructors reduce their input to the rows with a digest plus a lookup over them, then
 * delegate. The destructor sets FStop, which Check tests between files and IsCurrent before each 1
 * MiB read, and then joins the thread.
 */
#include "core/CurrentCheck.h"

#include <algorithm>

#include "platform/Digest.h"
#include "platform/File.h"

namespace {

// Each item with a digest is kept with its position in items, so the pairs come out ascending, as
// the lookup in ItemsByRow requires.
std::vector<std::pair<std::size_t, TCurrentCheck::TItem>> WithDigest(const std::vector<TCurrentCheck::TItem>& items) {
    std::vector<std::pair<std::size_t, TCurrentCheck::TItem>> withDigest;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!items[i].Digest.empty()) withDigest.emplace_back(i, items[i]);
    return withDigest;
}

std::function<void(const std::string&)> beforeReadForTesting;

// The rows of the items that have a digest: only those are read.
std::vector<std::size_t> RowsOf(const std::vector<std::pair<std::size_t, TCurrentCheck::TItem>>& items) {
    std::vector<std::size_t> rows;
    for (const auto& [index, item] : items)
        if (!item.Digest.empty()) rows.push_back(index);
    return rows;
}

std::function<TCurrentCheck::TItem(std::size_t)> ItemsByRow(const std::vector<std::pair<std::size_t, TCurrentCheck::TItem>>& items) {
    // The pairs are held once behind a shared pointer, so every copy of the returned function
    // shares them and they outlive the constructor's argument.
    auto held = std::make_shared<const std::vector<std::pair<std::size_t, TCurrentCheck::TItem>>>(items);
    return [held](std::size_t row) {
        // Binary search by row needs the pairs ascending by index; a row that is not found yields
        // an item with no digest, which Check turns into cvFetch.
        const auto found = std::lower_bound(held->begin(), held->end(), row,
                                            [](const auto& item, std::size_t wanted) { return item.first < wanted; });
        return found != held->end() && found->first == row ? found->second : TCurrentCheck::TItem{};
    };
}

}  // namespace

void TCurrentCheck::SetBeforeReadForTesting(std::function<void(const std::string& path)> hook) {
    beforeReadForTesting = std::move(hook);
}

TCurrentCheck::TCurrentCheck(std::vector<TItem> items, std::function<void()> onVerdict)
    : TCurrentCheck(items.size(), WithDigest(items), std::move(onVerdict)) {}

TCurrentCheck::TCurrentCheck(std::size_t count, std::vector<std::pair<std::size_t, TItem>> withDigest,
                             std::function<void()> onVerdict)
    : TCurrentCheck(count, RowsOf(withDigest), ItemsByRow(withDigest), std::move(onVerdict)) {}

TCurrentCheck::TCurrentCheck(std::size_t count, std::vector<std::size_t> rows,
                             std::function<TItem(std::size_t row)> itemOf, std::function<void()> onVerdict)
    : FCount(count), FRows(std::move(rows)), FItemOf(std::move(itemOf)), FOnVerdict(std::move(onVerdict)),
      FVerdicts(new std::atomic<int>[count]) {
    // Every item starts as cvFetch, and only the rows to be read start as cvPending; each row must
    // be below count.
    for (std::size_t i = 0; i < count; ++i) FVerdicts[i].store(cvFetch);
    for (const std::size_t row : FRows) FVerdicts[row].store(cvPending);
    // The thread starts last, after all verdicts are set, because Check reads them along with
    // FRows and FItemOf.
    FThread = std::thread([this] { Check(); });
}

TCurrentCheck::~TCurrentCheck() {
    FStop = true;
    FThread.join();
}

TCurrentCheck::TVerdict TCurrentCheck::Verdict(std::size_t index) const {
    return static_cast<TVerdict>(FVerdicts[index].load());
}

void TCurrentCheck::Check() {
    for (const std::size_t row : FRows) {
        if (FStop) return;
        // Nothing may leave this thread: a copy whose reading fails is one to fetch, and the check goes
        // on with the next.
        bool current = false;
        try {
            const TItem item = FItemOf(row);
            if (!item.Digest.empty()) {
                if (beforeReadForTesting) beforeReadForTesting(item.Path);
                current = IsCurrent(item.Path, item.Digest, FStop);
            }
        } catch (...) {
            current = false;
        }
        // A check stopped mid-read stores no verdict and calls no onVerdict while the object is
        // being destroyed.
        if (FStop) return;
        FVerdicts[row].store(current ? cvCurrent : cvFetch);
        if (FOnVerdict) FOnVerdict();
    }
}

bool TCurrentCheck::IsCurrent(const std::string& path, const std::string& digest, const std::atomic<bool>& stop) {
    // The access time stays as it was where the system lets this process say so (it owns the file).
    TReadFile file;
    if (!file.Open(path, {.KeepAccessTime = true, .Sequential = true}) || !file.IsRegular()) return false;
    TSha256 sha;
    std::unique_ptr<char[]> block(new char[1 << 20]);
    try {
        for (;;) {
            // Stop is tested before each read, so a stop takes effect within one 1 MiB block.
            if (stop) return false;
            const std::size_t got = file.Read(block.get(), 1 << 20);
            if (got == 0) break;
            sha.Update(block.get(), got);
        }
    } catch (const EFileError&) {
        return false;
    }
    // The hex digests are compared as strings, so the expected digest must use the same letter
    // case as HexDigest.
    return sha.HexDigest() == digest;
}
