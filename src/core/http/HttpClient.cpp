#include "core/http/HttpClient.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include "core/LocalName.h"
#include "core/http/HttpAnswer.h"
#include "core/http/HttpChannel.h"
#include "core/http/UrlAuthority.h"
#include "core/http/UrlReference.h"
#include "platform/Waiter.h"

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

const char* const kNoAnswer = "the server closed the connection without answering";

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

// The statuses that send a GET elsewhere: 300 offers a choice, 304 carries no new copy, 305 and 306
// are not used any more; those fail as any answer that brings no file.
bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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
    std::string url;         // as the caller gave it, for the requests sent ahead
    std::optional<TProxy> proxy;  // the proxy the request goes through, if any

    // What the request asks for, one text for every URL that names it: the scheme, the host
    // without regard to case, the port as a number, the target.
    std::string Resource() const {
        std::string name = host;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        return (secure ? "https://" : "http://") + name + ":" + std::to_string(port) + path;
    }
};

struct THttpClient::Redirect {
    std::string status;    // "302 Found"
    std::string location;  // as the answer wrote it
    int code = 0;
};

THttpClient::THttpClient() : THttpClient(std::make_unique<TWaiter>(), nullptr) {}

THttpClient::THttpClient(TWaiter& waiter) : THttpClient(nullptr, &waiter) {}

THttpClient::THttpClient(std::unique_ptr<TWaiter> own, TWaiter* waiter)
    : FOwnWaiter(std::move(own)), FMadeWith(waiter ? waiter : FOwnWaiter.get()), FWaiter(FMadeWith) {
    FConnection = std::make_unique<THttpChannel>(*FWaiter);
    FReader = std::make_unique<THttpAnswerReader>(*FConnection, *this, this);
    FReader->OnCookies = [this](const std::vector<std::string>& values) {
        if (FAnswering) StoreCookies(values, *FAnswering);
    };
}

THttpClient::~THttpClient() = default;

void THttpClient::SetWaiter(TWaiter* waiter) {
    FWaiter = waiter ? waiter : FMadeWith;
    FConnection->SetWaiter(*FWaiter);
}

void THttpClient::Disconnect() {
    FConnection->Abort();
    FPipeline.Lost();
}

void THttpClient::AddTrustedCertificatesForTesting(const std::string& pemFile) {
    FConnection->TrustCertificatesForTesting(pemFile);
}

void THttpClient::CloseConnection() {
    FConnection->Close();
    FPipeline.Lost();
}

std::string THttpClient::ProxyFor(const std::string& url) const {
    try {
        const Target target = ParseUrl(url);
        const std::optional<TProxy> proxy = Proxies.For(target.secure, target.host);
        return proxy ? proxy->Name() : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

void THttpClient::Get(const std::string& url, TStream& stream, const THttpRange* range) {
    if (FBusy) throw EHttpError("another download is still running");
    Target target = ParseUrl(url);
    FLastProxy.reset();
    target.proxy = Proxies.For(target.secure, target.host);
    FLastProxy = target.proxy;
    FBusy = true;
    FConnection->StallLimit = StallLimit;
    FConnection->LowSpeedBytes = LowSpeedBytes;
    FConnection->LowSpeedTime = LowSpeedTime;
    struct BusyGuard {
        THttpClient& client;
        ~BusyGuard() {
            client.FBusy = false;
            client.FAnswering = nullptr;
            client.FConnection->EndAttempt();
        }
    } guard{*this};
    FAnswering = &target;  // the target of each request in turn, for the cookies of its answer
    FConnection->BeginAttempt();
    std::vector<std::string> seen{target.Resource()};
    for (int count = 1;; ++count) {
        const std::optional<Redirect> redirect = Fetch(target, stream, range, count == 1);
        if (!redirect) return;
        // A stop during the redirect's body: no further request goes.
        if (FConnection->Aborted()) throw EHttpError(THttpChannel::Cancelled);
        target = Follow(target, *redirect, count, seen);
    }
}

THttpClient::Target THttpClient::Follow(const Target& from, const Redirect& redirect, int count,
                                        std::vector<std::string>& seen) {
    const auto fail = [&redirect](const std::string& message) {
        return EHttpError(message, EHttpError::hkFinal, -1, redirect.code);
    };
    const std::string said = redirect.status + " redirects to ";
    const std::string tooLong = said + "a URL longer than " + std::to_string(LocationLimit) + " bytes";
    if (redirect.location.size() > LocationLimit) throw fail(tooLong);
    const std::string url = ResolveUrlReference(from.url, redirect.location);
    if (url.size() > LocationLimit) throw fail(tooLong);
    const std::string shown = UrlForDisplay(url);
    if (count > MostRedirects)
        throw fail("more than " + std::to_string(MostRedirects) + " redirects, the last to " + shown);
    if (shown != url) throw fail(said + shown + ", which holds a user name or password the updater does not send");
    Target next;
    try {
        next = ParseUrl(url);
    } catch (const EHttpError&) {
        throw fail(said + shown + ", which is not an http or https URL the updater can fetch");
    }
    if (from.secure && !next.secure) throw fail(said + shown + ": a redirect from https to http is refused");
    // Each hop goes through the proxy its own host calls for.
    next.proxy = Proxies.For(next.secure, next.host);
    FLastProxy = next.proxy;
    // The same resource as an earlier request of this Get: the next answer would be the same.
    const std::string key = next.Resource();
    for (const std::string& earlier : seen)
        if (earlier == key) throw fail("the redirects go round in a loop, back to " + shown);
    seen.push_back(key);
    return next;
}

std::string THttpClient::FormRequest(const Target& target, const THttpRange* range) const {
    // A cookie marked Secure goes only over https.
    const std::string cookie = FCookies.CookieHeader(target.secure, target.host, target.path);
    // Through a proxy without a tunnel (http), the request names the whole URL, and the proxy its
    // credentials.
    const bool proxied = target.proxy && !target.secure;
    http::request<http::empty_body> request{http::verb::get, proxied ? "http://" + target.hostHeader + target.path : target.path, 11};
    auto add = [&request](http::field name, const std::string& value) {
        if (value.empty()) return;
        CheckHeaderValue(value);
        request.set(name, value);
    };
    add(http::field::content_type, Request.ContentType);
    add(http::field::host, target.hostHeader);
    if (proxied && target.proxy->HasCredentials) add(http::field::proxy_authorization, target.proxy->Authorization());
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
    return bytes;
}

std::optional<THttpClient::Redirect> THttpClient::Fetch(const Target& target, TStream& stream, const THttpRange* range,
                                                       bool first) {
    // A redirect's target was never expected, and nothing is sent ahead behind a redirect.
    THttpPipeline::TClaim claim = first ? FPipeline.Claim(target.url, range != nullptr) : THttpPipeline::cAlone;
    if (claim == THttpPipeline::cDrop) {
        // The answers on their way are not for this Get: they go, and it goes alone.
        CloseConnection();
        claim = FPipeline.Claim(target.url, range != nullptr);
    }
    bool sentAhead = claim == THttpPipeline::cSent;
    // Only a response read to its end leaves the connection in a known state; every other way out
    // of here, exceptions from event handlers and the stream included, drops it. Bytes behind the
    // answer are the next answer's only when requests went ahead.
    bool whole = false;
    // (Whether anything arrived unasked meanwhile is looked at before the connection is used again.)
    const auto keep = [&] { return whole && (FPipeline.Outstanding() > 0 || FConnection->Settled()); };
    // A connection given up for anything but a stop, while answers were still to come on it or for
    // a fault of the server's answer, ends pipelining: the requests unanswered go again, alone.
    const auto drop = [&] {
        if (!FConnection->Aborted() && (FPipeline.Outstanding() > 0 || FReader->Malformed() || FConnection->Stalled()))
            FPipeline.End();
        CloseConnection();
    };
    try {
        std::string bytes;  // formed once: a resend after a lost idle connection sends the same bytes
        for (;;) {
            bool reused = true;
            if (!sentAhead) {
                reused = FConnection->Open(target.host, target.port, target.secure, target.proxy);
                if (bytes.empty()) bytes = FormRequest(target, range);
                FConnection->Write(bytes);
            }
            FConnection->MarkProgress();
            FConnection->StartLowSpeed();
            if (FReader->ReadHeader()) break;
            // The server gave up the connection before answering. On a connection kept from an
            // earlier Get that is the ordinary end of an idle connection: try once on a new one.
            // With this request sent ahead, the server has not taken pipelined requests.
            CloseConnection();
            if (FConnection->Aborted()) throw EHttpError(THttpChannel::Cancelled);
            if (sentAhead) {
                FPipeline.End();
                sentAhead = false;
                continue;
            }
            if (!reused) throw EHttpError(kNoAnswer, EHttpError::hkNetwork);
        }
        // An answer that ends its connection, or a server of HTTP/1.0 without keep-alive, is not to
        // be trusted with requests ahead; a good answer's header lets the next requests go.
        const int status = FReader->Status();
        if (!FReader->KeepAlive()) {
            FPipeline.End();
        } else if (status / 100 == 2) {
            SendAhead(target);
        }
        if (FollowRedirects && IsRedirect(status)) {
            if (std::optional<std::string> location = FReader->Location()) {
                Redirect redirect{FReader->StatusText(), std::move(*location), status};
                FReader->DropAnswer(whole);
                // The answers behind it on this connection are other Gets': they go with it, and
                // those Gets ask again. Where the way leads on is for the Get to judge.
                if (FPipeline.Outstanding() > 0) CloseConnection();
                else if (!keep()) drop();
                return redirect;
            }
        }
        const std::int64_t offset =
            range && range->Spans.empty() && status == 206
                ? static_cast<std::int64_t>(std::min<std::uint64_t>(range->From, std::numeric_limits<std::int64_t>::max() / 2))
                : 0;
        FReader->TakeAnswer(stream, range, offset, whole);
    } catch (...) {
        if (!keep()) drop();
        throw;
    }
    if (!keep()) drop();
    return std::nullopt;
}

void THttpClient::SendAhead(const Target& target) {
    // Many proxies cannot take requests ahead of their answers; a tunnel carries them to the server.
    if (target.proxy && !target.secure) return;
    while (const THttpPipeline::TRequest* next = FPipeline.NextAhead()) {
        std::string bytes;
        try {
            const Target ahead = ParseUrl(next->Url);
            // Only what the open connection can carry: another server's files wait for their Get.
            if (ahead.secure != target.secure || ahead.port != target.port || !SameText(ahead.host, target.host)) return;
            bytes = FormRequest(ahead, nullptr);
        } catch (const EHttpError&) {
            return;  // its own Get reports why
        }
        FConnection->Write(bytes);
        FPipeline.Sent();
    }
}

void THttpClient::ExpectGet(const std::string& url, std::optional<std::uint64_t> size) {
    FPipeline.Expect(url, size);
}

void THttpClient::ForgetExpected() {
    if (!FBusy && FPipeline.Outstanding() > 0) CloseConnection();
    FPipeline.Forget();
}

void THttpClient::BeginRun() {
    ForgetExpected();
    FPipeline.NewRun();
}

void THttpClient::StopPipelining() {
    FPipeline.End();
    if (!FBusy && FPipeline.Outstanding() > 0) CloseConnection();
}

void THttpClient::ReadAnswer(const std::string& bytes, std::size_t piece, TStream& stream) {
    if (FBusy) throw EHttpError("another download is still running");
    static const Target target = ParseUrl("http://127.0.0.1/");  // where its cookies count
    CloseConnection();  // the replay stands in for it; what went ahead on it is expected again
    FBusy = true;
    FConnection->Replay(bytes, piece);
    struct ReplayGuard {
        THttpClient& client;
        ~ReplayGuard() {
            client.FConnection->EndReplay();
            client.FConnection->EndAttempt();
            client.FAnswering = nullptr;
            client.FBusy = false;
        }
    } guard{*this};
    FAnswering = &target;
    FConnection->BeginAttempt();
    if (!FReader->ReadHeader()) throw EHttpError(kNoAnswer);
    bool whole = false;
    FReader->TakeAnswer(stream, nullptr, 0, whole);
}

void THttpClient::StoreCookies(const std::vector<std::string>& values, const Target& target) {
    FCookies.Store(values, target.host, target.path);
}

THttpClient::Target THttpClient::ParseUrl(const std::string& url) {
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

    TUrlAuthority parsed;
    try {
        parsed = ParseUrlAuthority(authority);
    } catch (const EHttpError&) {
        throw unsupported();
    }
    target.host = parsed.Host;
    target.port = parsed.Port.value_or(defaultPort);
    target.url = url;
    target.hostHeader = parsed.Bracketed ? "[" + target.host + "]" : target.host;
    if (target.port != defaultPort) target.hostHeader += ":" + std::to_string(target.port);
    target.path = EncodeTarget(path);
    return target;
}
