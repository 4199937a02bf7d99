#pragma once
// The program's HTTP client: HTTP/1.1 GETs, plain or over verified TLS, on a kept-alive connection,
// streamed into a TStream, with progress reported through work events. Every wait goes through the
// run's waiter, so a stop ends it at once, on whatever thread the run executes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http/CookieJar.h"
#include "core/http/HttpPipeline.h"
#include "core/http/HttpTypes.h"
#include "core/http/Proxy.h"
#include "base/Stream.h"
#include "base/SysUtils.h"

class THttpAnswerReader;
class THttpChannel;
class TWaiter;

class THttpClient : public THttpEvents {
public:
    // Waits through waiter, the run's (it must outlive the client); made without one, the client
    // has one of its own.
    THttpClient();
    explicit THttpClient(TWaiter& waiter);
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    THttpRequest Request;
    // The longest a Get waits for progress at any step: host lookup and connect, the TLS handshake,
    // sending the request, the first byte of the answer, every further byte (interim 1xx answers
    // are no progress). Past it the Get fails with "the server did not answer for N seconds". Zero:
    // no limit.
    std::chrono::milliseconds StallLimit{0};
    // The low-speed limit, as curl's --speed-limit and --speed-time: from the request on, an answer
    // (header and body alike) must bring at least LowSpeedBytes in every LowSpeedTime, the window
    // starting again each time that many have come; a server that trickles fails the Get with "the
    // server sent less than 1 KiB in 60 seconds", a stall as above. Zero in either: no limit.
    std::uint64_t LowSpeedBytes = 0;
    std::chrono::milliseconds LowSpeedTime{0};
    // Follow the server's redirects: a 301, 302, 303, 307 or 308 with a Location is answered by the
    // same GET (the same range, if any) to where it leads, up to MostRedirects of them, on a new
    // connection where that is another scheme, host or port (an https one with its certificate
    // checked as any). Its body is dropped, with no work event and no OnAnswer: only the final
    // answer speaks for the file. A Location longer than LocationLimit, one that is no http or https
    // URL the client can fetch, one from https to http, one back to a URL of the same Get, and the
    // redirect after the last one allowed fail the Get (hkFinal), the message naming where it led
    // without a password. Off, every redirect fails the Get with its status, as any other answer
    // that carries no file.
    bool FollowRedirects = false;
    static constexpr int MostRedirects = 10;
    static constexpr std::size_t LocationLimit = 8192;
    // OnWorkBegin, OnWork, OnWorkEnd and OnAnswer (THttpEvents) are called from within Get.

    // Which proxy each Get goes through (see Proxy.h); none by default. An https Get through a proxy
    // asks it for a tunnel (CONNECT) and runs TLS to the server inside, the server's certificate
    // checked as on a direct connection; requests still go ahead on the tunnel. An http Get names the
    // whole URL to the proxy, and no request goes ahead of its answer. What the proxy refuses fails
    // the Get as "the proxy HOST:PORT asks for a user name and password: 407 Proxy Authentication
    // Required", "... refused the tunnel to HOST:PORT: 403 Forbidden", "... cannot be reached:
    // Connection refused".
    TProxySettings Proxies;
    // The proxy the last Get went through, as "host:port" (never its credentials); empty when it
    // went directly, or its proxy could not be chosen.
    std::string LastProxy() const { return FLastProxy ? FLastProxy->Name() : std::string(); }
    // The proxy a Get of url would go through now, as LastProxy names it; empty for none, and for a
    // URL the client cannot fetch.
    std::string ProxyFor(const std::string& url) const;

    // GET url (http or https); on a 2xx response without Location writes the body into stream and
    // returns. Anything else raises EHttpError (or whatever an event handler or stream.Write raised),
    // and so does a 2xx that carries no file (204, 205, or an empty body declared by any 2xx but
    // 200 and 203) or a 206 that is not the part asked for (see range below).
    // An https server must show a certificate that the system's trusted CAs vouch for, valid now and
    // for the URL's host; otherwise the fetch fails before any request is sent.
    // With range, asks for that part of the file only. For the rest of a file, a 206 answer reports
    // its work as if the whole file were read, from range->From on; for spans, as its body alone.
    // A 206 is taken only as the answer to the range asked for: to the rest of a file, a
    // Content-Range from range->From to the file's end; to spans, one of them, or a
    // multipart/byteranges body (whose parts the caller checks); its Content-Length, where given,
    // that of its Content-Range. Without range, every 206 fails.
    void Get(const std::string& url, TStream& stream, const THttpRange* range = nullptr);

    // The caller's next plain whole-file Gets, in order: url is the next after those expected
    // already (size: its body's length, where known). Once the header of an answer has been read,
    // their requests may go ahead on the kept-alive connection (at most THttpPipeline::Depth, and
    // of known sizes about THttpPipeline::BytesAhead of bodies), and each such Get then reads the
    // answer already on its way. A Get that is not the next of those sent ahead (another URL, a range) is still right:
    // the requests ahead are dropped with the connection, and it goes alone. So is one whose answer
    // is a redirect the client follows: nothing more goes ahead on its connection, the answers
    // already behind it are dropped with it, and their Gets ask again.
    void ExpectGet(const std::string& url, std::optional<std::uint64_t> size = std::nullopt);
    // Nothing more is expected; outside a Get, requests already sent ahead are dropped with the
    // connection, so no answer arrives that nobody takes.
    void ForgetExpected();
    // A new run: nothing is expected, and what ended pipelining in an earlier run counts no more.
    void BeginRun();
    // For the rest of the run, one request at a time: the caller found an answer it cannot trust (a
    // body that does not match its digest). Requests sent ahead are dropped and go again, alone.
    void StopPipelining();

    // The client's reading of an answer on its own, for tests and fuzzing: bytes taken as if a
    // server had sent them in pieces of at most piece bytes and then closed the connection, with
    // every check, work event and outcome of Get (the body of a 2xx goes into stream); a redirect
    // fails as in a client that follows none.
    void ReadAnswer(const std::string& bytes, std::size_t piece, TStream& stream);

    // A Get is running (this is called from within it).
    bool Busy() const { return FBusy; }
    // The waiter every wait of the client goes through.
    TWaiter& Waiter() { return *FWaiter; }
    // Outside a Get: every wait from now on goes through waiter (a run's, which must outlive those
    // waits), so that its stop ends them; null: the client's own again, or the one it was made with.
    // The kept-alive connection stays.
    void SetWaiter(TWaiter* waiter);

    // Closes the connection; raises nothing. On the thread of the Gets, at any time, also from an
    // event handler; a Get in progress then ends promptly, as cancelled. Other threads stop the
    // run's waiter instead. The waiter is only woken, not stopped: the run decides on its stop.
    void Disconnect();

    // Test seam, never used by the program: the certificates of a PEM file trusted besides the
    // system's CAs from the next connection on. Host names and validity are still checked.
    void AddTrustedCertificatesForTesting(const std::string& pemFile);

private:
    struct Target;    // a parsed URL
    struct Redirect;  // a redirect to follow, as its answer gave it

    THttpClient(std::unique_ptr<TWaiter> own, TWaiter* waiter);
    static Target ParseUrl(const std::string& url);
    // One request of a Get and its answer: none when the answer was taken, else the redirect it
    // was. first: the Get's own URL, which may have gone ahead; a redirect's target never has.
    std::optional<Redirect> Fetch(const Target& target, TStream& stream, const THttpRange* range, bool first);
    // Where redirect, the answer to from, leads: the redirect's number in the Get is count, and seen
    // holds the URLs the Get has asked for (it takes the new one). Raises EHttpError where it
    // must not be followed.
    Target Follow(const Target& from, const Redirect& redirect, int count, std::vector<std::string>& seen);
    // The request's bytes, its Cookie header from the jar as it stands now.
    std::string FormRequest(const Target& target, const THttpRange* range) const;
    // Sends ahead on the open connection to target what the pipeline allows now.
    void SendAhead(const Target& target);
    void StoreCookies(const std::vector<std::string>& values, const Target& target);
    void CloseConnection();

    std::unique_ptr<TWaiter> FOwnWaiter;  // when none was given
    TWaiter* FMadeWith = nullptr;         // the one it was made with, or its own
    TWaiter* FWaiter = nullptr;
    std::unique_ptr<THttpChannel> FConnection;
    std::unique_ptr<THttpAnswerReader> FReader;
    THttpCookieJar FCookies;
    THttpPipeline FPipeline;
    const Target* FAnswering = nullptr;  // whose answer is being read, for its cookies
    bool FBusy = false;              // a Get is running (a nested one is refused)
    std::optional<TProxy> FLastProxy;
};
