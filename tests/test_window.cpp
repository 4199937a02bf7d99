// The window's controls as their contract promises them, apart from any form of the program: a
// button's click and its handler's failures, and which control owns which.
#include <memory>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include "ScriptedDialogs.h"
#include "base/SysUtils.h"
#include "platform/Application.h"
#include "platform/Controls.h"
#include "platform/Form.h"
#include "platform/posix/Dialogs.h"
#include "platform/posix/QtWidgetOf.h"

namespace {

class ControlsTest : public ::testing::Test {
protected:
    ScriptedDialogs dialogs;
    TApplication app{"/opt/zelvor/ZelvorUpdate"};

    ControlsTest() {
        app.Initialize();
        app.SetDialogs(&dialogs);
    }
};

// A click as the user's: by the contract's Click or the widget's own, never while disabled, and a
// handler that fails shows its box instead of travelling through the toolkit.
TEST_F(ControlsTest, AButtonRunsItsHandlerBehindTheDefaultHandlerOnlyWhileEnabled) {
    TForm form;
    TButton* button = form.Add<TButton>();
    int clicks = 0;
    button->OnClick = [&] { ++clicks; };
    button->Click();
    QtWidgetOf<QPushButton>(*button)->click();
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
    EXPECT_EQ(dialogs.shown[0].flags, MB_ICONSTOP | MB_OK);
}

// A control made by Add belongs to its parent and goes with it; one its owner lets go of first
// leaves its parent behind, without its widget. A name reaches the widget for the tools that look
// for it.
TEST_F(ControlsTest, AControlGoesWithItsParentAndTakesItsWidgetAlong) {
    auto form = std::make_unique<TForm>();
    TPanel* panel = form->Add<TPanel>();
    TImage* image = panel->Add<TImage>();
    image->SetName("Image1");
    EXPECT_EQ(image->Parent(), panel);
    EXPECT_EQ(QtWidgetOf(*image)->parentWidget(), QtWidgetOf(*panel));
    EXPECT_EQ(QtWidgetOf(*form)->findChild<QWidget*>("Image1"), QtWidgetOf(*image));
    const QPointer<QWidget> imageWidget = QtWidgetOf(*image);
    const QPointer<QWidget> panelWidget = QtWidgetOf(*panel);
    const std::weak_ptr<const void> imageLife = image->Lifetime();

    auto alone = std::make_unique<TButton>(form.get());
    const QPointer<QWidget> aloneWidget = QtWidgetOf(*alone);
    alone.reset();
    EXPECT_TRUE(aloneWidget.isNull());
    EXPECT_NE(QtWidgetOf(*form), nullptr);

    form.reset();
    EXPECT_TRUE(imageWidget.isNull());
    EXPECT_TRUE(panelWidget.isNull());
    EXPECT_TRUE(imageLife.expired());
}

// The Retry/Cancel box on screen: those two buttons alone, a warning's icon, Retry the default
// for Enter, Cancel the answer to Esc and to the close box.
TEST(QtDialogsTest, TheRetryCancelBoxAnswersAsItsButtonsAndKeysSay) {
    TQtDialogs dialogs;
    const struct {
        const char* what;
        std::function<void(QMessageBox&)> answer;
        int expected;
    } cases[] = {
        {"Retry", [](QMessageBox& box) { box.button(QMessageBox::Retry)->click(); }, IDRETRY},
        {"Cancel", [](QMessageBox& box) { box.button(QMessageBox::Cancel)->click(); }, IDCANCEL},
        {"Esc",
         [](QMessageBox& box) {
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QCoreApplication::sendEvent(&box, &press);
         },
         IDCANCEL},
        {"the close box", [](QMessageBox& box) { box.close(); }, IDCANCEL},
        {"Enter",
         [](QMessageBox& box) {
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
             QCoreApplication::sendEvent(box.defaultButton(), &press);
         },
         IDRETRY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString text;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            poll.stop();
            buttons = box->standardButtons();
            icon = box->icon();
            text = box->text();
            c.answer(*box);
        });
        poll.start(5);
        EXPECT_EQ(dialogs.MessageBox(nullptr, "\"Zelvor.dll\" is in use.", "Zelvor", MB_ICONWARNING | MB_RETRYCANCEL),
                  c.expected);
        EXPECT_EQ(buttons, QMessageBox::Retry | QMessageBox::Cancel);
        EXPECT_EQ(icon, QMessageBox::Warning);
        EXPECT_EQ(text.toStdString(), "\"Zelvor.dll\" is in use.");
    }
}

}  // namespace
