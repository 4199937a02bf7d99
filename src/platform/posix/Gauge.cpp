#include "platform/Gauge.h"

#include <algorithm>

#include <QColor>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>

#include "platform/DisplayText.h"
#include "platform/GaugeScale.h"
#include "platform/posix/QtWidgetOf.h"

struct TGauge::TImpl {
    // Paints the gauge of its TImpl. It is Qt's progress bar to assistive tools: a progress bar whose
    // value, 0 to 100, is the figure shown, told to them as the screen shows it (at display rate and
    // only when the figure changes), never for every block of a download.
    class TWidget : public QProgressBar {
    public:
        TWidget(QWidget* parent, const TGauge& gauge) : QProgressBar(parent), FGauge(gauge) {
            setFocusPolicy(Qt::NoFocus);
            setRange(0, 100);
            setValue(0);
        }

        // The screen, and assistive tools with it, catch up with the gauge.
        void Refresh() {
            setValue(FGauge.PercentDone());
            update();
        }

    protected:
        void paintEvent(QPaintEvent*) override {
            const QColor fore(FGauge.FImpl->Fore.R, FGauge.FImpl->Fore.G, FGauge.FImpl->Fore.B);
            const QColor back(FGauge.FImpl->Back.R, FGauge.FImpl->Back.G, FGauge.FImpl->Back.B);
            QPainter painter(this);
            const QRect frame = rect();
            const QRect inner = frame.adjusted(1, 1, -1, -1);
            painter.setPen(Qt::black);
            painter.drawRect(frame.adjusted(0, 0, -1, -1));
            painter.fillRect(inner, back);

            const int percent = FGauge.PercentDone();
            QRect bar = inner;
            bar.setWidth(inner.width() * percent / 100);
            painter.fillRect(bar, fore);

            // The figure is drawn twice, dark over the empty part and light over the bar.
            const QString text = QString::number(percent) + QLatin1Char('%');
            painter.setFont(font());
            painter.setClipRect(inner);
            painter.setPen(Qt::black);
            painter.drawText(inner, Qt::AlignCenter, text);
            painter.setClipRect(bar);
            painter.setPen(back);
            painter.drawText(inner, Qt::AlignCenter, text);
        }

    private:
        const TGauge& FGauge;
    };

    TGaugeScale Scale;
    TColor Fore = clBlack;
    TColor Back = clWhite;
    QTimer Refresh;  // single shot: the screen follows the value at display rate
};

TGauge::TGauge(TControl* parent)
    : TControl(parent, std::make_unique<TNativeControl>(new TImpl::TWidget(QtParentWidget(parent), *this))),
      FImpl(std::make_unique<TImpl>()) {
    auto* widget = QtWidgetOf<TImpl::TWidget>(*this);
    FImpl->Refresh.setSingleShot(true);
    FImpl->Refresh.setInterval(DisplayRefreshMs);
    QObject::connect(&FImpl->Refresh, &QTimer::timeout, widget, [widget] { widget->Refresh(); });
}

TGauge::~TGauge() = default;

std::int64_t TGauge::MinValue() const { return FImpl->Scale.Min; }
std::int64_t TGauge::MaxValue() const { return FImpl->Scale.Max; }
std::int64_t TGauge::Progress() const { return FImpl->Scale.Progress; }
int TGauge::PercentDone() const { return FImpl->Scale.Percent(); }

namespace {

// Progress moves every block of a download: repaint only when the figure or bar would change.
void Changed(QTimer& refresh, bool changed) {
    if (changed && !refresh.isActive()) refresh.start();
}

}  // namespace

void TGauge::SetMinValue(std::int64_t value) { Changed(FImpl->Refresh, FImpl->Scale.SetMin(value)); }
void TGauge::SetMaxValue(std::int64_t value) { Changed(FImpl->Refresh, FImpl->Scale.SetMax(value)); }
void TGauge::SetProgress(std::int64_t value) { Changed(FImpl->Refresh, FImpl->Scale.SetProgress(value)); }

void TGauge::SetForeColor(TColor color) {
    FImpl->Fore = color;
    QtWidgetOf(*this)->update();
}

void TGauge::SetBackColor(TColor color) {
    FImpl->Back = color;
    QtWidgetOf(*this)->update();
}
