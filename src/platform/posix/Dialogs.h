#pragma once
// Modal message boxes. The window asks through TDialogs so that a test can answer in its place.
#include <string>

class QWidget;

// Buttons and icons of a message box, combined with |.
enum TMessageBoxFlags : int {
    MB_OK = 0x0,
    MB_YESNO = 0x4,
    MB_ICONSTOP = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONINFORMATION = 0x40,
};

// The button that closed a box.
enum TModalResult : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

class TDialogs {
public:
    virtual ~TDialogs() = default;
    // Shows a modal box over owner (may be null). The text is UTF-8; a carriage return breaks the
    // line, as it does in the message texts the program was written with.
    virtual int MessageBox(QWidget* owner, const std::string& text, const std::string& caption,
                           int flags) = 0;
};

// The real boxes, on screen.
class TQtDialogs : public TDialogs {
public:
    int MessageBox(QWidget* owner, const std::string& text, const std::string& caption,
                   int flags) override;
};
