#pragma once
// A horizontal progress gauge with its percentage written in the middle. Values are 64-bit, so a
// transfer of many GiB shows the right figure.
#include <cstdint>

#include <QColor>
#include <QTimer>
#include <QWidget>

class TGauge : public QWidget {
    Q_OBJECT
public:
    explicit TGauge(QWidget* parent = nullptr);

    std::int64_t MinValue() const { return FMinValue; }
    std::int64_t MaxValue() const { return FMaxValue; }
    std::int64_t Progress() const { return FProgress; }
    // Integer part of (Progress - MinValue) * 100 / (MaxValue - MinValue); 0 for an empty range.
    int PercentDone() const;

    // Setting a bound past the value moves the value with it; a value is clamped to the range.
    void SetMinValue(std::int64_t value);
    void SetMaxValue(std::int64_t value);
    void SetProgress(std::int64_t value);

    void SetForeColor(const QColor& color) { FForeColor = color; update(); }
    void SetBackColor(const QColor& color) { FBackColor = color; update(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void Changed(int oldPercent);

    // The value is current at once; the screen follows at display rate, because a run of small files
    // moves the bar from 0 to 100 % thousands of times a second.
    QTimer FRefresh;

    std::int64_t FMinValue = 0;
    std::int64_t FMaxValue = 100;
    std::int64_t FProgress = 0;
    QColor FForeColor = Qt::black;
    QColor FBackColor = Qt::white;
};
