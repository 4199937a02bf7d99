#pragma once
// A horizontal progress gauge with its percentage written in the middle, dark over the empty part
// and light over the bar, so it reads on both. Values are 64-bit, so a transfer of many GiB shows the
// right figure. The value is current at once; the screen follows at DisplayRefreshMs (see
// DisplayText.h) and only when the figure or the bar would change, because a run of small files
// moves the bar from 0 to 100 % thousands of times a second. It never takes the focus.
#include <cstdint>
#include <memory>

#include "platform/Controls.h"

class TGauge : public TControl {
public:
    explicit TGauge(TControl* parent = nullptr);
    ~TGauge() override;

    std::int64_t MinValue() const;
    std::int64_t MaxValue() const;
    std::int64_t Progress() const;
    // Integer part of (Progress - MinValue) * 100 / (MaxValue - MinValue); 0 for an empty range.
    int PercentDone() const;

    // Setting a bound past the value moves the value with it; a value is clamped to the range. A new
    // gauge runs from 0 to 100 and stands at 0.
    void SetMinValue(std::int64_t value);
    void SetMaxValue(std::int64_t value);
    void SetProgress(std::int64_t value);

    // The bar's colour and the empty part's (black and white for a new gauge); a one-pixel black
    // border frames both.
    void SetForeColor(TColor color);
    void SetBackColor(TColor color);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
