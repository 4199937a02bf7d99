#include "app/MainUnit.h"

#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include "base/SysUtils.h"
#include "core/IniFile.h"
#include "core/LocalName.h"
#include "core/Manifest.h"
#include "platform/FileOps.h"
#include "platform/posix/Application.h"
#include "platform/posix/Gauge.h"
#include "platform/posix/ListView.h"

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
    : FUpdateBaseUrl(std::move(updateBaseUrl)), FProgramFolder(ExtractFilePath(Application->ExeName())) {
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
    FWaiter.SetPump([] { Application->ProcessMessages(); });
    IdHTTP1 = new THttpClient(FWaiter, this);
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

    FRun = std::make_unique<TUpdateRun>(static_cast<TRunView&>(*this), *IdHTTP1, FProgramFolder, FUpdateBaseUrl, std::move(publicKey));
    // The run still executes on the window's thread: every wait of it lets the window answer, and a
    // stop confirmed meanwhile ends the wait.
    FRun->SetPump([] { Application->ProcessMessages(); });

    FormCreate();
}

TMainForm::~TMainForm() {
    delete IdHTTP1;  // before the waiter it waits through
}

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

void TMainForm::Btn_CancelClick() { close(); }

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

void TMainForm::EnableUpdate(bool enabled) { btn_Update->setEnabled(enabled); }

bool TMainForm::MessageBox(const std::string& text, const std::string& caption, EBox kind) {
    if (kind == EBox::Question) return Application->MessageBox(text, caption, MB_ICONQUESTION | MB_YESNO) == IDYES;
    Application->MessageBox(text, caption, MB_ICONINFORMATION | MB_OK);
    return true;
}

void TMainForm::EndProgram() { Application->Terminate(); }

std::function<void()> TMainForm::QueuedCall(std::function<void()> call) {
    return Application->QueuedCall(this, std::move(call));
}

// ---- Progress and stopping -------------------------------------------------------------------

void TMainForm::IdHTTP1WorkBegin(QObject*, TWorkMode, std::int64_t AWorkCountMax) {
    try {
        // A stop confirmed before this body began still holds: only the start of a run clears it.
        if (FRun->Stopped()) IdHTTP1->Disconnect();
        // An assembled copy shows its own progress: the new file's length, not the answer's.
        if (!FRun->ShowAssemblyProgress()) PB_Whole->SetMaxValue(AWorkCountMax > 0 ? AWorkCountMax : 0);
    } catch (...) {
    }
}

void TMainForm::IdHTTP1Work(QObject*, TWorkMode, std::int64_t AWorkCount) {
    try {
        Application->ProcessMessages();
        if (FRun->Stopped()) IdHTTP1->Disconnect();
        if (FRun->ShowAssemblyProgress()) return;
        PB_Whole->SetProgress(AWorkCount);
        FileListView->SetSubItem(FRun->CurrentRow(), 0, std::to_string(AWorkCount / 1024) + " KB");
    } catch (...) {
    }
}

void TMainForm::IdHTTP1WorkEnd(QObject*, TWorkMode) {
    if (FRun->Stopped()) Abort();
}

void TMainForm::FormClose(TCloseAction& Action) {
    // Once the run has completed there is nothing left to stop, also while the program is started.
    if (btn_Update->isEnabled() || FRun->Completed()) {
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
