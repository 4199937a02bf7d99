#include "core/UpdateRun.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>

#include "base/SysUtils.h"
#include "core/BlockIndex.h"
#include "core/IniFile.h"
#include "core/LocalName.h"
#include "core/Manifest.h"
#include "core/ReleaseState.h"
#include "core/ResumeRecord.h"
#include "core/RunView.h"
#include "core/http/HttpClient.h"
#include "platform/FileOps.h"
#include "platform/FolderLock.h"
#include "platform/Shell.h"

namespace {

// Matches section's entries to files as they are read, into into, the matcher made at the first
// entry: a manifest without the section costs nothing. The section goes from ini once matched; what
// the matcher raises goes on.
template <class TMatch, class... TArgs>
void MatchAsRead(TIniFile& ini, const char* section, const TCompactStrings& files, TFileDigests& into,
                 const TArgs&... args) {
    std::optional<TMatch> match;
    ini.ReadSection(section, [&](std::string_view key, std::string_view value) {
        if (!match) match.emplace(files, args...);
        match->Add(key, value);
    });
    ini.Forget(section);
    if (match) into = match->Take();
}

// The section's entries, which go from ini.
void TakeSection(TIniFile& ini, const char* section, TCompactStrings& into) {
    ini.ReadSectionValues(section, into);
    ini.Forget(section);
}

}  // namespace

void TRunList::Read(TIniFile& ini) {
    TakeSection(ini, "HTTP", Entries);
    Digests = TFileDigests(Entries.size());
    BlockIndexes = TFileDigests(Entries.size());
    DigestFault = FaultOf([&] { MatchAsRead<TDigestMatch>(ini, "SHA256", Entries, Digests); });
    // [Release] decides how [Blocks] is read: in format 2 every entry of it is signed, and one that
    // fits no file refuses the list.
    TakeSection(ini, "Release", ReleaseEntries);
    BlockFault = nullptr;
    if (ReleaseEntries.empty())
        MatchAsRead<TBlockIndexMatch>(ini, "Blocks", Entries, BlockIndexes);
    else
        BlockFault = FaultOf([&] { MatchAsRead<TDigestMatch>(ini, "Blocks", Entries, BlockIndexes, "Blocks"); });
    TakeSection(ini, "Signature", SignatureEntries);
    TakeSection(ini, "Executable", ExecutableEntries);
    TakeSection(ini, "Version", VersionEntries);
    // The lengths of format 2 are judged on their sections as they stand (every entry signed, none
    // left out); a manifest of format 1 keeps none of them.
    LengthEntries.clear();
    BlockLengthEntries.clear();
    if (ReleaseEntries.empty()) return;
    TakeSection(ini, "Length", LengthEntries);
    TakeSection(ini, "BlockLength", BlockLengthEntries);
}

TUpdateRun::TUpdateRun(TRunView& view, THttpClient& client, std::string programFolder, std::string updateBaseUrl,
                       std::string publicKey, TRunLog* log)
    : FView(view),
      FClient(client),
      FProgramFolder(std::move(programFolder)),
      FUpdateBaseUrl(std::move(updateBaseUrl)),
      FPublicKey(std::move(publicKey)),
      FLog(log ? *log : FNoLog),
      FFetchSettings{FProgramFolder, std::chrono::milliseconds(1000), &FLog},
      FEnd(std::make_unique<TRunEnd>()) {
    FClient.SetWaiter(&FEnd->Waiter());
    if (ElevationOffered()) FElevate = RunElevated;
}

TUpdateRun::~TUpdateRun() { FClient.SetWaiter(nullptr); }

void TUpdateRun::Prepare() {
    // The one place a stop is forgotten: a confirmed stop holds for the whole run.
    auto next = std::make_unique<TRunEnd>();
    FClient.SetWaiter(&next->Waiter());
    FEnd = std::move(next);
    FCopyOnDisk.store(false);
    FStartDue = false;
}

void TUpdateRun::Stop() { FEnd->Stop(); }

bool TUpdateRun::Stopped() const { return FEnd->Stopped(); }

bool TUpdateRun::ShowAssemblyProgress() { return FFetch && FFetch->ShowAssemblyProgress(); }

std::optional<std::uint64_t> TUpdateRun::SignedLength() const {
    return FFetch ? FFetch->SignedLength() : std::nullopt;
}

void TUpdateRun::Execute(const TRunList& list) {
    FView.SetGaugeProgress(0);
    FView.EnableUpdate(false);
    if (!list.Loaded) Abort();  // why the manifest could not be read has been shown already
    FLog.BeginRun(FProgramFolder);
    // One run per program folder: a second updater would remove this one's partial copies and fetch
    // the same files. It touches nothing and ends once the user has read why. Where no lock file can
    // be made at all (a read-only folder), nothing can be written either, and the run says why.
    std::optional<TFolderLock> lock(std::in_place, FProgramFolder);
    if (lock->State() == TFolderLock::lsHeldElsewhere) {
        FView.EndProgram();
        throw Exception("An update is already running in this folder");
    }
    const TCheckedManifest checked = CheckedManifest(list);
    const std::vector<bool>& programs = checked.Programs;
    const TFileDigests& digests = list.Digests;
    const TFileDigests& indexes = list.BlockIndexes;
    // What this folder has taken before: a release older than that, or of format 1 after format 2,
    // is refused as a rollback, however well it is signed.
    const TReleaseState seen = ReadReleaseState(FProgramFolder);
    if (seen.Damaged) FLog.Note(ReleaseStateFileName, "damaged: taken as no release seen, and written anew");
    CheckNotRolledBack(seen, checked.Release);
    {
        std::string version;
        for (const std::string_view entry : list.VersionEntries)
            version += (version.empty() ? "" : ", ") + std::string(entry);
        FLog.Manifest(version, FPublicKey);
    }
    // The proxy the first request takes; a later request through another says so before it goes.
    FLog.Proxy(list.Entries.size() > 0 ? FClient.ProxyFor(EntryValue(list.Entries[0])) : std::string());
    const int n = static_cast<int>(list.Names.size());
    const auto targetOf = [this, &list](std::size_t index) { return FProgramFolder + std::string(list.Names[index]); };
    // The updater never starts itself as the program: that would run this manifest once more. Its
    // own executable is told by what the first name holds before this process replaced anything
    // there, so a new copy of the updater that took that name is still known for what it is.
    if (n > 0 && IsOwnExecutable(targetOf(0))) FFirstIsSelf = true;
    // Before anything is touched, the list is judged whole: an entry whose URL the run cannot fetch
    // as a file of the program folder refuses it, naming the first such entry, so that no run stops
    // halfway on a list it could never finish. Every row's name is then its file's local name.
    TInsideFolder inside(FProgramFolder);
    const std::string stateFile = NormalizedPath(FProgramFolder + ReleaseStateFileName);
    for (int index = 0; index < n; ++index) {
        CheckFileEntry(std::string(list.Entries[index]), FUpdateBaseUrl);
        const std::string name(list.Names[index]);
        if (!inside(name))
            throw Exception("Unable to update \"" + name + "\": the name leads outside the program folder");
        if (const std::optional<std::string> unfit = UnfitFileName(name))
            throw Exception("Unable to update \"" + name + "\": " + *unfit);
        // The folder's record of the releases it took is the updater's own: a release that listed
        // it could write any sequence there, and so undo the refusal of older releases.
        if (NormalizedPath(FProgramFolder + name) == stateFile)
            throw Exception("Unable to update \"" + name + "\": the name is the updater's own record of the releases it took");
    }
    // A folder this user cannot write (not even the lock file could be made), or a file of the list
    // whose rights keep this user from replacing it, in a folder that may be written: where the system
    // can start the updater with administrator rights, the user is asked, and a copy with them does
    // the run, its own window showing it. The copy that runs as the user starts the first file, so
    // that the product never runs with the updater's rights. The files are judged by their rights
    // alone (see TReplacementRights), so a file another program holds is never taken for one: that
    // one is waited for, and asked about, when its turn comes.
    if (!FElevated && FElevate) {
        std::optional<std::string> denied;
        if (lock->State() != TFolderLock::lsUnavailable) {
            TReplacementRights rights;
            const std::atomic<bool> notStopped{false};
            for (int index = 0; index < n && !denied; ++index) {
                FEnd->RaiseIfEnded();
                const std::string target = targetOf(static_cast<std::size_t>(index));
                // One that holds its new version already needs no writing, nor the rights for it.
                if (rights.Denied(target) &&
                    !(digests.Has(index) && TCurrentCheck::IsCurrent(target, digests[index], notStopped)))
                    denied = std::string(list.Names[index]);
            }
        }
        if (lock->State() == TFolderLock::lsUnavailable || denied) {
            lock.reset();
            HandOver(list, denied);
            return;
        }
    }
    // The folder remembers the release before any file of it is touched, so that a run cut short
    // after its first replacement cannot be rolled back either.
    if (const std::optional<TReleaseState> next = StateAfter(seen, checked.Release))
        WriteReleaseState(FProgramFolder, *next);
    // A run that died between putting a file in use aside and giving its name to the new copy left
    // the file without its present copy: it gets it back before anything else, and aside copies
    // whose files are in place go (on Windows; nothing is ever put aside elsewhere).
    RepairAsideCopies(static_cast<std::size_t>(n), targetOf);
    // Every partial copy that an interrupted run left behind goes, also of files this run may not
    // reach, but for those whose record says how much of them a fetch of the same URL can go on with.
    std::vector<bool> goesOn(n, false);  // a partial copy is kept: the fetch asks for its rest
    std::vector<bool> noLeftovers(n, false);  // nothing at all was left: no record is looked for
    TLeftoverScan leftoverScan;
    for (int index = 0; index < n; ++index) {
        const std::string target = targetOf(static_cast<std::size_t>(index));
        if (!leftoverScan.MayHave(target)) {
            noLeftovers[index] = true;
            continue;
        }
        const std::optional<TResumeRecord> record = ReadResumeRecord(target);
        const std::optional<std::uint64_t> size = PartialFileSize(target);
        if (!record || !record->IsOf(EntryValue(list.Entries[index]), digests[index]) || !size || *size < record->OnDisk) {
            DiscardPartialFile(target);
            DiscardResumeRecord(target);
        } else {
            goesOn[index] = true;
        }
    }
    // Whatever ends the run, copies it did not put in place go.
    struct Leftovers {
        std::deque<TFetchedFile>& fetched;
        ~Leftovers() { fetched.clear(); }
    } leftovers{FFetched};
    FReplacedTargets.clear();
    TWaiter& waiter = FEnd->Waiter();
    // The check's thread and the flush's thread wake the run's wait; a copy on disk also takes its
    // file's place soon, in the middle of the next fetch if need be (the wake is taken within the
    // transfer's wait).
    TCurrentCheck current(
        static_cast<std::size_t>(n), CurrentCheckRows(list),
        [&targetOf, &digests](std::size_t row) { return TCurrentCheck::TItem{targetOf(row), digests[row]}; },
        [&waiter] { waiter.Wake(); });
    const std::function<void()> onDisk = [&waiter, &onDiskFlag = FCopyOnDisk] {
        onDiskFlag.store(true);
        waiter.Wake();
    };
    waiter.SetOnWake([this] {
        if (FCopyOnDisk.exchange(false)) ReplaceFilesOnDisk();
    });
    struct Unhook {
        TWaiter& waiter;
        ~Unhook() { waiter.SetOnWake({}); }
    } unhook{waiter};
    // While the window asks whether to stop, the transfer under way pauses at its next block, as
    // the rest of the run does: the answer decides what follows, and Yes leaves the file in flight
    // at its previous copy.
    struct Paused {
        THttpClient& client;
        decltype(THttpClient::OnWork) shown;  // the window's own handler
        ~Paused() { client.OnWork = std::move(shown); }
    } paused{FClient, FClient.OnWork};
    FClient.OnWork = [this, &shown = paused.shown](THttpClient* sender, TWorkMode mode, std::int64_t count) {
        if (shown) shown(sender, mode, count);
        FEnd->AwaitAnswer();
    };
    // The client may ask for files whole ahead of their turn: those this run fetches with a plain
    // request, in list order, as far as that is known. Beyond the depth the client sends ahead, it
    // stops at a file whose present copy the check has not read yet; anywhere, at one that goes on
    // from its partial copy, and at one that may be assembled from its blocks, whose requests go
    // alone; files that are current need no request. It stops too
    // at a file without a digest: answers ahead are matched to their requests by their order alone,
    // and only a digest shows that a server or a middlebox did not mix them up. Whatever ends the run
    // drops the answers still on their way, so no file after the one it ended at is touched.
    FClient.BeginRun();
    int expected = 0;  // the rows before this one are expected or need no plain request
    // Far more rows than the client sends requests ahead for: a list of 100,000 files is not copied
    // into the client's plan at once.
    constexpr int kRowsAhead = 256;
    const auto expectAhead = [&](int from) {
        for (expected = std::max(expected, from); expected < n && expected < from + kRowsAhead; ++expected) {
            TCurrentCheck::TVerdict verdict = current.Verdict(static_cast<std::size_t>(expected));
            // Within the depth the client may send ahead, the verdict is waited for (the check reads
            // those copies before their turn anyway), so that which requests go ahead depends on the
            // list and the files alone, never on how far the check's thread has got.
            if (verdict == TCurrentCheck::cvPending && expected - from < static_cast<int>(THttpPipeline::Depth))
                verdict = AwaitVerdict(current, expected);
            if (verdict == TCurrentCheck::cvPending) break;
            if (verdict == TCurrentCheck::cvCurrent) continue;
            if (!digests.Has(expected) || goesOn[expected] || indexes.Has(expected)) break;
            FClient.ExpectGet(EntryValue(list.Entries[expected]), checked.Length(expected));
        }
    };
    struct Unexpect {
        THttpClient& client;
        ~Unexpect() { client.ForgetExpected(); }
    } unexpect{FClient};
    try {
        for (int index = 0; index < n; ++index) {
            FCurrentRow = index;
            FView.ShowRow(index);
            FView.SetGaugeProgress(0);
            const std::string name(list.Names[index]);
            // A file that already holds its new version is left as it is, leftovers of it aside.
            if (AwaitVerdict(current, index) == TCurrentCheck::cvCurrent) {
                DiscardPartialFile(FProgramFolder + name);
                DiscardResumeRecord(FProgramFolder + name);
                FView.SetCell(index, "Up to date");
                FLog.UpToDate(name);
                continue;
            }
            // A file listed twice: its first copy takes its place before the second is fetched, so the
            // two never share a partial copy.
            const std::string target = NormalizedPath(FProgramFolder + name);
            for (const TFetchedFile& waiting : FFetched)
                if (NormalizedPath(waiting.copy->Target()) == target) {
                    WaitForReplacements();
                    break;
                }
            WaitForRoomOnDisk();
            FEnd->RaiseIfEnded();  // confirmed during a wait above
            expectAhead(index);
            // The complete copy gets its permission bits through its open file, so that they reach the
            // disk with its bytes: the present copy's as the copy was made. The replacement sees
            // whether they are still the present copy's. Where they cannot be given so, the
            // replacement gives them by name and reports why not.
            const bool program = programs[index];
            TFileFetch fetch(FClient, FView, *FEnd, FFetchSettings, index, onDisk, [program](TNewFile& copy) {
                if (const std::optional<unsigned> mode = ModeFor(copy.PresentWhenMade(), program)) {
                    try {
                        copy.SetMode(*mode);
                    } catch (const EFCreateError&) {
                    }
                }
            });
            if (noLeftovers[index]) fetch.NoLeftovers();
            FFetch = &fetch;
            struct Fetched {
                TFileFetch*& fetch;
                ~Fetched() { fetch = nullptr; }
            } fetched{FFetch};
            FFetched.push_back({fetch.Fetch(std::string(list.Entries[index]), digests[index], indexes[index], name,
                                            checked.Length(index), checked.IndexLength(index)),
                                name, programs[index], index});
            ReplaceFilesOnDisk();
            SettleHeldFile();
            FEnd->RaiseFailure();
        }
    } catch (...) {
        // A fetch that failed or was stopped leaves the files before it replaced, as if each had
        // been replaced the moment it arrived. A failure among those replacements is the earlier one.
        WaitForReplacements();
        throw;
    }
    WaitForReplacements();
    AwaitCompletion();
    lock.reset();  // the folder is done with; what is started may start an updater of its own
    // Only a box the user answered ends the program and starts the first file.
    if (!FView.MessageBox("OK, Update Completed!\r\rClick OK Button to run now?", "Zelvor", TRunView::EBox::Information))
        Abort();
    FStartDue = true;
    FView.EndProgram();
    if (n > 0 && !FFirstIsSelf && !FElevated) ShellOpen(targetOf(0));
}

// One box asks, naming the folder or the file that cannot be written; on yes the copy with
// administrator rights is started on this same folder and waited for. Its exit code says whether its
// run completed and its box was answered (0); then this copy starts the first file. It showed its own
// boxes otherwise, and this one ends without a word. On no, or when the rights were refused or the
// copy could not start, nothing is touched and the box says why.
void TUpdateRun::HandOver(const TRunList& list, const std::optional<std::string>& deniedFile) {
    std::string folder = FProgramFolder;
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    // What cannot be written: the folder, or the first file of the list that cannot (as its row names it).
    const std::string what = deniedFile ? "The file \"" + *deniedFile + "\" of the program folder \"" + folder + "\""
                                        : "The program folder \"" + folder + "\"";
    const std::string question = what + " cannot be written with your rights.\r\rUpdate it with administrator rights?";
    if (!FView.MessageBox(question, "Zelvor", TRunView::EBox::Question)) {
        if (FEnd->Stopped()) Abort();
        FView.EnableUpdate(true);
        throw Exception("Nothing was updated: " +
                        (deniedFile ? "the file \"" + *deniedFile + "\"" : "the program folder \"" + folder + "\"") +
                        " cannot be written without administrator rights");
    }
    std::optional<int> code;
    try {
        code = FElevate(FProgramFolder, [this] { return !FEnd->Stopped(); });
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& e) {
        FView.EnableUpdate(true);
        throw Exception(std::string("Nothing was updated: ") + e.what());
    }
    if (!code) Abort();  // stopped while it ran; it goes on by itself
    FView.EndProgram();
    if (*code != 0) Abort();
    FStartDue = true;
    if (!list.Names.empty() && !FFirstIsSelf) ShellOpen(FProgramFolder + std::string(list.Names[0]));
}

// What the check of present copies looks at: every file with a digest, but for the second and later
// listing of a target, which by then holds what this run fetched for it rather than what it holds now.
std::vector<std::size_t> TUpdateRun::CurrentCheckRows(const TRunList& list) const {
    const std::size_t n = list.Names.size();
    std::vector<std::size_t> rows;
    bool anyDigest = false;
    for (std::size_t index = 0; index < n && !anyDigest; ++index) anyDigest = list.Digests.Has(index);
    // A long list without digests costs nothing here.
    if (!anyDigest) return rows;
    // Listings of one target are found by the hash of its normalized path, rows of equal hashes
    // compared by the paths themselves: 16 bytes a row while this runs, rather than a map of paths.
    const auto normalized = [&](std::size_t index) {
        return NormalizedPath(FProgramFolder + std::string(list.Names[index]));
    };
    std::vector<std::pair<std::size_t, std::size_t>> byHash;  // (hash, row), rows ascending within a hash
    byHash.reserve(n);
    for (std::size_t index = 0; index < n; ++index) byHash.emplace_back(std::hash<std::string>()(normalized(index)), index);
    std::sort(byHash.begin(), byHash.end());
    for (std::size_t begin = 0; begin < n;) {
        std::size_t end = begin + 1;
        while (end < n && byHash[end].first == byHash[begin].first) ++end;
        if (end - begin == 1) {
            if (list.Digests.Has(byHash[begin].second)) rows.push_back(byHash[begin].second);
        } else {
            // The rows of one hash, each path taken by its first row: that row is read if it has a
            // digest, its later listings never.
            std::vector<std::string> seen;
            for (std::size_t at = begin; at < end; ++at) {
                std::string path = normalized(byHash[at].second);
                if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
                seen.push_back(std::move(path));
                if (list.Digests.Has(byHash[at].second)) rows.push_back(byHash[at].second);
            }
        }
        begin = end;
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The check's verdict on the file of row index, waited for through the run's waiter; a stop ends the wait.
TCurrentCheck::TVerdict TUpdateRun::AwaitVerdict(const TCurrentCheck& check, int index) {
    for (;;) {
        // First the stop: one confirmed while the verdict arrived ends the run all the same.
        FEnd->RaiseIfEnded();
        const TCurrentCheck::TVerdict verdict = check.Verdict(static_cast<std::size_t>(index));
        if (verdict != TCurrentCheck::cvPending) return verdict;
        FEnd->Waiter().Wait(std::nullopt);
    }
}

// Replaces, in list order, each fetched file whose new copy has reached the disk, stopping at the
// first that is not there yet (with waitForDisk, waiting for it instead). It runs after every fetch
// and whenever a copy reaches the disk, then also in the middle of the next fetch, so each file is in
// place moments after it arrived; while the window asks whether to stop, nothing is put in place. A
// failure ends the run: no file behind the failing one is replaced, the fetch under way stops, and
// the run raises the failure.
// A file held open by another program stops the replacements at it, without a failure: SettleHeldFile
// tries it again, outside the gate, where the run may wait and ask.
void TUpdateRun::ReplaceFilesOnDisk(bool waitForDisk) {
    if (FEnd->Failed() || FHeldFile) return;
    try {
        while (!FFetched.empty()) {
            TFetchedFile& front = FFetched.front();
            if (!front.copy->OnDisk()) {
                if (!waitForDisk) break;
                try {
                    front.copy->WaitOnDisk();
                } catch (...) {
                    // The copy that did not reach the disk: its replacement reports why.
                }
            }
            bool held = false;
            if (!FEnd->PutInPlace([&] {
                    try {
                        ReplaceFile(*front.copy, front.name, front.program);
                    } catch (const EFileInUse&) {
                        held = true;
                    }
                }))
                break;
            if (held) {
                FHeldFile = true;
                break;
            }
            FFetched.pop_front();
        }
    } catch (...) {
        FFetched.clear();
        // The fetch under way ends; a kept-alive connection stays for the next run.
        if (FClient.Busy()) FClient.Disconnect();
        FEnd->Fail(std::current_exception());
    }
}

// The run's thread, never within a wait's wake: a replacement refused because another program holds
// the file is tried again after growing waits, since a scanner lets go of a new file within moments;
// then the user is asked, the programs holding it named, to close them and retry, as often as the
// user likes. Nothing is ever ended. Cancel stops the run as a stop does: the file and those behind
// it keep their previous copies, and the program ends. A stop meanwhile leaves them so too.
void TUpdateRun::SettleHeldFile() {
    int attempt = 0;
    while (FHeldFile) {
        const TFetchedFile& front = FFetched.front();
        if (FEnd->Stopped()) {
            FFetched.clear();
            FHeldFile = false;
            return;
        }
        if (attempt < HeldAttempts) {
            FView.SetCell(front.row, "In use");
            const TWaiter::TClock::time_point until = TWaiter::TClock::now() + FHeldWait * (1 << attempt);
            while (!FEnd->Stopped() && FEnd->Waiter().Wait(until) != TWaiter::EWake::TimedOut) {
            }
            ++attempt;
            if (FEnd->Stopped()) continue;
        } else if (!FView.MessageBox(HeldFileMessage(front.name, FileHolders(front.copy->Target())), "Zelvor",
                                     TRunView::EBox::RetryCancel)) {
            FEnd->Stop();
            FView.EndProgram();
            continue;
        }
        const int row = front.row;
        const std::string done = std::to_string(front.copy->Size() / 1024) + " KB";
        FHeldFile = false;
        ReplaceFilesOnDisk();
        if (!FHeldFile) FView.SetCell(row, done);
    }
}

std::string HeldFileMessage(const std::string& name, const std::vector<std::string>& holders) {
    std::string by;
    for (std::size_t i = 0; i < holders.size(); ++i)
        by += (i == 0 ? " by " : i + 1 == holders.size() ? " and " : ", ") + holders[i];
    if (by.empty()) by = " by another program";
    return "\"" + name + "\" is in use" + by + ". Close " + (holders.size() > 1 ? "them" : "it") +
           ", then choose Retry; Cancel stops the update.";
}

// Waits until every fetched file has replaced its file, and then until the new names are on disk
// too. A stop does not end this wait: the files fetched before it still take their places, each once
// its flush has ended (no question holds them then: a stopped run asks none).
void TUpdateRun::WaitForReplacements() {
    for (;;) {
        ReplaceFilesOnDisk(FEnd->Stopped());
        SettleHeldFile();
        if (FFetched.empty()) break;
        FFetched.front().copy->HurryToDisk();
        FEnd->Waiter().Wait(std::nullopt);
    }
    // Files whose new names may not survive a power cut are no completed update. A replacement that
    // failed is the earlier failure.
    std::exception_ptr syncFailure;
    try {
        SyncRenamedFolders();
    } catch (...) {
        syncFailure = std::current_exception();
    }
    FEnd->RaiseFailure();
    if (syncFailure) std::rethrow_exception(syncFailure);
}

// The run completes once no question is open: whether to stop was asked while its last files took
// their places, the answer decides. A stop confirmed meanwhile ends it silently, nothing started.
void TUpdateRun::AwaitCompletion() {
    for (;;) {
        if (FEnd->Stopped()) Abort();
        if (FEnd->Complete()) return;
        FEnd->Waiter().Wait(std::nullopt);
    }
}

// Every fetched copy holds its file open until it is on disk: on a disk slower than the network, many
// small files would gather copies until no file could be opened any more. The next fetch waits
// until fewer than MostCopiesWaiting copies wait for the disk; a stop or a
// failed replacement ends the wait at once.
void TUpdateRun::WaitForRoomOnDisk() {
    for (;;) {
        ReplaceFilesOnDisk();
        SettleHeldFile();
        FEnd->RaiseIfEnded();
        if (FFetched.size() < MostCopiesWaiting) return;
        FFetched.front().copy->HurryToDisk();
        FEnd->Waiter().Wait(std::nullopt);
    }
}

// Which files are programs and, in format 2, each file's length and its block index's, from the
// manifest as it was loaded, once its digests are known to fit it, so that what is checked is exactly
// what is fetched. A build with public keys takes only a manifest signed by one of them. The digests
// and block indexes are the list's own, matched as it was read (in format 2 by the same rule, every one
// then required and checked).
TCheckedManifest TUpdateRun::CheckedManifest(const TRunList& list) const {
    if (list.DigestFault) std::rethrow_exception(list.DigestFault);
    if (list.ReleaseEntries.empty()) {
        // Format 1, with no section of format 2: judged on the list as it is held, a long list at no
        // cost beyond it.
        TCheckedManifest checked;
        checked.Programs = MatchExecutables(list.Entries, list.ExecutableEntries);
        if (!TrimBlanks(FPublicKey).empty())
            CheckManifestSignature(FPublicKey, list.Entries, list.Digests, list.SignatureEntries, checked.Programs);
        return checked;
    }
    const std::int64_t now =
        FNow ? FNow()
             : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Judged on the list as it is held, its digests and block indexes as they were matched: what the
    // check holds beyond the list is its canonical bytes, once.
    return CheckMatchedManifest({list.Entries, list.Digests, list.DigestFault, list.SignatureEntries,
                                 list.ExecutableEntries, list.BlockIndexes, list.BlockFault, list.ReleaseEntries,
                                 list.LengthEntries, list.BlockLengthEntries},
                                {FPublicKey, FProduct, FChannel}, now);
}

// The present copy becomes the backup, keeping its name until the new copy takes it over, so the
// target name always holds a whole file. The new copy keeps the present copy's permissions; a file
// that has none yet gets a program's where the manifest marks it as one, else the default mode.
void TUpdateRun::ReplaceFile(TNewFile& fetched, const std::string& name, bool program) {
    try {
        fetched.WaitOnDisk();
    } catch (const std::exception& e) {
        throw Exception("Unable to download " + name + ": " + e.what());
    }
    const std::string target = FProgramFolder + name;
    const TPresentCopy present = PresentCopy(target);
    // The present copy's mode goes onto the new copy before anything is touched: where that fails,
    // the file keeps its present copy and its backup name what it held. The copy mostly has it
    // already, given as it was completed (SetMode then costs nothing).
    if (const std::optional<unsigned> mode = ModeFor(present, program)) fetched.SetMode(*mode);
    // The backup keeps the copy from before the run: a file listed twice is backed up the first time
    // only (or not at all, when it was new), never as the copy this run has just fetched.
    const bool firstOfRun = FReplacedTargets.insert(NormalizedPath(target)).second;
    if (firstOfRun && present.Exists) {
        const std::string backup = BackupPath(name);
        int error = 0;
        // An older backup of that name goes (a folder of that name stays, and the backup fails); it
        // is looked for only when the name is found taken.
        bool kept = KeepAsBackup(target, backup, &error);
        if (!kept && error == EEXIST && FileExists(backup) && DeleteFile(backup)) kept = KeepAsBackup(target, backup, &error);
        if (!kept) {
            FView.EnableUpdate(true);
            throw Exception("Unable to create backup file \"" + backup + "\": " + SysErrorMessage(error));
        }
    }
    fetched.Commit(std::nullopt);
}

// The bits a new copy gets: the present copy's; for a file that has none yet, a program's where the
// manifest marks it as one, else none (the default mode stays).
std::optional<unsigned> TUpdateRun::ModeFor(const TPresentCopy& present, bool program) {
    if (present.Mode) return present.Mode;
    if (program) return ProgramFileMode();
    return std::nullopt;
}

std::string TUpdateRun::BackupPath(const std::string& name) const {
    return FProgramFolder + ChangeFileExt(name, ".BAK");
}
