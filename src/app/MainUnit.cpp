#include "app/MainUnit.h"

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

// Neither button is the window's default (no TButton is): Enter and Esc press one only when it has
// the focus.
TButton* Button(TControl& owner, const char* name, const char* caption, int left, int top) {
    TButton* button = Component<TButton>(owner, name, left, top, 97, 30);
    button->SetCaption(caption);
    return button;
}

}  // namespace

TMainForm::TMainForm(std::string updateBaseUrl, std::string publicKey)
    : FUpdateBaseUrl(std::move(updateBaseUrl)), FProgramFolder(ExtractFilePath(Application->ExeName())) {
    SetName("MainForm");
    SetCaption("Zelvor Update");
    SetBorderIcons(biSystemMenu | biMinimize);
    SetFont({{"MS Sans Serif", "Microsoft Sans Serif"}, 11});
    SetClientSizeCentred(426, 246);

    Panel1 = Component<TPanel>(*this, "Panel1", 8, 8, 115, 229);
    Image1 = Component<TImage>(*Panel1, "Image1", 1, 1, 113, 227);
    Image1->SetPicture("SidePicture");
    btn_Update = Button(*this, "btn_Update", "Update", 216, 208);
    Btn_Cancel = Button(*this, "Btn_Cancel", "Close", 320, 208);
    Bevel1 = Component<TBevel>(*this, "Bevel1", 128, 200, 289, 2);
    FileListView = Component<TListView>(*this, "FileListView", 128, 8, 289, 161);
    FileListView->AddColumn("File Name", 188);
    FileListView->AddColumn("Downloads", 80, TAlignment::taRightJustify);
    FWaiter.SetPump([] { Application->ProcessMessages(); });
    FHttpClient = std::make_unique<THttpClient>(FWaiter);
    IdHTTP1 = FHttpClient.get();
    AddComponent("IdHTTP1", IdHTTP1);
    PB_Whole = Component<TGauge>(*this, "PB_Whole", 128, 176, 289, 17);
    PB_Whole->SetForeColor({0, 128, 64});
    PB_Whole->SetBackColor(clWhite);

    SetTabOrder({btn_Update, Btn_Cancel, FileListView});

    IdHTTP1->Request.ContentType = "text/html";
    IdHTTP1->Request.Accept = "text/html, */*";
    IdHTTP1->Request.UserAgent = "Mozilla/3.0 (compatible; Indy Library)";
    IdHTTP1->StallLimit = std::chrono::seconds(UpdateStallSeconds);
    IdHTTP1->LowSpeedBytes = static_cast<std::uint64_t>(UpdateLowSpeedBytes);
    IdHTTP1->LowSpeedTime = std::chrono::seconds(UpdateLowSpeedSeconds);

    btn_Update->OnClick = [this] { btn_UpdateClick(); };
    Btn_Cancel->OnClick = [this] { Btn_CancelClick(); };
    // The sender is always IdHTTP1.
    IdHTTP1->OnWorkBegin = [this](auto&&, TWorkMode m, std::int64_t max) { IdHTTP1WorkBegin(m, max); };
    IdHTTP1->OnWork = [this](auto&&, TWorkMode m, std::int64_t count) { IdHTTP1Work(m, count); };
    IdHTTP1->OnWorkEnd = [this](auto&&, TWorkMode m) { IdHTTP1WorkEnd(m); };

    FRun = std::make_unique<TUpdateRun>(static_cast<TRunView&>(*this), *IdHTTP1, FProgramFolder, FUpdateBaseUrl, std::move(publicKey));
    // The run still executes on the window's thread: every wait of it lets the window answer, and a
    // stop confirmed meanwhile ends the wait.
    FRun->SetPump([] { Application->ProcessMessages(); });

    FormCreate();
}

TMainForm::~TMainForm() = default;

void TMainForm::FormCreate() { FList.Entries.clear(); }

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

void TMainForm::Btn_CancelClick() { Close(); }

// ---- The manifest and the file list ----------------------------------------------------------

void TMainForm::LoadFileList() {
    FList.Loaded = false;
    const TIniFile ini(FProgramFolder + "Update.ini");
    ini.ReadSectionValues("HTTP", FList.Entries);
    ini.ReadSectionValues("SHA256", FList.DigestEntries);
    ini.ReadSectionValues("Signature", FList.SignatureEntries);
    ini.ReadSectionValues("Blocks", FList.BlockEntries);
    ini.ReadSectionValues("Executable", FList.ExecutableEntries);
    FileListView->Clear();
    FList.Names.clear();
    for (const std::string& entry : FList.Entries) {
        FList.Names.push_back(LocalNameOf(EntryValue(entry), FUpdateBaseUrl).caption);
        FileListView->AddItem(FList.Names.back());
    }
    FList.Loaded = true;
}

// ---- The update run --------------------------------------------------------------------------

void TMainForm::RunUpdate() { FRun->Execute(FList); }

void TMainForm::ShowRow(int row) { FileListView->ShowRow(row); }

void TMainForm::SetCell(int row, const std::string& text) { FileListView->SetSubItem(row, 0, text); }

void TMainForm::SetGaugeMax(std::int64_t max) { PB_Whole->SetMaxValue(max); }

void TMainForm::SetGaugeProgress(std::int64_t progress) { PB_Whole->SetProgress(progress); }

void TMainForm::EnableUpdate(bool enabled) { btn_Update->SetEnabled(enabled); }

bool TMainForm::MessageBox(const std::string& text, const std::string& caption, EBox kind) {
    if (kind == EBox::Question) return Application->MessageBox(text, caption, MB_ICONQUESTION | MB_YESNO) == IDYES;
    Application->MessageBox(text, caption, MB_ICONINFORMATION | MB_OK);
    return true;
}

void TMainForm::EndProgram() { Application->Terminate(); }

std::function<void()> TMainForm::QueuedCall(std::function<void()> call) {
    return Application->QueuedCall(*this, std::move(call));
}

// ---- Progress and stopping -------------------------------------------------------------------

void TMainForm::IdHTTP1WorkBegin(TWorkMode, std::int64_t AWorkCountMax) {
    try {
        // A stop confirmed before this body began still holds: only the start of a run clears it.
        if (FRun->Stopped()) IdHTTP1->Disconnect();
        // An assembled copy shows its own progress: the new file's length, not the answer's.
        if (!FRun->ShowAssemblyProgress()) PB_Whole->SetMaxValue(AWorkCountMax > 0 ? AWorkCountMax : 0);
    } catch (...) {
    }
}

void TMainForm::IdHTTP1Work(TWorkMode, std::int64_t AWorkCount) {
    try {
        Application->ProcessMessages();
        if (FRun->Stopped()) IdHTTP1->Disconnect();
        if (FRun->ShowAssemblyProgress()) return;
        PB_Whole->SetProgress(AWorkCount);
        FileListView->SetSubItem(FRun->CurrentRow(), 0, std::to_string(AWorkCount / 1024) + " KB");
    } catch (...) {
    }
}

void TMainForm::IdHTTP1WorkEnd(TWorkMode) {
    if (FRun->Stopped()) Abort();
}

void TMainForm::FormClose(TCloseAction& Action) {
    // Once the run has completed there is nothing left to stop, also while the program is started.
    if (btn_Update->Enabled() || FRun->Completed()) {
        Action = TCloseAction::caFree;
        return;
    }
    if (MessageBox("File not download Completed, Aborted\xEF\xBC\x9F", "Zelvor", EBox::Question)) {
        FRun->Stop();  // the run's wait in progress ends, and every later one
        Action = TCloseAction::caFree;
        // Ends the fetch at once, also while the client still waits for the server to answer.
        IdHTTP1->Disconnect();
    } else {
        Action = TCloseAction::caNone;
    }
}
