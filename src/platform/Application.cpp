#include "platform/Application.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QIcon>

#include "platform/FileOps.h"
#include "platform/SysUtils.h"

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

TApplication::TApplication(std::string exeName)
    : FExeName(std::move(exeName)), FTitle(TitleFromExeName(FExeName)) {}

TApplication::~TApplication() {
    if (Application == this) Application = nullptr;
}

void TApplication::Initialize() {
    Application = this;
    QCoreApplication::setApplicationName(QString::fromLocal8Bit(FTitle.c_str()));
    // The main window's close only asks the loop to end; Qt must not end it on its own.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    if (QFile::exists(QStringLiteral(":/MAINICON")))
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
}

void TApplication::Run() {
    if (FTerminated) return;
    // A loop of our own rather than QCoreApplication::exec: quitting that one would also end every
    // nested loop, message boxes included, while the program still has things to say.
    QEventLoop loop;
    FMainLoop = &loop;
    loop.exec();
    FMainLoop = nullptr;
}

void TApplication::Terminate() {
    FTerminated = true;
    if (FMainLoop) FMainLoop->exit(0);
}

void TApplication::ProcessMessages() {
    // A download calls this for every block it reads, thousands of times a second, and every look
    // at the queue costs a system call. Looking once a millisecond is as quick as anyone can notice.
    if (FLastPump.isValid() && FLastPump.nsecsElapsed() < PumpIntervalNs) return;
    FLastPump.start();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::HandleMessage() { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); }

std::function<void()> TApplication::QueuedCall(QObject* context, std::function<void()> f) {
    return [context, f = std::move(f)] { QMetaObject::invokeMethod(context, f, Qt::QueuedConnection); };
}

int TApplication::MessageBox(const std::string& text, const std::string& caption, int flags) {
    return FDialogs->MessageBox(FMainForm, text, caption, flags);
}

void TApplication::HandleException(const std::exception& e) {
    if (dynamic_cast<const EAbort*>(&e)) return;
    MessageBox(ErrorBoxText(e.what()), FTitle, MB_ICONSTOP | MB_OK);
}

void TApplication::HandleUnknownException() { HandleException(Exception("Unknown error")); }
