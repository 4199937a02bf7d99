// The window facility on Win32 as its contracts promise it and as the Linux window shows it: the
// controls by name and place, the virtual file list, the gauge's bar and figure, the life-cycle
// events and the close, the calls queued from other threads, and the message boxes, through the
// test seam and on screen.
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ScriptedDialogs.h"
#include "base/SysUtils.h"
#include "platform/Application.h"
#include "platform/Controls.h"
#include "platform/Dialogs.h"
#include "platform/Form.h"
#include "platform/Gauge.h"
#include "platform/ListView.h"
#include "platform/win32/Dialogs.h"
#include "platform/win32/Window.h"

#include <oleacc.h>

namespace {

// Wine shows windows on the X display of DISPLAY; without one there is no screen to test.
#define SkipWithoutDisplay()                                                                       \
    do {                                                                                           \
        if (!GetEnvironmentVariableW(L"DISPLAY", nullptr, 0)) GTEST_SKIP() << "needs an X display"; \
    } while (false)

class WindowTest : public ::testing::Test {
protected:
    ScriptedDialogs dialogs;
    TApplication app{"C:\\Program Files\\Zelvor\\ZelvorUpdate.exe"};

    WindowTest() {
        app.Initialize();
        app.SetDialogs(&dialogs);
    }
    void SetUp() override { SkipWithoutDisplay(); }

    // Lets the event loop run until done() holds; false when it did not within the time.
    bool RunUntil(const std::function<bool()>& done, DWORD milliseconds = 20000) {
        const ULONGLONG start = GetTickCount64();
        while (!done()) {
            if (GetTickCount64() - start > milliseconds) return false;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
            app.ProcessMessages();
        }
        return true;
    }
};

// A form that records its life-cycle events and closes as told.
class TEventForm : public TForm {
public:
    int Shows = 0;
    int Activations = 0;
    int Closes = 0;
    bool ActivatedInsideDispatch = false;
    TCloseAction Answer = TCloseAction::caFree;
    bool FailClose = false;

protected:
    void FormShow() override { ++Shows; }
    void FormActivate() override { ++Activations; }
    void FormClose(TCloseAction& action) override {
        ++Closes;
        if (FailClose) throw std::runtime_error("cannot close now");
        action = Answer;
    }
};

template <class T>
T* Place(TControl& owner, const char* name, int left, int top, int width, int height) {
    T* control = owner.Add<T>();
    control->SetName(name);
    control->SetBounds(left, top, width, height);
    return control;
}

RECT ClientRectIn(HWND window, HWND parent) {
    RECT r;
    GetWindowRect(window, &r);
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

std::wstring ItemText(HWND list, int row, int column) {
    wchar_t text[300] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 300;
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return text;
}

// ---- Controls, layout and names ----

TEST_F(WindowTest, ControlsCarryTheirNamesAndStandWhereTheFormPutsThemAt96Dpi) {
    TForm form;
    form.SetName("MainForm");
    form.SetCaption("Zelvor Update \xE2\x9C\x93");
    form.SetBorderIcons(biSystemMenu | biMinimize);
    form.SetClientSizeCentred(426, 246);
    TPanel* panel = Place<TPanel>(form, "Panel1", 8, 8, 115, 229);
    TImage* image = Place<TImage>(*panel, "Image1", 1, 1, 113, 227);
    TButton* button = Place<TButton>(form, "btn_Update", 216, 208, 97, 30);
    button->SetCaption("Update");
    Place<TListView>(form, "FileListView", 128, 8, 289, 161);
    Place<TGauge>(form, "PB_Whole", 128, 176, 289, 17);
    HWND window = Win32HandleOf(form);
    ASSERT_EQ(Win32Dpi(window), 96u) << "the expected places below are those of 96 DPI";

    EXPECT_EQ(form.Caption(), "Zelvor Update \xE2\x9C\x93");
    RECT client;
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, 426);
    EXPECT_EQ(client.bottom, 246);
    RECT frame;
    GetWindowRect(window, &frame);
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN), screenHeight = GetSystemMetrics(SM_CYSCREEN);
    EXPECT_EQ(frame.left, (screenWidth - (frame.right - frame.left)) / 2);
    EXPECT_EQ(frame.top, (screenHeight - (frame.bottom - frame.top)) / 2);
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_FALSE(style & WS_THICKFRAME) << "the user cannot resize it";

    struct Expected {
        const char* name;
        HWND parent;
        RECT place;
    };
    const Expected expected[] = {
        {"Panel1", window, {8, 8, 123, 237}},
        {"Image1", Win32HandleOf(*panel), {1, 1, 114, 228}},
        {"btn_Update", window, {216, 208, 313, 238}},
        {"FileListView", window, {128, 8, 417, 169}},
        {"PB_Whole", window, {128, 176, 417, 193}},
    };
    for (const Expected& e : expected) {
        HWND found = Win32FindControl(window, e.name);
        ASSERT_NE(found, nullptr) << e.name;
        EXPECT_EQ(GetParent(found), e.parent) << e.name;
        const RECT r = ClientRectIn(found, e.parent);
        EXPECT_TRUE(EqualRect(&r, &e.place)) << e.name << ": " << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    }
    EXPECT_EQ(Win32FindControl(window, "Image1"), Win32HandleOf(*image));
    EXPECT_EQ(Win32FindControl(window, "nothing"), nullptr);
    EXPECT_EQ(button->Caption(), "Update");
    EXPECT_FALSE(GetWindowLongPtrW(Win32HandleOf(*button), GWL_STYLE) & BS_DEFPUSHBUTTON) << "never the default button";
}

// The form's font reaches every control, the ones added later too, at the form's size in pixels.
TEST_F(WindowTest, EveryControlTakesTheFormsFont) {
    TForm form;
    TButton* before = form.Add<TButton>();
    form.SetFont({{"No Such Face", "Tahoma"}, 11});
    TButton* after = form.Add<TButton>();
    TListView* list = form.Add<TListView>();
    for (const TControl* control : {static_cast<const TControl*>(before), static_cast<const TControl*>(after), static_cast<const TControl*>(list)}) {
        auto font = reinterpret_cast<HFONT>(SendMessageW(Win32HandleOf(*control), WM_GETFONT, 0, 0));
        ASSERT_NE(font, nullptr);
        LOGFONTW face{};
        GetObjectW(font, sizeof face, &face);
        EXPECT_EQ(face.lfHeight, -11);
    }
}

// A click as the user's: by the contract's Click or the system's own, never while disabled, and a
// handler that fails shows its box instead of travelling through the system's window code.
TEST_F(WindowTest, AButtonRunsItsHandlerBehindTheDefaultHandlerOnlyWhileEnabled) {
    TForm form;
    TButton* button = Place<TButton>(form, "b", 0, 0, 80, 25);
    int clicks = 0;
    button->OnClick = [&] { ++clicks; };
    button->Click();
    SendMessageW(Win32HandleOf(form), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(Win32HandleOf(*button)), BN_CLICKED),
                 reinterpret_cast<LPARAM>(Win32HandleOf(*button)));
    EXPECT_EQ(clicks, 2);

    button->SetEnabled(false);
    EXPECT_FALSE(button->Enabled());
    button->Click();
    EXPECT_EQ(clicks, 2);

    button->SetEnabled(true);
    button->OnClick = [] { throw std::runtime_error("no disk"); };
    button->Click();
    button->OnClick = [] { Abort(); };
    button->Click();
    ASSERT_EQ(dialogs.shown.size(), 1u) << "the silent abort shows nothing";
    EXPECT_EQ(dialogs.shown[0].text, "no disk.");
    EXPECT_EQ(dialogs.shown[0].caption, "Zelvorupdate");
    EXPECT_EQ(dialogs.shown[0].flags, MB_ICONSTOP | MB_OK);
}

// Tab runs through the controls in the form's order and round again; Enter and the space bar press
// the button that has the focus, which is never the window's default.
TEST_F(WindowTest, TabFollowsTheFormsOrderAndKeysPressTheFocusedButton) {
    TForm form;
    form.SetClientSizeCentred(300, 200);
    TListView* list = Place<TListView>(form, "FileListView", 0, 0, 300, 100);
    TButton* update = Place<TButton>(form, "btn_Update", 10, 150, 80, 25);
    TButton* close = Place<TButton>(form, "Btn_Cancel", 100, 150, 80, 25);
    form.SetTabOrder({update, close, list});
    HWND window = Win32HandleOf(form);
    EXPECT_EQ(GetNextDlgTabItem(window, Win32HandleOf(*update), FALSE), Win32HandleOf(*close));
    EXPECT_EQ(GetNextDlgTabItem(window, Win32HandleOf(*close), FALSE), Win32HandleOf(*list));
    EXPECT_EQ(GetNextDlgTabItem(window, Win32HandleOf(*list), FALSE), Win32HandleOf(*update));
    EXPECT_EQ(GetNextDlgTabItem(window, Win32HandleOf(*update), TRUE), Win32HandleOf(*list));

    int updates = 0, closes = 0;
    update->OnClick = [&] { ++updates; };
    close->OnClick = [&] { ++closes; };
    form.Show();
    SetForegroundWindow(window);
    ASSERT_TRUE(RunUntil([&] { return GetFocus() == Win32HandleOf(*update); })) << "the first of the order has the focus";
    const auto press = [&](WORD key) {
        PostMessageW(GetFocus(), WM_KEYDOWN, key, 0);
        PostMessageW(GetFocus(), WM_KEYUP, key, 0xC0000001);
    };
    press(VK_RETURN);
    ASSERT_TRUE(RunUntil([&] { return updates == 1; }));
    press(VK_TAB);
    ASSERT_TRUE(RunUntil([&] { return GetFocus() == Win32HandleOf(*close); }));
    press(VK_SPACE);
    ASSERT_TRUE(RunUntil([&] { return closes == 1; }));
    press(VK_ESCAPE);
    RunUntil([] { return false; }, 200);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(closes, 1) << "Esc presses nothing";
}

// A control made by Add belongs to its parent and goes with it; one its owner lets go of first
// leaves its parent behind, without its window.
TEST_F(WindowTest, AControlGoesWithItsParentAndTakesItsWindowAlong) {
    auto form = std::make_unique<TForm>();
    TPanel* panel = form->Add<TPanel>();
    TImage* image = panel->Add<TImage>();
    HWND imageWindow = Win32HandleOf(*image), panelWindow = Win32HandleOf(*panel), formWindow = Win32HandleOf(*form);
    const std::weak_ptr<const void> imageLife = image->Lifetime();

    auto alone = std::make_unique<TButton>(form.get());
    HWND aloneWindow = Win32HandleOf(*alone);
    alone.reset();
    EXPECT_FALSE(IsWindow(aloneWindow));
    EXPECT_TRUE(IsWindow(formWindow));

    form.reset();
    EXPECT_FALSE(IsWindow(imageWindow));
    EXPECT_FALSE(IsWindow(panelWindow));
    EXPECT_FALSE(IsWindow(formWindow));
    EXPECT_TRUE(imageLife.expired());
}

// ---- The file list ----

TEST_F(WindowTest, FileListShowsItsRowsFromTheModelAndCellsAtTheNextRefresh) {
    TForm form;
    TListView* list = Place<TListView>(form, "FileListView", 0, 0, 289, 161);
    list->AddColumn("File Name", 188);
    list->AddColumn("Downloads", 80, TAlignment::taRightJustify);
    HWND view = Win32HandleOf(*list);
    EXPECT_EQ(list->ColumnCount(), 2);
    EXPECT_TRUE(GetWindowLongPtrW(view, GWL_STYLE) & LVS_OWNERDATA) << "a virtual list: the rows stay in the model";

    wchar_t caption[64] = {};
    LVCOLUMNW column{};
    column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
    column.pszText = caption;
    column.cchTextMax = 64;
    ASSERT_TRUE(SendMessageW(view, LVM_GETCOLUMNW, 1, reinterpret_cast<LPARAM>(&column)));
    EXPECT_EQ(std::wstring(caption), L"Downloads");
    EXPECT_EQ(column.fmt & LVCFMT_JUSTIFYMASK, LVCFMT_RIGHT);
    EXPECT_EQ(column.cx, 80);

    constexpr int Rows = 100000;
    for (int i = 0; i < Rows; ++i) list->AddItem("Data/File" + std::to_string(i) + ".dat");
    const std::string longName = std::string(300, 'a') + "\xE2\x82\xAC" + std::string(20, 'z');  // 321 characters
    const int longRow = list->AddItem(longName);
    const int badRow = list->AddItem("bad\xFF.dat");
    EXPECT_EQ(list->ItemCount(), Rows + 2);
    list->SetSubItem(Rows - 1, 0, "42 KB");
    EXPECT_EQ(list->SubItem(Rows - 1, 0), "42 KB") << "current at once";
    list->SetSubItem(Rows + 5, 0, "x");  // no such row: left alone
    list->SetSubItem(0, 1, "x");         // no such column: left alone
    EXPECT_EQ(list->SubItem(0, 1), "");

    ASSERT_TRUE(RunUntil([&] { return SendMessageW(view, LVM_GETITEMCOUNT, 0, 0) == Rows + 2; }));
    EXPECT_EQ(ItemText(view, Rows - 1, 1), L"42 KB");
    EXPECT_EQ(ItemText(view, Rows - 1, 0), L"Data/File99999.dat");
    EXPECT_EQ(ItemText(view, 0, 1), L"");
    EXPECT_EQ(list->Caption(longRow), longName) << "the bytes themselves are kept";
    const std::wstring shown = ItemText(view, longRow, 0);
    EXPECT_EQ(shown, std::wstring(200, L'a') + L"\x2026" + std::wstring(29, L'a') + L"\x20AC" + std::wstring(20, L'z'));
    EXPECT_EQ(ItemText(view, badRow, 0), L"bad\xFFFD.dat");

    list->ShowRow(Rows - 1);
    EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), Rows - 1);
    EXPECT_EQ(SendMessageW(view, LVM_GETSELECTEDCOUNT, 0, 0), 1);
    const LRESULT top = SendMessageW(view, LVM_GETTOPINDEX, 0, 0);
    const LRESULT perPage = SendMessageW(view, LVM_GETCOUNTPERPAGE, 0, 0);
    EXPECT_LE(top, Rows - 1);
    EXPECT_GT(top + perPage, Rows - 1) << "the row shown is in view";
    list->ShowRow(3);
    EXPECT_EQ(SendMessageW(view, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 3);
    EXPECT_EQ(SendMessageW(view, LVM_GETSELECTEDCOUNT, 0, 0), 1) << "one selected row at most";

    list->Clear();
    EXPECT_EQ(list->ItemCount(), 0);
    EXPECT_EQ(SendMessageW(view, LVM_GETITEMCOUNT, 0, 0), 0);
    EXPECT_EQ(list->AddItem("again"), 0);
    EXPECT_EQ(list->SubItem(0, 0), "");
}

// ---- The gauge ----

struct GaugeCase {
    const char* what;
    std::int64_t min, max, progress, laterMax;
    std::int64_t expectedProgress;
    int expectedPercent;
};

TEST(Gauge, PercentageAndClampingWith64BitValues) {
    SkipWithoutDisplay();  // a gauge is a window
    constexpr std::int64_t GiB = 1LL << 30;
    const GaugeCase cases[] = {
        {"fresh", 0, 100, 0, -1, 0, 0},
        {"truncated, not rounded", 0, 3, 2, -1, 2, 66},
        {"above the range", 0, 100, 150, -1, 100, 100},
        {"below the range", 10, 100, 5, -1, 10, 0},
        {"empty range", 0, 0, 4096, -1, 0, 0},
        {"lowering the maximum lowers the value", 0, 1000, 800, 500, 500, 100},
        {"past 2^32", 0, 8 * GiB, 6 * GiB, -1, 6 * GiB, 75},
        {"huge range, just short", 0, LLONG_MAX, LLONG_MAX / 4, -1, LLONG_MAX / 4, 24},
    };
    for (const GaugeCase& c : cases) {
        TGauge gauge;
        gauge.SetMinValue(c.min);
        gauge.SetMaxValue(c.max);
        gauge.SetProgress(c.progress);
        if (c.laterMax >= 0) gauge.SetMaxValue(c.laterMax);
        EXPECT_EQ(gauge.Progress(), c.expectedProgress) << c.what;
        EXPECT_EQ(gauge.PercentDone(), c.expectedPercent) << c.what;
    }
}

// The gauge as painted on screen: a black frame, the bar in the fore colour from the left, the
// empty part in the back colour, and the figure in the middle, dark over the empty part and in the
// back colour over the bar.
TEST_F(WindowTest, GaugePaintsItsBarAndItsFigureReadableOnBothParts) {
    TForm form;
    form.SetClientSizeCentred(300, 40);
    TGauge* gauge = Place<TGauge>(form, "PB_Whole", 5, 5, 289, 17);
    const COLORREF green = RGB(0, 128, 64);
    gauge->SetForeColor({0, 128, 64});
    gauge->SetBackColor(clWhite);
    form.Show();
    // Read from the screen: above every other window and in a corner, clear of the centred windows
    // of the tests that run beside this one.
    SetWindowPos(Win32HandleOf(form), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE);
    HWND window = Win32HandleOf(*gauge);

    // The figure's glyphs are thin and smoothed: over the white part, its pixels are the ones darker
    // than white; over the green bar, the ones lighter than green; black ones would be dark on green.
    struct TCount {
        int Fore = 0, DarkerThanWhite = 0, LighterThanGreen = 0, Black = 0;
    };
    // The pixels of the middle band, where the figure stands, as the screen shows them.
    const auto middle = [&] {
        gauge->Repaint();
        TCount count;
        HDC dc = GetDC(window);
        for (int x = 120; x < 170; ++x)
            for (int y = 2; y < 15; ++y) {
                const COLORREF pixel = GetPixel(dc, x, y);
                const int sum = GetRValue(pixel) + GetGValue(pixel) + GetBValue(pixel);
                if (pixel == green) ++count.Fore;
                if (sum < 600) ++count.DarkerThanWhite;
                if (sum > 300) ++count.LighterThanGreen;
                if (sum < 150) ++count.Black;
            }
        ReleaseDC(window, dc);
        return count;
    };
    const TCount empty = middle();
    EXPECT_EQ(empty.Fore, 0);
    EXPECT_GT(empty.DarkerThanWhite, 10) << "the figure, dark over the empty part";

    gauge->SetProgress(100);
    ASSERT_TRUE(RunUntil([&] { return middle().Fore > 0; }));
    const TCount full = middle();
    EXPECT_EQ(full.Black, 0);
    EXPECT_GT(full.LighterThanGreen, 10) << "the figure, in the back colour over the bar";

    gauge->SetProgress(50);
    ASSERT_TRUE(RunUntil([&] { return middle().Black > 0; }));
    HDC dc = GetDC(window);
    EXPECT_EQ(GetPixel(dc, 0, 8), RGB(0, 0, 0)) << "the frame";
    EXPECT_EQ(GetPixel(dc, 3, 8), green) << "the bar from the left";
    EXPECT_EQ(GetPixel(dc, 280, 8), RGB(255, 255, 255)) << "the empty part";
    ReleaseDC(window, dc);
}

// What assistive tools read of the gauge, as they ask for it: its window's accessible object. It is a
// progress bar named and described as the form has it, whose value is the figure shown, following
// the screen; they are told of each change of the figure once, however many blocks made it.
std::vector<HWND> ValueChanges;
void CALLBACK HearValueChange(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG child, DWORD, DWORD) {
    if (event == EVENT_OBJECT_VALUECHANGE && object == OBJID_CLIENT && child == CHILDID_SELF) ValueChanges.push_back(window);
}

TEST_F(WindowTest, AssistiveToolsReadTheGaugeAsAProgressBarWithItsFigure) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    TForm form;
    TGauge* gauge = Place<TGauge>(form, "PB_Whole", 5, 5, 289, 17);
    gauge->SetAccessibleName("Progress");
    gauge->SetAccessibleDescription("How much of the current file has arrived");
    form.Show();
    HWND window = Win32HandleOf(*gauge);
    IAccessible* accessible = nullptr;
    ASSERT_EQ(AccessibleObjectFromWindow(window, static_cast<DWORD>(OBJID_CLIENT), __uuidof(IAccessible),
                                         reinterpret_cast<void**>(&accessible)),
              S_OK);
    VARIANT self;
    VariantInit(&self);
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    const auto text = [&](HRESULT (STDMETHODCALLTYPE IAccessible::*get)(VARIANT, BSTR*)) {
        BSTR value = nullptr;
        std::wstring result;
        if (SUCCEEDED((accessible->*get)(self, &value)) && value) result = value;
        SysFreeString(value);
        return result;
    };
    VARIANT role;
    VariantInit(&role);
    ASSERT_EQ(accessible->get_accRole(self, &role), S_OK);
    EXPECT_EQ(role.vt, VT_I4);
    EXPECT_EQ(role.lVal, ROLE_SYSTEM_PROGRESSBAR);
    EXPECT_EQ(text(&IAccessible::get_accName), L"Progress");
    EXPECT_EQ(text(&IAccessible::get_accDescription), L"How much of the current file has arrived");
    EXPECT_EQ(text(&IAccessible::get_accValue), L"0%");

    ValueChanges.clear();
    HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_VALUECHANGE, EVENT_OBJECT_VALUECHANGE, nullptr, HearValueChange,
                                         GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
    ASSERT_NE(hook, nullptr);
    gauge->SetMaxValue(std::int64_t{1} << 40);
    const std::int64_t end = (std::int64_t{42} << 40) / 100 + 1;  // 42 %
    for (std::int64_t done = 0; done < end; done += std::int64_t{1} << 24) gauge->SetProgress(done);
    gauge->SetProgress(end);
    EXPECT_EQ(text(&IAccessible::get_accValue), L"0%") << "told before the screen showed it";
    ASSERT_TRUE(RunUntil([&] { return text(&IAccessible::get_accValue) == L"42%"; }, 2000));
    ASSERT_TRUE(RunUntil([&] { return !ValueChanges.empty(); }, 2000)) << "no value change was told";
    EXPECT_EQ(ValueChanges, std::vector<HWND>{window});
    UnhookWinEvent(hook);
    accessible->Release();
    if (SUCCEEDED(com)) CoUninitialize();
}

// ---- Life cycle and close ----

TEST_F(WindowTest, ShowLoadsTheFormAndTheFirstPaintActivatesItOnce) {
    TEventForm form;
    form.SetClientSizeCentred(200, 100);
    form.Show();
    EXPECT_EQ(form.Shows, 1);
    EXPECT_TRUE(form.Visible());
    EXPECT_EQ(form.Activations, 0) << "from a timer of the event loop, never inside Show";
    ASSERT_TRUE(RunUntil([&] { return form.Activations == 1; }));
    form.Show();  // already shown: nothing
    form.Hide();
    EXPECT_FALSE(form.Visible());
    form.Show();
    form.Repaint();
    RunUntil([] { return false; }, 200);
    EXPECT_EQ(form.Shows, 2);
    EXPECT_EQ(form.Activations, 1);
}

// The close box, Alt+F4 and the system menu all come as WM_CLOSE or SC_CLOSE: each asks FormClose,
// and only an action but caNone ends the application. The window stays either way.
TEST_F(WindowTest, EveryCloseRequestGoesThroughFormClose) {
    TEventForm form;
    form.Show();
    HWND window = Win32HandleOf(form);

    form.Answer = TCloseAction::caNone;
    SendMessageW(window, WM_CLOSE, 0, 0);
    SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    form.Close();
    EXPECT_EQ(form.Closes, 3);
    EXPECT_FALSE(app.Terminated());

    form.FailClose = true;
    form.Close();
    EXPECT_FALSE(app.Terminated()) << "a failing handler keeps the window";
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "cannot close now.");

    form.FailClose = false;
    form.Answer = TCloseAction::caFree;
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_TRUE(RunUntil([&] { return app.Terminated(); }));
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(form.Visible()) << "the window stays until the loop has ended";
}

// Run returns once Terminate has been called and control is back in the loop; a box shown
// afterwards still works.
TEST_F(WindowTest, RunEndsOnlyByTerminate) {
    TEventForm form;
    form.Show();
    bool boxAfterwards = false;
    form.Answer = TCloseAction::caFree;
    const auto later = app.QueuedCall(form, [&] {
        form.Close();
        boxAfterwards = app.MessageBox("after", "Zelvor", MB_OK) == IDOK;
    });
    std::thread([later] { later(); }).join();
    app.Run();
    EXPECT_TRUE(app.Terminated());
    EXPECT_TRUE(boxAfterwards);
}

// ---- Calls queued from other threads ----

// The threads of the update run hand their news to the window this way: every call runs on the
// window's thread, each thread's calls in the order made, none once its context is gone, none once
// the application is gone.
TEST(QueuedCall, CallsFromOtherThreadsRunOnTheWindowsThreadInOrderAndNeverAfterTheirContext) {
    SkipWithoutDisplay();
    constexpr int Threads = 4, Calls = 500;
    const std::thread::id gui = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(Threads);  // touched on the window's thread only
    bool offThread = false;
    std::vector<std::function<void()>> queued;
    auto app = std::make_unique<TApplication>("ZelvorUpdate.exe");
    app->Initialize();
    auto context = std::make_unique<TForm>();
    int afterContext = 0;
    std::function<void()> late = app->QueuedCall(*context, [&] { ++afterContext; });
    for (int t = 0; t < Threads; ++t)
        for (int i = 0; i < Calls; ++i)
            queued.push_back(app->QueuedCall(*context, [&, t, i] {
                if (std::this_thread::get_id() != gui) offThread = true;
                seen[t].push_back(i);
            }));
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < Calls; ++i) queued[static_cast<std::size_t>(t * Calls + i)]();
        });
    for (std::thread& thread : threads) thread.join();
    const auto all = [&] {
        for (const std::vector<int>& one : seen)
            if (one.size() < Calls) return false;
        return true;
    };
    const ULONGLONG start = GetTickCount64();
    while (!all() && GetTickCount64() - start < 20000) app->HandleMessage();
    ASSERT_TRUE(all());
    EXPECT_FALSE(offThread);
    for (const std::vector<int>& one : seen) {
        std::vector<int> expected(Calls);
        for (int i = 0; i < Calls; ++i) expected[static_cast<std::size_t>(i)] = i;
        EXPECT_EQ(one, expected);
    }

    // Queued while the context lives, run after it went: nothing.
    std::thread([&] { late(); }).join();
    context.reset();
    for (int i = 0; i < 20; ++i) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        app->ProcessMessages();
    }
    EXPECT_EQ(afterContext, 0);

    // Once the application is gone, a call does nothing, from any thread.
    auto other = std::make_unique<TForm>();
    int afterApplication = 0;
    std::function<void()> orphan = app->QueuedCall(*other, [&] { ++afterApplication; });
    app.reset();
    std::thread([&] { orphan(); }).join();
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    EXPECT_EQ(afterApplication, 0);
}

// ---- The message boxes on screen ----

struct TBoxSeen {
    std::wstring Caption, Text;
    bool Yes = false, No = false, Ok = false;
    UINT_PTR Timer = 0;
};
thread_local TBoxSeen* BoxSeen = nullptr;
thread_local std::function<void(HWND)> BoxAnswer;

// Looks for the box of this thread from a timer that runs inside its modal loop, reads it and
// answers it as the user would.
void CALLBACK WatchForBox(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND box = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM found) -> BOOL {
            wchar_t name[16] = {};
            GetClassNameW(window, name, 16);
            if (std::wstring(name) != L"#32770" || !IsWindowVisible(window)) return TRUE;
            *reinterpret_cast<HWND*>(found) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&box));
    if (!box) return;
    KillTimer(nullptr, timer);
    wchar_t text[2048] = {};
    GetWindowTextW(box, text, 2048);
    BoxSeen->Caption = text;
    GetDlgItemTextW(box, 0xFFFF, text, 2048);  // the box's message
    BoxSeen->Text = text;
    BoxSeen->Yes = GetDlgItem(box, IDYES) != nullptr;
    BoxSeen->No = GetDlgItem(box, IDNO) != nullptr;
    BoxSeen->Ok = GetDlgItem(box, IDOK) != nullptr || GetDlgItem(box, IDCANCEL) != nullptr;
    BoxAnswer(box);
}

int ShowBox(TBoxSeen& seen, const std::string& text, int flags, std::function<void(HWND)> answer) {
    BoxSeen = &seen;
    BoxAnswer = std::move(answer);
    SetTimer(nullptr, 0, 50, WatchForBox);
    TWin32Dialogs dialogs;
    return dialogs.MessageBox(nullptr, text, "Zelvor", flags);
}

TEST(MessageBoxOnScreen, ShowsTheTextWithItsBreaksAndAnswersAsTheLinuxBoxDoes) {
    SkipWithoutDisplay();
    TBoxSeen seen;
    const int ok = ShowBox(seen, "OK, Update Completed!\r\rClick OK Button to run now?", MB_ICONINFORMATION | MB_OK,
                           [](HWND box) { PostMessageW(box, WM_COMMAND, IDOK, 0); });
    EXPECT_EQ(ok, IDOK);
    EXPECT_EQ(seen.Caption, L"Zelvor");
    EXPECT_EQ(seen.Text, L"OK, Update Completed!\n\nClick OK Button to run now?");
    EXPECT_FALSE(seen.Yes);

    const std::string longLine(400, 'x');
    const auto clickYes = [](HWND box) { SendMessageW(GetDlgItem(box, IDYES), BM_CLICK, 0, 0); };
    EXPECT_EQ(ShowBox(seen, "File not download Completed, Aborted\xEF\xBC\x9F\r" + longLine, MB_ICONQUESTION | MB_YESNO, clickYes),
              IDYES);
    EXPECT_TRUE(seen.Yes && seen.No);
    EXPECT_EQ(seen.Text, L"File not download Completed, Aborted\xFF1F\n" + std::wstring(200, L'x') + L"\x2026" + std::wstring(50, L'x'));

    // Esc and the close box answer No; Enter the default, Yes.
    const auto key = [](WORD vk) {
        return [vk](HWND box) {
            SetForegroundWindow(box);
            PostMessageW(GetFocus() ? GetFocus() : box, WM_KEYDOWN, vk, 0);
            PostMessageW(GetFocus() ? GetFocus() : box, WM_KEYUP, vk, 0);
        };
    };
    EXPECT_EQ(ShowBox(seen, "Esc?", MB_YESNO, key(VK_ESCAPE)), IDNO);
    EXPECT_EQ(ShowBox(seen, "Close box?", MB_YESNO, [](HWND box) { PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0); }), IDNO);
    EXPECT_EQ(ShowBox(seen, "Enter?", MB_YESNO, key(VK_RETURN)), IDYES);

    // Retry and Cancel: Retry the default for Enter; Esc and the close box answer Cancel.
    bool retryCancel = false;
    const auto clickRetry = [&retryCancel](HWND box) {
        retryCancel = GetDlgItem(box, IDRETRY) && GetDlgItem(box, IDCANCEL) && !GetDlgItem(box, IDOK);
        SendMessageW(GetDlgItem(box, IDRETRY), BM_CLICK, 0, 0);
    };
    EXPECT_EQ(ShowBox(seen, "\"Zelvor.dll\" is in use.", MB_ICONWARNING | MB_RETRYCANCEL, clickRetry), IDRETRY);
    EXPECT_TRUE(retryCancel) << "Retry and Cancel, no OK";
    EXPECT_EQ(seen.Text, L"\"Zelvor.dll\" is in use.");
    EXPECT_EQ(ShowBox(seen, "Esc?", MB_RETRYCANCEL, key(VK_ESCAPE)), IDCANCEL);
    EXPECT_EQ(ShowBox(seen, "Close box?", MB_RETRYCANCEL, [](HWND box) { PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0); }),
              IDCANCEL);
    EXPECT_EQ(ShowBox(seen, "Enter?", MB_RETRYCANCEL, key(VK_RETURN)), IDRETRY);
}

}  // namespace
