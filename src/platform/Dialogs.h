#pragma once
// Modal message boxes. The window asks through TDialogs so that a test can answer in its place.
#include <string>

class TForm;

// Buttons and icons of a message box, combined with |.
enum TMessageBoxFlags : int {
    MB_OK = 0x0,
    MB_YESNO = 0x4,
    MB_RETRYCANCEL = 0x5,
    MB_ICONSTOP = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
};

// The button that closed a box.
enum TModalResult : int { IDOK = 1, IDCANCEL = 2, IDRETRY = 4, IDYES = 6, IDNO = 7 };

class TDialogs {
public:
    virtual ~TDialogs() = default;
    // Shows a modal box over owner (may be null) and returns the button that closed it. The text is
    // UTF-8; a carriage return breaks the line ("\r\r" leaves an empty line between), as it does in
    // the message texts the program was written with, and an overlong line is shown shortened (see
    // DisplayText.h). MB_YESNO shows Yes and No, Yes the default for Enter and No the answer to Esc
    // and to the close box; MB_RETRYCANCEL shows Retry and Cancel, Retry the default for Enter and
    // Cancel the answer to Esc and to the close box; anything else shows OK alone. One icon at most:
    // MB_ICONSTOP, MB_ICONQUESTION, MB_ICONWARNING or MB_ICONINFORMATION.
    virtual int MessageBox(TForm* owner, const std::string& text, const std::string& caption, int flags) = 0;
};
