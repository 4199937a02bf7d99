#pragma once
// The program's HTTP client: HTTP/1.1 GETs, plain or over verified TLS, on a kept-alive connection,
// streamed into a TStream, with progress reported through work events. It runs on the GUI thread and keeps the
// event loop turning whenever it waits, so the window stays alive during a download.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSslError>

#include "platform/Stream.h"
#include "platform/SysUtils.h"

class QSslSocket;
class QSslCertificate;
class QTimer;
class QNetworkCookieJar;

enum TWorkMode { wmRead, wmWrite };

// The fetch failed; the message is the cause as a user should read it: "404 Not Found",
// "Connection refused", "The certificate has expired", "the connection closed before the whole file
// arrived", ... Its kind tells whether trying again may help.
class EHttpError : public Exception {
public:
    enum TKind {
        hkFinal,       // the same request would fail the same way: an answer refused, a certificate, a stop
        hkNetwork,     // the way to the server failed: refused, unreachable, silent, reset, cut short
        hkServerBusy,  // the server said it could not answer now: 500, 502, 503, 504
    };
    explicit EHttpError(const std::string& message, TKind kind = hkFinal, int retryAfterSeconds = -1, int status = 0)
        : Exception(message), FKind(kind), FRetryAfter(retryAfterSeconds), FStatus(status) {}
    TKind Kind() const { return FKind; }
    // The answer's status when the failure is one, else 0.
    int Status() const { return FStatus; }
    // The server's Retry-After in seconds (delay-seconds form only), or -1.
    int RetryAfter() const { return FRetryAfter; }

private:
    TKind FKind;
    int FRetryAfter;
    int FStatus;
};

// Part of a file asked for, with "If-Range: IfRange" unless it is empty. Without spans, the rest of
// the file from From on: "Range: bytes=From-". With spans, just those bytes, each span's first and
// last byte inclusive and in the order given: "Range: bytes=0-99,4096-8191".
struct THttpRange {
    std::uint64_t From = 0;
    std::string IfRange;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Spans;
};

// What an answer's header says of the body that follows, for whoever must judge it first.
struct THttpAnswer {
    int Status = 0;
    std::optional<std::uint64_t> ContentLength;
    std::string ETag, LastModified, ContentRange, ContentType;  // "" when absent
};

struct THttpRequest {           // header values sent with every request; an empty one is not sent
    std::string ContentType;     // the window sets "text/html"
    std::string Accept;          // "text/html, */*"
    std::string UserAgent;       // "Mozilla/3.0 (compatible; Indy Library)"
};

class THttpClient : public QObject {
public:
    explicit THttpClient(QObject* parent = nullptr);
    ~THttpClient() override;

    THttpRequest Request;
    // The longest a Get waits for progress at any step: host lookup and connect, the TLS handshake,
    // sending the request, the first byte of the answer, every further byte (interim 1xx answers
    // are no progress). Past it the Get fails with "the server did not answer for N seconds". Zero:
    // no limit.
    std::chrono::milliseconds StallLimit{0};
    std::function<void(QObject* Sender, TWorkMode AWorkMode, std::int64_t AWorkCountMax)> OnWorkBegin;
    std::function<void(QObject* Sender, TWorkMode AWorkMode, std::int64_t AWorkCount)> OnWork;
    std::function<void(QObject* Sender, TWorkMode AWorkMode)> OnWorkEnd;
    // Called with the header of every final answer, before its body is read; what it throws ends the
    // Get, the body unread.
    std::function<void(const THttpAnswer&)> OnAnswer;

    // GET url (http or https); on a 2xx response without Location writes the body into stream and
    // returns. Anything else raises EHttpError (or whatever an event handler or stream.Write raised).
    // An https server must show a certificate that the system's trusted CAs vouch for, valid now and
    // for the URL's host; otherwise the fetch fails before any request is sent.
    // With range, asks for that part of the file only. For the rest of a file, a 206 answer reports
    // its work as if the whole file were read, from range->From on; for spans, as its body alone.
    void Get(const std::string& url, TStream& stream, const THttpRange* range = nullptr);

    // The client's reading of an answer on its own, for tests and fuzzing: bytes taken as if a
    // server had sent them in pieces of at most piece bytes and then closed the connection, with
    // every check, work event and outcome of Get (the body of a 2xx goes into stream).
    void ReadAnswer(const std::string& bytes, std::size_t piece, TStream& stream);

    // A Get is running (this is called from within it).
    bool Busy() const { return busy_; }

    // Closes the connection; raises nothing. Safe to call at any time, also from an event handler or
    // from a window event processed while Get waits; a Get in progress then ends promptly.
    void Disconnect();

    // Test seam, never used by the program: certificates trusted besides the system's CAs from the
    // next connection on. Host names and validity are still checked.
    void AddTrustedCertificatesForTesting(const QList<QSslCertificate>& certificates);

private:
    struct Target;    // a parsed URL
    struct Response;  // the parser of the answer being read

    enum class Wait { Ready, Closed, Aborted, Deadline, Stalled };

    static Target parseUrl(const std::string& url);
    void fetch(const Target& target, TStream& stream, const THttpRange* range);
    bool ensureConnected(const Target& target);
    Wait waitForBytes();
    std::size_t readBlock(std::size_t room);
    void compactInput();
    void scanHeaderLines();
    // false: the connection ended before the first byte of an answer.
    bool readHeader(Response& response, const Target& target);
    bool transferBody(Response& response, TStream* sink, bool limited);
    void feedBody(Response& response, TStream* sink, std::int64_t& count);
    void writeBody(Response& response, TStream* sink);
    // Everything after the header: the status judged, the body read; keep: the connection may stay.
    void takeAnswer(Response& response, TStream& stream, bool& keep);
    void storeCookies(const Response& response, const Target& target);
    void closeConnection();
    // Progress resets the stall limit's clock; the timer looks again when the limit would pass.
    void markProgress();
    void armStall();
    EHttpError stallError() const;
    // What a failure of the connection is: after a handshake, a TLS error is the network's.
    EHttpError connectionError(const std::string& reason) const;
    // The connection that has just ended was reset rather than closed by the server.
    bool peerReset() const;
    void releaseSocketCopy();

    QSslSocket* socket_ = nullptr;
    QNetworkCookieJar* cookies_ = nullptr;
    QTimer* deadlineTimer_ = nullptr;
    QTimer* stallTimer_ = nullptr;
    QElapsedTimer clock_;            // monotonic, for the stall limit
    qint64 lastProgressMs_ = 0;
    bool stalled_ = false;           // the stall limit passed during the running Get
    // A copy of the open connection's descriptor: Qt reports a reset as an orderly close and lets its
    // own descriptor go at once; this one keeps the socket to be asked how it ended.
    qintptr socketFd_ = -1;

    std::string connectedHost_;      // where the open connection leads, for reuse
    std::uint16_t connectedPort_ = 0;
    bool connectedSecure_ = false;
    QList<QSslError> handshakeErrors_;  // why the server of the connection being opened was refused
    bool busy_ = false;              // a Get is running (a nested one is refused)
    bool aborted_ = false;           // Disconnect was called during the running Get
    bool deadlineHit_ = false;       // the error body's time is up
    std::int64_t workOffset_ = 0;    // added to the work events of the answer being read

    // Bytes read from the socket and not yet taken by the parser: in_[inBegin_, inEnd_).
    std::unique_ptr<char[]> in_;
    std::size_t inBegin_ = 0;
    std::size_t inEnd_ = 0;
    // The header line check: how far the raw header bytes have been looked at.
    std::size_t scanPos_ = 0;
    std::size_t lineLength_ = 0;
    std::size_t headerBytes_ = 0;
    bool lastWasCR_ = false;
    bool headerEndSeen_ = false;
    // The one buffer every body byte passes through on its way to the stream.
    std::unique_ptr<char[]> block_;
    // ReadAnswer's bytes, in place of the socket's, while it runs.
    const std::string* replay_ = nullptr;
    std::size_t replayAt_ = 0;
    std::size_t replayPiece_ = 0;
};
