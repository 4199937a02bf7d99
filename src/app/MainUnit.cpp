#include "app/MainUnit.h"

#include <atomic>
#include <exception>

#include "base/SysUtils.h"
#include "core/IniFile.h"
#include "core/LocalName.h"
#include "core/Manifest.h"
#include "platform/FileOps.h"
#include "platform/Application.h"

namespace {

template <class T>
T* Component(TControl& owner, const char* name, int left, int top, int width, int height) {
    T* component = owner.Add<T>();
    component->SetName(name);
    component->SetBounds(left, top, width, height);
    return component;
}

// Neither button is the window's default or its cancel button (no TButton is): Enter or the space
// bar press one only when it has the focus, Esc neither.
TButton* Button(TControl& owner, const char* name, const char* caption, int left, int top) {
    TButton* button = Component<TButton>(owner, name, left, top, 97, 30);
    button->SetCaption(caption);
    return button;
}

}  // namespace

TMainForm::TMainForm(std::string updateBaseUrl, std::string publicKey)
    : FUpdateBaseUrl(std::move(updateBaseUrl)),
      FProgramFolder(ExtractFilePath(Application->ExeName())),
      FLogFile(TLogFile::DefaultPath()),
      FLog(&FLogFile) {
    SetName("MainForm");
    SetCaption("Zelvor Update");
    SetBorderIcons(biSystemMenu | biMinimize);
    SetFont({{"MS Sans Serif", "Microsoft Sans Serif"}, 11});
    SetClientSizeCentred(426, 246);

    Panel1 = Component<TPanel>(*this, "Panel1", 8, 8, 115, 229);
    Image1 = Component<TImage>(*Panel1, "Image1", 1, 1, 113, 227);
    Image1->SetPicture("SidePicture");
    // The picture says nothing a reader needs: it is named as the maker's sign, no more.
    Image1->SetAccessibleName("Zelvor");
    Image1->SetAccessibleDescription("The Zelvor sign over a downward arrow");
    btn_Update = Button(*this, "btn_Update", "Update", 216, 208);
    Btn_Cancel = Button(*this, "Btn_Cancel", "Close", 320, 208);
    Bevel1 = Component<TBevel>(*this, "Bevel1", 128, 200, 289, 2);
    FileListView = Component<TListView>(*this, "FileListView", 128, 8, 289, 161);
    FileListView->AddColumn("File Name", 188);
    FileListView->AddColumn("Downloads", 80, TAlignment::taRightJustify);
    // A screen reader names the list and the gauge so, reads the rows under the columns' captions,
    // the figure of the gauge as it moves, and the row of the file that is coming as it is selected.
    FileListView->SetAccessibleName("Files");
    FileListView->SetAccessibleDescription("The files of the update and what each has downloaded");
    // Made without a waiter: the run hands it its own for each run.
    FHttpClient = std::make_unique<THttpClient>();
    IdHTTP1 = FHttpClient.get();
    AddComponent("IdHTTP1", IdHTTP1);
    PB_Whole = Component<TGauge>(*this, "PB_Whole", 128, 176, 289, 17);
    PB_Whole->SetForeColor({0, 128, 64});
    PB_Whole->SetBackColor(clWhite);
    PB_Whole->SetAccessibleName("Progress");
    PB_Whole->SetAccessibleDescription("How much of the current file has arrived");

    SetTabOrder({btn_Update, Btn_Cancel, FileListView});

    IdHTTP1->Request.ContentType = "text/html";
    IdHTTP1->Request.Accept = "text/html, */*";
    IdHTTP1->Request.UserAgent = "Mozilla/3.0 (compatible; Indy Library)";
    IdHTTP1->StallLimit = std::chrono::seconds(UpdateStallSeconds);
    IdHTTP1->LowSpeedBytes = static_cast<std::uint64_t>(UpdateLowSpeedBytes);
    IdHTTP1->LowSpeedTime = std::chrono::seconds(UpdateLowSpeedSeconds);
    IdHTTP1->FollowRedirects = UpdateFollowRedirects;

    btn_Update->OnClick = [this] { btn_UpdateClick(); };
    Btn_Cancel->OnClick = [this] { Btn_CancelClick(); };
    // The sender is always IdHTTP1.
    IdHTTP1->OnWorkBegin = [this](auto&&, TWorkMode m, std::int64_t max) { IdHTTP1WorkBegin(m, max); };
    IdHTTP1->OnWork = [this](auto&&, TWorkMode m, std::int64_t count) { IdHTTP1Work(m, count); };
    IdHTTP1->OnWorkEnd = [this](auto&&, TWorkMode m) { IdHTTP1WorkEnd(m); };

    FRun = std::make_unique<TUpdateRun>(static_cast<TRunView&>(*this), *IdHTTP1, FProgramFolder, FUpdateBaseUrl,
                                        std::move(publicKey), &FLog);
    FRun->SetHeldWait(std::chrono::milliseconds(UpdateHeldWaitMs));
    FRun->SetProduct(UpdateProduct, UpdateChannel);
    FPostView = Application->QueuedCall(*this, [this] { ShowViewEveryFrame(); });
    FPostCalls = Application->QueuedCall(*this, [this] { RunPostedCalls(); });

    FormCreate();
}

TMainForm::~TMainForm() {
    if (!FWorker.joinable()) return;
    // The program ends, or the window goes, while a run executes: it is stopped, and winds down on
    // its thread as after a confirmed stop; what it posts meanwhile still runs here.
    FRun->Stop();
    while (FRunOn && Application) Application->HandleMessage();
    if (FWorker.joinable()) FWorker.join();
}

void TMainForm::FormCreate() { FList.Entries.clear(); }

void TMainForm::FormShow() {
    try {
        LoadFileList();
    } catch (const std::exception&) {
        // A manifest that cannot be read is a run of its own in the log: the box says why, and no
        // update follows.
        FLog.BeginRun(FProgramFolder);
        LogFailureBox(std::current_exception());
        FLog.EndRun("failed: the manifest could not be read");
        // Without a manifest there is nothing to update: the program ends once the user has read why.
        try {
            throw;
        } catch (const EFOpenError&) {
            Application->Terminate();
            throw;
        }
    }
}

void TMainForm::FormActivate() { RunUpdate(); }

void TMainForm::btn_UpdateClick() { RunUpdate(); }

void TMainForm::Btn_CancelClick() { Close(); }

// ---- The manifest and the file list ----------------------------------------------------------

void TMainForm::LoadFileList() {
    FList.Loaded = false;
    // The manifest's text goes before the rows are made: a large one is never held beside them.
    {
        TIniFile ini(FProgramFolder + "Update.ini");
        FList.Read(ini);
    }
    FileListView->Clear();
    FList.Names.clear();
    FList.Names.reserve(FList.Entries.size(), FList.Entries.Bytes());
    for (const std::string_view entry : FList.Entries) {
        FList.Names.push_back(LocalNameOf(EntryValue(entry), FUpdateBaseUrl).caption);
        FileListView->AddItem(std::string(FList.Names.back()));
    }
    FList.Loaded = true;
}

// ---- The update run --------------------------------------------------------------------------

// The run starts on a thread of its own and the handler returns: the window's thread goes back to its
// loop. A second start while a run executes (the button comes back when a replacement fails, while
// the run still winds down) does nothing.
void TMainForm::RunUpdate() {
    if (FRunOn) return;
    if (FWorker.joinable()) FWorker.join();
    // The proxy settings as they stand when the run starts, read here and nowhere else.
    IdHTTP1->Proxies = TProxySettings::FromSystem();
    FRun->Prepare();
    // At once, not when the run's first update arrives: a close from now on asks before it stops.
    btn_Update->SetEnabled(false);
    FRunOn = true;
    FWorker = std::thread([this] { ExecuteRun(); });
}

// The run's thread's one boundary: what ends the run goes to the window's thread, which shows it as
// any handler's failure (the silent abort shows nothing), and then learns that the run has ended.
void TMainForm::ExecuteRun() {
    std::exception_ptr failure;
    try {
        FRun->Execute(FList);
        FLog.EndRun("completed");
    } catch (...) {
        failure = std::current_exception();
        // The silent abort is a stop's, or a run that never began (a manifest not read).
        FLog.EndRun(LogFailureBox(failure) ? "failed" : "stopped by the user");
    }
    PostToWindow([this, failure] {
        if (failure) Application->Protect([&] { std::rethrow_exception(failure); });
        RunEnded();
    });
}

void TMainForm::RunEnded() {
    if (FWorker.joinable()) FWorker.join();  // it ends right behind this call
    FRunOn = false;
}

template <class F>
void TMainForm::ChangeView(F&& change) {
    bool post = false;
    {
        const std::lock_guard<std::mutex> hold(FPostLock);
        std::forward<F>(change)(FPendingView);
        post = !FViewPosted;
        FViewPosted = true;
    }
    if (post) FPostView();
}

void TMainForm::ShowRow(int row) {
    ChangeView([row](TPendingView& view) { view.Row = row; });
}

void TMainForm::SetCell(int row, const std::string& text) {
    FWorkCell = {};  // the cell shows another text now
    ShowCell(row, text);
}

void TMainForm::ShowCell(int row, const std::string& text) {
    ++FCellChanges;
    ChangeView([row, &text](TPendingView& view) { view.Cells[row] = text; });
}

void TMainForm::SetGaugeMax(std::int64_t max) {
    ChangeView([max](TPendingView& view) { view.GaugeMax = max; });
}

void TMainForm::SetGaugeProgress(std::int64_t progress) {
    ChangeView([progress](TPendingView& view) { view.GaugeProgress = progress; });
}

void TMainForm::EnableUpdate(bool enabled) {
    ChangeView([enabled](TPendingView& view) { view.UpdateEnabled = enabled; });
}

bool TMainForm::ShowPendingView() {
    TPendingView view;
    {
        const std::lock_guard<std::mutex> hold(FPostLock);
        std::swap(view, FPendingView);
    }
    if (view.Empty()) return false;
    ++FViewUpdates;
    if (view.Row) FileListView->ShowRow(*view.Row);
    for (const auto& [row, text] : view.Cells) FileListView->SetSubItem(row, 0, text);
    if (view.GaugeMax) PB_Whole->SetMaxValue(*view.GaugeMax);
    if (view.GaugeProgress) PB_Whole->SetProgress(*view.GaugeProgress);
    if (view.UpdateEnabled) btn_Update->SetEnabled(*view.UpdateEnabled);
    return true;
}

// However fast the bytes arrive, the window's controls change about once a frame: the update waits
// a frame after showing, and shows what gathered meanwhile; a frame that brought nothing ends it, and
// the next change posts one again.
void TMainForm::ShowViewEveryFrame() {
    if (!ShowPendingView()) {
        const std::lock_guard<std::mutex> hold(FPostLock);
        if (FPendingView.Empty()) {
            FViewPosted = false;
            return;
        }
    }
    constexpr std::chrono::milliseconds Frame(16);
    Application->CallLater(*this, Frame, [this] { ShowViewEveryFrame(); });
}

void TMainForm::PostToWindow(std::function<void()> call) {
    {
        const std::lock_guard<std::mutex> hold(FPostLock);
        FPosted.push_back(std::move(call));
    }
    FPostCalls();
}

void TMainForm::RunPostedCalls() {
    // What the run showed before it posted these is on the window before they run.
    ShowPendingView();
    std::vector<std::function<void()>> calls;
    {
        const std::lock_guard<std::mutex> hold(FPostLock);
        calls.swap(FPosted);
    }
    for (const std::function<void()>& call : calls) call();
}

bool TMainForm::ShowBox(const std::string& text, const std::string& caption, EBox kind) {
    if (kind == EBox::Question) {
        const bool yes = Application->MessageBox(text, caption, MB_ICONQUESTION | MB_YESNO) == IDYES;
        FLog.Box(text, yes ? "Yes" : "No");
        return yes;
    }
    if (kind == EBox::RetryCancel) {
        const bool retry = Application->MessageBox(text, caption, MB_ICONWARNING | MB_RETRYCANCEL) == IDRETRY;
        FLog.Box(text, retry ? "Retry" : "Cancel");
        return retry;
    }
    FLog.Box(text);
    Application->MessageBox(text, caption, MB_ICONINFORMATION | MB_OK);
    return true;
}

// The box that the window's handler boundary shows for a failure (none for the silent abort).
bool TMainForm::LogFailureBox(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const EAbort&) {
        return false;
    } catch (const std::exception& e) {
        FLog.Box(ErrorBoxText(e.what()));
    } catch (...) {
        FLog.Box(ErrorBoxText("Unknown error"));
    }
    return true;
}

// The run's thread: the box is shown on the window's thread, and the run waits, through its waiter,
// until it is answered. A stop confirmed meanwhile ends the wait unanswered; a box that a stop came
// before is not shown at all.
bool TMainForm::MessageBox(const std::string& text, const std::string& caption, EBox kind) {
    struct TAnswer {
        std::atomic<bool> Given{false};
        bool Yes = false;  // set before Given
    };
    const auto answer = std::make_shared<TAnswer>();
    PostToWindow([this, answer, text, caption, kind] {
        if (!FRun->Stopped()) answer->Yes = ShowBox(text, caption, kind);
        answer->Given.store(true);
        FRun->Waiter().Wake();  // the run that asked: no other starts before it has ended
    });
    TWaiter& waiter = FRun->Waiter();
    while (!answer->Given.load())
        if (waiter.Wait(std::nullopt) == TWaiter::EWake::Stopped) return answer->Given.load() && answer->Yes;
    return answer->Yes;
}

void TMainForm::EndProgram() {
    PostToWindow([] { Application->Terminate(); });
}

// ---- Progress and stopping -------------------------------------------------------------------
// The client's work events come on the run's thread, from within its transfers: they post what the
// window shows and look at the stop.

void TMainForm::IdHTTP1WorkBegin(TWorkMode, std::int64_t AWorkCountMax) {
    try {
        // A stop confirmed before this body began still holds: only the start of a run clears it.
        if (FRun->Stopped()) IdHTTP1->Disconnect();
        FWorkCell = {};  // a new transfer: its first block shows its cell whatever it held
        // An assembled copy shows its own progress: the new file's length, not the answer's.
        // A signed length is the total from the start, also for a body that declares none.
        if (FRun->ShowAssemblyProgress()) return;
        if (const std::optional<std::uint64_t> length = FRun->SignedLength()) SetGaugeMax(static_cast<std::int64_t>(*length));
        else SetGaugeMax(AWorkCountMax > 0 ? AWorkCountMax : 0);
    } catch (...) {
    }
}

void TMainForm::IdHTTP1Work(TWorkMode, std::int64_t AWorkCount) {
    try {
        if (FRun->Stopped()) IdHTTP1->Disconnect();
        if (FRun->ShowAssemblyProgress()) return;
        SetGaugeProgress(AWorkCount);
        // Blocks come far more often than the whole kibibytes move: only a new figure is formatted
        // and goes to the window.
        const TWorkCell cell{FRun->CurrentRow(), AWorkCount / 1024};
        if (cell.Row == FWorkCell.Row && cell.KiB == FWorkCell.KiB) return;
        ShowCell(cell.Row, std::to_string(cell.KiB) + " KB");
        FWorkCell = cell;
    } catch (...) {
    }
}

void TMainForm::IdHTTP1WorkEnd(TWorkMode) {
    if (FRun->Stopped()) Abort();
}

void TMainForm::FormClose(TCloseAction& Action) {
    // Once the run has completed there is nothing left to stop, also while the program is started;
    // once it was stopped, nothing to ask. While the question is up the transfer pauses at its next
    // block, no file takes its place and no completion box comes: the answer decides.
    if (btn_Update->Enabled() || !FRun->BeginQuestion()) {
        Action = TCloseAction::caFree;
        return;
    }
    bool stop = false;
    try {
        stop = ShowBox("File not download Completed, Aborted\xEF\xBC\x9F", "Zelvor", EBox::Question);
    } catch (...) {
        FRun->EndQuestion();
        throw;
    }
    // The run's every wait ends, the connection's too, and so does every later one; the files
    // fetched before it still take their places, and the window goes once the run has wound down.
    if (stop) FRun->Stop();
    FRun->EndQuestion();
    Action = stop ? TCloseAction::caFree : TCloseAction::caNone;
}
