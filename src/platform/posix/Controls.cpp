/*
 * Qt widgets behind the platform's control classes. Each TControl owns a TNativeControl wrapping a
 * QWidget created under the parent's widget, and its setters pass straight through to that widget.
 * Accessible roles are kept as a dynamic property, which an accessibility factory installed on
 * first use reads back. TButton routes Qt's clicked signal to OnClick, through
 * Application->Protect when an Application exists.
 */
#include "platform/Controls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QString>

#include "platform/Application.h"
#include "platform/posix/QtWidgetOf.h"

namespace {

// The explicit size keeps bytes after an embedded NUL.
QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Qt's push button that is no default one takes the space bar alone; ours takes Enter as well while
// it has the focus, as the button of the system the program was designed on does, so that the
// keyboard alone reaches every button with either key.
class TPushButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    // Return or keypad Enter, with no modifier other than the keypad one, clicks once; a held key
    // does not repeat the click. Every other key goes to Qt's handling.
    void keyPressEvent(QKeyEvent* event) override {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
            !event->isAutoRepeat()) {
            click();
            return;
        }
        QPushButton::keyPressEvent(event);
    }
};

// The role a widget was given for assistive tools, kept on the widget itself.
constexpr const char* AccessibleRoleProperty = "zelvorAccessibleRole";

// Qt asks this factory about each object that needs an accessible interface. Returning null leaves
// Qt's default for non-widgets and for widgets without the role property; other widgets get a
// generic interface carrying the stored role.
QAccessibleInterface* AccessibleWithRole(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    const QVariant role = widget->property(AccessibleRoleProperty);
    if (!role.isValid()) return nullptr;
    return new QAccessibleWidget(widget, static_cast<QAccessible::Role>(role.toInt()));
}

// Panel and bevel share this one-pixel sunken panel frame and differ only in role.
std::unique_ptr<TNativeControl> SunkenFrame(TControl* parent, QAccessible::Role role) {
    auto* frame = new QFrame(QtParentWidget(parent));
    QtSetAccessibleRole(frame, role);
    frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    frame->setLineWidth(1);
    return std::make_unique<TNativeControl>(frame);
}

}  // namespace

TControl::TControl(TControl* parent, std::unique_ptr<TNativeControl> native)
    : FParent(parent), FNative(std::move(native)) {}

TControl::~TControl() = default;

void TControl::SetName(std::string name) {
    FName = std::move(name);
    FNative->Widget->setObjectName(FromUtf8(FName));
}

void TControl::SetBounds(int left, int top, int width, int height) { FNative->Widget->setGeometry(left, top, width, height); }

bool TControl::Enabled() const { return FNative->Widget->isEnabled(); }

void TControl::SetEnabled(bool enabled) { FNative->Widget->setEnabled(enabled); }

void TControl::Repaint() { FNative->Widget->repaint(); }

void TControl::SetAccessibleName(const std::string& name) { FNative->Widget->setAccessibleName(FromUtf8(name)); }

void TControl::SetAccessibleDescription(const std::string& description) {
    FNative->Widget->setAccessibleDescription(FromUtf8(description));
}

void QtSetAccessibleRole(QWidget* widget, int role) {
    // The function-local static installs the factory once per process, when the first widget is
    // given a role.
    static const bool installed = (QAccessible::installFactory(AccessibleWithRole), true);
    (void)installed;
    widget->setProperty(AccessibleRoleProperty, role);
}

TPanel::TPanel(TControl* parent) : TControl(parent, SunkenFrame(parent, QAccessible::Pane)) {}
TPanel::~TPanel() = default;

TBevel::TBevel(TControl* parent) : TControl(parent, SunkenFrame(parent, QAccessible::Separator)) {}
TBevel::~TBevel() = default;

TImage::TImage(TControl* parent) : TControl(parent, std::make_unique<TNativeControl>(new QLabel(QtParentWidget(parent)))) {
    QtWidgetOf<QLabel>(*this)->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}
TImage::~TImage() = default;

void TImage::SetPicture(const std::string& resourceName) {
    // The name is looked up among the Qt resources under the root prefix; an unknown name gives a
    // null pixmap and so an empty label.
    QtWidgetOf<QLabel>(*this)->setPixmap(QPixmap(QStringLiteral(":/") + FromUtf8(resourceName)));
}

TButton::TButton(TControl* parent)
    : TControl(parent, std::make_unique<TNativeControl>(new TPushButton(QtParentWidget(parent)))) {
    QPushButton* button = QtWidgetOf<QPushButton>(*this);
    // With neither auto-default nor default set, Enter reaches this button only while it has the
    // focus, through TPushButton.
    button->setAutoDefault(false);
    button->setDefault(false);
    // With OnClick unset a click does nothing. Otherwise OnClick runs inside Application->Protect
    // when there is an Application, and directly when there is none.
    QObject::connect(button, &QPushButton::clicked, button, [this] {
        if (!OnClick) return;
        if (Application) Application->Protect([this] { OnClick(); });
        else OnClick();
    });
}
TButton::~TButton() = default;

std::string TButton::Caption() const { return QtWidgetOf<QPushButton>(*this)->text().toStdString(); }

void TButton::SetCaption(const std::string& caption) { QtWidgetOf<QPushButton>(*this)->setText(FromUtf8(caption)); }

// Goes through Qt's click, so it emits clicked and reaches OnClick like a press by the user.
void TButton::Click() { QtWidgetOf<QPushButton>(*this)->click(); }
