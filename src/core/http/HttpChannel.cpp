/*
 * THttpChannel holds one connection of the HTTP client (direct, through a proxy, or through a
 * CONNECT tunnel with TLS on top) and its input buffer FIn, whose unread bytes lie between InBegin
 * and InEnd. Each attempt is bracketed by BeginAttempt and EndAttempt. While an attempt runs, the
 * stall limit and the low-speed window give NextLimit the time each wait may last, and CheckLimits
 * turns a passed limit into FStalled and FSlow, which StallError words as a message. Reading goes
 * through WaitForBytes, which waits until bytes are readable, a stop comes or a limit passes, and
 * then ReadBlock, which appends at most one Block to the buffer and counts the progress. Replay
 * feeds a given string instead of the socket, in pieces, without the stall and low-speed limits.
 */
#include "core/http/HttpChannel.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

// FWaiter is kept as a pointer so that SetWaiter can move the channel to another waiter.
THttpChannel::THttpChannel(TWaiter& waiter) : FWaiter(&waiter), FConnection(waiter), FIn(new char[InputSize]) {}

// The channel and its connection change waiter together, so Aborted and the connection's waits ask
// the same waiter.
void THttpChannel::SetWaiter(TWaiter& waiter) {
    FWaiter = &waiter;
    FConnection.SetWaiter(waiter);
}

THttpChannel::~THttpChannel() = default;

// Every per-attempt flag is reset, and the stall clock starts now, so idle time between attempts
// never counts as silence; low speed stays off until StartLowSpeed.
void THttpChannel::BeginAttempt() {
    FBusy = true;
    FAborted = false;
    FDeadlineHit = false;
    FErrorDeadline.reset();
    FStalled = false;
    FSlow = false;
    FLowSpeedOn = false;
    MarkProgress();
}

// With FBusy false, NextLimit offers only the error deadline, CheckLimits checks nothing else, and
// Abort closes the connection at once.
void THttpChannel::EndAttempt() {
    FBusy = false;
    FLowSpeedOn = false;
}

bool THttpChannel::Aborted() const { return FAborted || FWaiter->Stopped(); }

void THttpChannel::StartLowSpeed() {
    // The check is on only when both the byte count and the time are positive; a zero in either
    // turns it off.
    FLowSpeedOn = LowSpeedBytes > 0 && LowSpeedTime.count() > 0;
    FLowSpeedStart = TClock::now();
    FLowSpeedRead = 0;
}

void THttpChannel::MarkProgress() { FLastProgress = TClock::now(); }

// The earliest of three times: the error deadline, the last progress plus StallLimit, and the end
// of the low-speed window. The result is empty when none applies. Example: last progress at t,
// StallLimit 30 s, window started at t-5 s with LowSpeedTime 20 s gives t+15 s.
TWaiter::TDeadline THttpChannel::NextLimit() const {
    TWaiter::TDeadline next = FErrorDeadline;
    const auto earlier = [&next](TClock::time_point at) {
        if (!next || at < *next) next = at;
    };
    if (FReplay || !FBusy) return next;
    if (StallLimit.count() > 0) earlier(FLastProgress + StallLimit);
    if (FLowSpeedOn) earlier(FLowSpeedStart + LowSpeedTime);
    return next;
}

void THttpChannel::CheckLimits() {
    const TClock::time_point now = TClock::now();
    // The error deadline is checked even outside an attempt and during a replay. FStalled, once
    // set, stays until the next BeginAttempt.
    if (FErrorDeadline && now >= *FErrorDeadline) FDeadlineHit = true;
    if (FReplay || !FBusy || FStalled) return;
    // Silence is told before slowness when both limits pass at once.
    if (StallLimit.count() > 0 && now - FLastProgress >= StallLimit) {
        FStalled = true;
        FSlow = false;
    } else if (FLowSpeedOn && now - FLowSpeedStart >= LowSpeedTime) {
        FStalled = true;
        FSlow = true;
    }
}

namespace {

// 30000 ms gives "30 seconds", 1000 gives "1 second", 1500 gives "1500 milliseconds".
std::string Duration(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds")
                          : std::to_string(ms) + " milliseconds";
}

}  // namespace

EHttpError THttpChannel::StallError(const std::string& who) const {
    if (FSlow) {
        // LowSpeedBytes 2048 gives "2 KiB", 1 gives "1 byte", 1000 gives "1000 bytes".
        const std::string amount = LowSpeedBytes % 1024 == 0 ? std::to_string(LowSpeedBytes / 1024) + " KiB"
                                   : LowSpeedBytes == 1      ? std::string("1 byte")
                                                             : std::to_string(LowSpeedBytes) + " bytes";
        return EHttpError(who + " sent less than " + amount + " in " + Duration(LowSpeedTime), EHttpError::hkNetwork);
    }
    return EHttpError(who + " did not answer for " + Duration(StallLimit), EHttpError::hkNetwork);
}

void THttpChannel::StartDeadline(std::chrono::milliseconds limit) {
    // A fresh deadline clears an earlier hit; it then holds through every later wait until
    // StopDeadline.
    FDeadlineHit = false;
    FErrorDeadline = TClock::now() + limit;
}

void THttpChannel::StopDeadline() {
    FErrorDeadline.reset();
    FDeadlineHit = false;
}

bool THttpChannel::EndedOrderly() const {
    // A replay's end always counts as orderly.
    return FReplay || FConnection.Ended() == TConnection::EEnd::Orderly;
}

void THttpChannel::Abort() {
    // FAborted makes every later WaitForBytes return Aborted and makes Open raise, until
    // BeginAttempt clears it.
    FAborted = true;
    // Within an attempt its own unwinding closes the connection, once the wait has returned.
    if (FBusy) FConnection.Interrupt();
    else Close();
}

void THttpChannel::TrustCertificatesForTesting(const std::string& pemFile) { FConnection.TrustCertificatesForTesting(pemFile); }

void THttpChannel::Close() {
    FConnection.Close();
    FConnectedHost.clear();
    FConnectedPort = 0;
    FConnectedSecure = false;
    FConnectedVia.reset();
    InBegin = InEnd = 0;
}

bool THttpChannel::LeadsTo(const std::string& host, std::uint16_t port, bool secure, const std::optional<TProxy>& proxy) const {
    // The host is compared with SameText; port, security and proxy must all match as well.
    return FConnection.IsOpen() && FConnectedSecure == secure && FConnectedPort == port && SameText(FConnectedHost, host) &&
           FConnectedVia == proxy;
}

bool THttpChannel::Settled() const {
    // An unread byte left in the buffer would be taken as the start of the next answer, so a
    // connection holding one is not settled; Idle also asks that nothing waits on the socket.
    return FConnection.IsOpen() && FConnection.Ended() == TConnection::EEnd::Open && InBegin == InEnd;
}

bool THttpChannel::Idle() const { return Settled() && !FConnection.HasInput(); }

bool THttpChannel::SocketEmpty() const { return FReplay || !FConnection.HasInput(); }

void THttpChannel::RaiseForWait(TConnection::EWait wait, const std::string& who) {
    // The connection is closed first. A timeout caused by a stall or by low speed raises the stall
    // message; any other failed wait is reported as cancelled.
    Close();
    if (wait == TConnection::EWait::TimedOut) {
        CheckLimits();
        if (FStalled) throw StallError(who);
    }
    throw EHttpError(Cancelled);
}

bool THttpChannel::Open(const std::string& host, std::uint16_t port, bool secure, const std::optional<TProxy>& proxy) {
    // True: an idle connection to the same place is reused. False: a new one was opened, with the
    // buffer emptied.
    if (LeadsTo(host, port, secure, proxy) && Idle()) return true;
    Close();
    if (Aborted()) throw EHttpError(Cancelled);
    // Until the proxy has connected (and for https, opened the tunnel), what fails is the proxy's.
    const std::string proxyName = proxy ? "the proxy " + proxy->Name() : std::string();
    // toProxy stays true until the tunnel is up, so a connection error raised before that point
    // names the proxy.
    bool toProxy = proxy.has_value();
    try {
        TConnection::EWait wait = proxy ? FConnection.Open(proxy->Host, proxy->Port, NextLimit()) : FConnection.Open(host, port, NextLimit());
        if (wait != TConnection::EWait::Ready) RaiseForWait(wait, toProxy ? proxyName : "the server");
        MarkProgress();  // the TLS handshake has a stall limit of its own
        if (proxy && secure) {
            Tunnel(host, port, *proxy);
            MarkProgress();
        }
        toProxy = false;
        if (secure) {
            wait = FConnection.StartTls(host, NextLimit());
            if (wait != TConnection::EWait::Ready) RaiseForWait(wait);
        }
    } catch (const EConnectionError& e) {
        Close();
        // Only network errors of the connection stay network errors; every other kind becomes
        // final.
        const EHttpError::TKind kind = e.Kind() == EConnectionError::ckNetwork ? EHttpError::hkNetwork : EHttpError::hkFinal;
        if (toProxy) throw EHttpError(proxyName + " cannot be reached: " + e.Message(), kind);
        throw EHttpError(e.Message(), kind);
    }
    if (Aborted()) {  // a stop that came with the last step's end
        Close();
        throw EHttpError(Cancelled);
    }
    MarkProgress();
    FConnectedHost = host;
    FConnectedPort = port;
    FConnectedSecure = secure;
    FConnectedVia = proxy;
    InBegin = InEnd = 0;
    return false;
}

namespace {

std::string Trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// A reason phrase as a message may show it: printable ASCII, not too long.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 100)) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace

void THttpChannel::Tunnel(const std::string& host, std::uint16_t port, const TProxy& proxy) {
    namespace http = boost::beast::http;
    const std::string who = "the proxy " + proxy.Name();
    // An IPv6 literal holds ':' and is bracketed: host ::1 on port 443 gives "[::1]:443".
    const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (proxy.HasCredentials) request += "Proxy-Authorization: " + proxy.Authorization() + "\r\n";
    request += "\r\n";
    Write(request);
    InBegin = InEnd = 0;
    for (;;) {
        // The header's end: an empty line (its line ends CRLF or, as HTTP lets a recipient take, LF).
        const char* in = FIn.get();
        std::size_t headerEnd = 0;
        // The scan stops at the first LF that is followed by LF or by CRLF; headerEnd is one past
        // the final LF. For "OK\r\n\r\n", the LF after OK is followed by '\r' '\n', so headerEnd
        // is that LF's index plus 3.
        for (std::size_t i = InBegin; i < InEnd && headerEnd == 0; ++i) {
            if (in[i] != '\n') continue;
            if (i + 1 < InEnd && in[i + 1] == '\n') headerEnd = i + 2;
            else if (i + 2 < InEnd && in[i + 1] == '\r' && in[i + 2] == '\n') headerEnd = i + 3;
        }
        if (headerEnd != 0) {
            std::string header;
            // Each bare LF gets a CR before it, so the parser is given CRLF lines only.
            for (std::size_t i = InBegin; i < headerEnd; ++i) {
                if (in[i] == '\n' && (i == InBegin || in[i - 1] != '\r')) header += '\r';
                header += in[i];
            }
            InBegin = headerEnd;
            http::response_parser<http::empty_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(ProxyHeaderLimit));
            parser.skip(true);  // a CONNECT's answer has no body to read: a 2xx's bytes are the tunnel's
            boost::system::error_code ec;
            parser.put(boost::asio::const_buffer(header.data(), header.size()), ec);
            if (ec && ec != http::error::need_more) {
                Close();
                throw EHttpError(who + " answered the request for a tunnel with something that is not HTTP: " + ec.message());
            }
            if (!parser.is_header_done()) {
                Close();
                throw EHttpError(who + " answered the request for a tunnel with something that is not HTTP");
            }
            const int status = parser.get().result_int();
            // InBegin is already past the interim answer, so the next pass scans the bytes that
            // follow it.
            if (status / 100 == 1) continue;  // an interim answer: the real one follows
            // The status and its reason, last: a box ends a message with a full stop unless it ends in one.
            const std::string said = Trimmed(std::to_string(status) + " " + Printable(std::string(parser.get().reason())));
            if (status / 100 == 2) {
                // The server inside speaks only after our TLS hello: bytes before it are the proxy's.
                if (InBegin != InEnd || FConnection.HasInput()) {
                    Close();
                    throw EHttpError(who + " sent bytes after its answer to the request for a tunnel");
                }
                InBegin = InEnd = 0;
                return;
            }
            Close();
            if (status == 407)
                throw EHttpError(who + (proxy.HasCredentials ? " did not accept the user name and password: " : " asks for a user name and password: ") + said);
            if (status == 500 || status == 502 || status == 503 || status == 504)
                throw EHttpError(who + " could not reach " + authority + ": " + said, EHttpError::hkNetwork);
            throw EHttpError(who + " refused the tunnel to " + authority + ": " + said);
        }
        switch (WaitForBytes()) {
        case Wait::Ready:
            // InEnd counts from the buffer's start, where the first answer began, so interim
            // answers count toward the limit too.
            if (InEnd >= ProxyHeaderLimit) {
                Close();
                throw EHttpError(who + " sent an answer header longer than " + std::to_string(ProxyHeaderLimit / 1024) + " KiB");
            }
            // A read that brings nothing on an ended connection means the proxy closed before the
            // header was complete.
            if (ReadBlock(ProxyHeaderLimit - InEnd) == 0 && FConnection.Ended() != TConnection::EEnd::Open) {
                Close();
                throw EHttpError(who + " closed the connection before it answered the request for a tunnel", EHttpError::hkNetwork);
            }
            break;
        case Wait::Closed:
            Close();
            throw EHttpError(who + " closed the connection before it answered the request for a tunnel", EHttpError::hkNetwork);
        case Wait::Stalled: {
            const EHttpError stalled = StallError(who);
            Close();
            throw stalled;
        }
        case Wait::Aborted:
        case Wait::Deadline:
            Close();
            throw EHttpError(Cancelled);
        }
    }
}

void THttpChannel::Write(const std::string& bytes) {
    // Write failures are swallowed. A timeout only updates the limit flags, so the next wait
    // reports the stall.
    if (!FConnection.IsOpen()) return;
    try {
        const TConnection::EWait wait = FConnection.Write(bytes.data(), bytes.size(), NextLimit());
        if (wait == TConnection::EWait::TimedOut) CheckLimits();
    } catch (const EConnectionError&) {
        // The server has gone: reading its answer finds the connection's end.
    }
}

THttpChannel::Wait THttpChannel::WaitForBytes() {
    for (;;) {
        // A stop is checked before the limits, so it is told as cancelled even when a limit passed
        // at the same time; the deadline is checked before a stall.
        if (Aborted()) return Wait::Aborted;
        CheckLimits();
        if (FDeadlineHit) return Wait::Deadline;
        if (FStalled) return Wait::Stalled;
        // A replay is ready while bytes are left and closed after them, without waiting.
        if (FReplay) return FReplayAt < FReplay->size() ? Wait::Ready : Wait::Closed;
        if (!FConnection.IsOpen() || FConnection.Ended() != TConnection::EEnd::Open) return Wait::Closed;
        switch (FConnection.WaitReadable(NextLimit())) {
        case TConnection::EWait::Ready:
            if (Aborted()) return Wait::Aborted;
            // The end of the stream is found by reading: the bytes before it come first.
            return Wait::Ready;
        case TConnection::EWait::Interrupted:
        case TConnection::EWait::Stopped:
            return Wait::Aborted;
        case TConnection::EWait::TimedOut:
            break;  // the limits say which passed
        }
    }
}

std::size_t THttpChannel::Compact() {
    // Unread bytes move to the front only when less than one Block of room is left behind them.
    // The result is how far they moved. Example: InBegin 100 and InEnd 150 with little room left:
    // the 50 bytes move to 0 and the result is 100.
    if (InBegin == 0) return 0;
    const std::size_t pending = InEnd - InBegin;
    if (pending != 0 && InputSize - InEnd >= Block) return 0;  // still room behind: no copy needed
    if (pending != 0) std::memmove(FIn.get(), FIn.get() + InBegin, pending);
    const std::size_t moved = InBegin;
    InBegin = 0;
    InEnd = pending;
    return moved;
}

// At most min(Block, room) bytes are appended at InEnd; room must not exceed what is left of the
// buffer.
std::size_t THttpChannel::ReadBlock(std::size_t room) {
    if (FReplay) {
        const std::size_t n = std::min({Block, room, FReplayPiece, FReplay->size() - FReplayAt});
        std::memcpy(FIn.get() + InEnd, FReplay->data() + FReplayAt, n);
        FReplayAt += n;
        InEnd += n;
        return n;
    }
    const std::size_t n = FConnection.Read(FIn.get() + InEnd, std::min(Block, room));
    if (n == 0) return 0;
    if (FLowSpeedOn) {
        FLowSpeedRead += n;
        // The window restarts each time LowSpeedBytes have come within it. Example: 1024 bytes per
        // 10 s means each 10 s window must bring at least 1024 bytes.
        if (FLowSpeedRead >= LowSpeedBytes) {  // enough for this window: the next one starts
            FLowSpeedStart = TClock::now();
            FLowSpeedRead = 0;
        }
    }
    MarkProgress();
    InEnd += n;
    return n;
}

void THttpChannel::Replay(const std::string& bytes, std::size_t piece) {
    // Only the string's address is kept, so the string must outlive the replay. piece is at least
    // 1, so each ReadBlock brings a byte while bytes remain.
    Close();
    FReplay = &bytes;
    FReplayAt = 0;
    FReplayPiece = std::max<std::size_t>(piece, 1);
}

void THttpChannel::EndReplay() {
    // Close after clearing FReplay empties the buffer before real reads begin again.
    FReplay = nullptr;
    Close();
}
