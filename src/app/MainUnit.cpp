#include "app/MainUnit.h"

#include <fstream>
#include <optional>
#include <unordered_map>

#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include "core/BlockIndex.h"
#include "core/CurrentCheck.h"
#include "core/DeltaFetch.h"
#include "core/LocalName.h"
#include "core/Manifest.h"
#include "core/ResumeRecord.h"
#include "core/RetryPolicy.h"
#include "platform/posix/Application.h"
#include "platform/Digest.h"
#include "platform/FileOps.h"
#include "platform/FolderLock.h"
#include "core/IniFile.h"
#include "platform/posix/Gauge.h"
#include "core/http/HttpResume.h"
#include "platform/posix/ListView.h"
#include "platform/Shell.h"
#include "base/SysUtils.h"

namespace {

template <class T>
T* Component(QWidget* owner, const char* name, int left, int top, int width, int height) {
    auto* component = new T(owner);
    component->setObjectName(QString::fromLatin1(name));
    component->setGeometry(left, top, width, height);
    return component;
}

QPushButton* Button(QWidget* owner, const char* name, const char* caption, int left, int top) {
    auto* button = Component<QPushButton>(owner, name, left, top, 97, 30);
    button->setText(QString::fromLatin1(caption));
    // Neither button is the window's default: Enter and Esc press one only when it has the focus.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

}  // namespace

TMainForm::TMainForm(std::string updateBaseUrl, std::string publicKey)
    : FUpdateBaseUrl(std::move(updateBaseUrl)),
      FPublicKey(std::move(publicKey)),
      FProgramFolder(ExtractFilePath(Application->ExeName())) {
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Zelvor Update"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    setFont(font);
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);
    SetClientSizeCentred(426, 246);

    Panel1 = Component<QFrame>(this, "Panel1", 8, 8, 115, 229);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(1);
    Image1 = Component<QLabel>(Panel1, "Image1", 1, 1, 113, 227);
    Image1->setPixmap(QPixmap(QStringLiteral(":/SidePicture")));
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    btn_Update = Button(this, "btn_Update", "Update", 216, 208);
    Btn_Cancel = Button(this, "Btn_Cancel", "Close", 320, 208);
    Bevel1 = Component<QFrame>(this, "Bevel1", 128, 200, 289, 2);
    Bevel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Bevel1->setLineWidth(1);
    FileListView = Component<TListView>(this, "FileListView", 128, 8, 289, 161);
    FileListView->AddColumn(QStringLiteral("File Name"), 188);
    FileListView->AddColumn(QStringLiteral("Downloads"), 80, Qt::AlignRight);
    IdHTTP1 = new THttpClient(this);
    IdHTTP1->setObjectName(QStringLiteral("IdHTTP1"));
    PB_Whole = Component<TGauge>(this, "PB_Whole", 128, 176, 289, 17);
    PB_Whole->SetForeColor(QColor(0, 128, 64));
    PB_Whole->SetBackColor(Qt::white);

    setTabOrder(btn_Update, Btn_Cancel);
    setTabOrder(Btn_Cancel, FileListView);

    IdHTTP1->Request.ContentType = "text/html";
    IdHTTP1->Request.Accept = "text/html, */*";
    IdHTTP1->Request.UserAgent = "Mozilla/3.0 (compatible; Indy Library)";
    IdHTTP1->StallLimit = std::chrono::seconds(UpdateStallSeconds);
    IdHTTP1->LowSpeedBytes = static_cast<std::uint64_t>(UpdateLowSpeedBytes);
    IdHTTP1->LowSpeedTime = std::chrono::seconds(UpdateLowSpeedSeconds);

    connect(btn_Update, &QPushButton::clicked, this, [this] { Application->Protect([this] { btn_UpdateClick(); }); });
    connect(Btn_Cancel, &QPushButton::clicked, this, [this] { Application->Protect([this] { Btn_CancelClick(); }); });
    IdHTTP1->OnWorkBegin = [this](QObject* s, TWorkMode m, std::int64_t max) { IdHTTP1WorkBegin(s, m, max); };
    IdHTTP1->OnWork = [this](QObject* s, TWorkMode m, std::int64_t count) { IdHTTP1Work(s, m, count); };
    IdHTTP1->OnWorkEnd = [this](QObject* s, TWorkMode m) { IdHTTP1WorkEnd(s, m); };

    FormCreate();
}

TMainForm::~TMainForm() = default;

void TMainForm::FormCreate() {
    FCurrentIndex = 0;
    FEntries.clear();
}

void TMainForm::FormShow() {
    try {
        LoadFileList();
    } catch (const EFOpenError&) {
        // Without a manifest there is nothing to update: the program ends once the user has read why.
        Application->Terminate();
        throw;
    }
}

void TMainForm::FormActivate() { RunUpdate(); }

void TMainForm::btn_UpdateClick() { RunUpdate(); }

void TMainForm::Btn_CancelClick() { close(); }

// ---- The manifest and the file list ----------------------------------------------------------

void TMainForm::LoadFileList() {
    FListLoaded = false;
    const TIniFile ini(FProgramFolder + "Update.ini");
    ini.ReadSectionValues("HTTP", FEntries);
    ini.ReadSectionValues("SHA256", FDigestEntries);
    ini.ReadSectionValues("Signature", FSignatureEntries);
    ini.ReadSectionValues("Blocks", FBlockEntries);
    ini.ReadSectionValues("Executable", FExecutableEntries);
    FileListView->Clear();
    for (const std::string& entry : FEntries)
        FileListView->AddItem(LocalNameOf(EntryValue(entry), FUpdateBaseUrl).caption);
    FListLoaded = true;
}

// ---- The update run --------------------------------------------------------------------------

void TMainForm::RunUpdate() {
    // The button comes back when a replacement fails, while the run still winds down.
    if (FRunning) return;
    FRunning = true;
    struct Running {
        bool& running;
        ~Running() { running = false; }
    } running{FRunning};
    FAborted = false;  // the one place a stop is forgotten: a confirmed stop holds for the whole run
    FCompleted = false;
    FReplaceFailure = nullptr;
    PB_Whole->SetProgress(0);
    btn_Update->setEnabled(false);
    if (!FListLoaded) Abort();  // why the manifest could not be read has been shown already
    // One run per program folder: a second updater would remove this one's partial copies and fetch
    // the same files. It touches nothing and ends once the user has read why. Where no lock file can
    // be made at all (a read-only folder), nothing can be written either, and the run says why.
    std::optional<TFolderLock> lock(std::in_place, FProgramFolder);
    if (lock->State() == TFolderLock::lsHeldElsewhere) {
        Application->Terminate();
        throw Exception("An update is already running in this folder");
    }
    std::vector<bool> programs;
    const std::vector<std::string> digests = CheckedDigests(programs);
    const std::vector<std::string> indexes = MatchBlockIndexes(FEntries, FBlockEntries);
    const int n = FileListView->ItemCount();
    // The updater never starts itself as the program: that would run this manifest once more. Its
    // own executable is told by what the first name holds before this process replaced anything
    // there, so a new copy of the updater that took that name is still known for what it is.
    if (n > 0 && IsOwnExecutable(FProgramFolder + FileListView->Caption(0))) FFirstIsSelf = true;
    // Before anything is touched, the list is judged whole: an entry whose URL the run cannot fetch
    // as a file of the program folder refuses it, naming the first such entry, so that no run stops
    // halfway on a list it could never finish. Every row's caption is then its file's local name.
    TInsideFolder inside(FProgramFolder);
    for (int index = 0; index < n; ++index) {
        CheckFileEntry(FEntries[index], FUpdateBaseUrl);
        const std::string name = FileListView->Caption(index);
        if (!inside(name))
            throw Exception("Unable to update \"" + name + "\": the name leads outside the program folder");
    }
    // Every partial copy that an interrupted run left behind goes, also of files this run may not
    // reach, but for those whose record says how much of them a fetch of the same URL can go on with.
    std::vector<bool> goesOn(n, false);  // a partial copy is kept: the fetch asks for its rest
    TLeftoverScan leftoverScan;
    for (int index = 0; index < n; ++index) {
        const std::string target = FProgramFolder + FileListView->Caption(index);
        if (!leftoverScan.MayHave(target)) continue;
        const std::optional<TResumeRecord> record = ReadResumeRecord(target);
        const std::optional<std::uint64_t> size = PartialFileSize(target);
        if (!record || !record->IsOf(EntryValue(FEntries[index]), digests[index]) || !size || *size < record->OnDisk) {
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
    TCurrentCheck current(static_cast<std::size_t>(n), CurrentCheckItems(digests), Application->QueuedCall(this, [] {}));
    // The client may ask for files whole ahead of their turn: those this run fetches with a plain
    // request, in list order, as far as that is known. It stops at a file whose present copy the check
    // has not read yet, at one that goes on from its partial copy, and at one that may be assembled
    // from its blocks, whose requests go alone; files that are current need no request. It stops too
    // at a file without a digest: answers ahead are matched to their requests by their order alone,
    // and only a digest shows that a server or a middlebox did not mix them up. Whatever ends the run
    // drops the answers still on their way, so no file after the one it ended at is touched.
    IdHTTP1->BeginRun();
    int expected = 0;  // the rows before this one are expected or need no plain request
    // Far more rows than the client sends requests ahead for: a list of 100,000 files is not copied
    // into the client's plan at once.
    constexpr int kRowsAhead = 256;
    const auto expectAhead = [&](int from) {
        for (expected = std::max(expected, from); expected < n && expected < from + kRowsAhead; ++expected) {
            const TCurrentCheck::TVerdict verdict = current.Verdict(static_cast<std::size_t>(expected));
            if (verdict == TCurrentCheck::cvPending) break;
            if (verdict == TCurrentCheck::cvCurrent) continue;
            if (digests[expected].empty() || goesOn[expected] || !indexes[expected].empty()) break;
            IdHTTP1->ExpectGet(EntryValue(FEntries[expected]));
        }
    };
    struct Unexpect {
        THttpClient* client;
        ~Unexpect() { client->ForgetExpected(); }
    } unexpect{IdHTTP1};
    try {
        for (int index = 0; index < n; ++index) {
            FCurrentIndex = index;
            FileListView->ShowRow(index);
            PB_Whole->SetProgress(0);
            const std::string name = FileListView->Caption(index);
            // A file that already holds its new version is left as it is, leftovers of it aside.
            if (AwaitVerdict(current, index) == TCurrentCheck::cvCurrent) {
                DiscardPartialFile(FProgramFolder + name);
                DiscardResumeRecord(FProgramFolder + name);
                FileListView->SetSubItem(index, 0, "Up to date");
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
            if (FAborted) Abort();  // confirmed while the window was alive in a wait above
            expectAhead(index);
            FFetched.push_back(
                {DownloadFile(FEntries[index], digests[index], indexes[index], name), name, programs[index]});
            ReplaceFilesOnDisk();
            RaiseReplaceFailure();
        }
    } catch (...) {
        // A fetch that failed or was stopped leaves the files before it replaced, as if each had
        // been replaced the moment it arrived. A failure among those replacements is the earlier one.
        WaitForReplacements();
        throw;
    }
    WaitForReplacements();
    if (FAborted) Abort();  // stopped while the last copies went to disk: nothing is started
    FCompleted = true;
    lock.reset();  // the folder is done with; what is started may start an updater of its own
    Application->MessageBox("OK, Update Completed!\r\rClick OK Button to run now?", "Zelvor",
                            MB_ICONINFORMATION | MB_OK);
    Application->Terminate();
    if (n > 0 && !FFirstIsSelf) ShellOpen(FProgramFolder + FileListView->Caption(0), [] { Application->ProcessMessages(); });
}

// What the check of present copies looks at: every file with a digest, but for the second and later
// listing of a target, which by then holds what this run fetched for it rather than what it holds now.
std::vector<std::pair<std::size_t, TCurrentCheck::TItem>> TMainForm::CurrentCheckItems(const std::vector<std::string>& digests) const {
    const int n = FileListView->ItemCount();
    std::vector<std::pair<std::size_t, TCurrentCheck::TItem>> items;
    // Only files with a digest are read: only their targets are kept, each with the first row that
    // names it, so that a long list without digests costs nothing here.
    std::unordered_map<std::string, int> firstRow;
    for (int index = 0; index < n; ++index)
        if (!digests[index].empty()) firstRow.emplace(NormalizedPath(FProgramFolder + FileListView->Caption(index)), -1);
    if (firstRow.empty()) return items;
    for (int index = 0; index < n; ++index) {
        const std::string target = FProgramFolder + FileListView->Caption(index);
        const auto first = firstRow.find(NormalizedPath(target));
        if (first == firstRow.end() || first->second >= 0) continue;
        first->second = index;
        if (!digests[index].empty()) items.push_back({static_cast<std::size_t>(index), {target, digests[index]}});
    }
    return items;
}

// The check's verdict on the file of row index, waited for with the window alive; a stop ends the wait.
TCurrentCheck::TVerdict TMainForm::AwaitVerdict(const TCurrentCheck& check, int index) {
    for (;;) {
        // First the stop: one confirmed while the verdict arrived ends the run all the same.
        if (FAborted) Abort();
        RaiseReplaceFailure();
        const TCurrentCheck::TVerdict verdict = check.Verdict(static_cast<std::size_t>(index));
        if (verdict != TCurrentCheck::cvPending) return verdict;
        Application->HandleMessage();
    }
}

// Replaces, in list order, each fetched file whose new copy has reached the disk, stopping at the
// first that is not there yet. It runs after every fetch and whenever a copy reaches the disk, then
// also in the middle of the next fetch, so each file is in place moments after it arrived. A failure
// ends the run: no file behind the failing one is replaced, the fetch under way stops, and the run
// raises the failure.
void TMainForm::ReplaceFilesOnDisk() {
    if (FReplaceFailure) return;
    try {
        while (!FFetched.empty() && FFetched.front().copy->OnDisk()) {
            ReplaceFile(*FFetched.front().copy, FFetched.front().name, FFetched.front().program);
            FFetched.pop_front();
        }
    } catch (...) {
        FReplaceFailure = std::current_exception();
        FFetched.clear();
        if (IdHTTP1->Busy()) IdHTTP1->Disconnect();
    }
}

void TMainForm::RaiseReplaceFailure() {
    if (FReplaceFailure) std::rethrow_exception(FReplaceFailure);
}

// Waits until every fetched file has replaced its file, keeping the window alive, and then until
// the new names are on disk too.
void TMainForm::WaitForReplacements() {
    for (;;) {
        ReplaceFilesOnDisk();
        if (FFetched.empty()) break;
        Application->HandleMessage();
    }
    // Files whose new names may not survive a power cut are no completed update. A replacement that
    // failed is the earlier failure.
    std::exception_ptr syncFailure;
    try {
        SyncRenamedFolders();
    } catch (...) {
        syncFailure = std::current_exception();
    }
    RaiseReplaceFailure();
    if (syncFailure) std::rethrow_exception(syncFailure);
}

// Every fetched copy holds its file open until it is on disk: on a disk slower than the network, many
// small files would gather copies until no file could be opened any more. The next fetch waits,
// with the window alive, until fewer than MostCopiesWaiting copies wait for the disk; a stop or a
// failed replacement ends the wait at once.
void TMainForm::WaitForRoomOnDisk() {
    for (;;) {
        ReplaceFilesOnDisk();
        RaiseReplaceFailure();
        if (FAborted) Abort();
        if (FFetched.size() < MostCopiesWaiting) return;
        Application->HandleMessage();
    }
}

// The digest each file must match ("" for none), and which files are programs, from the manifest as
// it was loaded, so that what is checked is exactly what is fetched. A build with a public key takes
// only a manifest it signed.
std::vector<std::string> TMainForm::CheckedDigests(std::vector<bool>& programs) const {
    const std::vector<std::string> digests = MatchDigests(FEntries, FDigestEntries);
    programs = MatchExecutables(FEntries, FExecutableEntries);
    if (!FPublicKey.empty()) CheckManifestSignature(FPublicKey, FEntries, digests, FSignatureEntries, programs);
    return digests;
}

// Fetches the file of entry into a new copy beside its target and returns it complete and on its way
// to disk; with a digest, only a copy whose bytes match it. The target itself is not touched: a failed,
// stopped or refused fetch leaves the present copy in place. An attempt that fails on its way (the
// network, a busy server) is tried again as FRetryPolicy says, the row showing that it waits.
// A file with a digest and a block index whose present copy differs is first assembled from the blocks
// that copy holds and those fetched (see TDeltaFetch); where that cannot be done, or its result does
// not match the digest, the file comes whole as any other, without a word.
std::unique_ptr<TNewFile> TMainForm::DownloadFile(const std::string& entry, const std::string& digest,
                                                  const std::string& indexDigest, const std::string& name) {
    const std::string target = FProgramFolder + name;
    const std::string url = EntryValue(entry);
    // A partial copy that an earlier run left, with its record, goes on where that run's bytes on
    // disk end.
    std::optional<TResumeRecord> record = ReadResumeRecord(target);
    // Without one, the run's start has removed whatever was at the record's names.
    const bool recorded = record.has_value();
    if (record && !record->IsOf(url, digest)) record.reset();
    // Outside the protection below: a target that cannot be created is the file error as it stands.
    auto stream = std::make_unique<TNewFile>(target, record ? std::optional<std::uint64_t>(record->OnDisk) : std::nullopt);
    THttpResume resume;
    TResumeRecorder recorder(*stream, url, digest, resume, recorded);
    // Every byte of the copy passes the digest and the count, across attempts and runs, so that a
    // copy resumed where an attempt left it is checked whole.
    TCountingStream counted(recorder);
    std::optional<TSha256Stream> hashed;
    if (!digest.empty()) hashed.emplace(counted);
    TStream& sink = hashed ? static_cast<TStream&>(*hashed) : counted;
    const auto empty = [&] {
        stream->Truncate();
        recorder.Emptied();
        counted.ResetCount();
        if (hashed) hashed->Reset();
    };
    const bool goOn = record && stream->Size() == record->OnDisk && record->OnDisk > 0;
    if (goOn) {
        if (hashed) HashFirstBytes(*stream, *hashed);
        counted.SetCount(record->OnDisk);
        resume.GoOn(record->OnDisk, record->Validator, record->Length);
    } else if (stream->Size() > 0) {
        empty();
    }
    TRetryPolicy retry(FRetryUnit);
    unsigned long long mostBytes = counted.Count();  // the most body bytes the copy has held
    bool wholeAfterMismatch = false;
    struct Detach {
        THttpClient* client;
        ~Detach() { client->OnAnswer = nullptr; }
    } detach{IdHTTP1};
    // Whatever ends the fetch but a stop or a copy known to be wrong leaves a copy that can be
    // resumed for a later run.
    const auto fail = [&](const std::exception& cause, bool forGood) {
        if (forGood || FAborted || !recorder.Leave()) recorder.Drop();
        RaiseDownloadFailure(stream, name, cause);
    };
    if (hashed && !goOn && !indexDigest.empty()) {
        if (FAborted || FReplaceFailure) fail(Exception("stopped"), false);
        try {
            if (FetchDelta({url, url + BlockIndexSuffix, indexDigest, target}, sink, retry) &&
                hashed->HexDigest() == digest) {
                recorder.Drop();
                stream->Finish(Application->QueuedCall(this, [this] { ReplaceFilesOnDisk(); }));
                return stream;
            }
        } catch (const EAbort&) {
            throw;
        } catch (const std::exception& e) {
            fail(e, false);
        }
        if (FAborted || FReplaceFailure) fail(Exception("stopped"), false);
        empty();
        mostBytes = 0;
    }
    IdHTTP1->OnAnswer = [&](const THttpAnswer& answer) {
        if (resume.TakeAnswer(answer)) empty();
    };
    for (;;) {
        // A stop confirmed outside a request (while the window was alive in a wait of the run)
        // ends the fetch before its request goes.
        if (FAborted || FReplaceFailure) fail(Exception("stopped"), false);
        try {
            IdHTTP1->Get(url, sink, resume.Range());
        } catch (const EHttpError& e) {
            std::optional<std::chrono::milliseconds> wait;
            if (!FAborted && !FReplaceFailure && resume.AfterFailure(e, counted.Count())) {
                wait = retry.AfterFailure(counted.Count() > mostBytes, e.RetryAfter());
                mostBytes = std::max(mostBytes, counted.Count());
            }
            if (wait) WaitBeforeRetry(*wait);
            if (!wait || FAborted || FReplaceFailure) fail(e, false);
            if (resume.EmptyFirst() || !resume.Range()) empty();
            continue;
        } catch (const EAbort&) {
            throw;
        } catch (const std::exception& e) {
            fail(e, false);
        }
        if (hashed && hashed->HexDigest() != digest) {
            // An answer on a pipelined connection that is not the file may be another request's.
            IdHTTP1->StopPipelining();
            // Bytes resumed onto a copy may not be the file's after all: once, the file comes whole.
            if (resume.Resumed() && !wholeAfterMismatch) {
                wholeAfterMismatch = true;
                resume.Forget();
                empty();
                continue;
            }
            fail(Exception("checksum mismatch"), true);
        }
        recorder.Drop();
        stream->Finish(Application->QueuedCall(this, [this] { ReplaceFilesOnDisk(); }));
        return stream;
    }
}

// Assembles the new copy from the present copy and the file's block index, in the window's loop: the
// bar runs over the new file's length, the row shows the kilobytes received, a stop ends it. Waits
// between attempts at a span as at any fetch, with the file's own retry policy. False: fetch it whole.
bool TMainForm::FetchDelta(TDeltaFetch::TSource source, TStream& sink, TRetryPolicy& retry) {
    TDeltaFetch delta(
        *IdHTTP1, std::move(source), sink,
        [this] {
            Application->ProcessMessages();
            if (FAborted) Abort();
            RaiseReplaceFailure();
            ShowDeltaProgress();
        },
        [this, &retry](const EHttpError& failure, bool newBytes) {
            if (FAborted || FReplaceFailure) return false;
            const std::optional<std::chrono::milliseconds> wait = retry.AfterFailure(newBytes, failure.RetryAfter());
            if (!wait) return false;
            WaitBeforeRetry(*wait);
            return !FAborted && !FReplaceFailure;
        });
    FDelta = &delta;
    struct Done {
        const TDeltaFetch*& delta;
        ~Done() { delta = nullptr; }
    } done{FDelta};
    const bool assembled = delta.Fetch();
    if (assembled) ShowDeltaProgress();
    return assembled;
}

void TMainForm::ShowDeltaProgress() {
    if (!FDelta) return;
    PB_Whole->SetMaxValue(static_cast<std::int64_t>(FDelta->Length()));
    PB_Whole->SetProgress(static_cast<std::int64_t>(FDelta->Written()));
    FileListView->SetSubItem(FCurrentIndex, 0, std::to_string(FDelta->Received() / 1024) + " KB");
}

// Feeds the copy's first bytes, left by an earlier run, to the digest, keeping the window alive; a
// confirmed stop ends it early (the digest is then of no use).
void TMainForm::HashFirstBytes(const TNewFile& copy, TSha256Stream& digest) {
    std::ifstream in(copy.PartialName(), std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint64_t left = copy.Size();
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        if (!in.read(block.data(), static_cast<std::streamsize>(want))) throw Exception("the partial copy cannot be read");
        digest.HashOnly(block.data(), want);
        left -= want;
        Application->ProcessMessages();
        if (FAborted) return;  // the fetch ends before its request, and the copy and its record go
    }
}

// Why a fetch ended, as the run reports it: a replacement that failed meanwhile, a stop (silently),
// or the fetch's own cause. The new copy goes first.
void TMainForm::RaiseDownloadFailure(std::unique_ptr<TNewFile>& stream, const std::string& name,
                                     const std::exception& cause) {
    stream.reset();
    RaiseReplaceFailure();  // what stopped this fetch
    if (FAborted) Abort();
    throw Exception("Unable to download " + name + ": " + cause.what());
}

// The pause before the next attempt at the file of the current row: the row says so, the bar keeps
// its place, and the window answers throughout; a confirmed stop ends it at once.
void TMainForm::WaitBeforeRetry(std::chrono::milliseconds wait) {
    FileListView->SetSubItem(FCurrentIndex, 0, "Retrying\xE2\x80\xA6");
    bool due = false;
    QTimer timer;
    timer.setSingleShot(true);
    // Never shorter than asked: a coarse timer may fire up to 5 % early, and a server's Retry-After
    // is a floor.
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, [&due] { due = true; });
    timer.start(wait);
    while (!due && !FAborted && !FReplaceFailure) Application->HandleMessage();
}

// The present copy becomes the backup, keeping its name until the new copy takes it over, so the
// target name always holds a whole file. The new copy keeps the present copy's permissions; a file
// that has none yet gets a program's where the manifest marks it as one, else the default mode.
void TMainForm::ReplaceFile(TNewFile& fetched, const std::string& name, bool program) {
    try {
        fetched.WaitOnDisk();
    } catch (const std::exception& e) {
        throw Exception("Unable to download " + name + ": " + e.what());
    }
    const std::string target = FProgramFolder + name;
    // The present copy's mode goes onto the new copy before anything is touched: where that fails,
    // the file keeps its present copy and its backup name what it held.
    if (const std::optional<unsigned> mode = FileMode(target)) fetched.SetMode(*mode);
    else if (program) fetched.SetMode(ProgramFileMode());
    // The backup keeps the copy from before the run: a file listed twice is backed up the first time
    // only (or not at all, when it was new), never as the copy this run has just fetched.
    const bool firstOfRun = FReplacedTargets.insert(NormalizedPath(target)).second;
    if (firstOfRun && FileExists(target)) {
        const std::string backup = BackupPath(name);
        if (FileExists(backup)) DeleteFile(backup);
        int error = 0;
        if (!KeepAsBackup(target, backup, &error)) {
            btn_Update->setEnabled(true);
            throw Exception("Unable to create backup file \"" + backup + "\": " + SysErrorMessage(error));
        }
    }
    fetched.Commit(std::nullopt);
}

std::string TMainForm::BackupPath(const std::string& name) const {
    return FProgramFolder + ChangeFileExt(name, ".BAK");
}

// ---- Progress and stopping -------------------------------------------------------------------

void TMainForm::IdHTTP1WorkBegin(QObject*, TWorkMode, std::int64_t AWorkCountMax) {
    try {
        // A stop confirmed before this body began still holds: only the start of a run clears it.
        if (FAborted) IdHTTP1->Disconnect();
        // An assembled copy shows its own progress: the new file's length, not the answer's.
        if (FDelta) ShowDeltaProgress();
        else PB_Whole->SetMaxValue(AWorkCountMax > 0 ? AWorkCountMax : 0);
    } catch (...) {
    }
}

void TMainForm::IdHTTP1Work(QObject*, TWorkMode, std::int64_t AWorkCount) {
    try {
        Application->ProcessMessages();
        if (FAborted) IdHTTP1->Disconnect();
        if (FDelta) {
            ShowDeltaProgress();
            return;
        }
        PB_Whole->SetProgress(AWorkCount);
        FileListView->SetSubItem(FCurrentIndex, 0, std::to_string(AWorkCount / 1024) + " KB");
    } catch (...) {
    }
}

void TMainForm::IdHTTP1WorkEnd(QObject*, TWorkMode) {
    if (FAborted) Abort();
}

void TMainForm::FormClose(TCloseAction& Action) {
    // Once the run has completed there is nothing left to stop, also while the program is started.
    if (btn_Update->isEnabled() || FCompleted) {
        Action = TCloseAction::caFree;
        return;
    }
    if (Application->MessageBox("File not download Completed, Aborted\xEF\xBC\x9F", "Zelvor",
                                MB_ICONQUESTION | MB_YESNO) == IDYES) {
        FAborted = true;
        Action = TCloseAction::caFree;
        // Ends the fetch at once, also while the client still waits for the server to answer.
        IdHTTP1->Disconnect();
    } else {
        Action = TCloseAction::caNone;
    }
}
