// The HTTP client against a scripted loopback server: the bytes it sends, how it reads what comes
// back (bodies of every framing, interim and failing answers, hostile input), when it keeps or drops
// a connection, its cookies, its work events, and how it ends when the program or the server quits.
#include "core/http/HttpClient.h"
#include "core/http/HttpResume.h"
#include "core/http/UrlReference.h"
#include "platform/Waiter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QTimer>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ScriptedServer.h"
#include "ScriptedTlsServer.h"
#include "TlsServer.h"

namespace {

using S = ScriptStep;

const std::string kIncomplete = "the connection closed before the whole file arrived";

struct StringStream : TStream {
    std::string data;
    void Write(const char* bytes, std::size_t size) override { data.append(bytes, size); }
};

// Bytes whose value depends on their offset, so a lost, doubled or misplaced block shows.
std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// body as chunks whose sizes cycle through sizes; the first chunk carries an extension, the end a
// trailer; every line of the framing ends in eol.
std::string Chunked(const std::string& body, const std::vector<std::size_t>& sizes, const std::string& eol = "\r\n") {
    std::string out;
    std::size_t at = 0;
    for (std::size_t i = 0; at < body.size(); ++i) {
        const std::size_t n = std::min(sizes[i % sizes.size()], body.size() - at);
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx", n);
        out += hex;
        out += i == 0 ? ";name=value" + eol : eol;
        out += body.substr(at, n) + eol;
        at += n;
    }
    return out + "0" + eol + "X-Trailer: done" + eol + eol;
}

// A loopback port that is bound but not listened on: connecting to it is refused. Close fd after use.
std::uint16_t BoundIdlePort(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

std::string BeastReason(boost::beast::http::error e) {
    return boost::beast::http::make_error_code(e).message();
}

struct Event {
    char kind;  // 'B' OnWorkBegin (value: max), 'W' OnWork (value: count), 'E' OnWorkEnd
    std::int64_t value;
};

// Another thread, standing for the window's: stops waiter once ready() holds, as a user's confirmed
// stop would, while the test's thread waits in a Get.
class StopWhen {
public:
    StopWhen(TWaiter& waiter, std::function<bool()> ready)
        : FThread([this, &waiter, ready = std::move(ready)] {
              while (!FQuit.load()) {
                  if (ready()) {
                      waiter.Stop();
                      FStopped.store(true);
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~StopWhen() {
        FQuit.store(true);
        FThread.join();
    }
    bool Stopped() const { return FStopped.load(); }

private:
    std::atomic<bool> FQuit{false};
    std::atomic<bool> FStopped{false};
    std::thread FThread;
};

class HttpClientTest : public ::testing::Test {
protected:
    HttpClientTest() {
        client.Request.ContentType = "text/html";
        client.Request.Accept = "text/html, */*";
        client.Request.UserAgent = "Mozilla/3.0 (compatible; Indy Library)";
        client.OnWorkBegin = [this](THttpClient* sender, TWorkMode mode, std::int64_t max) {
            EXPECT_EQ(sender, &client);
            EXPECT_EQ(mode, wmRead);
            events.push_back({'B', max});
        };
        client.OnWork = [this](THttpClient* sender, TWorkMode mode, std::int64_t count) {
            EXPECT_EQ(sender, &client);
            EXPECT_EQ(mode, wmRead);
            events.push_back({'W', count});
            if (onWork) onWork(count);
        };
        client.OnWorkEnd = [this](THttpClient* sender, TWorkMode mode) {
            EXPECT_EQ(sender, &client);
            EXPECT_EQ(mode, wmRead);
            events.push_back({'E', 0});
            if (onWorkEnd) onWorkEnd();
        };
    }

    // client.Get under a watchdog: a client that waits forever fails the test instead of hanging
    // it, as the watchdog's thread then stops the client's waiter.
    void run(const std::string& url, TStream& stream, const THttpRange* range = nullptr) {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> hold(lock);
            if (!done.wait_for(hold, std::chrono::seconds(10), [&] { return finished; })) {
                ADD_FAILURE() << "a Get was still waiting after 10 s";
                client.Waiter().Stop();
            }
        });
        const auto end = [&] {
            {
                const std::lock_guard<std::mutex> hold(lock);
                finished = true;
            }
            done.notify_all();
            watchdog.join();
        };
        try {
            client.Get(url, stream, range);
        } catch (...) {
            end();
            throw;
        }
        end();
    }

    // Runs one Get into out; the EHttpError message, or "" when it succeeded.
    std::string get(const std::string& url) {
        try {
            run(url, out);
            return "";
        } catch (const EHttpError& e) {
            return e.Message().empty() ? "(empty message)" : e.Message();
        }
    }

    // The events of one complete transfer of size bytes: a begin with max, counts rising by at most a
    // block each, the last equal to size, then the end. firstCount: what the first OnWork must say.
    void expectTransfer(std::int64_t max, std::int64_t size, std::int64_t firstCount = -1) {
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front().kind, 'B');
        EXPECT_EQ(events.front().value, max);
        EXPECT_EQ(events.back().kind, 'E');
        std::int64_t last = 0;
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            ASSERT_EQ(events[i].kind, 'W') << "event " << i;
            EXPECT_GT(events[i].value, last) << "event " << i;
            EXPECT_LE(events[i].value - last, 32768) << "event " << i;
            last = events[i].value;
        }
        EXPECT_EQ(last, size);
        if (firstCount >= 0) {
            EXPECT_EQ(events[1].value, firstCount);
        }
    }

    static void processEventsFor(int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    THttpClient client;
    StringStream out;
    std::vector<Event> events;
    std::function<void(std::int64_t)> onWork;
    std::function<void()> onWorkEnd;
};

const std::string kOk = httpResponse(200, "OK", "x");

// The kind of the EHttpError that one Get raises; the message goes to message.
EHttpError::TKind FailureKind(THttpClient& client, const std::string& url, std::string& message, int* retryAfter = nullptr) {
    StringStream sink;
    try {
        client.Get(url, sink);
    } catch (const EHttpError& e) {
        message = e.Message();
        if (retryAfter) *retryAfter = e.RetryAfter();
        return e.Kind();
    }
    message = "(no failure)";
    return EHttpError::hkFinal;
}

std::string ExpectedRequest(const std::string& requestLine, const std::string& host, const std::string& extra = "") {
    return requestLine + "\r\nContent-Type: text/html\r\nHost: " + host +
           "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n" + extra + "\r\n";
}

// ---------------------------------------------------------------------------------------------
// What goes on the wire

TEST_F(HttpClientTest, SendsExactlyTheRequestLineAndHeaders) {
    struct Case {
        const char* name;
        std::string urlTail;  // after "http://127.0.0.1:PORT"
        std::string requestLine;
    };
    const Case cases[] = {
        {"plain path", "/update/Main.exe", "GET /update/Main.exe HTTP/1.1"},
        {"empty path", "", "GET / HTTP/1.1"},
        {"query right after host, fragment dropped", "?v=2#top", "GET /?v=2 HTTP/1.1"},
        {"bytes that would break the line are encoded, the rest kept",
         "/a b/\xC3\xBC%41\t\x7F~?q=1 2&r=%20#frag", "GET /a%20b/%C3%BC%41%09%7F~?q=1%202&r=%20 HTTP/1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{S::receive(), S::send(kOk)}});
        out.data.clear();
        EXPECT_EQ(get(server.url(c.urlTail)), "");
        EXPECT_EQ(out.data, "x");
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0], ExpectedRequest(c.requestLine, host));
    }

    SCOPED_TRACE("the scheme is case-insensitive, empty header values are not sent");
    ScriptedServer server({{S::receive(), S::send(kOk)}});
    client.Request.ContentType.clear();
    client.Request.Accept.clear();
    EXPECT_EQ(get("HtTp://127.0.0.1:" + std::to_string(server.port()) + "/f"), "");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /f HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                        "\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n");
}

TEST_F(HttpClientTest, HostHeaderLeavesOutPort80AndBracketsIPv6) {
    std::unique_ptr<ScriptedServer> on80;
    std::string port80Unavailable;
    try {
        on80 = std::make_unique<ScriptedServer>(
            std::vector<ConnectionScript>{{S::receive(), S::send(kOk), S::receive(), S::send(kOk)}}, 80);
    } catch (const std::runtime_error& e) {
        port80Unavailable = e.what();
    }
    if (on80) {
        // Connection: close is not sent, so the second Get reuses the first connection.
        EXPECT_EQ(get("http://127.0.0.1/a"), "");
        EXPECT_EQ(get("http://127.0.0.1:80/b"), "");
        const auto requests = on80->requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0], ExpectedRequest("GET /a HTTP/1.1", "127.0.0.1"));
        EXPECT_EQ(requests[1], ExpectedRequest("GET /b HTTP/1.1", "127.0.0.1"));
        on80.reset();
    }

    std::unique_ptr<ScriptedServer> v6;
    try {
        v6 = std::make_unique<ScriptedServer>(std::vector<ConnectionScript>{{S::receive(), S::send(kOk)}}, 0, "::1");
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << "IPv6 loopback: " << e.what()
                     << (port80Unavailable.empty() ? "" : "; the port-80 half: " + port80Unavailable);
    }
    EXPECT_EQ(get(v6->url("/c")), "");
    ASSERT_EQ(v6->requests().size(), 1u);
    EXPECT_EQ(v6->requests()[0], ExpectedRequest("GET /c HTTP/1.1", "[::1]:" + std::to_string(v6->port())));
    if (!port80Unavailable.empty()) GTEST_SKIP() << "the port-80 half: " << port80Unavailable;
}

TEST_F(HttpClientTest, RefusesOtherSchemesAndBadUrlsWithoutConnecting) {
    ScriptedServer server({{S::receive(), S::send(kOk)}});
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        std::string message;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1:" + port + "/x", "unsupported URL ftp://127.0.0.1:" + port + "/x"},
        {"127.0.0.1:" + port + "/x", "unsupported URL 127.0.0.1:" + port + "/x"},
        {"http:///x", "unsupported URL http:///x"},
        {"http://127.0.0.1:0/x", "unsupported URL http://127.0.0.1:0/x"},
        {"http://127.0.0.1:70000/x", "unsupported URL http://127.0.0.1:70000/x"},
        {"http://127.0.0.1:8a/x", "unsupported URL http://127.0.0.1:8a/x"},
        {"http://[::1/x", "unsupported URL http://[::1/x"},
        {"http://[127.0.0.1]:" + port + "/x", "unsupported URL http://[127.0.0.1]:" + port + "/x"},
        {"http://[localhost]/x", "unsupported URL http://[localhost]/x"},
        {"http://[::g]/x", "unsupported URL http://[::g]/x"},
        {"http://[1::2::3]/x", "unsupported URL http://[1::2::3]/x"},
        {"http://[1:2:3:4:5:6:7:8:9]/x", "unsupported URL http://[1:2:3:4:5:6:7:8:9]/x"},
        {"http://[1:2:3:4:5:6:7]/x", "unsupported URL http://[1:2:3:4:5:6:7]/x"},
        {"http://[1:2:3:4::5:6:7:8]/x", "unsupported URL http://[1:2:3:4::5:6:7:8]/x"},
        {"http://[12345::1]/x", "unsupported URL http://[12345::1]/x"},
        {"http://[::1.2.3.256]/x", "unsupported URL http://[::1.2.3.256]/x"},
        {"http://me@127.0.0.1:" + port + "/x", "unsupported URL http://me@127.0.0.1:" + port + "/x"},
        {"https:///x", "unsupported URL https:///x"},
    };
    for (const Case& c : cases) EXPECT_EQ(get(c.url), c.message) << c.url;
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(server.connectionsAccepted(), 0);
}

TEST_F(HttpClientTest, ConnectsDirectlyWhateverTheApplicationProxy) {
    // Qt never proxies loopback, so the server listens on an address of this machine that is not.
    std::string address;
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) {
            address = a.toString().toStdString();
            break;
        }
    if (address.empty()) GTEST_SKIP() << "no IPv4 address besides loopback";
    ScriptedServer server({{S::receive(), S::send(kOk)}}, 0, address);
    // A proxy that refuses everything: going through it would fail the Get.
    int blocker = -1;
    const std::uint16_t blockerPort = BoundIdlePort(blocker);
    ASSERT_NE(blockerPort, 0);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", blockerPort));
    const std::string result = get(server.url("/p"));
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    ::close(blocker);
    EXPECT_EQ(result, "");
    EXPECT_EQ(out.data, "x");
    EXPECT_EQ(server.requests().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Cookies

TEST_F(HttpClientTest, CookiesFromAnyAnswerGoBackWhereTheyBelong) {
    const std::string close = "Connection: close\r\n";
    std::vector<ConnectionScript> scripts;
    // A failing answer sets the cookies; every Get runs on a connection of its own.
    scripts.push_back({S::receive(), S::send(httpResponse(404, "Not Found", "",
                                                          close +
                                                              "Set-Cookie: a=1; Path=/\r\n"
                                                              "Set-Cookie: b=2; Path=/update\r\n"
                                                              "Set-Cookie: c=3; Path=/other\r\n"
                                                              "Set-Cookie: s=4; Path=/; Secure\r\n"
                                                              "Set-Cookie: gone=5; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n"))});
    scripts.push_back({S::receive(), S::send(httpResponse(200, "OK", "x", close + "Set-Cookie: a=9; Path=/\r\n"))});
    for (int i = 0; i < 3; ++i) scripts.push_back({S::receive(), S::send(httpResponse(200, "OK", "x", close))});
    ScriptedServer server(scripts);

    EXPECT_EQ(get(server.url("/update/Update.ini")), "404 Not Found");
    EXPECT_EQ(get(server.url("/update/Main.exe")), "");
    EXPECT_EQ(get(server.url("/other/x")), "");
    EXPECT_EQ(get(server.url("/updates")), "");
    EXPECT_EQ(get(server.url("/update")), "");

    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0], ExpectedRequest("GET /update/Update.ini HTTP/1.1", host));
    // Longer paths first; the Secure and the expired cookie never go out over plain http.
    EXPECT_EQ(requests[1], ExpectedRequest("GET /update/Main.exe HTTP/1.1", host, "Cookie: b=2; a=1\r\n"));
    EXPECT_EQ(requests[2], ExpectedRequest("GET /other/x HTTP/1.1", host, "Cookie: c=3; a=9\r\n"));
    EXPECT_EQ(requests[3], ExpectedRequest("GET /updates HTTP/1.1", host, "Cookie: a=9\r\n"));
    EXPECT_EQ(requests[4], ExpectedRequest("GET /update HTTP/1.1", host, "Cookie: b=2; a=9\r\n"));
    EXPECT_EQ(server.connectionsAccepted(), 5);
}

// Set-Cookie lines for PREFIX0 ... PREFIX(count - 1), each with value and attributes.
std::string SetCookies(const std::string& prefix, int from, int to, const std::string& value = "v",
                       const std::string& attributes = "; Path=/") {
    std::string lines;
    for (int i = from; i < to; ++i) lines += "Set-Cookie: " + prefix + std::to_string(i) + "=" + value + attributes + "\r\n";
    return lines;
}

// The Cookie header's pairs for PREFIX<from> ... PREFIX<to - 1>, "; " between them.
std::string CookiePairs(const std::string& prefix, int from, int to) {
    std::string pairs;
    for (int i = from; i < to; ++i) pairs += (pairs.empty() ? "" : "; ") + prefix + std::to_string(i) + "=v";
    return pairs;
}

TEST_F(HttpClientTest, CookiesAreBoundedPerAnswerInTheJarAndInTheRequest) {
    const std::string expired = "; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
    const auto answer = [](const std::string& setCookies) { return httpResponse(200, "OK", "x", setCookies); };
    // Each answer's cookies and what the request after it must carry.
    const struct {
        std::string setCookies;
        std::string sentAfter;
    } steps[] = {
        // 50 of an answer's cookies are taken, the first ones.
        {SetCookies("c", 0, 60), CookiePairs("c", 0, 50)},
        {SetCookies("d", 0, 50), CookiePairs("c", 0, 50) + "; " + CookiePairs("d", 0, 50)},
        {SetCookies("e", 0, 50), CookiePairs("c", 0, 50) + "; " + CookiePairs("d", 0, 50) + "; " + CookiePairs("e", 0, 50)},
        // The jar holds 180: of these 30 are kept. A request carries 150: none of them goes yet.
        {SetCookies("f", 0, 50), CookiePairs("c", 0, 50) + "; " + CookiePairs("d", 0, 50) + "; " + CookiePairs("e", 0, 50)},
        // A full jar still lets a cookie it holds be replaced, but takes no new one.
        {"Set-Cookie: c0=new; Path=/\r\nSet-Cookie: g0=v; Path=/\r\n",
         CookiePairs("c", 1, 50) + "; " + CookiePairs("d", 0, 50) + "; " + CookiePairs("e", 0, 50) + "; f0=v"},
        // And one it holds be removed.
        {SetCookies("c", 1, 50, "", expired) + SetCookies("d", 0, 1, "", expired),
         CookiePairs("d", 1, 50) + "; " + CookiePairs("e", 0, 50) + "; " + CookiePairs("f", 0, 30) + "; c0=new"},
    };
    std::vector<std::string> responses;
    for (const auto& step : steps) responses.push_back(answer(step.setCookies));
    responses.push_back(answer(""));
    ScriptedServer server({Answers(responses)});
    for (std::size_t i = 0; i < responses.size(); ++i) EXPECT_EQ(get(server.url("/x")), "") << i;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), responses.size());
    EXPECT_EQ(requests[0], ExpectedRequest("GET /x HTTP/1.1", host));
    for (std::size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(requests[i + 1], ExpectedRequest("GET /x HTTP/1.1", host, "Cookie: " + steps[i].sentAfter + "\r\n")) << i;

    SCOPED_TRACE("a Cookie header of at most 8,190 bytes: the cookies go in order up to the first that would pass it");
    const std::string big(3000, 'b');
    THttpClient fresh;
    fresh.Request = client.Request;
    out.data.clear();
    ScriptedServer sizes({Answers({answer("Set-Cookie: a=" + big + "; Path=/\r\nSet-Cookie: b=" + big + "; Path=/\r\n"
                                          "Set-Cookie: c=" + big + "; Path=/\r\nSet-Cookie: d=v; Path=/\r\n"),
                                   answer("")})});
    fresh.Get(sizes.url("/x"), out);
    fresh.Get(sizes.url("/x"), out);
    ASSERT_EQ(sizes.requests().size(), 2u);
    EXPECT_EQ(sizes.requests()[1], ExpectedRequest("GET /x HTTP/1.1", "127.0.0.1:" + std::to_string(sizes.port()),
                                                   "Cookie: a=" + big + "; b=" + big + "\r\n"));
}

// ---------------------------------------------------------------------------------------------
// Connections

TEST_F(HttpClientTest, KeepsTheConnectionOnlyWhenTheAnswerAllowsIt) {
    struct Case {
        const char* name;
        std::string first;       // the first answer
        std::string firstError;  // what the first Get says
        bool reused;
    };
    const Case cases[] = {
        {"HTTP/1.1", httpResponse(200, "OK", "first"), "", true},
        {"HTTP/1.1 with Connection: close", httpResponse(200, "OK", "first", "Connection: close\r\n"), "", false},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfirst", "", false},
        {"HTTP/1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nfirst", "", true},
        {"an error body read whole", httpResponse(404, "Not Found", "not here"), "404 Not Found", true},
        {"extra bytes behind the answer", httpResponse(200, "OK", "first") + "junk", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Were the first connection wrongly reused, the second Get would read "stale".
        ScriptedServer server({{S::receive(), S::send(c.first), S::receive(), S::send(httpResponse(200, "OK", "stale"))},
                               {S::receive(), S::send(httpResponse(200, "OK", "fresh"))}});
        out.data.clear();
        EXPECT_EQ(get(server.url("/1")), c.firstError);
        EXPECT_EQ(out.data, c.firstError.empty() ? "first" : "");
        out.data.clear();
        EXPECT_EQ(get(server.url("/2")), "");
        EXPECT_EQ(out.data, c.reused ? "stale" : "fresh");
        EXPECT_EQ(server.connectionsAccepted(), c.reused ? 1 : 2);
    }
}

TEST_F(HttpClientTest, ReopensAnIdleConnectionTheServerDropped) {
    struct Case {
        const char* name;
        ConnectionScript first;
        int idleMs;  // the event loop runs this long between the Gets, so the client may notice
    };
    const Case cases[] = {
        {"closed, sent into unnoticed", {S::receive(), S::send(httpResponse(200, "OK", "one")), S::close()}, 0},
        {"reset after the request was sent", {S::receive(), S::send(httpResponse(200, "OK", "one")), S::sleep(300), S::reset()}, 0},
        {"closed and noticed", {S::receive(), S::send(httpResponse(200, "OK", "one")), S::close()}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({c.first, {S::receive(), S::send(httpResponse(200, "OK", "two"))}});
        out.data.clear();
        EXPECT_EQ(get(server.url("/1")), "");
        processEventsFor(c.idleMs);
        EXPECT_EQ(get(server.url("/2")), "");
        EXPECT_EQ(out.data, "onetwo");
        EXPECT_EQ(server.connectionsAccepted(), 2);
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().substr(0, 16), "GET /2 HTTP/1.1\r");
    }
}

TEST_F(HttpClientTest, AnAnswerLostOnANewConnectionIsNotRetried) {
    struct Case {
        const char* name;
        std::vector<ConnectionScript> scripts;
        int connections;
    };
    const Case cases[] = {
        {"fresh connection closed", {{S::receive(), S::close()}, {S::receive(), S::send(kOk)}}, 1},
        {"fresh connection reset", {{S::receive(), S::reset()}, {S::receive(), S::send(kOk)}}, 1},
        {"the retry is lost too",
         {{S::receive(), S::send(httpResponse(200, "OK", "one")), S::close()}, {S::receive(), S::close()}, {S::receive(), S::send(kOk)}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.scripts);
        if (c.connections == 2) {
            EXPECT_EQ(get(server.url("/1")), "");
        }
        EXPECT_EQ(get(server.url("/2")), "the server closed the connection without answering");
        EXPECT_EQ(server.connectionsAccepted(), c.connections);
    }
}

TEST_F(HttpClientTest, ARefusedConnectionFailsWithTheSystemsReason) {
    // A bound port nobody listens on: connecting to it is refused.
    int fd = -1;
    const std::uint16_t port = BoundIdlePort(fd);
    ASSERT_NE(port, 0);
    EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(port) + "/x"), "Connection refused");
    ::close(fd);
    EXPECT_TRUE(events.empty());
}

// ---------------------------------------------------------------------------------------------
// Answers

TEST_F(HttpClientTest, AnswersThatCarryNoFileWriteNothingAndKeepTheConnection) {
    // A 304 has no body either, but is no copy of the file: it fails like any answer outside 2xx, and
    // so does a success that says it has no content. An empty file is a 200 (or 203) with an empty body.
    // A success whose body is something else (a job accepted for later, a WebDAV status list, a delta
    // of the file) is read and dropped like an error page.
    const struct {
        std::string answer, failure;
        bool body = false;  // a body is read and dropped, its work reported like an error page's
    } cases[] = {
        {"HTTP/1.1 204 No Content\r\n\r\n", "the server answered 204 No Content and sent no file"},
        {"HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\n\r\n", "the server answered 205 Reset Content and sent no file"},
        {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", "the server answered 201 Created and sent no file"},
        {"HTTP/1.1 202 Accepted\r\nContent-Length: 6\r\n\r\nqueued", "the server answered 202 Accepted and sent no file", true},
        {"HTTP/1.1 207 Multi-Status\r\nContent-Length: 5\r\n\r\n<x/>\n", "the server answered 207 Multi-Status and sent no file", true},
        {"HTTP/1.1 226 IM Used\r\nTransfer-Encoding: chunked\r\n\r\n5\r\ndelta\r\n0\r\n\r\n", "the server answered 226 IM Used and sent no file", true},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", "304 Not Modified"},  // the length describes a body not sent
        {httpResponse(200, "OK", ""), ""},
        {"HTTP/1.1 203 Non-Authoritative Information\r\nContent-Length: 0\r\n\r\n", ""},
    };
    for (const auto& [answer, failure, body] : cases) {
        SCOPED_TRACE(answer);
        ScriptedServer server({{S::receive(), S::send(answer), S::receive(), S::send(httpResponse(200, "OK", "next"))}});
        out.data.clear();
        events.clear();
        EXPECT_EQ(get(server.url("/none")), failure);
        EXPECT_EQ(out.data, "");
        if (!body) {
            EXPECT_TRUE(events.empty());
        }
        EXPECT_EQ(get(server.url("/next")), "");
        EXPECT_EQ(out.data, "next");
        EXPECT_EQ(server.connectionsAccepted(), 1);
    }
}

TEST_F(HttpClientTest, InterimAnswersAreSkipped) {
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n";
    const std::string final = httpResponse(200, "OK", "hello");
    const ConnectionScript cases[] = {
        {S::receive(), S::send(interim + final)},
        {S::receive(), S::send(interim), S::sleep(100), S::send(final)},
    };
    for (const ConnectionScript& script : cases) {
        ScriptedServer server({script});
        out.data.clear();
        events.clear();
        EXPECT_EQ(get(server.url("/x")), "");
        EXPECT_EQ(out.data, "hello");
        expectTransfer(5, 5);
    }
}

TEST_F(HttpClientTest, FailingAnswersRaiseTheStatusAndWriteNothing) {
    struct Case {
        std::string answer;
        std::string message;
        std::int64_t max;   // what OnWorkBegin announces
        std::int64_t size;  // the body reported, read and dropped; -1: no transfer at all
    };
    const Case cases[] = {
        {httpResponse(404, "Not Found", "not here"), "404 Not Found", 8, 8},
        {httpResponse(302, "Found", "moved", "Location: http://elsewhere/x\r\n"), "302 Found", 5, 5},
        {httpResponse(200, "OK", "moved", "Location: http://elsewhere/x\r\n"), "200 OK redirects to http://elsewhere/x", 5, 5},
        // A reason the server left out reads as the standard one.
        {"HTTP/1.1 500 \r\nContent-Length: 5\r\n\r\nerror", "500 Internal Server Error", 5, 5},
        {"HTTP/1.1 404 Nicht gefunden\r\nContent-Length: 5\r\n\r\nerror", "404 Nicht gefunden", 5, 5},
        {"HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nerror\r\n0\r\n\r\n", "503 Service Unavailable", 0, 5},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", "101 Switching Protocols", 0, -1},
        // Nothing but identity was asked for: coded bytes would become a broken file.
        {httpResponse(200, "OK", "\x1f\x8b\x08" "coded", "Content-Encoding: gzip\r\n"),
         "invalid answer from the server: the server sent the file encoded as gzip", 8, 8},
        {httpResponse(200, "OK", "coded", "Content-Encoding: identity, br\r\nContent-Encoding: Deflate\r\n"),
         "invalid answer from the server: the server sent the file encoded as br, Deflate", 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ScriptedServer server({{S::receive(), S::send(c.answer)}});
        out.data.clear();
        events.clear();
        EXPECT_EQ(get(server.url("/x")), c.message);
        EXPECT_EQ(out.data, "");
        if (c.size < 0) {
            EXPECT_TRUE(events.empty());
        } else {
            expectTransfer(c.max, c.size);
        }
    }
}

TEST_F(HttpClientTest, ASlowErrorBodyIsCutAfterTwoSeconds) {
    ScriptedServer server({{S::receive(), S::send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5000\r\n\r\n"),
                            S::sendSlowly(Pattern(5000), 100, 100)},
                           {S::receive(), S::send(kOk)}});
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(get(server.url("/x")), "500 Internal Server Error");
    const auto elapsed = timer.elapsed();
    EXPECT_GE(elapsed, 1500);
    EXPECT_LT(elapsed, 4000);
    EXPECT_EQ(out.data, "");
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, 'B');
    EXPECT_EQ(events.front().value, 5000);
    EXPECT_EQ(events.back().kind, 'E');
    EXPECT_LT(events[events.size() - 2].value, 5000);
    // The connection was given up with the unread rest: the next Get needs a new one.
    EXPECT_EQ(get(server.url("/y")), "");
    EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST_F(HttpClientTest, BodiesOfEveryFramingArriveByteExact) {
    const std::string body = Pattern(300 * 1024 + 17);
    const std::size_t withHeader = 1000;  // sent in one piece with the header
    struct Case {
        const char* name;
        std::string head;   // header and the first 1000 body bytes, framed
        std::string rest;   // the remaining body, framed
        std::int64_t max;
        bool close;
    };
    const std::string chunked = Chunked(body.substr(withHeader), {1, 70000, 4096, 32768, 33000, 5});
    const std::string chunkedLF = Chunked(body.substr(withHeader), {1, 70000, 4096, 32768, 33000, 5}, "\n");
    const Case cases[] = {
        {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, withHeader),
         body.substr(withHeader), static_cast<std::int64_t>(body.size()), false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + body.substr(0, withHeader) + "\r\n", chunked, 0, false},
        // HTTP lets a recipient take a bare LF for a line end in the chunked framing too, as curl does.
        {"chunked, every line ending in a bare LF", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3e8\n" + body.substr(0, withHeader) + "\n",
         chunkedLF, 0, false},
        {"until the connection closes", "HTTP/1.1 200 OK\r\n\r\n" + body.substr(0, withHeader), body.substr(withHeader), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionScript script{S::receive(), S::send(c.head), S::sleep(100), S::sendSlowly(c.rest, 50000, 5)};
        if (c.close) script.push_back(S::close());
        else script.insert(script.end(), {S::receive(), S::send(httpResponse(200, "OK", "again"))});
        ScriptedServer server({script, {S::receive(), S::send(httpResponse(200, "OK", "again"))}});
        out.data.clear();
        events.clear();
        EXPECT_EQ(get(server.url("/big")), "");
        EXPECT_TRUE(out.data == body) << "got " << out.data.size() << " bytes of " << body.size();
        expectTransfer(c.max, static_cast<std::int64_t>(body.size()), withHeader);
        // A body read to its framed end leaves the connection ready; one read to the close does not.
        out.data.clear();
        EXPECT_EQ(get(server.url("/again")), "");
        EXPECT_EQ(out.data, "again");
        EXPECT_EQ(server.connectionsAccepted(), c.close ? 2 : 1);
    }
}

TEST_F(HttpClientTest, ABodyCutShortFailsAfterTheTransferEnds) {
    const std::string part = Pattern(500);
    struct Case {
        const char* name;
        ConnectionScript script;
        std::size_t arrived;
    };
    const Case cases[] = {
        {"Content-Length, closed", {S::receive(), S::send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + part), S::close()}, 500},
        {"Content-Length, reset", {S::receive(), S::send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + part), S::sleep(200), S::reset()}, 500},
        {"chunked, inside a chunk", {S::receive(), S::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + part), S::close()}, 500},
        {"a Content-Length of 2^64 - 1", {S::receive(), S::send("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n" + part), S::close()}, 500},
        {"chunked, the last chunk missing", {S::receive(), S::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1f4\r\n" + part + "\r\n"), S::close()}, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({c.script});
        out.data.clear();
        events.clear();
        EXPECT_EQ(get(server.url("/x")), kIncomplete);
        EXPECT_EQ(out.data, part.substr(0, c.arrived));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, 'E');  // reported before the exception left Get
    }
}

TEST_F(HttpClientTest, MalformedAnswersFailCleanly) {
    std::string endless = "HTTP/1.1 200 OK\r\n";
    while (endless.size() < 300 * 1024) endless += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    struct Case {
        const char* name;
        std::string answer;
        std::string reason;
    };
    using boost::beast::http::error;
    const Case cases[] = {
        {"bad Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\n\r\n", BeastReason(error::bad_content_length)},
        {"conflicting Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", BeastReason(error::bad_content_length)},
        {"negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nx", BeastReason(error::bad_content_length)},
        {"Content-Length past 2^64", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nx",
         BeastReason(error::bad_content_length)},
        {"Content-Length, then chunked", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         BeastReason(error::bad_transfer_encoding)},
        {"chunked, then Content-Length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         BeastReason(error::bad_content_length)},
        // Stored as they came, a coded body would be a broken file.
        {"a coding before chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "a transfer coding other than chunked"},
        {"a coding after chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nhello", "a transfer coding other than chunked"},
        {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         BeastReason(error::bad_transfer_encoding)},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n", BeastReason(error::bad_chunk)},
        {"chunk size past 2^64", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nhello\r\n", BeastReason(error::bad_chunk)},
        {"negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", BeastReason(error::bad_chunk)},
        {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nhello\r\n0\r\n\r\n", BeastReason(error::bad_chunk)},
        {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX\r\n0\r\n\r\n", BeastReason(error::bad_chunk)},
        {"garbage status line", "SSH-2.0-OpenSSH_9.2\r\n\r\n", BeastReason(error::bad_version)},
        {"five-digit status", "HTTP/1.1 20000 OK\r\nContent-Length: 2\r\n\r\nok", BeastReason(error::bad_status)},
        {"status not a number", "HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nok", BeastReason(error::bad_status)},
        {"unknown version", "HTTP/9.9 200 OK\r\nContent-Length: 2\r\n\r\nok", BeastReason(error::bad_version)},
        {"an empty line first", "\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", BeastReason(error::bad_version)},
        // What follows an interim answer is an answer of its own: bytes that cannot begin one fail at
        // once, though no empty line would ever end them as a header.
        {"an interim answer, then no status line", "HTTP/1.1 100 Continue\r\n\r\nData\nmore data\n", BeastReason(error::bad_version)},
        {"an interim answer, then a status line gone wrong", "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 2x", BeastReason(error::bad_status)},
        {"no status line at all", "<html>\n<body>no header here\n", BeastReason(error::bad_version)},
        {"NUL in the reason", std::string("HTTP/1.1 200 O\0K\r\nContent-Length: 2\r\n\r\nok", 41), BeastReason(error::bad_reason)},
        {"blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", BeastReason(error::bad_field)},
        {"header that never ends", endless, BeastReason(error::header_limit)},
        {"header just over 256 KiB", endless.substr(0, endless.find("\r\n", 260 * 1024) + 2) + "Content-Length: 0\r\n\r\n",
         BeastReason(error::header_limit)},
        {"one endless header line", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(20000, 'a'), "longer than 16384 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server stays silent after its answer: only the answer itself can end the Get.
        ScriptedServer server({{S::receive(), S::send(c.answer), S::stall()}, {S::receive(), S::send(kOk)}});
        out.data.clear();
        const std::string message = get(server.url("/x"));
        EXPECT_EQ(message.rfind("invalid answer from the server: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_EQ(out.data, "");
        // The client dropped that connection and goes on with a new one.
        EXPECT_EQ(get(server.url("/y")), "");
        EXPECT_EQ(server.connectionsAccepted(), 2);
    }
}

TEST_F(HttpClientTest, OddlyFramedAnswersDeliverExactlyTheirBody) {
    struct Case {
        const char* name;
        std::string answer;
        std::string body;
    };
    const std::string behind(100 * 1024, 'X');  // more than a block past the declared end
    const Case cases[] = {
        {"the same Content-Length twice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"the same Content-Length as a list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello", "hello"},
        {"a body longer than declared", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + behind, "hello"},
        {"bytes after the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + behind, "hello"},
        {"an interim answer with a length of its own",
         "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
        {"a thousand interim answers", [] {
             std::string s;
             for (int i = 0; i < 1000; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
             return s + httpResponse(200, "OK", "ok");
         }(), "ok"},
        {"a folded header line", "HTTP/1.1 200 OK\r\nX-Folded: a\r\n b\r\nContent-Length: 2\r\n\r\nok", "ok"},
        // HTTP lets a recipient take a bare LF for a line end; curl and Python do.
        {"header lines ending in a bare LF", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", "hello"},
        {"bare LF and CRLF mixed, a body of CR LF bytes kept as sent",
         "HTTP/1.1 100 Continue\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\nX-Folded: a\n b\n\r\n\n\r\r\n", "\n\r\r\n"},
        {"an identity content coding is no coding", "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 2\r\n\r\nok", "ok"},
        {"chunk-size and trailer lines ending in a bare LF",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\nhello\r\n6\n world\n0\nX-Trailer: done\nX-More: a\n b\n\n",
         "hello world"},
        {"the last chunk right away, no trailer, bare LFs", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n000\n\n", ""},
        {"chunk data of CR and LF bytes kept as sent between bare-LF and CRLF lines",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\n\r\n\r\n\r\n1\r\n\n\n0\r\nX-T: x\n\r\n", "\r\n\r\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server stays silent after its answer: the framing alone must end the Get.
        ScriptedServer server({{S::receive(), S::send(c.answer), S::stall()}, {S::receive(), S::send(kOk)}});
        out.data.clear();
        EXPECT_EQ(get(server.url("/x")), "");
        EXPECT_TRUE(out.data == c.body) << out.data.size() << " bytes";
    }
}

// The parser layer that the fuzz target drives judges an answer as Get does, in one piece and byte by byte.
TEST_F(HttpClientTest, ReadAnswerJudgesLikeGet) {
    const std::string big = Pattern(100 * 1024);
    const std::string answers[] = {
        httpResponse(200, "OK", big),
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(big, {1, 40000, 7}),
        "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n" + Chunked(big, {1, 40000, 7}, "\n"),
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/10\r\nContent-Length: 5\r\n\r\nhello",
        "HTTP/1.1 204 No Content\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nData\nmore data\n",
        "HTTP/1.1 200 OK\r\n\r\n" + big,
        "HTTP/1.1 100 Continue\r\n\r\n" + httpResponse(200, "OK", "after an interim answer"),
        httpResponse(404, "Not Found", "page"),
        httpResponse(200, "OK", "x", "Location: http://elsewhere/\r\n"),
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + big.substr(0, 500),
        "HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Len",
        "",
    };
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer.substr(0, 60));
        ScriptedServer server({{S::receive(), S::send(answer), S::close()}});
        out.data.clear();
        const std::string overSocket = get(server.url("/x"));
        const std::string bodyOverSocket = out.data;
        for (const std::size_t piece : {answer.size() + 1, std::size_t{1}, std::size_t{4096}}) {
            SCOPED_TRACE(piece);
            StringStream body;
            std::string outcome;
            try {
                client.ReadAnswer(answer, piece, body);
            } catch (const EHttpError& e) {
                outcome = e.Message();
            }
            EXPECT_EQ(outcome, overSocket);
            EXPECT_TRUE(body.data == bodyOverSocket) << body.data.size() << " bytes, not " << bodyOverSocket.size();
        }
    }
}

TEST_F(HttpClientTest, HeaderLinesAreLimitedTo16384Bytes) {
    struct Case {
        std::size_t lineLength;  // "X-Long: aaa...", without the CRLF
        bool passes;
    };
    const Case cases[] = {{16000, true}, {16384, true}, {16385, false}, {20000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lineLength);
        const std::string line = "X-Long: " + std::string(c.lineLength - 8, 'a') + "\r\n";
        ScriptedServer server({{S::receive(), S::send(httpResponse(200, "OK", "body", line))}});
        out.data.clear();
        const std::string message = get(server.url("/x"));
        if (c.passes) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(out.data, "body");
        } else {
            EXPECT_EQ(message, "invalid answer from the server: a header line is longer than 16384 bytes");
            EXPECT_EQ(out.data, "");
        }
    }
    // Many lines may add up to nearly the whole header limit.
    std::string manyLines;
    while (manyLines.size() < 250 * 1024) manyLines += "X-Filler: " + std::string(1000, 'f') + "\r\n";
    {
        ScriptedServer server({{S::receive(), S::send(httpResponse(200, "OK", "body", manyLines))}});
        out.data.clear();
        EXPECT_EQ(get(server.url("/x")), "");
        EXPECT_EQ(out.data, "body");
    }
    // A long status line counts as well; a long line in the body does not.
    ScriptedServer server({{S::receive(), S::send("HTTP/1.1 200 " + std::string(17000, 'O') + "\r\nContent-Length: 1\r\n\r\nx")},
                           {S::receive(), S::send(httpResponse(200, "OK", std::string(40000, 'b')))}});
    EXPECT_EQ(get(server.url("/x")), "invalid answer from the server: a header line is longer than 16384 bytes");
    out.data.clear();
    EXPECT_EQ(get(server.url("/y")), "");
    EXPECT_TRUE(out.data == std::string(40000, 'b'));
}

// ---------------------------------------------------------------------------------------------
// https

class HttpsTest : public HttpClientTest {
protected:
    TlsServer& server = TlsServer::Shared();
    std::size_t before = server.requests().size();  // requests of earlier tests

    std::vector<TlsServer::Request> newRequests(std::size_t count = 0) const {
        auto all = server.requests(before + count);
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }
};

TEST_F(HttpsTest, FetchesOverAVerifiedConnectionKeptForTheSameSchemeHostAndPort) {
    server.root().write("one", Pattern(100 * 1024));
    server.root().write("two", "second");
    client.AddTrustedCertificatesForTesting(server.testCa());
    const std::string good = server.url(TlsServer::Good, "");
    const std::string port = server.port(TlsServer::Good);

    EXPECT_EQ(get(good + "/one"), "");
    EXPECT_TRUE(out.data == Pattern(100 * 1024));
    expectTransfer(100 * 1024, 100 * 1024);
    out.data.clear();
    EXPECT_EQ(get(good + "/two"), "");
    EXPECT_EQ(out.data, "second");
    // Another scheme (or port) needs a connection of its own, and so does the way back.
    EXPECT_EQ(get(server.url(TlsServer::Plain, "/two")), "");
    EXPECT_EQ(get(good + "/two"), "");

    const auto requests = newRequests(4);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].line, "GET /one HTTP/1.1");
    EXPECT_EQ(requests[0].host, "127.0.0.1:" + port);
    EXPECT_EQ(requests[0].connection, requests[1].connection) << "the second file came on the same connection";
    EXPECT_NE(requests[3].connection, requests[1].connection);
    EXPECT_NE(requests[2].port, port);
}

TEST_F(HttpsTest, ARefusedCertificateFailsTheFetchBeforeAnyRequest) {
    server.root().write("x", "x");
    struct Case {
        TlsServer::Certificate certificate;
        bool trustTestCa;
        std::string message;
    };
    const Case cases[] = {
        {TlsServer::SelfSigned, true, "The certificate is self-signed, and untrusted"},
        {TlsServer::WrongName, true, "The host name did not match any of the valid hosts for this certificate"},
        {TlsServer::Expired, true, "The certificate has expired"},
        // A good certificate from a CA the system does not trust.
        {TlsServer::Good, false, "The issuer certificate of a locally looked up certificate could not be found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        THttpClient fresh;
        if (c.trustTestCa) fresh.AddTrustedCertificatesForTesting(server.testCa());
        std::string message;
        try {
            fresh.Get(server.url(c.certificate, "/x"), out);
        } catch (const EHttpError& e) {
            message = e.Message();
        }
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_EQ(out.data, "");
    }
    // The same client, trusting the test CA, reaches the good server.
    client.AddTrustedCertificatesForTesting(server.testCa());
    EXPECT_EQ(get(server.url(TlsServer::Good, "/x")), "");
    const auto requests = newRequests(1);
    ASSERT_EQ(requests.size(), 1u) << "no refused server saw a request";
    EXPECT_EQ(requests[0].port, server.port(TlsServer::Good));
}

TEST_F(HttpsTest, ASecureCookieGoesOnlyOverHttps) {
    server.root().write("x", "x");
    client.AddTrustedCertificatesForTesting(server.testCa());
    EXPECT_EQ(get(server.url(TlsServer::Good, "/cookies")), "");
    EXPECT_EQ(get(server.url(TlsServer::Plain, "/x")), "");
    EXPECT_EQ(get(server.url(TlsServer::Good, "/x")), "");
    const auto requests = newRequests(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].cookie, "-");
    EXPECT_EQ(requests[1].cookie, "p=2");
    EXPECT_EQ(requests[2].cookie, "s=1; p=2");
}

// How a TLS server ends a body read until it closes: only its close_notify ends it whole; a TCP
// close or a reset without one may be an attacker's cut, and fails the attempt as cut short.
TEST_F(HttpsTest, ABodyReadUntilTheServerClosesEndsOnlyAtItsCloseNotify) {
    using T = TlsStep;
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    const struct {
        const char* what;
        TlsScript script;
        std::string outcome;  // the EHttpError message, "" for the whole body
    } cases[] = {
        {"close_notify, then a TCP close", {T::receive(), T::send(head + Pattern(50000)), T::closeNotify(), T::tcpClose()}, ""},
        {"a TCP close without close_notify", {T::receive(), T::send(head + Pattern(50000)), T::tcpClose()}, kIncomplete},
        {"a reset without close_notify", {T::receive(), T::send(head + Pattern(50000)), T::reset()}, kIncomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTlsServer tls({c.script}, server.certificateFile(TlsServer::Good), server.keyFile());
        THttpClient fresh;
        fresh.AddTrustedCertificatesForTesting(server.testCa());
        std::string message;
        const EHttpError::TKind kind = FailureKind(fresh, tls.url("/x"), message);
        if (c.outcome.empty()) {
            EXPECT_EQ(message, "(no failure)");
        } else {
            EXPECT_EQ(message, c.outcome);
            EXPECT_EQ(kind, EHttpError::hkNetwork);
        }
    }
}

// A server that ends the body with its close_notify and keeps the connection open until ours: the
// body is whole at once, and the client answers with its own close_notify rather than waiting out
// the stall limit.
TEST_F(HttpsTest, AReceivedCloseNotifyEndsTheBodyAndIsAnswered) {
    using T = TlsStep;
    const std::string body = Pattern(70000);
    ScriptedTlsServer tls({{T::receive(), T::send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body), T::closeNotify(),
                            T::awaitCloseNotify()}},
                          server.certificateFile(TlsServer::Good), server.keyFile());
    client.StallLimit = std::chrono::seconds(5);  // what a client that waits for the TCP close would run into
    client.AddTrustedCertificatesForTesting(server.testCa());
    EXPECT_EQ(get(tls.url("/x")), "");
    EXPECT_TRUE(out.data == body);
    EXPECT_EQ(tls.closeNotifiesReceived(1), 1);
}

TEST_F(HttpClientTest, AStopFromAnotherThreadEndsAGetWaitingForTheTlsHandshake) {
    // A server that takes the connection and never answers the client's hello.
    ScriptedServer server({{S::stall()}});
    TWaiter run;
    client.SetWaiter(&run);
    StopWhen stop(run, [&] { return server.connectionsAccepted() > 0; });
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(get("https://127.0.0.1:" + std::to_string(server.port()) + "/x"), "the download was cancelled");
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_TRUE(stop.Stopped());
    client.SetWaiter(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Ending a transfer from the program's side

TEST_F(HttpClientTest, DisconnectFromOnWorkEndsTheTransfer) {
    const std::string big = Pattern(200 * 1024);
    const std::string bigHead = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n";
    struct Case {
        const char* name;
        ConnectionScript script;
        bool endRaises;           // OnWorkEnd raises EAbort, as the window does once it is closing
        std::string outcome;      // "EAbort", or the EHttpError message, "" for a normal return
    };
    const Case cases[] = {
        {"OnWorkEnd raises", {S::receive(), S::send(bigHead + big.substr(0, 1000)), S::sleep(100), S::send(big.substr(1000))}, true, "EAbort"},
        {"the body is incomplete", {S::receive(), S::send(bigHead + big.substr(0, 1000)), S::sleep(100), S::send(big.substr(1000))}, false, kIncomplete},
        {"the body was already complete", {S::receive(), S::send(httpResponse(200, "OK", big.substr(0, 1000)))}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({c.script, {S::receive(), S::send(kOk)}});
        out.data.clear();
        events.clear();
        onWork = [this](std::int64_t) { client.Disconnect(); };
        onWorkEnd = [&c] {
            if (c.endRaises) Abort();
        };
        std::string outcome;
        try {
            run(server.url("/x"), out);
        } catch (const EAbort&) {
            outcome = "EAbort";
        } catch (const EHttpError& e) {
            outcome = e.Message();
        }
        EXPECT_EQ(outcome, c.outcome);
        // One block, then the end: nothing is read after the Disconnect.
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[1].kind, 'W');
        EXPECT_EQ(events[1].value, 1000);
        EXPECT_EQ(events[2].kind, 'E');
        EXPECT_EQ(out.data, big.substr(0, 1000));
        // The client is whole again: the next Get opens a new connection and succeeds.
        onWork = nullptr;
        onWorkEnd = nullptr;
        out.data.clear();
        EXPECT_EQ(get(server.url("/y")), "");
        EXPECT_EQ(out.data, "x");
        EXPECT_EQ(server.connectionsAccepted(), 2);
    }
}

TEST_F(HttpClientTest, AStopFromAnotherThreadEndsAGetWaitingForTheServer) {
    ScriptedServer server({{S::receive(), S::stall()}, {S::receive(), S::send(kOk)}});
    // The window's thread confirms the stop while the run's thread waits in Get.
    TWaiter run;
    client.SetWaiter(&run);
    StopWhen stop(run, [&] { return !server.requests().empty(); });
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(get(server.url("/x")), "the download was cancelled");
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_TRUE(stop.Stopped());
    EXPECT_TRUE(events.empty());
    // The next run waits through a waiter of its own.
    client.SetWaiter(nullptr);
    EXPECT_EQ(get(server.url("/y")), "");
    EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST_F(HttpClientTest, TheRunsStopEndsAGetAtOnceAndEveryGetAfterIt) {
    ScriptedServer server({{S::receive(), S::stall()}, {S::receive(), S::send(kOk)}});
    TWaiter run;
    THttpClient stopped(run);
    // From another thread, as the window will stop a run on a thread of its own.
    std::thread stopper([&] {
        while (server.requests().empty()) std::this_thread::yield();
        run.Stop();
    });
    std::string message;
    EXPECT_EQ(FailureKind(stopped, server.url("/x"), message), EHttpError::hkFinal);
    EXPECT_EQ(message, "the download was cancelled");
    stopper.join();
    EXPECT_EQ(FailureKind(stopped, server.url("/y"), message), EHttpError::hkFinal);
    EXPECT_EQ(message, "the download was cancelled");
    EXPECT_EQ(server.connectionsAccepted(), 1) << "a stopped run opens no connection";
}

TEST_F(HttpClientTest, AFailingStreamEndsTheTransferWithItsOwnException) {
    struct FullDisk : TStream {
        std::size_t taken = 0;
        void Write(const char*, std::size_t size) override {
            if (taken + size > 40000) throw EFCreateError("disk full");
            taken += size;
        }
    } disk;
    const std::string big = Pattern(100 * 1024);
    ScriptedServer server({{S::receive(), S::sendSlowly(httpResponse(200, "OK", big), 20000, 20)}, {S::receive(), S::send(kOk)}});
    try {
        run(server.url("/x"), disk);
        ADD_FAILURE() << "Get returned";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(e.Message(), "disk full");
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, 'E');
    EXPECT_EQ(get(server.url("/y")), "");
    EXPECT_EQ(out.data, "x");
    EXPECT_EQ(server.connectionsAccepted(), 2);
}

}  // namespace

// ---- Time limits and what a failure is ----


TEST_F(HttpClientTest, AStallAtAnyStepFailsOnceTheLimitHasPassedWithoutProgress) {
    client.StallLimit = std::chrono::milliseconds(400);
    const std::string interims = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
        return s;
    }();
    const struct {
        const char* what;
        ConnectionScript script;
    } cases[] = {
        {"no answer at all", {S::receive(), S::stall()}},
        {"half a header, then silence", {S::receive(), S::send("HTTP/1.1 200 OK\r\nContent-Le"), S::stall()}},
        {"silence in the middle of the body",
         {S::receive(), S::send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + Pattern(5000)), S::stall()}},
        {"interim answers are no progress", {S::receive(), S::sendSlowly(interims, 25, 50), S::stall()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server({c.script});
        QElapsedTimer clock;
        clock.start();
        std::string message;
        EXPECT_EQ(FailureKind(client, server.url("/x"), message), EHttpError::hkNetwork);
        EXPECT_EQ(message, "the server did not answer for 400 milliseconds");
        EXPECT_GE(clock.elapsed(), 380);
        EXPECT_LT(clock.elapsed(), 1900) << "interim answers must not keep the limit from passing";
    }
}

TEST_F(HttpClientTest, ASlowButSteadyAnswerIsNoStall) {
    client.StallLimit = std::chrono::milliseconds(400);
    // 2,000 bytes a second: more than 1 KiB in every 800 ms.
    client.LowSpeedBytes = 1024;
    client.LowSpeedTime = std::chrono::milliseconds(800);
    const std::string body = Pattern(4000);
    ScriptedServer server({{S::receive(), S::send("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n"),
                            S::sendSlowly(body, 200, 100)}});  // 2 s in all, never 400 ms without a byte
    EXPECT_EQ(get(server.url("/x")), "");
    EXPECT_TRUE(out.data == body);
}

TEST_F(HttpClientTest, AServerThatTricklesFailsTheLowSpeedLimitAsAStall) {
    // A byte every 20 ms keeps the stall limit from ever passing; the low-speed limit does not let it
    // go on. Were the trickles waited out, each Get would succeed.
    client.StallLimit = std::chrono::milliseconds(400);
    client.LowSpeedBytes = 1024;
    client.LowSpeedTime = std::chrono::milliseconds(500);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2100\r\n\r\n";
    std::string longHead = "HTTP/1.1 200 OK\r\n";
    while (longHead.size() < 100) longHead += "X-Filler: f\r\n";
    longHead += "Content-Length: 1\r\n\r\nx";
    const struct {
        const char* what;
        ConnectionScript script;
    } cases[] = {
        {"the body, after a fast start", {S::receive(), S::send(head + Pattern(2000)), S::sendSlowly(Pattern(100), 1, 20)}},
        {"the header", {S::receive(), S::sendSlowly(longHead, 1, 20)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server({c.script});
        std::string message;
        EXPECT_EQ(FailureKind(client, server.url("/x"), message), EHttpError::hkNetwork);
        EXPECT_EQ(message, "the server sent less than 1 KiB in 500 milliseconds");
    }
}

TEST_F(HttpClientTest, EachFailureSaysWhetherTryingAgainMayHelp) {
    int idle = -1;
    const std::uint16_t refusedPort = BoundIdlePort(idle);
    std::string message;
    EXPECT_EQ(FailureKind(client, "http://127.0.0.1:" + std::to_string(refusedPort) + "/x", message), EHttpError::hkNetwork)
        << message;
    ::close(idle);
    const struct {
        const char* what;
        ConnectionScript script;
        EHttpError::TKind kind;
        int retryAfter;
    } cases[] = {
        {"503 with Retry-After", {S::receive(), S::send(httpResponse(503, "Service Unavailable", "", "Retry-After: 7\r\n"))},
         EHttpError::hkServerBusy, 7},
        {"500", {S::receive(), S::send(httpResponse(500, "Internal Server Error", ""))}, EHttpError::hkServerBusy, -1},
        {"502, Retry-After a date", {S::receive(), S::send(httpResponse(502, "Bad Gateway", "", "Retry-After: Fri, 31 Dec 1999 23:59:59 GMT\r\n"))},
         EHttpError::hkServerBusy, -1},
        {"504", {S::receive(), S::send(httpResponse(504, "Gateway Timeout", ""))}, EHttpError::hkServerBusy, -1},
        {"501", {S::receive(), S::send(httpResponse(501, "Not Implemented", ""))}, EHttpError::hkFinal, -1},
        {"404", {S::receive(), S::send(httpResponse(404, "Not Found", ""))}, EHttpError::hkFinal, -1},
        {"a redirect", {S::receive(), S::send(httpResponse(301, "Moved", "", "Location: /y\r\n"))}, EHttpError::hkFinal, -1},
        {"a malformed answer", {S::receive(), S::send("HTTP/1.1 abc OK\r\n\r\n")}, EHttpError::hkFinal, -1},
        {"a body cut short", {S::receive(), S::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), S::close()},
         EHttpError::hkNetwork, -1},
        {"a reset mid-body", {S::receive(), S::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), S::reset()},
         EHttpError::hkNetwork, -1},
        {"closed without an answer", {S::receive(), S::close()}, EHttpError::hkNetwork, -1},
        {"closed in the middle of the header", {S::receive(), S::send("HTTP/1.1 200 OK\r\nConte"), S::close()},
         EHttpError::hkNetwork, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server({c.script});
        int retryAfter = -2;
        EXPECT_EQ(FailureKind(client, server.url("/x"), message, &retryAfter), c.kind) << message;
        EXPECT_EQ(retryAfter, c.retryAfter);
    }
    // A stop is the user's, never the network's.
    ScriptedServer silent({{S::receive(), S::stall()}});
    TWaiter run;
    client.SetWaiter(&run);
    StopWhen stop(run, [&] { return !silent.requests().empty(); });
    EXPECT_EQ(FailureKind(client, silent.url("/x"), message), EHttpError::hkFinal) << message;
    client.SetWaiter(nullptr);
}

TEST_F(HttpClientTest, TheRestOfAFileIsAskedForAfterUserAgentAndCountsOnFromWhereItBegins) {
    ScriptedServer server({{S::receive(), S::send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 40000-99999/100000\r\n"
                                                  "Content-Length: 60000\r\n\r\n" + Pattern(60000))}});
    client.Request.ContentType = "text/html";
    const THttpRange range{40000, "\"v1\"", {}};
    std::vector<THttpAnswer> answers;
    client.OnAnswer = [&](const THttpAnswer& a) { answers.push_back(a); };
    run(server.url("/x"), out, &range);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              "GET /x HTTP/1.1\r\nContent-Type: text/html\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
                  "Range: bytes=40000-\r\nIf-Range: \"v1\"\r\n\r\n");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Status, 206);
    EXPECT_EQ(answers[0].ContentRange, "bytes 40000-99999/100000");
    EXPECT_EQ(answers[0].ContentLength, std::optional<std::uint64_t>(60000));
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, 'B');
    EXPECT_EQ(events.front().value, 100000) << "the bar runs over the whole file";
    EXPECT_GT(events[1].value, 40000) << "and counts on from where the part begins";
    EXPECT_EQ(events[events.size() - 2].value, 100000);
    EXPECT_TRUE(out.data == Pattern(60000));
}

TEST_F(HttpClientTest, SpansAreAskedForInOneRangeHeaderAndTheirAnswerCountsAsItsBodyAlone) {
    const std::string body = "--B\r\nContent-Range: bytes 0-9/100\r\n\r\n" + Pattern(10) + "\r\n--B--\r\n";
    ScriptedServer server({{S::receive(), S::send("HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=B\r\n"
                                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)}});
    THttpRange range;
    range.IfRange = "\"v1\"";
    range.Spans = {{0, 9}, {4096, 8191}};
    std::vector<THttpAnswer> answers;
    client.OnAnswer = [&](const THttpAnswer& a) { answers.push_back(a); };
    run(server.url("/x"), out, &range);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
                                        "Range: bytes=0-9,4096-8191\r\nIf-Range: \"v1\"\r\n\r\n"),
              std::string::npos) << server.requests()[0];
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].ContentType, "multipart/byteranges; boundary=B");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().value, static_cast<std::int64_t>(body.size()));
    EXPECT_TRUE(out.data == body);
}

TEST_F(HttpClientTest, APartIsTakenOnlyAsTheAnswerToTheRangeAskedFor) {
    const auto part = [](const std::string& contentRange, const std::string& body, const std::string& extra = "") {
        return "HTTP/1.1 206 Partial Content\r\n" + (contentRange.empty() ? "" : "Content-Range: " + contentRange + "\r\n") +
               extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string multipart = "--B\r\nContent-Range: bytes 0-9/100\r\n\r\n" + Pattern(10) + "\r\n--B--\r\n";
    const THttpRange rest{40, "", {}};
    THttpRange spans;
    spans.Spans = {{0, 9}, {20, 29}};
    const auto misfit = [](const std::string& part) {
        return "invalid answer from the server: the server sent " + part + ", not what was asked for";
    };
    struct Case {
        const char* what;
        const THttpRange* range;
        std::string answer;
        std::string failure;  // "" when the body is taken
    };
    const Case cases[] = {
        {"a whole file asked for: 100 bytes of 1,000", nullptr, part("bytes 0-99/1000", Pattern(100)), misfit("bytes 0-99/1000 of the file")},
        {"a whole file asked for, no Content-Range", nullptr, part("", Pattern(100)), misfit("a part of the file without Content-Range")},
        {"the rest asked for and sent", &rest, part("bytes 40-99/100", Pattern(60)), ""},
        {"the rest asked for, the length untold", &rest, part("bytes 40-99/*", Pattern(60)), ""},
        {"the rest asked for, the start sent", &rest, part("bytes 0-59/100", Pattern(60)), misfit("bytes 0-59/100 of the file")},
        {"the rest asked for, less than the rest sent", &rest, part("bytes 40-89/100", Pattern(50)), misfit("bytes 40-89/100 of the file")},
        {"the rest asked for, a length that disagrees", &rest,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 40-99/100\r\nContent-Length: 50\r\n\r\n" + Pattern(50),
         misfit("bytes 40-99/100 of the file")},
        {"the rest asked for, a multipart body", &rest, part("", multipart, "Content-Type: multipart/byteranges; boundary=B\r\n"),
         misfit("a part of the file without Content-Range")},
        {"spans asked for, one of them sent", &spans, part("bytes 20-29/100", Pattern(10)), ""},
        {"spans asked for, a multipart body", &spans, part("", multipart, "Content-Type: multipart/byteranges; boundary=B\r\n"), ""},
        {"spans asked for, another span sent", &spans, part("bytes 0-19/100", Pattern(20)), misfit("bytes 0-19/100 of the file")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server({{S::receive(), S::send(c.answer)}});
        out.data.clear();
        std::string message;
        try {
            run(server.url("/x"), out, c.range);
        } catch (const EHttpError& e) {
            message = e.Message();
            EXPECT_EQ(e.Kind(), EHttpError::hkFinal);
        }
        EXPECT_EQ(message, c.failure);
        const std::size_t bodyStart = c.answer.find("\r\n\r\n") + 4;
        EXPECT_TRUE(out.data == (c.failure.empty() ? c.answer.substr(bodyStart) : "")) << out.data.size() << " bytes";
    }
}

TEST_F(HttpClientTest, AnAnswerTheClientRefusesLeavesACopyToResumeAsItWas) {
    // The rest of a copy asked for, and a 204 answered: that says nothing of the file, so the copy
    // is not emptied and a later attempt still asks for its rest.
    ScriptedServer server({{S::receive(), S::send("HTTP/1.1 204 No Content\r\n\r\n")}});
    THttpResume resume;
    resume.GoOn(40, "\"v1\"", 100);
    bool emptied = false;
    client.OnAnswer = [&](const THttpAnswer& a) { emptied = resume.TakeAnswer(a) || emptied; };
    std::string message;
    try {
        run(server.url("/x"), out, resume.Range());
    } catch (const EHttpError& e) {
        message = e.Message();
    }
    EXPECT_EQ(message, "the server answered 204 No Content and sent no file");
    EXPECT_FALSE(emptied);
    ASSERT_NE(resume.Range(), nullptr);
    EXPECT_EQ(resume.Range()->From, 40u);
    EXPECT_EQ(resume.Validator(), "\"v1\"");
}

TEST_F(HttpClientTest, ABodyReadUntilTheServerClosesEndsOnlyAtAnOrderlyClose) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    {
        SCOPED_TRACE("an orderly close ends the body");
        ScriptedServer server({{S::receive(), S::send(head + Pattern(50000)), S::close()}});
        EXPECT_EQ(get(server.url("/x")), "");
        EXPECT_TRUE(out.data == Pattern(50000));
    }
    {
        SCOPED_TRACE("a reset cuts it short");
        ScriptedServer server({{S::receive(), S::send(head + Pattern(50000)), S::sleep(100), S::reset()}});
        out.data.clear();
        std::string message;
        EXPECT_EQ(FailureKind(client, server.url("/x"), message), EHttpError::hkNetwork);
        EXPECT_EQ(message, kIncomplete);
    }
}

// ---------------------------------------------------------------------------------------------
// Requests sent ahead of their answers

namespace {

// The request line and headers of a plain Get of path from host, with a Cookie header when given.
std::string Plain(const std::string& path, const std::string& host, const std::string& cookie = "") {
    return ExpectedRequest("GET " + path + " HTTP/1.1", host, cookie.empty() ? "" : "Cookie: " + cookie + "\r\n");
}

std::string Body(int i) { return "body of file " + std::to_string(i); }

class PipelineTest : public HttpClientTest {
protected:
    // Expects /p/1 ... /p/count of server, in order.
    void expectFiles(const ScriptedServer& server, int count) {
        for (int i = 1; i <= count; ++i) client.ExpectGet(server.url("/p/" + std::to_string(i)));
    }
    // Gets /p/i; its body, or its EHttpError message.
    std::string fetch(const ScriptedServer& server, int i) {
        out.data.clear();
        const std::string error = get(server.url("/p/" + std::to_string(i)));
        return error.empty() ? out.data : error;
    }
    static ScriptStep answer(int i, const std::string& extra = "") {
        return S::send(httpResponse(200, "OK", Body(i), extra));
    }
};

TEST_F(PipelineTest, RequestsGoAheadOnceTheFirstHeaderIsReadAndCarryTheCookiesKnownThen) {
    // Receiving the requests of files 2 to 5 before answering file 2 only works if they went ahead.
    // The first answer's cookie goes with all of them; the second's only with a request sent after
    // its header, here the Get nobody expected.
    ScriptedServer server({{S::receive(), answer(1, "Set-Cookie: a=1; Path=/\r\n"),
                            S::receive(), S::receive(), S::receive(), S::receive(),
                            answer(2, "Set-Cookie: b=2; Path=/p\r\n"), answer(3), answer(4), answer(5),
                            S::receive(), answer(6)}});
    expectFiles(server, 5);
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(fetch(server, i), Body(i)) << i;

    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0], Plain("/p/1", host)) << "the first request goes alone, before any cookie";
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(requests[i - 1], Plain("/p/" + std::to_string(i), host, "a=1")) << i;
    EXPECT_EQ(requests[5], Plain("/p/6", host, "b=2; a=1"));
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(PipelineTest, AServerThatGivesUpOnRequestsAheadCostsARetryOfThemAloneNeverAWrongFile) {
    struct Case {
        const char* what;
        std::vector<ConnectionScript> scripts;
        std::vector<std::string> results;  // of /p/1 ... /p/4
        std::vector<std::string> paths;    // asked for, in order, over all connections
    };
    const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
    // The requests whose answers never came go again, on a second connection.
    const ConnectionScript rest = {S::receive(), answer(3), S::receive(), answer(4)};
    const Case cases[] = {
        {"closed with three requests outstanding",
         {{S::receive(), answer(1), S::receive(), S::receive(), S::receive(), S::close()},
          {S::receive(), answer(2), S::receive(), answer(3), S::receive(), answer(4)}},
         {Body(1), Body(2), Body(3), Body(4)},
         {"/p/1", "/p/2", "/p/3", "/p/4", "/p/2", "/p/3", "/p/4"}},
        {"Connection: close in the middle",
         {{S::receive(), answer(1), S::receive(), S::receive(), S::receive(), answer(2, "Connection: close\r\n"), S::close()},
          rest},
         {Body(1), Body(2), Body(3), Body(4)},
         {"/p/1", "/p/2", "/p/3", "/p/4", "/p/3", "/p/4"}},
        {"a malformed answer in the middle",
         {{S::receive(), answer(1), S::receive(), S::receive(), S::receive(),
           S::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nxyz")},
          rest},
         {Body(1), "invalid answer from the server: " + BeastReason(boost::beast::http::error::bad_content_length),
          Body(3), Body(4)},
         {"/p/1", "/p/2", "/p/3", "/p/4", "/p/3", "/p/4"}},
        {"a body cut short in the middle",
         {{S::receive(), answer(1), S::receive(), S::receive(), S::receive(), S::send(cut), S::sleep(100), S::reset()},
          rest},
         {Body(1), kIncomplete, Body(3), Body(4)},
         {"/p/1", "/p/2", "/p/3", "/p/4", "/p/3", "/p/4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.scripts);
        client.BeginRun();
        expectFiles(server, 4);
        for (int i = 1; i <= 4; ++i) EXPECT_EQ(fetch(server, i), c.results[i - 1]) << i;
        EXPECT_EQ(server.connectionsAccepted(), 2);
        std::vector<std::string> paths;
        for (const std::string& r : server.requests()) paths.push_back(r.substr(4, r.find(' ', 4) - 4));
        EXPECT_EQ(paths, c.paths);
    }
}

TEST_F(PipelineTest, AnAnswerTheCallerDistrustsDropsTheRequestsAheadAndEndsPipelining) {
    // As after a body that did not match its digest: files 2 and 3 go again, one at a time.
    ScriptedServer server({{S::receive(), answer(1), S::receive(), S::receive()},
                           {S::receive(), answer(2), S::receive(), answer(3)}});
    client.BeginRun();
    expectFiles(server, 3);
    EXPECT_EQ(fetch(server, 1), Body(1));
    client.StopPipelining();
    EXPECT_EQ(fetch(server, 2), Body(2));
    processEventsFor(100);  // time for a request sent ahead (and flushed at once) to be recorded
    EXPECT_EQ(server.requests().size(), 4u) << "nothing went ahead of file 2's answer";
    EXPECT_EQ(fetch(server, 3), Body(3));
    // The two connections' requests are recorded by threads of their own, in either order.
    std::vector<std::string> paths;
    for (const std::string& r : server.requests()) paths.push_back(r.substr(4, r.find(' ', 4) - 4));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/p/1", "/p/2", "/p/2", "/p/3", "/p/3"}));
    EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST_F(PipelineTest, AnHttp10ServerGetsOneRequestPerConnection) {
    std::vector<ConnectionScript> scripts;
    for (int i = 1; i <= 3; ++i)
        // A request sent ahead on this connection would be taken by the second receive.
        scripts.push_back({S::receive(), S::send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(Body(i).size()) +
                                                 "\r\n\r\n" + Body(i)),
                           S::receive(), S::close()});
    ScriptedServer server(scripts);
    expectFiles(server, 3);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(fetch(server, i), Body(i)) << i;
    EXPECT_EQ(server.connectionsAccepted(), 3);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(PipelineTest, AFailingAnswerInTheMiddleLeavesTheAnswersBehindItForTheirGetsOrDropsThem) {
    for (const bool forget : {false, true}) {
        SCOPED_TRACE(forget ? "the caller forgets them: a new connection" : "their Gets come: the same connection");
        ScriptedServer server({{S::receive(), answer(1), S::receive(), S::receive(),
                                S::send(httpResponse(404, "Not Found", "no such file")), answer(3)},
                               {S::receive(), answer(3)}});
        client.BeginRun();
        expectFiles(server, 3);
        EXPECT_EQ(fetch(server, 1), Body(1));
        EXPECT_EQ(fetch(server, 2), "404 Not Found");
        if (forget) client.ForgetExpected();
        EXPECT_EQ(fetch(server, 3), Body(3));
        EXPECT_EQ(server.connectionsAccepted(), forget ? 2 : 1);
    }
}

TEST_F(PipelineTest, AGetThatIsNotTheNextSentAheadDropsThemAndGoesAlone) {
    // File 2 is resumed: its ranged request goes alone on a new connection, and file 3's goes again.
    // The first connection's server reads the requests sent ahead and answers none of them: answers
    // unread when the client drops that connection would make its close a reset, which may reach the
    // server before it has read the requests it is to record.
    const std::string part = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-5/6\r\nContent-Length: 3\r\n\r\nend";
    ScriptedServer server({{S::receive(), answer(1), S::receive(), S::receive()},
                           {S::receive(), S::send(part), S::receive(), answer(3)}});
    client.BeginRun();
    expectFiles(server, 3);
    EXPECT_EQ(fetch(server, 1), Body(1));
    const THttpRange range{3, "\"v\"", {}};
    out.data.clear();
    run(server.url("/p/2"), out, &range);
    EXPECT_EQ(out.data, "end");
    EXPECT_EQ(fetch(server, 3), Body(3));
    // Files 2 and 3 asked for on the first connection, then the rest of file 2 and file 3 again on
    // the second; the two connections' requests are recorded in either order.
    std::vector<std::string> paths;
    int ranged = 0;
    for (const std::string& r : server.requests()) {
        paths.push_back(r.substr(4, r.find(' ', 4) - 4));
        if (r.find("Range: bytes=3-\r\n") != std::string::npos) {
            ++ranged;
            EXPECT_EQ(paths.back(), "/p/2");
        }
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/p/1", "/p/2", "/p/2", "/p/3", "/p/3"}));
    EXPECT_EQ(ranged, 1);
    EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST(HttpPipeline, SendsAheadAtMostTenAndOfKnownSizesAboutAMebibyteButAlwaysTheNextFile) {
    using Sizes = std::vector<std::optional<std::uint64_t>>;
    struct Case {
        const char* what;
        Sizes sizes;  // of the files expected after the first
        std::size_t ahead;
    };
    const std::optional<std::uint64_t> unknown;
    const Case cases[] = {
        {"sizes unknown", Sizes(20, unknown), 10},
        {"fewer expected than the depth", Sizes(4, 10), 4},
        {"known small files", Sizes(20, 4096), 10},
        {"known: 300 KB each", Sizes(5, 300000), 3},
        {"known: larger than a mebibyte, the next one all the same", Sizes(5, 5000000), 1},
        {"an unknown size counts for nothing", Sizes{900000, unknown, unknown, 200000}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        THttpPipeline pipeline;
        pipeline.Expect("u0", unknown);
        for (std::size_t i = 0; i < c.sizes.size(); ++i) pipeline.Expect("u" + std::to_string(i + 1), c.sizes[i]);
        EXPECT_EQ(pipeline.Claim("u0", false), THttpPipeline::cAlone);
        std::size_t sent = 0;
        while (pipeline.NextAhead()) {
            EXPECT_EQ(pipeline.NextAhead()->Url, "u" + std::to_string(sent + 1));
            pipeline.Sent();
            ++sent;
        }
        EXPECT_EQ(sent, c.ahead);
        // Once pipelining has ended nothing more goes ahead, though an answer taken made room.
        EXPECT_EQ(pipeline.Claim("u1", false), THttpPipeline::cSent);
        pipeline.End();
        EXPECT_EQ(pipeline.NextAhead(), nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Redirects, in a client that follows them

TEST(UrlReference, ResolvesEveryFormAgainstTheRequestsUrlWithoutFragments) {
    const std::string base = "http://h:8/a/b/c?q#f";
    const struct {
        const char* base;
        const char* reference;
        const char* url;
    } cases[] = {
        {base.c_str(), "https://o/x#top", "https://o/x"},
        {base.c_str(), "HTTP://o/./x/../y", "HTTP://o/y"},
        {base.c_str(), "ftp://o/x", "ftp://o/x"},
        {base.c_str(), "//o:9/x?y", "http://o:9/x?y"},
        {base.c_str(), "/x/./y/../z", "http://h:8/x/z"},
        {base.c_str(), "d", "http://h:8/a/b/d"},
        {base.c_str(), "./d/", "http://h:8/a/b/d/"},
        {base.c_str(), "../d", "http://h:8/a/d"},
        {base.c_str(), "../../../../d", "http://h:8/d"},
        {base.c_str(), "d:x/e", "d:x/e"},
        {base.c_str(), "./d:x/e", "http://h:8/a/b/d:x/e"},
        {base.c_str(), "?n=1", "http://h:8/a/b/c?n=1"},
        {base.c_str(), "d?n=1#g", "http://h:8/a/b/d?n=1"},
        {base.c_str(), "", "http://h:8/a/b/c?q"},
        {base.c_str(), "#g", "http://h:8/a/b/c?q"},
        {base.c_str(), "..", "http://h:8/a/"},
        {"http://h", "x", "http://h/x"},
        {"http://h?q", "x/../..", "http://h/"},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolveUrlReference(c.base, c.reference), c.url) << c.base << " + " << c.reference;
}

class RedirectTest : public HttpClientTest {
protected:
    RedirectTest() { client.FollowRedirects = true; }

    static std::string Redirect(int status, const std::string& location, const std::string& extra = "") {
        return httpResponse(status, boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)).to_string(),
                            "see elsewhere", "Location: " + location + "\r\n" + extra);
    }
};

TEST_F(RedirectTest, EveryFormOfLocationLeadsToTheSameGetThereAndOnlyTheFinalAnswerIsReported) {
    const struct {
        int status;
        std::string location;
        bool elsewhere;        // to the second server, on a connection of its own
        std::string request;   // the request line that reaches it
    } cases[] = {
        {301, "http://127.0.0.1:PORT/files/a.dat?v=1#top", true, "GET /files/a.dat?v=1 HTTP/1.1"},
        {302, "//127.0.0.1:PORT/files/a.dat", true, "GET /files/a.dat HTTP/1.1"},
        {303, "/files/a.dat", false, "GET /files/a.dat HTTP/1.1"},
        {307, "../files/a b.dat", false, "GET /update/files/a%20b.dat HTTP/1.1"},
        {308, "b.dat?x", false, "GET /update/sub/b.dat?x HTTP/1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        ScriptedServer there({{S::receive(), S::send(httpResponse(200, "OK", "the file"))}});
        std::string location = c.location;
        if (const std::size_t at = location.find("PORT"); at != std::string::npos)
            location.replace(at, 4, std::to_string(there.port()));
        // The redirect sets a cookie, which goes back with the request to its host.
        ConnectionScript here = {S::receive(), S::send(Redirect(c.status, location, "Set-Cookie: r=1; Path=/\r\n"))};
        if (!c.elsewhere) here.insert(here.end(), {S::receive(), S::send(httpResponse(200, "OK", "the file"))});
        ScriptedServer server({here});
        std::vector<THttpAnswer> answers;
        client.OnAnswer = [&](const THttpAnswer& a) { answers.push_back(a); };
        out.data.clear();
        events.clear();
        EXPECT_EQ(get(server.url("/update/sub/a.dat")), "");
        EXPECT_EQ(out.data, "the file");
        expectTransfer(8, 8);  // nothing of the redirect's body
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].Status, 200);
        const ScriptedServer& reached = c.elsewhere ? there : server;
        const auto requests = reached.requests();
        ASSERT_EQ(requests.size(), c.elsewhere ? 1u : 2u);
        const std::string host = "127.0.0.1:" + std::to_string(reached.port());
        // A cookie is the host's, whatever its port.
        EXPECT_EQ(requests.back(), ExpectedRequest(c.request, host, "Cookie: r=1\r\n"));
        EXPECT_EQ(server.connectionsAccepted(), 1) << "the same host's connection was kept";
        client.Disconnect();
    }
}

TEST_F(RedirectTest, TenRedirectsAreFollowedAndTheEleventhFailsNamingWhereItLedWithoutItsPassword) {
    for (const int redirects : {10, 11}) {
        SCOPED_TRACE(redirects);
        std::vector<std::string> answers;
        for (int i = 1; i <= redirects; ++i) {
            const std::string path = "/r" + std::to_string(i);
            answers.push_back(Redirect(302, i == 11 ? "http://user:secret@elsewhere" + path : path));
        }
        answers.push_back(httpResponse(200, "OK", "at last"));
        ScriptedServer server({Answers(answers)});
        out.data.clear();
        const std::string message = get(server.url("/r0"));
        if (redirects == 10) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(out.data, "at last");
        } else {
            EXPECT_EQ(message, "more than 10 redirects, the last to http://user:***@elsewhere/r11");
            EXPECT_EQ(out.data, "");
        }
        EXPECT_EQ(server.requests().size(), 11u);
        EXPECT_EQ(server.connectionsAccepted(), 1);
        EXPECT_EQ(server.requests().back().rfind("GET /r10 ", 0), 0u);
    }
}

TEST_F(RedirectTest, ARedirectThatCannotBeFollowedFailsTheGetForGood) {
    const std::string longPath = "/" + std::string(THttpClient::LocationLimit, 'x');
    const struct {
        const char* what;
        std::vector<std::string> answers;  // on one connection, to /a then wherever they lead
        std::string message;               // PORT: the server's
        std::size_t requests;
    } cases[] = {
        {"a loop", {Redirect(301, "/b"), Redirect(302, "http://127.0.0.1:PORT/a#again")},
         "the redirects go round in a loop, back to http://127.0.0.1:PORT/a", 2},
        {"a loop through another spelling of the same URL", {Redirect(307, "HTTP://127.0.0.1:PORT/a")},
         "the redirects go round in a loop, back to HTTP://127.0.0.1:PORT/a", 1},
        {"another scheme", {Redirect(302, "ftp://127.0.0.1/a")},
         "302 Found redirects to ftp://127.0.0.1/a, which is not an http or https URL the updater can fetch", 1},
        {"a port out of range", {Redirect(302, "http://127.0.0.1:65536/a")},
         "302 Found redirects to http://127.0.0.1:65536/a, which is not an http or https URL the updater can fetch", 1},
        {"a password", {Redirect(302, "http://me:pw@127.0.0.1:PORT/b")},
         "302 Found redirects to http://me:***@127.0.0.1:PORT/b, which holds a user name or password the updater does not send", 1},
        {"a Location too long", {Redirect(308, longPath)}, "308 Permanent Redirect redirects to a URL longer than 8192 bytes", 1},
        {"no Location", {httpResponse(302, "Found", "")}, "302 Found", 1},
        // Redirects of another kind than a GET's to the same resource elsewhere.
        {"300", {Redirect(300, "/b")}, "300 Multiple Choices", 1},
        {"304", {Redirect(304, "/b")}, "304 Not Modified", 1},
        {"305", {Redirect(305, "/b")}, "305 Use Proxy", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The server's port goes into its answers: a free one is chosen first.
        int fd = -1;
        const std::string port = std::to_string(BoundIdlePort(fd));
        ::close(fd);
        const auto withPort = [&port](std::string text) {
            for (std::size_t at; (at = text.find("PORT")) != std::string::npos;) text.replace(at, 4, port);
            return text;
        };
        std::vector<std::string> answers;
        for (const std::string& a : c.answers) answers.push_back(withPort(a));
        ScriptedServer server({Answers(answers)}, static_cast<std::uint16_t>(std::stoi(port)));
        const std::string expected = withPort(c.message);
        std::string message;
        out.data.clear();
        EXPECT_EQ(FailureKind(client, server.url("/a"), message), EHttpError::hkFinal);
        EXPECT_EQ(message, expected);
        EXPECT_EQ(out.data, "");
        EXPECT_EQ(server.requests().size(), c.requests);
        client.Disconnect();
    }
}

TEST_F(RedirectTest, TheRestOfAFileIsAskedForThroughEveryHop) {
    const std::string part = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 40000-99999/100000\r\n"
                             "Content-Length: 60000\r\n\r\n" + Pattern(100000).substr(40000);
    ScriptedServer there({{S::receive(), S::send(part)}});
    ScriptedServer server({{S::receive(), S::send(Redirect(302, "/moved")), S::receive(),
                            S::send(Redirect(307, there.url("/file")))}});
    const THttpRange range{40000, "\"v1\"", {}};
    run(server.url("/x"), out, &range);
    EXPECT_TRUE(out.data == Pattern(100000).substr(40000));
    // The events are the part's alone, counting on from where it begins.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, 'B');
    EXPECT_EQ(events.front().value, 100000);
    EXPECT_GT(events[1].value, 40000);
    EXPECT_EQ(events[events.size() - 2].value, 100000);
    const std::string asked = "Range: bytes=40000-\r\nIf-Range: \"v1\"\r\n";
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], ExpectedRequest("GET /moved HTTP/1.1", "127.0.0.1:" + std::to_string(server.port()), asked));
    ASSERT_EQ(there.requests().size(), 1u);
    EXPECT_EQ(there.requests()[0], ExpectedRequest("GET /file HTTP/1.1", "127.0.0.1:" + std::to_string(there.port()), asked));
}

TEST_F(HttpsTest, ARedirectLeadsToHttpsWithItsCertificateCheckedButNeverFromHttpsToHttp) {
    using T = TlsStep;
    server.root().write("x", "secure file");
    client.FollowRedirects = true;
    client.AddTrustedCertificatesForTesting(server.testCa());
    ScriptedServer plainFile({{S::receive(), S::send(httpResponse(200, "OK", "plain file"))}});
    const auto redirect = [](const std::string& location) {
        return httpResponse(302, "Found", "", "Location: " + location + "\r\n");
    };
    const struct {
        const char* what;
        bool fromHttps;
        std::string location;
        std::string outcome;  // the body, or the failure's message
    } cases[] = {
        {"http to https", false, server.url(TlsServer::Good, "/x"), "secure file"},
        {"http to https with an expired certificate", false, server.url(TlsServer::Expired, "/x"),
         "The certificate has expired"},
        {"https to https on another host and port", true, server.url(TlsServer::Good, "/x"), "secure file"},
        {"https to http", true, plainFile.url("/x"),
         "302 Found redirects to " + plainFile.url("/x") + ": a redirect from https to http is refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer plain({{S::receive(), S::send(redirect(c.location))}});
        ScriptedTlsServer tls({{T::receive(), T::send(redirect(c.location))}}, server.certificateFile(TlsServer::Good),
                              server.keyFile());
        out.data.clear();
        const std::string message = get(c.fromHttps ? tls.url("/start") : plain.url("/start"));
        EXPECT_EQ(message.empty() ? out.data : message.substr(0, c.outcome.size()), c.outcome) << message;
        client.Disconnect();
    }
    EXPECT_TRUE(plainFile.requests().empty()) << "nothing was asked of the plain server";
}

TEST_F(PipelineTest, AnswersBehindARedirectAreDroppedAndTheirFilesAskedForAgain) {
    // File 2 was sent ahead and redirects on the same server; file 3's answer, behind it, must
    // never be taken for the redirect's. The first connection goes, and file 3 goes again behind
    // the moved file 2 on the second.
    ScriptedServer server({{S::receive(), answer(1), S::receive(), S::receive(),
                            S::send(httpResponse(302, "Found", "", "Location: /moved/2\r\n")), answer(3)},
                           {S::receive(), S::send(httpResponse(200, "OK", Body(2))), S::receive(), answer(3)}});
    client.FollowRedirects = true;
    client.BeginRun();
    expectFiles(server, 3);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(fetch(server, i), Body(i)) << i;
    std::vector<std::string> paths;
    for (const std::string& r : server.requests()) paths.push_back(r.substr(4, r.find(' ', 4) - 4));
    EXPECT_EQ(paths, (std::vector<std::string>{"/p/1", "/p/2", "/p/3", "/moved/2", "/p/3"}));
    EXPECT_EQ(server.connectionsAccepted(), 2);
}

}  // namespace
