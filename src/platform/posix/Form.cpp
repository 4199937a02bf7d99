#include "platform/Form.h"

#include <QAccessible>
#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPalette>
#include <QScreen>
#include <QShowEvent>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "platform/Application.h"
#include "platform/posix/QtWidgetOf.h"

// The form's window: Qt's show, paint and close events become the form's life-cycle events.
class TFormEvents : public QWidget {
public:
    explicit TFormEvents(TForm* form) : FForm(form) {
        FActivation.setSingleShot(true);
        FActivation.setInterval(0);
        QObject::connect(&FActivation, &QTimer::timeout, this,
                         [this] { Application->Protect([this] { FForm->FormActivate(); }); });
    }

protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        // A window restored from the task bar sends a spontaneous show event; only the real first
        // show loads the form.
        if (!event->spontaneous()) Application->Protect([this] { FForm->FormShow(); });
    }

    void paintEvent(QPaintEvent* event) override {
        QWidget::paintEvent(event);
        if (FActivated) return;
        FActivated = true;
        // Deferred, so that the first frame reaches the screen before a long handler starts; from a
        // timer, never a queued call (see TForm::FormActivate).
        FActivation.start();
    }

    void closeEvent(QCloseEvent* event) override {
        TCloseAction action = TCloseAction::caFree;
        bool handled = false;
        Application->Protect([&] {
            FForm->FormClose(action);
            handled = true;
        });
        if (!handled) action = TCloseAction::caNone;  // a failing handler keeps the window
        // The window itself never closes here: for the main form any action but caNone only ends the
        // application, and the window goes when the loop has ended.
        event->ignore();
        if (action != TCloseAction::caNone) Application->Terminate();
    }

private:
    TForm* const FForm;
    bool FActivated = false;
    QTimer FActivation;
};

namespace {

QWidget* WidgetOf(const TForm& form) { return QtWidgetOf(form); }

}  // namespace

TForm::TForm() : TControl(nullptr, std::make_unique<TNativeControl>(new TFormEvents(this))) {
    QWidget* window = WidgetOf(*this);
    QPalette face = window->palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    window->setPalette(face);
    window->setAutoFillBackground(true);
    QtSetAccessibleRole(window, QAccessible::Window);
}

TForm::~TForm() = default;

std::string TForm::Caption() const { return WidgetOf(*this)->windowTitle().toStdString(); }

void TForm::SetCaption(const std::string& caption) {
    WidgetOf(*this)->setWindowTitle(QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())));
}

void TForm::SetBorderIcons(int icons) {
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (icons & biSystemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (icons & biMinimize) flags |= Qt::WindowMinimizeButtonHint;
    if (icons & biMaximize) flags |= Qt::WindowMaximizeButtonHint;
    WidgetOf(*this)->setWindowFlags(flags);
}

void TForm::SetFont(const TFont& font) {
    QStringList families;
    for (const std::string& name : font.Names) families.push_back(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    QFont qtFont;
    qtFont.setFamilies(families);
    qtFont.setStyleHint(QFont::SansSerif);
    qtFont.setPixelSize(font.PixelSize);
    WidgetOf(*this)->setFont(qtFont);
}

void TForm::SetClientSizeCentred(int width, int height) {
    QWidget* window = WidgetOf(*this);
    window->setFixedSize(width, height);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        window->move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
    }
}

void TForm::SetTabOrder(const std::vector<TControl*>& order) {
    for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(QtWidgetOf(*order[i - 1]), QtWidgetOf(*order[i]));
}

void TForm::Show() { WidgetOf(*this)->show(); }

void TForm::Hide() { WidgetOf(*this)->hide(); }

bool TForm::Visible() const { return WidgetOf(*this)->isVisible(); }

void TForm::Close() { WidgetOf(*this)->close(); }
