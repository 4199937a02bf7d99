#pragma once
// What an update run shows and asks of its window: a few plain calls with copyable arguments, each
// of which the window turns into a call posted to its own thread. The run calls them on its own
// thread only; a box is a request that waits for its answer.
#include <cstdint>
#include <string>

class TRunView {
public:
    enum class EBox {
        Information,  // an OK button
        Question,     // Yes and No
        RetryCancel,  // Retry and Cancel, with a warning's icon
    };

    virtual ~TRunView() = default;

    // Row row is the file in flight: current, the only one selected, and scrolled into view.
    virtual void ShowRow(int row) = 0;
    // The "Downloads" cell of row row.
    virtual void SetCell(int row, const std::string& text) = 0;
    // The gauge's scale and how far along it the current file is.
    virtual void SetGaugeMax(std::int64_t max) = 0;
    virtual void SetGaugeProgress(std::int64_t progress) = 0;
    virtual void EnableUpdate(bool enabled) = 0;
    // Shows a box and waits for it to be answered: true for OK, Yes or Retry; false for No or Cancel, and for a box
    // that a stop confirmed before it was answered left unshown or unanswered.
    virtual bool MessageBox(const std::string& text, const std::string& caption, EBox kind) = 0;
    // The program ends once control is back in its main loop; the run carries on until it returns.
    virtual void EndProgram() = 0;
};
