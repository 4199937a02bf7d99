#include "platform/posix/Gauge.h"

#include <algorithm>
#include <limits>

#include <QPainter>

#include "platform/posix/DisplayText.h"

TGauge::TGauge(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    FRefresh.setSingleShot(true);
    FRefresh.setInterval(DisplayRefreshMs);
    connect(&FRefresh, &QTimer::timeout, this, [this] { update(); });
}

int TGauge::PercentDone() const {
    if (FMaxValue <= FMinValue) return 0;
    // The differences can exceed the signed range when the bounds are far apart.
    const std::uint64_t range = static_cast<std::uint64_t>(FMaxValue) - static_cast<std::uint64_t>(FMinValue);
    const std::uint64_t done = static_cast<std::uint64_t>(FProgress) - static_cast<std::uint64_t>(FMinValue);
    if (range <= std::numeric_limits<std::uint64_t>::max() / 100) return static_cast<int>(done * 100 / range);
    return static_cast<int>(static_cast<long double>(done) * 100 / static_cast<long double>(range));
}

void TGauge::SetMinValue(std::int64_t value) {
    const int old = PercentDone();
    FMinValue = value;
    FMaxValue = std::max(FMaxValue, FMinValue);
    FProgress = std::clamp(FProgress, FMinValue, FMaxValue);
    Changed(old);
}

void TGauge::SetMaxValue(std::int64_t value) {
    const int old = PercentDone();
    FMaxValue = value;
    FMinValue = std::min(FMinValue, FMaxValue);
    FProgress = std::clamp(FProgress, FMinValue, FMaxValue);
    Changed(old);
}

void TGauge::SetProgress(std::int64_t value) {
    const int old = PercentDone();
    FProgress = std::clamp(value, FMinValue, FMaxValue);
    Changed(old);
}

// Progress moves every block of a download: repaint only when the figure or bar would change.
void TGauge::Changed(int oldPercent) {
    if (PercentDone() != oldPercent && !FRefresh.isActive()) FRefresh.start();
}

void TGauge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect frame = rect();
    const QRect inner = frame.adjusted(1, 1, -1, -1);
    painter.setPen(Qt::black);
    painter.drawRect(frame.adjusted(0, 0, -1, -1));
    painter.fillRect(inner, FBackColor);

    const int percent = PercentDone();
    QRect bar = inner;
    bar.setWidth(inner.width() * percent / 100);
    painter.fillRect(bar, FForeColor);

    // The figure is drawn twice, dark over the empty part and light over the bar, so it reads on both.
    const QString text = QString::number(percent) + QLatin1Char('%');
    painter.setFont(font());
    painter.setClipRect(inner);
    painter.setPen(Qt::black);
    painter.drawText(inner, Qt::AlignCenter, text);
    painter.setClipRect(bar);
    painter.setPen(FBackColor);
    painter.drawText(inner, Qt::AlignCenter, text);
}
