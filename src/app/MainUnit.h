#pragma once
// The updater's one window: the file list, the progress gauge, two buttons and the HTTP client,
// and the update run that its events drive.
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/BuildSettings.h"
#include "core/CurrentCheck.h"
#include "core/DeltaFetch.h"
#include "platform/posix/Form.h"
#include "core/http/HttpClient.h"
#include "platform/Waiter.h"

class QFrame;
class QLabel;
class QPushButton;
class TGauge;
class TListView;
class TNewFile;
class TRetryPolicy;
class TSha256Stream;

class TMainForm : public TForm {
    Q_OBJECT
public:
    // updateBaseUrl and publicKey are the build's own unless a test serves the update from elsewhere
    // or signs it with a key of its own.
    explicit TMainForm(std::string updateBaseUrl = UpdateBaseUrl, std::string publicKey = UpdatePublicKey);
    ~TMainForm() override;

    QFrame* Panel1;
    QLabel* Image1;
    QPushButton* btn_Update;
    QPushButton* Btn_Cancel;
    QFrame* Bevel1;
    TListView* FileListView;
    THttpClient* IdHTTP1;
    TGauge* PB_Whole;

    // Test seam: the unit of the waits between attempts at a file (a second), so that a test of
    // retries does not wait for seconds.
    void SetRetryUnitForTesting(std::chrono::milliseconds unit) { FRetryUnit = unit; }

    // The manifest entries, key=URL, in file order; entry i is the file of row i.
    const std::vector<std::string>& Entries() const { return FEntries; }

protected:
    void FormShow() override;
    void FormActivate() override;
    void FormClose(TCloseAction& Action) override;

private:
    void FormCreate();
    void btn_UpdateClick();
    void Btn_CancelClick();
    void IdHTTP1WorkBegin(QObject* Sender, TWorkMode AWorkMode, std::int64_t AWorkCountMax);
    void IdHTTP1Work(QObject* Sender, TWorkMode AWorkMode, std::int64_t AWorkCount);
    void IdHTTP1WorkEnd(QObject* Sender, TWorkMode AWorkMode);

    void LoadFileList();
    void RunUpdate();
    std::vector<std::string> CheckedDigests(std::vector<bool>& programs) const;
    std::vector<std::pair<std::size_t, TCurrentCheck::TItem>> CurrentCheckItems(const std::vector<std::string>& digests) const;
    TCurrentCheck::TVerdict AwaitVerdict(const TCurrentCheck& check, int index);
    std::unique_ptr<TNewFile> DownloadFile(const std::string& entry, const std::string& digest,
                                           const std::string& indexDigest, const std::string& name);
    bool FetchDelta(TDeltaFetch::TSource source, TStream& sink, TRetryPolicy& retry);
    void ShowDeltaProgress();
    [[noreturn]] void RaiseDownloadFailure(std::unique_ptr<TNewFile>& stream, const std::string& name,
                                           const std::exception& cause);
    void WaitBeforeRetry(std::chrono::milliseconds wait);
    void HashFirstBytes(const TNewFile& copy, TSha256Stream& digest);
    void ReplaceFile(TNewFile& fetched, const std::string& name, bool program);
    void ReplaceFilesOnDisk();
    void RaiseReplaceFailure();
    void WaitForReplacements();
    void WaitForRoomOnDisk();
    std::string BackupPath(const std::string& name) const;

    // Every wait of the run; while the run executes on the window's thread, its pump keeps the
    // window alive.
    TWaiter FWaiter;
    const std::string FUpdateBaseUrl;
    const std::string FPublicKey;
    const std::string FProgramFolder;
    std::int32_t FCurrentIndex = 0;
    std::vector<std::string> FEntries;
    std::vector<std::string> FDigestEntries;     // [SHA256], key=digest
    std::vector<std::string> FSignatureEntries;  // [Signature]
    std::vector<std::string> FBlockEntries;      // [Blocks], key=SHA-256 of the file's block index
    std::vector<std::string> FExecutableEntries; // [Executable], key=1 for a program
    const TDeltaFetch* FDelta = nullptr;         // the copy being assembled, for its progress
    // Files fetched in this run whose new copies are still on their way to disk, in list order. Each
    // replaces its file once its copy is there, and never before the files ahead of it.
    struct TFetchedFile {
        std::unique_ptr<TNewFile> copy;
        std::string name;
        bool program = false;  // marked in [Executable]: a new file gets a program's mode
    };
    std::deque<TFetchedFile> FFetched;
    static constexpr std::size_t MostCopiesWaiting = 64;  // at most this many in FFetched
    std::exception_ptr FReplaceFailure;  // why a replacement failed; it ends the run
    std::set<std::string> FReplacedTargets;  // the targets this run has replaced, by normalized path
    std::chrono::milliseconds FRetryUnit{1000};
    bool FRunning = false;
    bool FAborted = false;     // a stop was confirmed: set until the next run starts
    bool FCompleted = false;   // the run has completed: closing the window asks nothing
    bool FFirstIsSelf = false; // the first file is this updater's own executable: it is never started
    bool FListLoaded = false;  // the manifest was read; a run never starts from one that was not
};
