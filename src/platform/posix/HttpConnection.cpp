/*
 * Runs every wait by turning the event loop with QCoreApplication::processEvents until a flag ends
 * it; the flags are set by timers, by the socket's signals or by Abort from an event handled
 * meanwhile. BeginAttempt clears the flags and EndAttempt stops the stall timer. In between,
 * armStall is driven by MarkProgress, StartLowSpeed and its own timer, and sets stalled_ once the
 * silence or the low-speed limit has passed. Open keeps or makes the connection and duplicates its
 * descriptor so PeerReset can ask the kernel later. ReadBlock fills in_ from the socket, or from a
 * caller's string while Replay is in force, and Compact moves unread bytes to the front.
 */
#include "platform/posix/HttpConnection.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// The input buffer is allocated once, InputSize bytes, and never grows; the offsets InBegin and
// InEnd index into it.
THttpConnection::THttpConnection(QObject* parent) : QObject(parent), in_(new char[InputSize]) {
    socket_ = new QSslSocket(this);
    socket_->setProxy(QNetworkProxy::NoProxy);
    // With Qt's own buffer capped, Qt stops reading from the socket once it is full, so a fast
    // server is held back by TCP flow control instead of by memory.
    socket_->setReadBufferSize(static_cast<qint64>(BodyBuffer));
    // Refused certificates are only recorded here: not ignoring them makes the socket give up the
    // handshake, and the wait for it reports them.
    QObject::connect(socket_, &QSslSocket::sslErrors, this,
                     [this](const QList<QSslError>& errors) { handshakeErrors_ += errors; });
    deadlineTimer_ = new QTimer(this);
    deadlineTimer_->setSingleShot(true);
    deadlineTimer_->setTimerType(Qt::PreciseTimer);
    // The timeout only sets a flag; WaitForBytes sees it on its next turn and reports Deadline.
    QObject::connect(deadlineTimer_, &QTimer::timeout, this, [this] { deadlineHit_ = true; });
    stallTimer_ = new QTimer(this);
    stallTimer_->setSingleShot(true);
    // A timeout does not mean a limit has passed: MarkProgress does not restart this timer, so
    // armStall measures again against the clock and either sets stalled_ or waits for the rest.
    QObject::connect(stallTimer_, &QTimer::timeout, this, [this] { armStall(); });
    clock_.start();
}

// The descriptor copy goes before abort, or the kernel would keep the connection open through it.
THttpConnection::~THttpConnection() {
    releaseSocketCopy();
    socket_->abort();
}

// busy_ is set before MarkProgress, because armStall does nothing while no attempt is busy; the
// stall clock thus counts from the attempt's start.
void THttpConnection::BeginAttempt() {
    busy_ = true;
    aborted_ = false;
    deadlineHit_ = false;
    stalled_ = false;
    slow_ = false;
    lowSpeedOn_ = false;
    MarkProgress();
}

void THttpConnection::EndAttempt() {
    // With busy_ cleared, a timeout already queued finds armStall returning at once.
    busy_ = false;
    lowSpeedOn_ = false;
    stallTimer_->stop();
}

void THttpConnection::StartLowSpeed() {
    // Both limits must be nonzero; with either at zero the window's start is still recorded, but
    // armStall ignores it.
    lowSpeedOn_ = LowSpeedBytes > 0 && LowSpeedTime.count() > 0;
    lowSpeedStartMs_ = clock_.elapsed();
    lowSpeedRead_ = 0;
    // The window may end before the stall limit the timer waits for.
    stallTimer_->stop();
    armStall();
}

void THttpConnection::MarkProgress() {
    lastProgressMs_ = clock_.elapsed();
    // Progress comes with every block: the timer is not restarted for it, only looks again when due.
    if (!stallTimer_->isActive()) armStall();
}

// Example: StallLimit 30000 ms with the last progress 12000 ms ago leaves 18000 ms; a low-speed
// window of 10000 ms started 4000 ms ago leaves 6000 ms, so the timer is set to 6000. A limit with
// nothing left sets stalled_ and arms no timer. While replaying, no limit runs.
void THttpConnection::armStall() {
    if (replay_ || !busy_) return;
    const qint64 now = clock_.elapsed();
    qint64 next = std::numeric_limits<qint64>::max();
    // Silence is told before slowness when both limits pass at once.
    const auto passed = [&](qint64 left, bool slow) {
        if (left > 0) {
            next = std::min(next, left);
            return false;
        }
        stalled_ = true;
        slow_ = slow;
        return true;
    };
    // The silence limit is tried first and returns at once when it has passed, so slow_ stays
    // false.
    if (StallLimit.count() > 0 && passed(StallLimit.count() - (now - lastProgressMs_), false)) return;
    if (lowSpeedOn_ && passed(LowSpeedTime.count() - (now - lowSpeedStartMs_), true)) return;
    // The wait is capped at INT_MAX ms for QTimer; when next is unchanged, no limit runs and no
    // timer is armed.
    if (next != std::numeric_limits<qint64>::max())
        stallTimer_->start(static_cast<int>(std::min<qint64>(next, std::numeric_limits<int>::max())));
}

namespace {

// Example: 30000 gives "30 seconds", 1000 gives "1 second", 1500 gives "1500 milliseconds".
std::string Duration(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds")
                          : std::to_string(ms) + " milliseconds";
}

}  // namespace

EHttpError THttpConnection::StallError() const {
    if (slow_) {
        // Example: 4096 gives "4 KiB", 1 gives "1 byte", 1000 gives "1000 bytes".
        const std::string amount = LowSpeedBytes % 1024 == 0 ? std::to_string(LowSpeedBytes / 1024) + " KiB"
                                   : LowSpeedBytes == 1      ? std::string("1 byte")
                                                             : std::to_string(LowSpeedBytes) + " bytes";
        return EHttpError("the server sent less than " + amount + " in " + Duration(LowSpeedTime), EHttpError::hkNetwork);
    }
    return EHttpError("the server did not answer for " + Duration(StallLimit), EHttpError::hkNetwork);
}

void THttpConnection::StartDeadline(int ms) {
    // Cleared before the start, so an expiry from an earlier deadline is not taken for this one.
    deadlineHit_ = false;
    deadlineTimer_->start(ms);
}

void THttpConnection::StopDeadline() {
    deadlineTimer_->stop();
    deadlineHit_ = false;
}

EHttpError THttpConnection::connectionError(const std::string& reason) const {
    // The listed socket errors are raised without the hkNetwork kind; every other error carries
    // it.
    switch (socket_->error()) {
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::UnsupportedSocketOperationError:
    case QAbstractSocket::SocketAccessError:
    case QAbstractSocket::SocketResourceError:
        return EHttpError(reason);
    default:  // refused, unreachable, reset, closed, a TLS error once the handshake had passed
        return EHttpError(reason, EHttpError::hkNetwork);
    }
}

bool THttpConnection::PeerReset() const {
    // Without a descriptor copy, as after Close, no reset can be told.
    if (socketFd_ < 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(static_cast<int>(socketFd_), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == ECONNRESET)
        return true;
    // After the server's FIN the socket waits for our side's close; after a reset it is closed already.
    tcp_info info{};
    length = sizeof info;
    return ::getsockopt(static_cast<int>(socketFd_), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state == TCP_CLOSE;
}

void THttpConnection::releaseSocketCopy() {
    if (socketFd_ >= 0) ::close(static_cast<int>(socketFd_));
    socketFd_ = -1;
}

// aborted_ is set before the socket closes, so WaitForBytes and Open report the stop and not the
// closed connection.
void THttpConnection::Abort() {
    aborted_ = true;
    Close();
}

void THttpConnection::AddTrustedCertificates(const QList<QSslCertificate>& certificates) {
    QSslConfiguration configuration = socket_->sslConfiguration();
    // Setting any CA list replaces the system's, so the system's go in first.
    QList<QSslCertificate> trusted = configuration.caCertificates();
    // A configuration without its own CA list takes the system's list explicitly, so the added
    // certificates extend it.
    if (trusted.isEmpty()) trusted = QSslConfiguration::systemCaCertificates();
    configuration.setCaCertificates(trusted + certificates);
    socket_->setSslConfiguration(configuration);
}

void THttpConnection::Close() {
    releaseSocketCopy();  // first: the connection ends only when its last descriptor goes
    socket_->abort();
    // With the target forgotten, LeadsTo fails until Open has connected again, and the emptied
    // buffer drops bytes of the old answer.
    connectedHost_.clear();
    connectedPort_ = 0;
    connectedSecure_ = false;
    InBegin = InEnd = 0;
}

bool THttpConnection::LeadsTo(const std::string& host, std::uint16_t port, bool secure) const {
    return socket_->state() == QAbstractSocket::ConnectedState && connectedSecure_ == secure &&
           connectedPort_ == port && SameText(connectedHost_, host);
}

bool THttpConnection::Idle() const {
    // Both Qt's buffer and in_ must be empty: a leftover byte would be read as the start of the
    // next answer.
    return socket_->state() == QAbstractSocket::ConnectedState && socket_->bytesAvailable() == 0 && InBegin == InEnd;
}


bool THttpConnection::SocketEmpty() const { return socket_->bytesAvailable() == 0; }

void THttpConnection::Write(const std::string& bytes) {
    socket_->write(bytes.data(), static_cast<qint64>(bytes.size()));
    // Out at once: a request sent ahead must reach the server even when its Get finds no wait.
    socket_->flush();
}

bool THttpConnection::Open(const std::string& host, std::uint16_t port, bool secure) {
    // A kept connection leaves the buffer and the stall clock as they were.
    if (LeadsTo(host, port, secure) && Idle()) return true;
    Close();
    socket_->setProxy(QNetworkProxy::NoProxy);  // whatever the environment or the application says
    // Errors from an earlier handshake must not refuse this server.
    handshakeErrors_.clear();
    if (secure) {
        socket_->setPeerVerifyMode(QSslSocket::VerifyPeer);
        // The peer name checked against the certificate is the URL's host.
        socket_->connectToHostEncrypted(QString::fromStdString(host), port);
    } else {
        socket_->connectToHost(QString::fromStdString(host), port);
    }
    bool connected = false;
    // The order of checks gives a stop precedence over a stall, and a stall over refused
    // certificates; the socket's state comes last.
    for (;;) {
        if (aborted_) {
            Close();
            throw EHttpError(Cancelled);
        }
        if (stalled_) {
            Close();
            throw StallError();
        }
        if (!handshakeErrors_.isEmpty()) {
            std::string reasons;
            for (const QSslError& e : handshakeErrors_) {
                if (!reasons.empty()) reasons += "; ";
                reasons += e.errorString().toStdString();
            }
            Close();
            throw EHttpError(reasons);
        }
        const auto state = socket_->state();
        // For TLS, ConnectedState first means TCP is up and the handshake still runs; it is
        // reported once, as the handshake's start.
        if (state == QAbstractSocket::ConnectedState && !connected) {
            connected = true;
            MarkProgress();  // the TLS handshake has a stall limit of its own
        }
        if (state == QAbstractSocket::ConnectedState && (!secure || socket_->isEncrypted())) break;
        // An UnconnectedState means the connection failed; an empty errorString falls back to a
        // fixed reason.
        if (state == QAbstractSocket::UnconnectedState) {
            const std::string reason = socket_->errorString().toStdString();
            const EHttpError error = connectionError(reason.empty() ? std::string("the connection could not be opened") : reason);
            Close();
            throw error;
        }
        // Blocks until some event arrives: socket data, a timer or window input.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // Disables Nagle's algorithm, so small requests are sent without delay.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    releaseSocketCopy();
    // The copy is taken only once the connection stands; a failed dup leaves socketFd_ at -1 and
    // PeerReset then reports false.
    if (const qintptr fd = socket_->socketDescriptor(); fd >= 0) socketFd_ = ::dup(static_cast<int>(fd));
    MarkProgress();
    connectedHost_ = host;
    connectedPort_ = port;
    connectedSecure_ = secure;
    InBegin = InEnd = 0;
    // False: a new connection was opened, with an empty input buffer.
    return false;
}

THttpConnection::Wait THttpConnection::WaitForBytes() {
    for (;;) {
        // The flags are checked before any data, so a stop wins over bytes already waiting.
        if (aborted_) return Wait::Aborted;
        if (deadlineHit_) return Wait::Deadline;
        if (stalled_) return Wait::Stalled;
        // While replaying, this never blocks: Ready while bytes remain, then Closed.
        if (replay_) return replayAt_ < replay_->size() ? Wait::Ready : Wait::Closed;
        // Bytes that arrived before the server closed are reported Ready, and so are read before
        // the close is seen.
        if (socket_->bytesAvailable() > 0) return Wait::Ready;
        if (socket_->state() != QAbstractSocket::ConnectedState) return Wait::Closed;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// Example: InputSize is 294912; with InBegin 1000 and InEnd 290000, 289000 bytes are pending and
// only 4912 bytes are left behind, less than a Block, so they move to the front and 1000 is
// returned. With nothing pending, the offsets simply reset to zero.
std::size_t THttpConnection::Compact() {
    if (InBegin == 0) return 0;
    const std::size_t pending = InEnd - InBegin;
    if (pending != 0 && InputSize - InEnd >= Block) return 0;  // still room behind: no copy needed
    if (pending != 0) std::memmove(in_.get(), in_.get() + InBegin, pending);
    const std::size_t moved = InBegin;
    InBegin = 0;
    InEnd = pending;
    return moved;
}

std::size_t THttpConnection::ReadBlock(std::size_t room) {
    if (replay_) {
        // The smallest of a block, the caller's room, the piece size and what is left; with a
        // piece of 1, each call yields one byte.
        const std::size_t n = std::min({Block, room, replayPiece_, replay_->size() - replayAt_});
        std::memcpy(in_.get() + InEnd, replay_->data() + replayAt_, n);
        replayAt_ += n;
        InEnd += n;
        return n;
    }
    const qint64 n = socket_->read(in_.get() + InEnd, static_cast<qint64>(std::min(Block, room)));
    // An error (-1) and no data (0) both give 0 and count as no progress.
    if (n <= 0) return 0;
    if (lowSpeedOn_) {
        lowSpeedRead_ += static_cast<std::uint64_t>(n);
        // Example: with LowSpeedBytes 1024, reads of 600 and 500 bytes reach 1100, so the window
        // restarts at the second read with nothing counted.
        if (lowSpeedRead_ >= LowSpeedBytes) {  // enough for this window: the next one starts
            lowSpeedStartMs_ = clock_.elapsed();
            lowSpeedRead_ = 0;
        }
    }
    MarkProgress();
    InEnd += static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
}

void THttpConnection::Replay(const std::string& bytes, std::size_t piece) {
    // The socket is closed first, so its bytes never mix with the replayed ones.
    Close();
    // Only a pointer is kept: the string must outlive the replay until EndReplay.
    replay_ = &bytes;
    replayAt_ = 0;
    // A piece of 0 counts as 1; otherwise ReadBlock would return 0 for ever.
    replayPiece_ = std::max<std::size_t>(piece, 1);
}

void THttpConnection::EndReplay() {
    // Close also empties the input buffer of replayed bytes.
    replay_ = nullptr;
    Close();
}
