// The window's controls as the main form builds them (its layout, texts and colours), with a few
// hundred rows, a cell that counts and a gauge that moves, on the Win32 side alone: a program to look
// at under Wine (a screenshot) before the whole updater links, and for the window probe to read. Its
// close asks as the main form's does while a run is in progress. Ends by itself after the given number
// of milliseconds (argument 1; 0 runs until closed), or when closed.
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/Application.h"
#include "platform/Controls.h"
#include "platform/Form.h"
#include "platform/Gauge.h"
#include "platform/ListView.h"
#include "platform/win32/Window.h"

namespace {

template <class T>
T* Component(TControl& owner, const char* name, int left, int top, int width, int height) {
    T* component = owner.Add<T>();
    component->SetName(name);
    component->SetBounds(left, top, width, height);
    return component;
}

class TSmokeForm : public TForm {
public:
    TSmokeForm() {
        SetName("MainForm");
        SetCaption("Zelvor Update");
        SetBorderIcons(biSystemMenu | biMinimize);
        SetFont({{"MS Sans Serif", "Microsoft Sans Serif"}, 11});
        SetClientSizeCentred(426, 246);
        TPanel* panel = Component<TPanel>(*this, "Panel1", 8, 8, 115, 229);
        Component<TImage>(*panel, "Image1", 1, 1, 113, 227)->SetPicture("SidePicture");
        Update = Component<TButton>(*this, "btn_Update", 216, 208, 97, 30);
        Update->SetCaption("Update");
        Cancel = Component<TButton>(*this, "Btn_Cancel", 320, 208, 97, 30);
        Cancel->SetCaption("Close");
        Component<TBevel>(*this, "Bevel1", 128, 200, 289, 2);
        List = Component<TListView>(*this, "FileListView", 128, 8, 289, 161);
        List->AddColumn("File Name", 188);
        List->AddColumn("Downloads", 80, TAlignment::taRightJustify);
        Gauge = Component<TGauge>(*this, "PB_Whole", 128, 176, 289, 17);
        Gauge->SetForeColor({0, 128, 64});
        Gauge->SetBackColor(clWhite);
        SetTabOrder({Update, Cancel, List});
        for (int i = 0; i < 300; ++i) List->AddItem("Data\\File" + std::to_string(i) + ".dat");
        for (int i = 0; i < 3; ++i) List->SetSubItem(i, 0, std::to_string((i + 1) * 1234) + " KB");
        Update->SetEnabled(false);
        Cancel->OnClick = [this] { Close(); };
    }
    TListView* List;
    TGauge* Gauge;
    TButton* Update;
    TButton* Cancel;

protected:
    void FormActivate() override {
        Gauge->SetMaxValue(1000);
        Gauge->SetProgress(457);
        List->ShowRow(3);
        List->SetSubItem(3, 0, "56 KB");
    }
    // As the main form asks while a run is in progress.
    void FormClose(TCloseAction& action) override {
        const bool yes = Application->MessageBox("File not download Completed, Aborted\xEF\xBC\x9F", "Zelvor",
                                                 MB_ICONQUESTION | MB_YESNO) == IDYES;
        action = yes ? TCloseAction::caFree : TCloseAction::caNone;
    }
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    const int milliseconds = std::wcstol(commandLine, nullptr, 10);
    TApplication application("C:\\Program Files\\Zelvor\\ZelvorUpdate.exe");
    application.Initialize();
    TSmokeForm form;
    application.SetMainForm(&form);
    // The end comes from another thread, as the update run's news does; a close ends it sooner.
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread timer;
    if (milliseconds > 0) {
        timer = std::thread([end = application.QueuedCall(form, [] { Application->Terminate(); }), milliseconds, closed] {
            if (WaitForSingleObject(closed, static_cast<DWORD>(milliseconds)) == WAIT_TIMEOUT) end();
        });
    }
    form.Show();
    application.Run();
    SetEvent(closed);
    if (timer.joinable()) timer.join();
    CloseHandle(closed);
    return 0;
}
