#pragma once
// The real message boxes of this system, on screen (MessageBoxW).
#include <string>

#include "platform/Dialogs.h"

class TWin32Dialogs : public TDialogs {
public:
    int MessageBox(TForm* owner, const std::string& text, const std::string& caption, int flags) override;
};
