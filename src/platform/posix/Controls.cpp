#include "platform/Controls.h"

#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QString>

#include "platform/Application.h"
#include "platform/posix/QtWidgetOf.h"

namespace {

QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::unique_ptr<TNativeControl> SunkenFrame(TControl* parent) {
    auto* frame = new QFrame(QtParentWidget(parent));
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

TPanel::TPanel(TControl* parent) : TControl(parent, SunkenFrame(parent)) {}
TPanel::~TPanel() = default;

TBevel::TBevel(TControl* parent) : TControl(parent, SunkenFrame(parent)) {}
TBevel::~TBevel() = default;

TImage::TImage(TControl* parent) : TControl(parent, std::make_unique<TNativeControl>(new QLabel(QtParentWidget(parent)))) {
    QtWidgetOf<QLabel>(*this)->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}
TImage::~TImage() = default;

void TImage::SetPicture(const std::string& resourceName) {
    QtWidgetOf<QLabel>(*this)->setPixmap(QPixmap(QStringLiteral(":/") + FromUtf8(resourceName)));
}

TButton::TButton(TControl* parent)
    : TControl(parent, std::make_unique<TNativeControl>(new QPushButton(QtParentWidget(parent)))) {
    QPushButton* button = QtWidgetOf<QPushButton>(*this);
    button->setAutoDefault(false);
    button->setDefault(false);
    QObject::connect(button, &QPushButton::clicked, button, [this] {
        if (!OnClick) return;
        if (Application) Application->Protect([this] { OnClick(); });
        else OnClick();
    });
}
TButton::~TButton() = default;

std::string TButton::Caption() const { return QtWidgetOf<QPushButton>(*this)->text().toStdString(); }

void TButton::SetCaption(const std::string& caption) { QtWidgetOf<QPushButton>(*this)->setText(FromUtf8(caption)); }

void TButton::Click() { QtWidgetOf<QPushButton>(*this)->click(); }
