// The program entry on Windows: set up the application, create the main window, run the event loop,
// as the Linux entry (src/app/ZelvorUpdate.cpp) does. The program's own path comes from the system
// in UTF-16 and goes on as UTF-8, as every path inside the program does.
#include "app/MainUnit.h"
#include "platform/Application.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace {

std::string OwnPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);  // a program folder deeper than MAX_PATH
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), narrow.data(), size, nullptr, nullptr);
    return narrow;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    TApplication application(OwnPath());
    application.Initialize();
    TMainForm MainForm;
    application.SetMainForm(&MainForm);
    MainForm.Show();
    application.Run();
    return 0;
}
