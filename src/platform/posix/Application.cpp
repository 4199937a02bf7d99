#include "platform/Application.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QIcon>
#include <QSocketNotifier>
#include <QTimer>

#include "base/SysUtils.h"
#include "platform/Controls.h"
#include "platform/posix/Dialogs.h"

// The calls that other threads queue for the GUI thread. They change hands under a lock of the
// program's own rather than through Qt's event queue, whose futex locks a thread checker cannot see,
// and the GUI thread is woken through an eventfd that carries no data of theirs.
struct TCallChannel {
    using TCall = std::shared_ptr<const std::function<void()>>;
    std::mutex Lock;
    std::vector<TCall> Waiting;  // under Lock
    bool Open = true;            // under Lock: false once the application is gone
    int WakeFd = -1;

    ~TCallChannel() {
        if (WakeFd >= 0) ::close(WakeFd);
    }
    void Post(const TCall& call) {
        {
            const std::lock_guard<std::mutex> hold(Lock);
            if (!Open) return;
            Waiting.push_back(call);
        }
        // Adds one to the eventfd's counter, which the GUI thread resets before every look at
        // Waiting; it cannot overflow, so the write cannot fail.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(WakeFd, &one, sizeof one);
    }
};

struct TApplication::TImpl {
    static constexpr qint64 PumpIntervalNs = 1'000'000;
    QElapsedTimer LastPump;
    QEventLoop* MainLoop = nullptr;
    TQtDialogs QtDialogs;
    std::shared_ptr<TCallChannel> Calls;             // what other threads queued, from the first QueuedCall on
    std::unique_ptr<QSocketNotifier> CallsWaiting;  // wakes the GUI thread when Calls has some
    QObject Timers;  // the owner of every CallLater's timer: none fires once the application is gone

    void RunQueuedCalls() {
        std::uint64_t posts = 0;
        [[maybe_unused]] const ssize_t got = ::read(Calls->WakeFd, &posts, sizeof posts);
        std::vector<TCallChannel::TCall> calls;
        {
            const std::lock_guard<std::mutex> hold(Calls->Lock);
            calls.swap(Calls->Waiting);
        }
        for (const TCallChannel::TCall& call : calls) (*call)();
    }
};

TApplication::TApplication(std::string exeName)
    : FExeName(std::move(exeName)), FTitle(TitleFromExeName(FExeName)), FImpl(std::make_unique<TImpl>()) {}

TApplication::~TApplication() {
    if (Application == this) Application = nullptr;
    if (FImpl->Calls) {
        std::vector<TCallChannel::TCall> dropped;
        {
            const std::lock_guard<std::mutex> hold(FImpl->Calls->Lock);
            FImpl->Calls->Open = false;
            dropped.swap(FImpl->Calls->Waiting);
        }
    }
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
    FImpl->MainLoop = &loop;
    loop.exec();
    FImpl->MainLoop = nullptr;
}

void TApplication::Terminate() {
    FTerminated = true;
    if (FImpl->MainLoop) FImpl->MainLoop->exit(0);
}

void TApplication::ProcessMessages() {
    // A download calls this for every block it reads, thousands of times a second, and every look
    // at the queue costs a system call. Looking once a millisecond is as quick as anyone can notice.
    if (FImpl->LastPump.isValid() && FImpl->LastPump.nsecsElapsed() < TImpl::PumpIntervalNs) return;
    FImpl->LastPump.start();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::HandleMessage() { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); }

std::function<void()> TApplication::QueuedCall(const TControl& context, std::function<void()> f) {
    if (!FImpl->Calls) {
        auto channel = std::make_shared<TCallChannel>();
        channel->WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (channel->WakeFd < 0) throw Exception(std::string("Cannot start the window's queue: ") + std::strerror(errno));
        FImpl->CallsWaiting = std::make_unique<QSocketNotifier>(channel->WakeFd, QSocketNotifier::Read);
        TImpl* impl = FImpl.get();
        QObject::connect(FImpl->CallsWaiting.get(), &QSocketNotifier::activated, FImpl->CallsWaiting.get(),
                         [impl] { impl->RunQueuedCalls(); });
        FImpl->Calls = std::move(channel);
    }
    // Made here, on the GUI thread, so that the calling threads only pass a reference along. The
    // context's token is looked at on the GUI thread alone, where the context goes too.
    const auto call = std::make_shared<const std::function<void()>>(context.WhileAlive(std::move(f)));
    return [channel = FImpl->Calls, call] { channel->Post(call); };
}

void TApplication::CallLater(const TControl& context, std::chrono::milliseconds delay, std::function<void()> f) {
    QTimer::singleShot(static_cast<int>(delay.count()), &FImpl->Timers, context.WhileAlive(std::move(f)));
}

TDialogs& TApplication::SystemDialogs() { return FImpl->QtDialogs; }
