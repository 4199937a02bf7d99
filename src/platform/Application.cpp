// What TApplication (Application.h) does alike on every system: its title, its boxes and its default
// handler. The event loop, the queued calls and the system's own boxes are each system's
// (platform/posix/Application.cpp, platform/win32/Application.cpp).
#include "platform/Application.h"

#include "base/SysUtils.h"
#include "platform/FileOps.h"

TApplication* Application = nullptr;

std::string TitleFromExeName(const std::string& exeName) {
    std::string name = ExtractFileName(exeName);
    name = name.substr(0, name.find('.'));
    for (std::size_t i = 1; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 'A' && c <= 'Z') name[i] = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

std::string ErrorBoxText(const std::string& message) {
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
    return message;
}

int TApplication::MessageBox(const std::string& text, const std::string& caption, int flags) {
    TDialogs& dialogs = FDialogs ? *FDialogs : SystemDialogs();
    return dialogs.MessageBox(FMainForm, text, caption, flags);
}

void TApplication::SetDialogs(TDialogs* dialogs) { FDialogs = dialogs; }

void TApplication::HandleException(const std::exception& e) {
    if (dynamic_cast<const EAbort*>(&e)) return;
    MessageBox(ErrorBoxText(e.what()), FTitle, MB_ICONSTOP | MB_OK);
}

void TApplication::HandleUnknownException() { HandleException(Exception("Unknown error")); }
