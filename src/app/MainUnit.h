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
    void IdHTTP1WorkBegin(TWorkMode AWorkMode, std::int64_t AWorkCountMax);
    void IdHTTP1Work(TWorkMode AWorkMode, std::int64_t AWorkCount);
    void IdHTTP1WorkEnd(TWorkMode AWorkMode);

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
    std::unique_ptr<THttpClient> FHttpClient;  // IdHTTP1: after the waiter it waits through, before the run
    TRunList FList;  // the manifest as LoadFileList read it
    std::unique_ptr<TUpdateRun> FRun;
};
