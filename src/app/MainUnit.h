#pragma once
// The updater's one window: the file list, the progress gauge, two buttons and the HTTP client,
// and the update run (TUpdateRun) that its events start and stop and that shows itself in it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/BuildSettings.h"
#include "core/RunView.h"
#include "core/UpdateRun.h"
#include "platform/posix/Form.h"
#include "core/http/HttpClient.h"
#include "platform/Waiter.h"

class QFrame;
class QLabel;
class QPushButton;
class TGauge;
class TListView;

class TMainForm : public TForm, private TRunView {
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
    void SetRetryUnitForTesting(std::chrono::milliseconds unit) { FRun->SetRetryUnitForTesting(unit); }

    // The manifest entries, key=URL, in file order; entry i is the file of row i.
    const std::vector<std::string>& Entries() const { return FList.Entries; }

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

    // What the run shows and asks of the window (see TRunView).
    void ShowRow(int row) override;
    void SetCell(int row, const std::string& text) override;
    void SetGaugeMax(std::int64_t max) override;
    void SetGaugeProgress(std::int64_t progress) override;
    void EnableUpdate(bool enabled) override;
    bool MessageBox(const std::string& text, const std::string& caption, EBox kind) override;
    void EndProgram() override;
    std::function<void()> QueuedCall(std::function<void()> call) override;

    // Every wait of the run; while the run executes on the window's thread, its pump keeps the
    // window alive.
    TWaiter FWaiter;
    const std::string FUpdateBaseUrl;
    const std::string FProgramFolder;
    TRunList FList;  // the manifest as LoadFileList read it
    std::unique_ptr<TUpdateRun> FRun;
};
