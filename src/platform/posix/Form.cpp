#include "platform/posix/Form.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

#include "platform/posix/Application.h"

TForm::TForm(QWidget* parent) : QWidget(parent) {
    FActivation.setSingleShot(true);
    FActivation.setInterval(0);
    connect(&FActivation, &QTimer::timeout, this, [this] { Application->Protect([this] { FormActivate(); }); });
}

void TForm::SetClientSizeCentred(int width, int height) {
    setFixedSize(width, height);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
    }
}

void TForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window restored from the task bar sends a spontaneous show event; only the real first
    // show loads the form.
    if (!event->spontaneous()) Application->Protect([this] { FormShow(); });
}

void TForm::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (FActivated) return;
    FActivated = true;
    // Deferred, so that the first frame reaches the screen before a long handler starts.
    FActivation.start();
}

void TForm::closeEvent(QCloseEvent* event) {
    TCloseAction action = TCloseAction::caFree;
    bool handled = false;
    Application->Protect([&] {
        FormClose(action);
        handled = true;
    });
    if (!handled) action = TCloseAction::caNone;  // a failing handler keeps the window
    // The window itself never closes here: for the main form any action but caNone only ends the
    // application, and the window goes when the loop has ended.
    event->ignore();
    if (action != TCloseAction::caNone) Application->Terminate();
}
