// The program entry: set up the application, create the main window, run the event loop. The one
// difference between the systems is where the program's own path comes from: Qt's application on
// Linux, the system in UTF-16 on Windows (passed on as UTF-8, as every path inside the program is).
#include "app/MainUnit.h"
#include "platform/Application.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/WinText.h"
#else
#include <QApplication>
#endif

namespace {

int RunProgram(const std::string& exeName) {
    TApplication application(exeName);
    application.Initialize();
    TMainForm MainForm;
    application.SetMainForm(&MainForm);
    MainForm.Show();
    application.Run();
    return 0;
}

}  // namespace

#ifdef _WIN32
// A Windows program (no console) enters here too; it takes no command line.
int main() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);  // a program folder deeper than MAX_PATH
    }
    return RunProgram(WinText::Utf8(path));
}
#else
int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    return RunProgram(QCoreApplication::applicationFilePath().toLocal8Bit().toStdString());
}
#endif
