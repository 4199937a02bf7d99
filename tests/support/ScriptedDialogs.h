#pragma once
// A stand-in for the message boxes: records every box and answers from a script, so a test can see
// what the user would have been told and answer a question in the user's place.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/Dialogs.h"

struct ShownBox {
    std::string text;
    std::string caption;
    int flags;
};

class ScriptedDialogs : public TDialogs {
public:
    // Answers given in order; once they run out, Yes to a question and OK to anything else.
    std::deque<int> answers;
    std::vector<ShownBox> shown;
    // Called while a box is "open", before it is answered.
    std::function<void(const ShownBox&)> onShow;

    int MessageBox(TForm*, const std::string& text, const std::string& caption, int flags) override {
        shown.push_back({text, caption, flags});
        if (onShow) onShow(shown.back());
        if (!answers.empty()) {
            const int answer = answers.front();
            answers.pop_front();
            return answer;
        }
        return (flags & 0xF) == MB_YESNO ? IDYES : IDOK;
    }
};
