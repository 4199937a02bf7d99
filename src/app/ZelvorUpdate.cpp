// The program entry: set up the application, create the main window, run the event loop. The one
// difference between the systems is where the program's own path and arguments come from: Qt's
// application on Linux, the system in UTF-16 on Windows (passed on as UTF-8, as every path inside the
// program is). Its one argument pair is Windows' own: ElevatedArgument and the program folder, with
// which a copy that cannot write the folder starts this one with administrator rights.
#include <optional>

#include "app/MainUnit.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/FileOps.h"
#include "platform/Shell.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/win32/WinText.h"
#undef MessageBox
#else
#include <QApplication>
#endif

namespace {

// elevatedFor: the folder this copy was started with administrator rights to update, if it was.
int RunProgram(const std::string& exeName, const std::optional<std::string>& elevatedFor) {
    TApplication application(exeName);
    application.Initialize();
    if (elevatedFor) {
        // The folder comes from outside this process: a copy with these rights updates its own
        // folder and no other.
        std::string named = *elevatedFor;
        if (named.empty() || (named.back() != '\\' && named.back() != '/')) named += PathDelim;
        if (NormalizedPath(named) != NormalizedPath(ExtractFilePath(exeName))) {
            application.MessageBox("Nothing was updated: the folder \"" + *elevatedFor +
                                       "\" is not this program's folder.",
                                   "Zelvor", MB_ICONSTOP | MB_OK);
            return 2;
        }
    }
    TMainForm MainForm;
    if (elevatedFor) MainForm.SetElevated();
    application.SetMainForm(&MainForm);
    MainForm.Show();
    application.Run();
    return MainForm.ExitCode();
}

}  // namespace

#ifdef _WIN32
// A Windows program (no console) enters here too.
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
    std::optional<std::string> elevatedFor;
    int argc = 0;
    if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
        if (argc == 3 && WinText::Utf8(argv[1]) == ElevatedArgument) elevatedFor = WinText::Utf8(argv[2]);
        LocalFree(argv);
    }
    return RunProgram(WinText::Utf8(path), elevatedFor);
}
#else
int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    return RunProgram(QCoreApplication::applicationFilePath().toLocal8Bit().toStdString(), std::nullopt);
}
#endif
