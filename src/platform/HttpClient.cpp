#include "platform/HttpClient.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// One body block: the most read from the socket at once, and the unit progress is reported in.
constexpr std::size_t kBlock = 32768;
// The fixed buffer that body bytes gather in on their way to the stream. On a fast connection it
// fills before it is written, one write for eight blocks; otherwise it is written before every
// wait for the network, so the stream never lags behind what has arrived.
constexpr std::size_t kBodyBuffer = 8 * kBlock;
// A whole response header may be this large; one of its lines at most kLineLimit bytes (without CRLF).
constexpr std::uint32_t kHeaderLimit = 256 * 1024;
constexpr std::size_t kLineLimit = 16384;
// Room for the largest header plus one block read behind it.
constexpr std::size_t kInputSize = kHeaderLimit + kBlock;
// What Qt may buffer ahead of us: memory stays bounded however fast the server sends.
constexpr qint64 kSocketBuffer = static_cast<qint64>(kBodyBuffer);
// How long the body of a failing response is read before the connection is given up.
constexpr int kErrorBodyMs = 2000;

const char* const kIncomplete = "the connection closed before the whole file arrived";
const char* const kCancelled = "the download was cancelled";
const char* const kNoAnswer = "the server closed the connection without answering";
const char* const kCutHeader = "the server closed the connection in the middle of its answer";

EHttpError Malformed(const std::string& reason) {
    return EHttpError("invalid answer from the server: " + reason);
}

// Bytes that would break the request line go out percent-encoded; everything else as the
// manifest wrote it, so a server sees exactly the names it published.
std::string EncodeTarget(const std::string& raw) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    for (unsigned char c : raw) {
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The answer's content codings other than identity, as the server named them ("" for none).
template <class Fields>
std::string ContentCoding(const Fields& message) {
    std::string codings;
    const auto range = message.equal_range(http::field::content_encoding);
    for (auto it = range.first; it != range.second; ++it) {
        std::string value(it->value());
        std::size_t at = 0;
        while (at <= value.size()) {
            const std::size_t comma = std::min(value.find(',', at), value.size());
            const std::string coding = TrimBlanks(value.substr(at, comma - at));
            if (!coding.empty() && !SameText(coding, "identity")) codings += (codings.empty() ? "" : ", ") + coding;
            at = comma + 1;
        }
    }
    return codings;
}

// A Retry-After in seconds (its delay-seconds form; a date is not taken), or -1.
template <class Fields>
int RetryAfterSeconds(const Fields& message) {
    const auto field = message.find(http::field::retry_after);
    if (field == message.end()) return -1;
    const std::string value = TrimBlanks(std::string(field->value()));
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(value);
}

// A header value must not be able to start a header of its own.
void CheckHeaderValue(const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos)
        throw EHttpError("a request header value contains a line break");
}

}  // namespace

struct THttpClient::Target {
    bool secure = false;     // https: TLS with a verified certificate
    std::string host;        // what to connect to (an IPv6 literal without brackets)
    std::uint16_t port = 80;
    std::string hostHeader;  // the Host header: brackets around IPv6, ":port" unless the scheme's own
    std::string path;        // the request target, path and query
    QUrl cookieUrl;          // the URL the cookie jar judges by
};

struct THttpClient::Response {
    std::optional<http::response_parser<http::buffer_body>> parser;

    void restart() {
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        // No limit: files are several GiB and the stream decides what fits. (Beast 1.74 compares a
        // length against an empty optional as exceeding it, so "none" is spelled as the largest value.)
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser->eager(false);             // stop after the header, so the body setup comes first
    }
};

THttpClient::THttpClient(QObject* parent)
    : QObject(parent), in_(new char[kInputSize]), block_(new char[kBodyBuffer]) {
    socket_ = new QSslSocket(this);
    socket_->setProxy(QNetworkProxy::NoProxy);
    socket_->setReadBufferSize(kSocketBuffer);
    // Refused certificates are only recorded here: not ignoring them makes the socket give up the
    // handshake, and the wait for it reports them.
    QObject::connect(socket_, &QSslSocket::sslErrors, this,
                     [this](const QList<QSslError>& errors) { handshakeErrors_ += errors; });

    cookies_ = new QNetworkCookieJar(this);
    deadlineTimer_ = new QTimer(this);
    deadlineTimer_->setSingleShot(true);
    deadlineTimer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(deadlineTimer_, &QTimer::timeout, this, [this] { deadlineHit_ = true; });
    stallTimer_ = new QTimer(this);
    stallTimer_->setSingleShot(true);
    QObject::connect(stallTimer_, &QTimer::timeout, this, [this] { armStall(); });
    clock_.start();
}

void THttpClient::markProgress() {
    lastProgressMs_ = clock_.elapsed();
    // Progress comes with every block: the timer is not restarted for it, only looks again when due.
    if (!stallTimer_->isActive()) armStall();
}

void THttpClient::armStall() {
    if (StallLimit.count() <= 0 || replay_ || !busy_) return;
    const qint64 left = StallLimit.count() - (clock_.elapsed() - lastProgressMs_);
    if (left <= 0) {
        stalled_ = true;
        return;
    }
    stallTimer_->start(static_cast<int>(std::min<qint64>(left, std::numeric_limits<int>::max())));
}

EHttpError THttpClient::stallError() const {
    const auto ms = StallLimit.count();
    const std::string wait = ms % 1000 == 0 ? std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds")
                                            : std::to_string(ms) + " milliseconds";
    return EHttpError("the server did not answer for " + wait, EHttpError::hkNetwork);
}

EHttpError THttpClient::connectionError(const std::string& reason) const {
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

THttpClient::~THttpClient() {
    releaseSocketCopy();
    socket_->abort();
}

bool THttpClient::peerReset() const {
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

void THttpClient::releaseSocketCopy() {
    if (socketFd_ >= 0) ::close(static_cast<int>(socketFd_));
    socketFd_ = -1;
}

void THttpClient::Disconnect() {
    aborted_ = true;
    closeConnection();
}

void THttpClient::AddTrustedCertificatesForTesting(const QList<QSslCertificate>& certificates) {
    QSslConfiguration configuration = socket_->sslConfiguration();
    // Setting any CA list replaces the system's, so the system's go in first.
    QList<QSslCertificate> trusted = configuration.caCertificates();
    if (trusted.isEmpty()) trusted = QSslConfiguration::systemCaCertificates();
    configuration.setCaCertificates(trusted + certificates);
    socket_->setSslConfiguration(configuration);
}

void THttpClient::closeConnection() {
    releaseSocketCopy();  // first: the connection ends only when its last descriptor goes
    socket_->abort();
    connectedHost_.clear();
    connectedPort_ = 0;
    connectedSecure_ = false;
    inBegin_ = inEnd_ = 0;
}

void THttpClient::Get(const std::string& url, TStream& stream, const THttpRange* range) {
    if (busy_) throw EHttpError("another download is still running");
    const Target target = parseUrl(url);
    busy_ = true;
    aborted_ = false;
    deadlineHit_ = false;
    stalled_ = false;
    struct BusyGuard {
        bool& busy;
        QTimer* stall;
        ~BusyGuard() {
            busy = false;
            stall->stop();
        }
    } guard{busy_, stallTimer_};
    markProgress();
    fetch(target, stream, range);
}

void THttpClient::fetch(const Target& target, TStream& stream, const THttpRange* range) {
    // The request is formed once: a resend after a lost idle connection sends the same bytes.
    std::string cookie;
    for (const QNetworkCookie& c : cookies_->cookiesForUrl(target.cookieUrl)) {
        if (!cookie.empty()) cookie += "; ";
        cookie += c.toRawForm(QNetworkCookie::NameAndValueOnly).toStdString();
    }
    http::request<http::empty_body> request{http::verb::get, target.path, 11};
    auto add = [&request](http::field name, const std::string& value) {
        if (value.empty()) return;
        CheckHeaderValue(value);
        request.set(name, value);
    };
    add(http::field::content_type, Request.ContentType);
    add(http::field::host, target.hostHeader);
    add(http::field::accept, Request.Accept);
    add(http::field::user_agent, Request.UserAgent);
    if (range) {
        std::string spans;
        for (const auto& [first, last] : range->Spans)
            spans += (spans.empty() ? "" : ",") + std::to_string(first) + "-" + std::to_string(last);
        add(http::field::range, "bytes=" + (range->Spans.empty() ? std::to_string(range->From) + "-" : spans));
        add(http::field::if_range, range->IfRange);
    }
    add(http::field::cookie, cookie);
    std::string bytes;
    {
        http::serializer<true, http::empty_body> serializer{request};
        error_code ec;
        while (!serializer.is_done()) {
            serializer.next(ec, [&](error_code&, const auto& buffers) {
                std::size_t n = 0;
                for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                    bytes.append(static_cast<const char*>(b.data()), b.size());
                    n += b.size();
                }
                serializer.consume(n);
            });
            if (ec) throw EHttpError("the request could not be formed: " + ec.message());
        }
    }

    // Only a response read to its end leaves the connection in a known state; every other way out
    // of here, exceptions from event handlers and the stream included, drops it.
    bool keep = false;
    try {
        Response response;
        for (;;) {
            const bool reused = ensureConnected(target);
            socket_->write(bytes.data(), static_cast<qint64>(bytes.size()));
            markProgress();
            if (readHeader(response, target)) break;
            // The server gave up the connection before answering. On a connection kept from an
            // earlier Get that is the ordinary end of an idle connection: try once on a new one.
            closeConnection();
            if (aborted_) throw EHttpError(kCancelled);
            if (!reused) throw EHttpError(kNoAnswer, EHttpError::hkNetwork);
        }
        workOffset_ = range && range->Spans.empty() && response.parser->get().result_int() == 206
                          ? static_cast<std::int64_t>(std::min<std::uint64_t>(range->From, std::numeric_limits<std::int64_t>::max() / 2))
                          : 0;
        takeAnswer(response, stream, keep);
    } catch (...) {
        if (!keep) closeConnection();
        throw;
    }
    if (!keep) closeConnection();
}

void THttpClient::ReadAnswer(const std::string& bytes, std::size_t piece, TStream& stream) {
    if (busy_) throw EHttpError("another download is still running");
    closeConnection();
    const Target target = parseUrl("http://127.0.0.1/");  // where its cookies count
    busy_ = true;
    aborted_ = false;
    deadlineHit_ = false;
    replay_ = &bytes;
    replayAt_ = 0;
    replayPiece_ = std::max<std::size_t>(piece, 1);
    struct ReplayGuard {
        THttpClient& client;
        ~ReplayGuard() {
            client.replay_ = nullptr;
            client.busy_ = false;
            client.closeConnection();
        }
    } guard{*this};
    Response response;
    if (!readHeader(response, target)) throw EHttpError(kNoAnswer);
    workOffset_ = 0;
    bool keep = false;
    takeAnswer(response, stream, keep);
}

void THttpClient::takeAnswer(Response& response, TStream& stream, bool& keep) {
    {  // keep is set before anything is raised: a failing answer read whole leaves the connection usable
        auto& parser = *response.parser;
        const auto& message = parser.get();
        // Nothing but chunked was asked for: another coding's bytes would go into the file as they came.
        const auto codings = message.equal_range(http::field::transfer_encoding);
        if (codings.first != codings.second &&
            (std::next(codings.first) != codings.second ||
             !SameText(std::string(codings.first->value()), "chunked")))
            throw Malformed("a transfer coding other than chunked");
        const int status = message.result_int();
        std::string statusText = std::to_string(status);
        if (!message.reason().empty()) statusText += " " + std::string(message.reason());
        std::string failure;
        const auto location = message.find(http::field::location);
        if (location != message.end())
            failure = status / 100 == 2 ? statusText + " redirects to " + std::string(location->value())
                                        : statusText;
        else if (status / 100 != 2)  // 304 too: an empty copy must never replace a file
            failure = statusText;
        else if (const std::string coding = ContentCoding(message); !coding.empty())
            // Nothing but the file itself was asked for (no Accept-Encoding): coded bytes would be saved
            // as they came, a broken file. The body is read and dropped like an error page's.
            failure = "invalid answer from the server: the server sent the file encoded as " + coding;

        if (OnAnswer) {
            THttpAnswer answer;
            answer.Status = status;
            if (const auto length = parser.content_length()) answer.ContentLength = *length;
            const auto field = [&message](http::field name) {
                const auto it = message.find(name);
                return it == message.end() ? std::string() : std::string(it->value());
            };
            answer.ETag = field(http::field::etag);
            answer.LastModified = field(http::field::last_modified);
            answer.ContentRange = field(http::field::content_range);
            answer.ContentType = field(http::field::content_type);
            OnAnswer(answer);
        }
        bool complete = true;
        if (!parser.is_done())
            complete = transferBody(response, failure.empty() ? &stream : nullptr, !failure.empty());
        keep = complete && !aborted_ && status != 101 && parser.keep_alive() && inBegin_ == inEnd_ &&
               socket_->state() == QAbstractSocket::ConnectedState && socket_->bytesAvailable() == 0;
        if (!failure.empty()) {
            if (status == 500 || status == 502 || status == 503 || status == 504)
                throw EHttpError(failure, EHttpError::hkServerBusy, RetryAfterSeconds(message), status);
            throw EHttpError(failure, EHttpError::hkFinal, -1, status);
        }
        if (!complete) throw stalled_ ? stallError() : EHttpError(kIncomplete, EHttpError::hkNetwork);
    }
}

bool THttpClient::ensureConnected(const Target& target) {
    if (socket_->state() == QAbstractSocket::ConnectedState && connectedSecure_ == target.secure &&
        connectedPort_ == target.port && SameText(connectedHost_, target.host) &&
        socket_->bytesAvailable() == 0 && inBegin_ == inEnd_)
        return true;
    closeConnection();
    socket_->setProxy(QNetworkProxy::NoProxy);  // whatever the environment or the application says
    handshakeErrors_.clear();
    if (target.secure) {
        socket_->setPeerVerifyMode(QSslSocket::VerifyPeer);
        // The peer name checked against the certificate is the URL's host.
        socket_->connectToHostEncrypted(QString::fromStdString(target.host), target.port);
    } else {
        socket_->connectToHost(QString::fromStdString(target.host), target.port);
    }
    bool connected = false;
    for (;;) {
        if (aborted_) {
            closeConnection();
            throw EHttpError(kCancelled);
        }
        if (stalled_) {
            closeConnection();
            throw stallError();
        }
        if (!handshakeErrors_.isEmpty()) {
            std::string reasons;
            for (const QSslError& e : handshakeErrors_) {
                if (!reasons.empty()) reasons += "; ";
                reasons += e.errorString().toStdString();
            }
            closeConnection();
            throw EHttpError(reasons);
        }
        const auto state = socket_->state();
        if (state == QAbstractSocket::ConnectedState && !connected) {
            connected = true;
            markProgress();  // the TLS handshake has a stall limit of its own
        }
        if (state == QAbstractSocket::ConnectedState && (!target.secure || socket_->isEncrypted())) break;
        if (state == QAbstractSocket::UnconnectedState) {
            const std::string reason = socket_->errorString().toStdString();
            const EHttpError error = connectionError(reason.empty() ? std::string("the connection could not be opened") : reason);
            closeConnection();
            throw error;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    releaseSocketCopy();
    if (const qintptr fd = socket_->socketDescriptor(); fd >= 0) socketFd_ = ::dup(static_cast<int>(fd));
    markProgress();
    connectedHost_ = target.host;
    connectedPort_ = target.port;
    connectedSecure_ = target.secure;
    inBegin_ = inEnd_ = 0;
    return false;
}

THttpClient::Wait THttpClient::waitForBytes() {
    for (;;) {
        if (aborted_) return Wait::Aborted;
        if (deadlineHit_) return Wait::Deadline;
        if (stalled_) return Wait::Stalled;
        if (replay_) return replayAt_ < replay_->size() ? Wait::Ready : Wait::Closed;
        if (socket_->bytesAvailable() > 0) return Wait::Ready;
        if (socket_->state() != QAbstractSocket::ConnectedState) return Wait::Closed;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void THttpClient::compactInput() {
    if (inBegin_ == 0) return;
    const std::size_t pending = inEnd_ - inBegin_;
    if (pending != 0 && kInputSize - inEnd_ >= kBlock) return;  // still room behind: no copy needed
    if (pending != 0) std::memmove(in_.get(), in_.get() + inBegin_, pending);
    scanPos_ = scanPos_ > inBegin_ ? scanPos_ - inBegin_ : 0;
    inBegin_ = 0;
    inEnd_ = pending;
}

std::size_t THttpClient::readBlock(std::size_t room) {
    if (replay_) {
        const std::size_t n = std::min({kBlock, room, replayPiece_, replay_->size() - replayAt_});
        std::memcpy(in_.get() + inEnd_, replay_->data() + replayAt_, n);
        replayAt_ += n;
        inEnd_ += n;
        return n;
    }
    const qint64 n = socket_->read(in_.get() + inEnd_, static_cast<qint64>(std::min(kBlock, room)));
    if (n <= 0) return 0;
    markProgress();
    inEnd_ += static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
}

void THttpClient::scanHeaderLines() {
    // The header's limits, on its raw bytes up to the empty line that ends it (what follows is body
    // and may look like anything): no line over kLineLimit, no more than kHeaderLimit in all. Beast
    // has a limit of its own, but it counts only the bytes it has not taken yet.
    while (!headerEndSeen_ && scanPos_ < inEnd_) {
        const char* p = in_.get() + scanPos_;
        const std::size_t available = inEnd_ - scanPos_;
        const char* newline = static_cast<const char*>(std::memchr(p, '\n', available));
        const std::size_t run = newline ? static_cast<std::size_t>(newline - p) : available;
        if (run > 0) lastWasCR_ = p[run - 1] == '\r';
        lineLength_ += run;
        headerBytes_ += run + (newline ? 1 : 0);
        if (headerBytes_ > kHeaderLimit) throw Malformed(error_code(http::error::header_limit).message());
        if (lineLength_ > kLineLimit + 1)
            throw Malformed("a header line is longer than " + std::to_string(kLineLimit) + " bytes");
        if (!newline) {
            scanPos_ = inEnd_;
            return;
        }
        const std::size_t content = lineLength_ - (lineLength_ > 0 && lastWasCR_ ? 1 : 0);
        if (content > kLineLimit)
            throw Malformed("a header line is longer than " + std::to_string(kLineLimit) + " bytes");
        // An empty line ends the header, unless it comes first: that is for the parser to refuse.
        if (content == 0 && headerBytes_ > run + 1) headerEndSeen_ = true;
        lineLength_ = 0;
        lastWasCR_ = false;
        scanPos_ += run + 1;
    }
}

bool THttpClient::readHeader(Response& response, const Target& target) {
    bool anyByte = false;
    // Interim answers are no progress: the stall limit runs on from before the first of them.
    const qint64 progressBeforeAnswer = lastProgressMs_;
    auto restart = [&] {
        response.restart();
        scanPos_ = inBegin_;
        lineLength_ = 0;
        headerBytes_ = 0;
        lastWasCR_ = false;
        headerEndSeen_ = false;
    };
    restart();
    for (;;) {
        scanHeaderLines();
        if (headerEndSeen_) {
            // The whole header is here, up to scanPos_. HTTP lets a recipient take a bare LF for a line
            // end, as curl and browsers do; the parser wants CRLF, so it is given the header with every
            // bare LF made one. What follows the header (the body) is not touched.
            std::string header;
            header.reserve(scanPos_ - inBegin_ + 64);
            for (std::size_t i = inBegin_; i < scanPos_; ++i) {
                if (in_[i] == '\n' && (i == inBegin_ || in_[i - 1] != '\r')) header += '\r';
                header += in_[i];
            }
            auto& parser = *response.parser;
            error_code ec;
            const std::size_t used = parser.put(boost::asio::const_buffer(header.data(), header.size()), ec);
            if (ec && ec != http::error::need_more) throw Malformed(ec.message());
            if (!parser.is_header_done() || used != header.size()) throw Malformed("a header the parser did not take whole");
            inBegin_ = scanPos_;
            storeCookies(response, target);  // interim and error answers set cookies too
            const int status = parser.get().result_int();
            if (status / 100 == 1 && status != 101) {
                restart();  // an interim answer: the real one follows
                lastProgressMs_ = progressBeforeAnswer;
                continue;
            }
            return true;
        }
        switch (waitForBytes()) {
        case Wait::Ready:
            compactInput();
            if (inEnd_ == kInputSize) throw Malformed(error_code(http::error::header_limit).message());
            if (readBlock(kInputSize - inEnd_) > 0) anyByte = true;
            break;
        case Wait::Closed:
            if (!anyByte) return false;
            throw EHttpError(kCutHeader, EHttpError::hkNetwork);
        case Wait::Stalled:
            throw stallError();
        case Wait::Aborted:
        case Wait::Deadline:
            throw EHttpError(kCancelled);
        }
    }
}

void THttpClient::storeCookies(const Response& response, const Target& target) {
    const auto& message = response.parser->get();
    QList<QNetworkCookie> received;
    const auto range = message.equal_range(http::field::set_cookie);
    for (auto it = range.first; it != range.second; ++it) {
        const auto value = it->value();
        received += QNetworkCookie::parseCookies(QByteArray(value.data(), static_cast<qsizetype>(value.size())));
    }
    if (!received.isEmpty()) cookies_->setCookiesFromUrl(received, target.cookieUrl);
}

void THttpClient::feedBody(Response& response, TStream* sink, std::int64_t& count) {
    auto& parser = *response.parser;
    auto& body = parser.get().body();
    while (inBegin_ < inEnd_ && !parser.is_done()) {
        if (body.size == 0) writeBody(response, sink);
        const std::size_t room = body.size;
        error_code ec;
        const std::size_t used =
            parser.put(boost::asio::const_buffer(in_.get() + inBegin_, inEnd_ - inBegin_), ec);
        inBegin_ += used;
        count += static_cast<std::int64_t>(room - body.size);
        if (ec == http::error::need_buffer) continue;  // the buffer is full; it goes out above
        if (ec == http::error::need_more) break;        // a chunk header goes on in the next read
        if (ec) throw Malformed(ec.message());
        if (used == 0) break;
    }
}

void THttpClient::writeBody(Response& response, TStream* sink) {
    auto& body = response.parser->get().body();
    const std::size_t filled = kBodyBuffer - body.size;
    if (filled == 0) return;
    if (sink) sink->Write(block_.get(), filled);
    body.data = block_.get();
    body.size = kBodyBuffer;
}

bool THttpClient::transferBody(Response& response, TStream* sink, bool limited) {
    auto& parser = *response.parser;
    const auto declared = parser.content_length();
    const std::int64_t max =
        declared ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                       *declared, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2)))
                 : 0;
    // The rest of a file counts on from where its first part ended.
    if (OnWorkBegin) OnWorkBegin(this, wmRead, max > 0 ? max + workOffset_ : 0);

    deadlineHit_ = false;
    if (limited) deadlineTimer_->start(kErrorBodyMs);
    parser.eager(true);
    auto& body = parser.get().body();
    body.data = block_.get();
    body.size = kBodyBuffer;
    body.more = true;
    std::int64_t count = 0;
    auto feed = [&] {
        const std::int64_t before = count;
        feedBody(response, sink, count);
        if (count != before && OnWork) OnWork(this, wmRead, workOffset_ + count);
    };
    try {
        // The body bytes that came with the header count as the first block.
        if (inEnd_ > inBegin_ && !aborted_) feed();
        while (!parser.is_done() && !aborted_) {
            if (socket_->bytesAvailable() == 0) writeBody(response, sink);  // about to wait
            const Wait wait = waitForBytes();
            if (wait == Wait::Aborted || wait == Wait::Deadline || wait == Wait::Stalled) break;
            if (wait == Wait::Closed) {
                // A body without length ends with the connection, but only with the server's own close.
                if (parser.need_eof() && !peerReset()) {
                    error_code ec;
                    parser.put_eof(ec);
                }
                break;
            }
            compactInput();
            if (inEnd_ == kInputSize) throw Malformed("a chunk header is too long");
            readBlock(kInputSize - inEnd_);
            feed();
        }
        writeBody(response, sink);
    } catch (...) {
        deadlineTimer_->stop();
        deadlineHit_ = false;
        // The transfer ends here too; should the handler raise, its exception is the one that counts.
        if (OnWorkEnd) OnWorkEnd(this, wmRead);
        throw;
    }
    deadlineTimer_->stop();
    deadlineHit_ = false;
    if (OnWorkEnd) OnWorkEnd(this, wmRead);
    return parser.is_done();
}

THttpClient::Target THttpClient::parseUrl(const std::string& url) {
    const auto unsupported = [&url] { return EHttpError("unsupported URL " + url); };
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) throw unsupported();
    const std::string scheme = url.substr(0, schemeEnd);
    Target target;
    target.secure = SameText(scheme, "https");
    if (!target.secure && !SameText(scheme, "http")) throw unsupported();
    const std::uint16_t defaultPort = target.secure ? 443 : 80;
    target.port = defaultPort;

    std::string rest = url.substr(schemeEnd + 3);
    rest.erase(std::min(rest.find('#'), rest.size()));
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
    const std::string authority = rest.substr(0, authorityEnd);
    std::string path = rest.substr(authorityEnd);
    if (path.empty() || path[0] == '?') path.insert(0, "/");

    std::string portText;
    bool ipv6 = false;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) throw unsupported();
        target.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') throw unsupported();
            portText = after.substr(1);
        }
        if (QHostAddress(QString::fromStdString(target.host)).protocol() != QAbstractSocket::IPv6Protocol)
            throw unsupported();
        ipv6 = true;
    } else {
        const std::size_t colon = authority.find(':');
        target.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
        for (unsigned char c : target.host)
            if (c <= 0x20 || c >= 0x7F || c == '@' || c == '\\' || c == '[' || c == ']') throw unsupported();
    }
    if (target.host.empty()) throw unsupported();
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            throw unsupported();
        const int port = std::stoi(portText);
        if (port < 1 || port > 65535) throw unsupported();
        target.port = static_cast<std::uint16_t>(port);
    }
    target.hostHeader = ipv6 ? "[" + target.host + "]" : target.host;
    if (target.port != defaultPort) target.hostHeader += ":" + std::to_string(target.port);
    target.path = EncodeTarget(path);
    // The jar sends a cookie marked Secure only to an https URL.
    target.cookieUrl = QUrl::fromEncoded(QByteArray::fromStdString((target.secure ? "https://" : "http://") +
                                                                   target.hostHeader + target.path));
    return target;
}
