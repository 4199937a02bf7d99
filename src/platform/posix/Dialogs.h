#pragma once
// The real message boxes of this system, on screen (Qt's QMessageBox).
#include <string>

#include "platform/Dialogs.h"

class TQtDialogs : public TDialogs {
public:
    int MessageBox(TForm* owner, const std::string& text, const std::string& caption, int flags) override;
};
