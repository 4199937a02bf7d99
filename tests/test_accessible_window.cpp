// The window as assistive tools (a screen reader) meet it: what each control is called and what it
// is, the list's columns and rows, the gauge's figure at the screen's pace, and the keys that press
// a button. What the window tells them as a run moves on needs the system's bridge to them, which
// Qt's offscreen platform has not: the end-to-end test through AT-SPI hears it.
#include <memory>
#include <string>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <gtest/gtest.h>

#include "FormFixture.h"
#include "platform/Controls.h"
#include "platform/Form.h"
#include "platform/Gauge.h"
#include "platform/ListView.h"
#include "platform/posix/QtWidgetOf.h"

namespace {

using AccessibleWindowTest = FormFixture;

QAccessibleInterface* Accessible(const TControl& control) { return QAccessible::queryAccessibleInterface(QtWidgetOf(control)); }

// Every control of the window by its role and name; the list with its two columns under their
// captions, the gauge a progress bar of 0 to 100, the picture and the frames saying what they are.
TEST_F(AccessibleWindowTest, EachControlHasTheRoleAndNameAReaderAnnounces) {
    auto form = MakeForm();
    struct Expected {
        const TControl* control;
        QAccessible::Role role;
        QString name;
    };
    const Expected expected[] = {
        {form.get(), QAccessible::Window, "Zelvor Update"},
        {form->btn_Update, QAccessible::Button, "Update"},
        {form->Btn_Cancel, QAccessible::Button, "Close"},
        {form->FileListView, QAccessible::Tree, "Files"},
        {form->PB_Whole, QAccessible::ProgressBar, "Progress"},
        {form->Image1, QAccessible::Graphic, "Zelvor"},
        {form->Panel1, QAccessible::Pane, ""},
        {form->Bevel1, QAccessible::Separator, ""},
    };
    for (const Expected& e : expected) {
        QAccessibleInterface* iface = Accessible(*e.control);
        ASSERT_NE(iface, nullptr) << e.name.toStdString();
        EXPECT_EQ(iface->role(), e.role) << e.name.toStdString();
        EXPECT_EQ(iface->text(QAccessible::Name), e.name);
    }
    for (const TControl* described : {static_cast<TControl*>(form->FileListView), static_cast<TControl*>(form->PB_Whole),
                                      static_cast<TControl*>(form->Image1)})
        EXPECT_FALSE(Accessible(*described)->text(QAccessible::Description).isEmpty());

    form->FileListView->AddItem("Main.exe");
    form->FileListView->AddItem("lib/data.bin");
    QAccessibleTableInterface* table = Accessible(*form->FileListView)->tableInterface();
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(RunUntil([&] { return table->rowCount() == 2; }, 2000)) << "the view lays its rows out";
    ASSERT_EQ(table->columnCount(), 2);
    EXPECT_EQ(table->columnDescription(0), "File Name");
    EXPECT_EQ(table->columnDescription(1), "Downloads");
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->cellAt(1, 0)->text(QAccessible::Name), "lib/data.bin");

    QAccessibleValueInterface* value = Accessible(*form->PB_Whole)->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->minimumValue().toInt(), 0);
    EXPECT_EQ(value->maximumValue().toInt(), 100);
}

// A download moves the gauge with every block; assistive tools read the figure the screen shows,
// which follows at the screen's pace: the value they are told of changes once per refresh, not per
// block (Qt tells them of each change of it).
TEST_F(AccessibleWindowTest, TheGaugesValueIsTheFigureShownAndFollowsAtTheScreensPace) {
    TForm form;
    TGauge* gauge = form.Add<TGauge>();
    form.Show();
    QAccessibleValueInterface* value = Accessible(*gauge)->valueInterface();
    ASSERT_NE(value, nullptr);

    gauge->SetMaxValue(std::int64_t{1} << 40);  // a transfer far past what an int holds
    for (std::int64_t done = 0; done <= (std::int64_t{1} << 40); done += std::int64_t{1} << 24) gauge->SetProgress(done);
    EXPECT_EQ(gauge->PercentDone(), 100);
    EXPECT_EQ(value->currentValue().toInt(), 0) << "told before the screen showed it";
    ASSERT_TRUE(RunUntil([&] { return value->currentValue().toInt() == 100; }, 2000));
    EXPECT_EQ(Accessible(*gauge)->text(QAccessible::Value), QString("100"));

    gauge->SetMaxValue(400);
    gauge->SetProgress(100);
    ASSERT_TRUE(RunUntil([&] { return value->currentValue().toInt() == 25; }, 2000));
    EXPECT_EQ(Accessible(*gauge)->text(QAccessible::Value), QString("25"));
}

// From the keyboard alone: Enter presses a button that has the focus on its press, the space bar on
// its release; Esc never does, nor a key while the button is disabled.
TEST_F(AccessibleWindowTest, EnterAndTheSpaceBarPressAFocusedButtonEscNever) {
    TForm form;
    TButton* button = form.Add<TButton>();
    int clicks = 0;
    button->OnClick = [&] { ++clicks; };
    QWidget* widget = QtWidgetOf(*button);
    auto key = [&](QEvent::Type type, int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent event(type, code, modifiers);
        QApplication::sendEvent(widget, &event);
    };
    struct Case {
        int code;
        Qt::KeyboardModifiers modifiers;
        bool press;  // on the key's press alone
        int clicks;
    };
    const Case cases[] = {
        {Qt::Key_Return, Qt::NoModifier, true, 1},
        {Qt::Key_Enter, Qt::KeypadModifier, true, 1},
        {Qt::Key_Space, Qt::NoModifier, true, 0},
        {Qt::Key_Space, Qt::NoModifier, false, 1},
        {Qt::Key_Escape, Qt::NoModifier, false, 0},
        {Qt::Key_Return, Qt::AltModifier, false, 0},
    };
    for (const Case& c : cases) {
        clicks = 0;
        key(QEvent::KeyPress, c.code, c.modifiers);
        if (!c.press) key(QEvent::KeyRelease, c.code, c.modifiers);
        EXPECT_EQ(clicks, c.clicks) << "key " << c.code << (c.press ? " pressed" : " pressed and released");
        if (c.press) key(QEvent::KeyRelease, c.code, c.modifiers);
    }
    button->SetEnabled(false);
    clicks = 0;
    key(QEvent::KeyPress, Qt::Key_Return);
    EXPECT_EQ(clicks, 0);
}

}  // namespace
