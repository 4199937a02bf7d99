#pragma once
// The updater's one window: the file list, the progress gauge, two buttons and the HTTP client,
// and the update run (TUpdateRun) that its events start and stop and that shows itself in it. The
// run executes on a thread of its own, the transfers of the client with it; the window's thread only
// answers the window. What the run shows reaches the window as calls posted to its thread, at most
// one waiting at a time and about 60 a second at most, the latest value winning; a box the run asks
// for is a request to the window's thread that the run waits for.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/BuildSettings.h"
#include "core/RunLog.h"
#include "core/RunView.h"
#include "core/UpdateRun.h"
#include "core/http/HttpClient.h"
#include "platform/Controls.h"
#include "platform/Form.h"
#include "platform/Gauge.h"
#include "platform/ListView.h"
#include "platform/Waiter.h"

class TMainForm : public TForm, private TRunView {
public:
    // updateBaseUrl and publicKey are the build's own unless a test serves the update from elsewhere
    // or signs it with a key of its own.
    explicit TMainForm(std::string updateBaseUrl = UpdateBaseUrl, std::string publicKey = UpdatePublicKey);
    ~TMainForm() override;

    // The controls belong to the form; the client to the form as well.
    TPanel* Panel1;
    TImage* Image1;
    TButton* btn_Update;
    TButton* Btn_Cancel;
    TBevel* Bevel1;
    TListView* FileListView;
    THttpClient* IdHTTP1;
    TGauge* PB_Whole;

    // Test seam: the unit of the waits between attempts at a file (a second), so that a test of
    // retries does not wait for seconds.
    void SetRetryUnitForTesting(std::chrono::milliseconds unit) { FRun->SetRetryUnitForTesting(unit); }

    // Before Show: this copy was started with administrator rights by one that runs as the user, to
    // update the folder that one could not write (see TUpdateRun::HandOver).
    void SetElevated() {
        FElevated = true;
        FRun->SetElevated();
    }
    // The program's exit code once its loop has ended: 0, but for a copy with administrator rights
    // whose run did not complete with its box answered (1), which tells the copy that started it to
    // start nothing.
    int ExitCode() const { return FElevated && !FRun->StartDue() ? 1 : 0; }

    // Test seam: a hand-over to a copy with administrator rights of the test's own.
    void SetElevationForTesting(TUpdateRun::TElevate elevate) { FRun->SetElevationForTesting(std::move(elevate)); }

    // The manifest entries, key=URL, in file order; entry i is the file of row i.
    const TCompactStrings& Entries() const { return FList.Entries; }

    // The window's thread: a run's thread is under way, or has not yet reported its end (every call
    // it posted has run once this is false).
    bool Running() const { return FRunOn; }
    // Test seam: how many times what the run shows has reached the window's controls.
    int ViewUpdatesForTesting() const { return FViewUpdates; }
    // Test seam: how many texts of the "Downloads" cells the run has handed to the window.
    int CellChangesForTesting() const { return FCellChanges.load(); }

protected:
    void FormShow() override;
    void FormActivate() override;
    void FormClose(TCloseAction& Action) override;

private:
    void FormCreate();
    void btn_UpdateClick();
    void Btn_CancelClick();
    void IdHTTP1WorkBegin(TWorkMode AWorkMode, std::int64_t AWorkCountMax);
    void IdHTTP1Work(TWorkMode AWorkMode, std::int64_t AWorkCount);
    void IdHTTP1WorkEnd(TWorkMode AWorkMode);

    void LoadFileList();
    void RunUpdate();
    // The run's thread, from start to end; its failure goes to the window's thread, which shows it.
    void ExecuteRun();
    // The window's thread: the run's thread has ended.
    void RunEnded();
    // The window's thread: shows a box over the window; true for OK or Yes. The log has its text.
    bool ShowBox(const std::string& text, const std::string& caption, EBox kind);
    // A failure's box, in the log as the window shows it; false for the silent abort, which shows none.
    bool LogFailureBox(const std::exception_ptr& failure);

    // The run's thread: call runs on the window's thread after what the run showed before it.
    void PostToWindow(std::function<void()> call);
    // The window's thread: what is waiting in FPosted.
    void RunPostedCalls();
    // The window's thread: what the run showed since the last time reaches the controls. True when
    // there was something.
    bool ShowPendingView();
    // The window's thread: the latest view, then again every frame while the run shows more.
    void ShowViewEveryFrame();

    // What the run shows and asks of the window (see TRunView).
    void ShowRow(int row) override;
    void SetCell(int row, const std::string& text) override;
    // The run's thread: text goes to the window as row's cell.
    void ShowCell(int row, const std::string& text);
    void SetGaugeMax(std::int64_t max) override;
    void SetGaugeProgress(std::int64_t progress) override;
    void EnableUpdate(bool enabled) override;
    bool MessageBox(const std::string& text, const std::string& caption, EBox kind) override;
    void EndProgram() override;
    // Any thread but the window's: what the run shows changed; a view update is posted unless one is
    // waiting already.
    template <class F>
    void ChangeView(F&& change);

    const std::string FUpdateBaseUrl;
    const std::string FProgramFolder;
    std::unique_ptr<THttpClient> FHttpClient;  // IdHTTP1: waits through the run's waiter, outlives the run
    // The run log in the user's state folder: the run writes its events, the window the boxes it shows
    // and how each run ended.
    TLogFile FLogFile;
    TRunLog FLog;
    TRunList FList;  // the manifest as LoadFileList read it; unchanged while a run executes
    std::unique_ptr<TUpdateRun> FRun;

    // What the run showed and the window has not yet: only the latest of each.
    struct TPendingView {
        std::optional<int> Row;
        std::map<int, std::string> Cells;  // by row
        std::optional<std::int64_t> GaugeMax;
        std::optional<std::int64_t> GaugeProgress;
        std::optional<bool> UpdateEnabled;
        bool Empty() const {
            return !Row && Cells.empty() && !GaugeMax && !GaugeProgress && !UpdateEnabled;
        }
    };
    std::mutex FPostLock;
    TPendingView FPendingView;                   // under FPostLock
    bool FViewPosted = false;                    // under FPostLock: a view update is posted or due
    std::vector<std::function<void()>> FPosted;  // under FPostLock: calls for the window's thread
    std::function<void()> FPostView;             // posts ShowViewEveryFrame (any thread)
    std::function<void()> FPostCalls;            // posts RunPostedCalls (any thread)
    int FViewUpdates = 0;
    // The run's thread: the cell a transfer's work last showed, as its row and whole kibibytes; none
    // ({-1, -1}) once anything else may have been shown there.
    struct TWorkCell {
        int Row = -1;
        std::int64_t KiB = -1;
    };
    TWorkCell FWorkCell;
    std::atomic<int> FCellChanges{0};
    bool FRunOn = false;  // the window's thread: see Running
    bool FElevated = false;
    std::thread FWorker;  // the run's thread
};
