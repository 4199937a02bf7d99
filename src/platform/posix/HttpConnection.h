#pragma once
// The HTTP client's one connection, plain or over verified TLS, and every wait on it: connecting and
// the handshake, the bytes of an answer, the stall limit's clock and the error body's deadline. It
// keeps the event loop turning whenever it waits, and a Disconnect from a window event processed
// meanwhile ends the wait promptly. What it reads gathers in one fixed input buffer for whoever
// parses the answer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSslError>

#include "core/http/HttpClient.h"

class QSslSocket;
class QSslCertificate;
class QTimer;

class THttpConnection : public QObject {
public:
    // One body block: the most read from the socket at once, and the unit progress is reported in.
    static constexpr std::size_t Block = 32768;
    // A whole response header may be this large.
    static constexpr std::uint32_t HeaderLimit = 256 * 1024;
    // Room for the largest header plus one block read behind it.
    static constexpr std::size_t InputSize = HeaderLimit + Block;
    // The fixed buffer that body bytes gather in on their way to the stream, and what Qt may buffer
    // ahead of it: memory stays bounded however fast the server sends.
    static constexpr std::size_t BodyBuffer = 8 * Block;
    // Why an attempt ended when the user stopped it.
    static constexpr const char* Cancelled = "the download was cancelled";

    enum class Wait { Ready, Closed, Aborted, Deadline, Stalled };

    explicit THttpConnection(QObject* parent = nullptr);
    ~THttpConnection() override;

    // The stall limit of the attempt under way; zero: none.
    std::chrono::milliseconds StallLimit{0};
    // The low-speed limit of the attempt under way: once StartLowSpeed has been called, fewer than
    // LowSpeedBytes read in LowSpeedTime count as a stall (the window starts again each time that
    // many have been read). Zero in either: none.
    std::uint64_t LowSpeedBytes = 0;
    std::chrono::milliseconds LowSpeedTime{0};

    // An attempt begins: no stop, stall or deadline counts from before it, and its clock starts.
    void BeginAttempt();
    // The attempt is over: the stall limit no longer runs.
    void EndAttempt();
    bool Busy() const { return busy_; }

    // Connects to host:port unless the open connection leads there already and holds nothing unread.
    // True when the open connection was kept. Raises EHttpError for a stop, a stall, a refused
    // certificate or a connection that could not be opened.
    bool Open(const std::string& host, std::uint16_t port, bool secure);
    void Write(const std::string& bytes);
    // Closes the connection; raises nothing.
    void Close();
    // Disconnect: the running attempt ends promptly, whatever it waits for.
    void Abort();
    bool Aborted() const { return aborted_; }
    bool Stalled() const { return stalled_; }
    // Still connected, nothing unread behind what has been taken: fit to carry another request alone.
    bool Idle() const;

    // Waits until a byte can be read, the connection ends, the attempt is stopped or a limit passes.
    Wait WaitForBytes();
    bool SocketEmpty() const;  // nothing read by the system that is not in the input buffer yet

    // The input buffer: bytes read and not yet taken are Input()[InBegin, InEnd).
    char* Input() { return in_.get(); }
    std::size_t InBegin = 0;
    std::size_t InEnd = 0;
    // Makes room behind the unread bytes when little is left; returns by how much they moved.
    std::size_t Compact();
    // Reads at most room bytes (at most a block) into the input buffer; returns how many.
    std::size_t ReadBlock(std::size_t room);

    // Progress resets the stall limit's clock; the timer looks again when the limit would pass.
    void MarkProgress();
    // The low-speed window starts now, with nothing read in it; it runs to the attempt's end.
    void StartLowSpeed();
    qint64 LastProgress() const { return lastProgressMs_; }
    void SetLastProgress(qint64 ms) { lastProgressMs_ = ms; }
    // Why the attempt stalled: the server silent for the stall limit, or too slow for the low-speed limit.
    EHttpError StallError() const;
    // The error body's time limit: past it, WaitForBytes says Deadline.
    void StartDeadline(int ms);
    void StopDeadline();
    // The connection that has just ended was reset rather than closed by the server.
    bool PeerReset() const;

    // Bytes taken as if a server had sent them in pieces of at most piece bytes and then closed,
    // in place of the socket's, until EndReplay.
    void Replay(const std::string& bytes, std::size_t piece);
    void EndReplay();

    void AddTrustedCertificates(const QList<QSslCertificate>& certificates);

private:
    // The open connection leads to host:port over that scheme.
    bool LeadsTo(const std::string& host, std::uint16_t port, bool secure) const;
    void armStall();
    // What a failure of the connection is: after a handshake, a TLS error is the network's.
    EHttpError connectionError(const std::string& reason) const;
    void releaseSocketCopy();

    QSslSocket* socket_ = nullptr;
    QTimer* deadlineTimer_ = nullptr;
    QTimer* stallTimer_ = nullptr;
    QElapsedTimer clock_;            // monotonic, for the stall limit
    qint64 lastProgressMs_ = 0;
    bool stalled_ = false;           // the stall limit passed during the running attempt
    bool slow_ = false;              // ... and it was the low-speed limit
    bool lowSpeedOn_ = false;        // the low-speed window runs
    qint64 lowSpeedStartMs_ = 0;     // when it started
    std::uint64_t lowSpeedRead_ = 0; // bytes read since then
    bool busy_ = false;
    bool aborted_ = false;           // Abort was called during the running attempt
    bool deadlineHit_ = false;       // the error body's time is up
    // A copy of the open connection's descriptor: Qt reports a reset as an orderly close and lets its
    // own descriptor go at once; this one keeps the socket to be asked how it ended.
    qintptr socketFd_ = -1;

    std::string connectedHost_;      // where the open connection leads, for reuse
    std::uint16_t connectedPort_ = 0;
    bool connectedSecure_ = false;
    QList<QSslError> handshakeErrors_;  // why the server of the connection being opened was refused

    std::unique_ptr<char[]> in_;
    const std::string* replay_ = nullptr;
    std::size_t replayAt_ = 0;
    std::size_t replayPiece_ = 0;
};
