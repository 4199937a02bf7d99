// The choice of proxy (the variables, no_proxy, the proxy URL) and the client's way through one: the
// CONNECT exchange against a scripted proxy (a tunnel to nginx over TLS, each kind of refusal, a close
// in the middle, silence), and plain http with the whole URL named to the proxy.
#include "core/http/Proxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ScriptedServer.h"
#include "SocketPair.h"
#include "TlsServer.h"
#include "core/http/HttpClient.h"
#include "platform/Waiter.h"

namespace {

using S = ScriptStep;
using Variables = std::map<std::string, std::string>;

struct StringStream : TStream {
    std::string data;
    void Write(const char* bytes, std::size_t size) override { data.append(bytes, size); }
};

std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

TProxySettings Settings(const Variables& variables) {
    return TProxySettings::FromVariables([&variables](const char* name) -> const char* {
        const auto it = variables.find(name);
        return it == variables.end() ? nullptr : it->second.c_str();
    });
}

// ---- the proxy URL ---------------------------------------------------------------------------

TEST(ProxyUrl, GoodUrlsGiveHostPortAndDecodedCredentials) {
    struct {
        const char* url;
        const char* host;
        std::uint16_t port;
        bool credentials;
        const char* user;
        const char* password;
        const char* name;
    } const cases[] = {
        {"http://proxy.example:3128", "proxy.example", 3128, false, "", "", "proxy.example:3128"},
        {"proxy.example:3128", "proxy.example", 3128, false, "", "", "proxy.example:3128"},  // no scheme: http, as curl
        {"HTTP://Proxy.Example", "Proxy.Example", 1080, false, "", "", "Proxy.Example:1080"},  // curl's default port
        {"http://proxy.example:", "proxy.example", 1080, false, "", "", "proxy.example:1080"},
        {"http://user:p%40ss%3Aword@10.0.0.1:8080/", "10.0.0.1", 8080, true, "user", "p@ss:word", "10.0.0.1:8080"},
        {"http://us%65r@proxy", "proxy", 1080, true, "user", "", "proxy:1080"},
        {"http://user:pa/ss@proxy:3128", "proxy", 3128, true, "user", "pa/ss", "proxy:3128"},  // up to the last @
        {"user:pa://ss@proxy:3128", "proxy", 3128, true, "user", "pa://ss", "proxy:3128"},     // no scheme after all
        {"http://[::1]:3128", "::1", 3128, false, "", "", "[::1]:3128"},
        {"  http://proxy:3128/ignored/path \n", "proxy", 3128, false, "", "", "proxy:3128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ProxyUrlWithoutCredentials(c.url));  // a test's output shows no password either
        const TProxy proxy = ParseProxyUrl(c.url);
        EXPECT_EQ(proxy.Host, c.host);
        EXPECT_EQ(proxy.Port, c.port);
        EXPECT_EQ(proxy.HasCredentials, c.credentials);
        EXPECT_EQ(proxy.User, c.user);
        EXPECT_TRUE(proxy.Password == c.password) << "the password differs";
        EXPECT_EQ(proxy.Name(), c.name);
    }
    // RFC 7617's own example.
    TProxy proxy;
    proxy.User = "Aladdin";
    proxy.Password = "open sesame";
    EXPECT_EQ(proxy.Authorization(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(ProxyUrl, BadUrlsAreRefusedSayingWhyAndNeverShowTheCredentials) {
    struct {
        const char* url;
        const char* reason;
    } const cases[] = {
        {"socks5://proxy:1080", "uses socks5://, which the updater does not support: only http:// proxies"},
        {"SOCKS5h://user:secret@proxy", "uses socks5h://, which the updater does not support: only http:// proxies"},
        {"https://proxy:443", "uses https://, which the updater does not support: only http:// proxies"},
        {"http://", "names no host"},
        {"http://user:secret@", "names no host"},
        {"http://:3128", "names no host"},
        {"http://proxy:0", "has a port that is not a number from 1 to 65535"},
        {"http://proxy:65536", "has a port that is not a number from 1 to 65535"},
        {"http://proxy:31a", "has a port that is not a number from 1 to 65535"},
        {"http://user:secret%4@proxy", "has a % that is not followed by two hex digits in its user name or password"},
        {"http://[::1:3128", "has a [ without its ]"},
        {"http://[proxy]:3128", "has a host in brackets that is no IPv6 address"},
        // Read as a file's URL is read: a zone that names nothing, a part with a leading zero.
        {"http://[fe80::1%]:3128", "has a host in brackets that is no IPv6 address"},
        {"http://[::ffff:010.0.0.1]:3128", "has a host in brackets that is no IPv6 address"},
        {"http://pro xy:3128", "has a host name that is not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ProxyUrlWithoutCredentials(c.url));
        try {
            ParseProxyUrl(c.url);
            ADD_FAILURE() << "taken";
        } catch (const EHttpError& e) {
            EXPECT_EQ(e.Message(), c.reason);
            EXPECT_EQ(e.Kind(), EHttpError::hkFinal);
        }
    }
    EXPECT_EQ(ProxyUrlWithoutCredentials("http://user:secret@proxy:3128/"), "http://proxy:3128/");
    EXPECT_EQ(ProxyUrlWithoutCredentials("user:se/cr@t@proxy"), "proxy");
    EXPECT_EQ(ProxyUrlWithoutCredentials("socks5://proxy:1080"), "socks5://proxy:1080");
}

// ---- no_proxy --------------------------------------------------------------------------------

TEST(NoProxy, EntriesMatchNamesSuffixesAddressesAndRanges) {
    struct {
        const char* list;
        const char* host;
        bool direct;
    } const cases[] = {
        {"*", "anything.example", true},
        {"", "example.com", false},
        {"example.com", "example.com", true},
        {"example.com", "www.example.com", true},
        {"example.com", "badexample.com", false},
        {"www.example.com", "example.com", false},
        {".example.com", "example.com", true},
        {".example.com", "a.b.example.com", true},
        {"EXAMPLE.com", "www.Example.COM", true},
        {"example.com:8080", "example.com", true},  // the port plays no part
        {"example.com.", "www.example.com.", true},
        {"foo.test, example.com ,bar.test", "example.com", true},
        {"foo.test,,bar.test", "example.com", false},
        {"localhost,127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1:8443", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.10", false},
        {"0.0.1", "10.0.0.1", false},  // an address is no name with a suffix
        {"example.com", "127.0.0.1", false},
        {"10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/24", "192.168.1.255", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"192.168.1.128/25", "192.168.1.127", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"10.1.2.3/33", "10.1.2.3", false},  // no such range
        {"10.0.0.0/8", "ten.example", false},
        {"::1", "::1", true},
        {"[::1]:8080", "::1", true},
        {"::1", "[::1]", true},
        {"0:0:0:0:0:0:0:1", "::1", true},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"2001:db8::/32", "2001:db8:0:0::7", true},
        {"2001:db8::/32", "2001:db9::7", false},
        {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // another family
        {"fe80::1%eth0", "fe80::1", true},          // the zone plays no part
        {"::ffff:010.0.0.1", "::ffff:10.0.0.1", false},  // no address: a leading zero, as in a URL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(NoProxyMatches(c.list, c.host), c.direct);
    }
}

// ---- which variable ---------------------------------------------------------------------------

TEST(ProxySettings, TheVariablesChooseAsCurlDoes) {
    struct {
        Variables variables;
        bool secure;
        const char* host;
        const char* proxy;  // its name, "" for direct
    } const cases[] = {
        {{{"https_proxy", "http://s:1"}}, true, "h.example", "s:1"},
        {{{"HTTPS_PROXY", "http://S:2"}}, true, "h.example", "S:2"},
        {{{"https_proxy", "http://s:1"}, {"HTTPS_PROXY", "http://S:2"}}, true, "h.example", "s:1"},
        {{{"https_proxy", ""}, {"ALL_PROXY", "http://all:3"}}, true, "h.example", "all:3"},  // empty: not set
        {{{"all_proxy", "http://a:4"}, {"ALL_PROXY", "http://A:5"}}, true, "h.example", "a:4"},
        {{{"http_proxy", "http://h:6"}}, false, "h.example", "h:6"},
        {{{"http_proxy", "http://h:6"}}, true, "h.example", ""},  // http_proxy is for http alone
        {{{"https_proxy", "http://s:1"}}, false, "h.example", ""},
        {{{"HTTP_PROXY", "http://cgi:7"}}, false, "h.example", ""},  // never the upper case
        {{{"HTTP_PROXY", "http://cgi:7"}, {"all_proxy", "http://a:4"}}, false, "h.example", "a:4"},
        {{{"https_proxy", "http://s:1"}, {"no_proxy", "127.0.0.1"}}, true, "127.0.0.1", ""},
        {{{"https_proxy", "http://s:1"}, {"no_proxy", "127.0.0.1"}}, true, "h.example", "s:1"},
        {{{"https_proxy", "http://s:1"}, {"NO_PROXY", "example"}}, true, "h.example", ""},
        {{{"https_proxy", "http://s:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, true, "h.example", ""},
        {{{"https_proxy", "http://s:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "*"}}, true, "h.example", "s:1"},
        {{{"http_proxy", "socks5://x:1"}, {"https_proxy", "http://s:1"}}, true, "h.example", "s:1"},  // the bad one is not asked
        {{}, true, "h.example", ""},
    };
    for (const auto& c : cases) {
        std::string trace = std::string(c.secure ? "https " : "http ") + c.host + ":";
        for (const auto& [name, value] : c.variables) trace += " " + name + "=" + value;
        SCOPED_TRACE(trace);
        const std::optional<TProxy> proxy = Settings(c.variables).For(c.secure, c.host);
        EXPECT_EQ(proxy ? proxy->Name() : "", c.proxy);
    }
}

TEST(ProxySettings, AnUnusableProxyUrlFailsNamingItsVariableWithoutTheCredentials) {
    try {
        Settings({{"https_proxy", "socks5://user:secret@proxy.example:1080"}}).For(true, "h.example");
        ADD_FAILURE() << "taken";
    } catch (const EHttpError& e) {
        EXPECT_EQ(e.Message(), "the proxy URL \"socks5://proxy.example:1080\" in https_proxy uses socks5://, which the updater "
                               "does not support: only http:// proxies");
        EXPECT_EQ(e.Kind(), EHttpError::hkFinal);
    }
}

// ---- the system's settings (WinHTTP's strings) ------------------------------------------------

TEST(WinHttpProxyList, EachSchemeTakesItsOwnEntryElseOneNamingNoScheme) {
    struct {
        const char* list;
        bool secure;
        const char* proxy;  // its name, "" for direct
    } const cases[] = {
        {"proxy.corp:8080", true, "proxy.corp:8080"},
        {"proxy.corp:8080", false, "proxy.corp:8080"},
        {"proxy.corp", true, "proxy.corp:80"},  // WinHTTP's default port, not curl's
        {"http://proxy.corp:3128/", true, "proxy.corp:3128"},
        {"https=s.corp:1;http=h.corp:2", true, "s.corp:1"},
        {"https=s.corp:1;http=h.corp:2", false, "h.corp:2"},
        {"HTTP=h.corp:2  HTTPS=s.corp", true, "s.corp:80"},  // blanks separate too; case does not count
        {"http=h.corp:2", true, ""},                        // no entry for https: direct
        {"socks=k.corp:1080", true, ""},
        {"socks=k.corp:1080;any.corp:9", true, "any.corp:9"},
        {"https=s.corp:1;any.corp:9", false, "any.corp:9"},
        {"any.corp:9;https=s.corp:1", true, "s.corp:1"},  // the scheme's own entry wins wherever it stands
        {"[fd00::1]:8080", true, "[fd00::1]:8080"},
        {"[fd00::1]", true, "[fd00::1]:80"},
        {"p.corp:", true, "p.corp:80"},  // an empty port is none
        {"PROXY p.corp:8080; DIRECT", true, "p.corp:8080"},  // a PAC script's words
        {"DIRECT", true, ""},
        {"DIRECT; PROXY p.corp:8080", true, ""},
        {"; ;", true, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.secure ? "https: " : "http: ") + c.list);
        const std::optional<TProxy> proxy = WinHttpProxyFor(c.list, c.secure);
        EXPECT_EQ(proxy ? proxy->Name() : "", c.proxy);
    }
    EXPECT_THROW(WinHttpProxyFor("https=socks5://k.corp:1080", true), EHttpError);
    EXPECT_THROW(WinHttpProxyFor("p.corp:99999", true), EHttpError);
}

TEST(WinHttpBypass, PatternsMatchWholeHostsWithWildcardsAndLocalNamesWithoutDots) {
    struct {
        const char* list;
        const char* host;
        bool direct;
    } const cases[] = {
        {"*.example.com", "www.example.com", true},
        {"*.example.com", "example.com", false},
        {"*.example.com", "www.example.com.evil.test", false},  // matched whole
        {"example.com", "www.example.com", false},             // no suffix without the '*'
        {"EXAMPLE.com", "Example.COM", true},
        {"10.*", "10.1.2.3", true},
        {"10.*", "110.1.2.3", false},
        {"*example*", "my-example-host.test", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"<local>", "intranet", true},
        {"<local>", "intranet.corp", false},
        {"<local>", "::1", false},  // an IPv6 address is no local name
        {"one.test;  two.test three.test", "three.test", true},
        {"one.test;two.test", "four.test", false},
        {"http://build.corp:8080", "build.corp", true},  // a scheme and a port are dropped
        {"[fd00::1]", "fd00::1", true},
        {"fd00::1", "[fd00::1]", true},
        {"example.com", "example.com.", true},  // a trailing dot
        {"", "example.com", false},
        {"*", "anything.test", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(WinHttpBypassMatches(c.list, c.host), c.direct);
    }
}

TEST(ProxySettings, WithoutVariablesTheSystemsSettingsDecideAndNoProxyStillApplies) {
    const TSystemProxy fixed{false, "", "https=s.corp:1;http=h.corp:2", "*.intra;<local>"};
    const TSystemProxy automatic{false, "http://wpad.corp/proxy.pac", "fixed.corp:3", "*.intra"};
    // The script's answers as a fake system gives them: none for "unknown.test".
    std::vector<std::string> asked;
    const TProxySettings::TAutomatic script = [&asked](const TSystemProxy& system, const std::string& url) -> std::optional<std::string> {
        EXPECT_EQ(system.AutoConfigUrl, "http://wpad.corp/proxy.pac");
        asked.push_back(url);
        if (url == "https://unknown.test/") return std::nullopt;
        if (url == "https://direct.test/") return "";
        if (url == "https://[fd00::5]/") return "v6.corp:6";
        return "PROXY pac.corp:5; DIRECT";
    };
    struct {
        Variables variables;
        const TSystemProxy* system;
        bool secure;
        const char* host;
        const char* proxy;
    } const cases[] = {
        {{}, &fixed, true, "h.example", "s.corp:1"},
        {{}, &fixed, false, "h.example", "h.corp:2"},
        {{}, &fixed, true, "files.intra", ""},
        {{}, &fixed, true, "intranet", ""},
        {{{"no_proxy", "h.example"}}, &fixed, true, "h.example", ""},          // no_proxy over the system's
        {{{"https_proxy", "http://v:9"}}, &fixed, true, "h.example", "v:9"},  // a variable decides
        {{{"https_proxy", "http://v:9"}}, &fixed, false, "h.example", ""},    // ... for http too: direct
        {{}, &automatic, true, "h.example", "pac.corp:5"},
        {{}, &automatic, true, "direct.test", ""},
        {{}, &automatic, true, "unknown.test", "fixed.corp:3"},  // no answer: the fixed settings
        {{}, &automatic, true, "files.intra", "pac.corp:5"},      // the script, not the bypass list, decides
        {{}, &automatic, true, "fd00::5", "v6.corp:6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.secure ? "https " : "http ") + c.host);
        const std::optional<TProxy> proxy = Settings(c.variables).WithSystem(*c.system, script).For(c.secure, c.host);
        EXPECT_EQ(proxy ? proxy->Name() : "", c.proxy);
    }

    // The script is asked once per scheme and host, by every copy of the settings.
    asked.clear();
    const TProxySettings settings = Settings({}).WithSystem(automatic, script);
    const TProxySettings copy = settings;
    settings.For(true, "h.example");
    copy.For(true, "h.example");
    settings.For(false, "h.example");
    EXPECT_EQ(asked, (std::vector<std::string>{"https://h.example/", "http://h.example/"}));
}

TEST(ProxySettings, AnUnusableSystemProxyFailsSayingWhereItCameFrom) {
    const auto failure = [](const TSystemProxy& system, std::optional<std::string> answer) {
        try {
            Settings({}).WithSystem(system, [answer](const TSystemProxy&, const std::string&) { return answer; }).For(true, "h.example");
        } catch (const EHttpError& e) {
            EXPECT_EQ(e.Kind(), EHttpError::hkFinal);
            return e.Message();
        }
        return std::string("taken");
    };
    EXPECT_EQ(failure({false, "", "socks5://user:secret@k.corp:1080", ""}, std::nullopt),
              "the proxy \"socks5://k.corp:1080\" in the system's proxy settings uses socks5://, which the updater does not "
              "support: only http:// proxies");
    EXPECT_EQ(failure({true, "", "", ""}, "p.corp:0"),
              "the proxy \"p.corp:0\" in the proxy script's answer has a port that is not a number from 1 to 65535");
}

// ---- the client through a proxy ---------------------------------------------------------------

class ThroughProxyTest : public ::testing::Test {
protected:
    // client.Get under a watchdog that stops a client still waiting after 10 s.
    void run(const std::string& url, const THttpRange* range = nullptr) {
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
        out.data.clear();
        try {
            client.Get(url, out, range);
        } catch (...) {
            end();
            throw;
        }
        end();
    }

    // The failure of one Get, or nothing when it succeeded.
    std::optional<EHttpError> failure(const std::string& url, const THttpRange* range = nullptr) {
        try {
            run(url, range);
            return std::nullopt;
        } catch (const EHttpError& e) {
            return e;
        }
    }

    static std::string proxyUrl(const ScriptedServer& proxy, const std::string& credentials = "") {
        return "http://" + credentials + "127.0.0.1:" + std::to_string(proxy.port());
    }

    THttpClient client;
    StringStream out;
};

TEST_F(ThroughProxyTest, HttpsGoesThroughATunnelWithTheServersCertificateCheckedAndRangesOnIt) {
    TlsServer& server = TlsServer::Shared();
    const std::string body = Pattern(70000);
    server.root().write("through1", body);
    server.root().write("through2", "second");
    const std::size_t before = server.requests().size();
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(server.port(TlsServer::Good)));
    ScriptedServer proxy({{S::receive(), S::send("HTTP/1.1 200 Connection established\r\n\r\n"), S::tunnel(port)}});
    client.Proxies = Settings({{"https_proxy", proxyUrl(proxy, "Aladdin:open%20sesame@")}});
    client.AddTrustedCertificatesForTesting(server.testCa());

    ASSERT_FALSE(failure(server.url(TlsServer::Good, "/through1")));
    EXPECT_TRUE(out.data == body);
    EXPECT_EQ(client.LastProxy(), "127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_FALSE(failure(server.url(TlsServer::Good, "/through2")));
    EXPECT_EQ(out.data, "second");
    THttpRange rest;
    rest.From = 60000;
    ASSERT_FALSE(failure(server.url(TlsServer::Good, "/through1"), &rest));
    EXPECT_TRUE(out.data == body.substr(60000)) << out.data.size();

    const std::string authority = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(proxy.requests().size(), 1u);
    // Compared whole, but printed without the credentials should it differ.
    const std::string expected = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                 "\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n";
    EXPECT_TRUE(proxy.requests()[0] == expected) << proxy.requests()[0].substr(0, proxy.requests()[0].find("Proxy-Authorization"));
    EXPECT_EQ(proxy.connectionsAccepted(), 1);
    const auto requests = server.requests(before + 3);
    ASSERT_EQ(requests.size(), before + 3);
    EXPECT_EQ(requests[before].line, "GET /through1 HTTP/1.1");
    EXPECT_EQ(requests[before].host, authority);
    EXPECT_EQ(requests[before + 1].connection, requests[before].connection);
    EXPECT_EQ(requests[before + 2].connection, requests[before].connection);
}

TEST_F(ThroughProxyTest, TheServerBehindTheTunnelMustShowACertificateForItsName) {
    TlsServer& server = TlsServer::Shared();
    server.root().write("named", "x");
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(server.port(TlsServer::WrongName)));
    ScriptedServer proxy({{S::receive(), S::send("HTTP/1.1 200 Connection established\r\n\r\n"), S::tunnel(port)}});
    client.Proxies = Settings({{"https_proxy", proxyUrl(proxy)}});
    client.AddTrustedCertificatesForTesting(server.testCa());
    const std::optional<EHttpError> e = failure(server.url(TlsServer::WrongName, "/named"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message(), "The host name did not match any of the valid hosts for this certificate");
    EXPECT_EQ(e->Kind(), EHttpError::hkFinal);
    EXPECT_EQ(out.data, "");
}

TEST_F(ThroughProxyTest, WhatTheProxyRefusesFailsNamingTheProxy) {
    const std::string origin = "https://updates.example:8443/file";
    struct {
        const char* what;
        std::vector<ScriptStep> script;
        const char* credentials;
        const char* reason;  // after "the proxy 127.0.0.1:PORT "
        EHttpError::TKind kind;
    } const cases[] = {
        {"407 without credentials",
         {S::receive(), S::send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                                "Content-Length: 3\r\n\r\nno!")},
         "", "asks for a user name and password: 407 Proxy Authentication Required", EHttpError::hkFinal},
        {"407 with credentials",
         {S::receive(), S::send("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")},
         "user:secret@", "did not accept the user name and password: 407 Proxy Authentication Required", EHttpError::hkFinal},
        {"403", {S::receive(), S::send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), S::close()},
         "", "refused the tunnel to updates.example:8443: 403 Forbidden", EHttpError::hkFinal},
        {"502", {S::receive(), S::send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")},
         "", "could not reach updates.example:8443: 502 Bad Gateway", EHttpError::hkNetwork},
        {"a close in the middle", {S::receive(), S::send("HTTP/1.1 200 Connection est"), S::close()},
         "", "closed the connection before it answered the request for a tunnel", EHttpError::hkNetwork},
        {"a close before a byte", {S::receive(), S::close()},
         "", "closed the connection before it answered the request for a tunnel", EHttpError::hkNetwork},
        {"a reset", {S::receive(), S::send("HTTP/1.1 2"), S::reset()},
         "", "closed the connection before it answered the request for a tunnel", EHttpError::hkNetwork},
        {"no HTTP", {S::receive(), S::send("SSH-2.0-OpenSSH_9.2\r\n\r\n")},
         "", "answered the request for a tunnel with something that is not HTTP: bad version", EHttpError::hkFinal},
        {"bytes behind the 200", {S::receive(), S::send("HTTP/1.1 200 OK\r\n\r\n\x16\x03\x03")},
         "", "sent bytes after its answer to the request for a tunnel", EHttpError::hkFinal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer proxy({c.script});
        client.Proxies = Settings({{"https_proxy", proxyUrl(proxy, c.credentials)}});
        const std::optional<EHttpError> e = failure(origin);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Message(), "the proxy 127.0.0.1:" + std::to_string(proxy.port()) + " " + c.reason);
        EXPECT_EQ(e->Kind(), c.kind);
        ASSERT_EQ(proxy.requests().size(), 1u);
        const std::string request = proxy.requests()[0];
        EXPECT_EQ(request.rfind("CONNECT updates.example:8443 HTTP/1.1\r\nHost: updates.example:8443\r\n", 0), 0u);
        EXPECT_EQ(request.find("Proxy-Authorization") != std::string::npos, *c.credentials != '\0');
    }
}

TEST_F(ThroughProxyTest, AProxyThatCannotBeReachedOrIsSilentFailsAsTheNetworksFault) {
    const std::uint16_t closed = UnusedLoopbackPort();
    client.Proxies = Settings({{"https_proxy", "http://127.0.0.1:" + std::to_string(closed)}});
    std::optional<EHttpError> e = failure("https://updates.example/file");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message(), "the proxy 127.0.0.1:" + std::to_string(closed) + " cannot be reached: Connection refused");
    EXPECT_EQ(e->Kind(), EHttpError::hkNetwork);

    ScriptedServer silent({{S::receive(), S::stall()}});
    client.Proxies = Settings({{"https_proxy", proxyUrl(silent)}});
    client.StallLimit = std::chrono::milliseconds(300);
    e = failure("https://updates.example/file");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message(), "the proxy " + std::string("127.0.0.1:") + std::to_string(silent.port()) +
                                " did not answer for 300 milliseconds");
    EXPECT_EQ(e->Kind(), EHttpError::hkNetwork);
}

TEST_F(ThroughProxyTest, HttpNamesTheWholeUrlToTheProxyOnAKeptConnection) {
    ScriptedServer proxy({OkAnswers({"first", "second"})});
    client.Request.UserAgent = "Mozilla/3.0 (compatible; Indy Library)";
    client.Proxies = Settings({{"http_proxy", proxyUrl(proxy, "u:p@")}});
    ASSERT_FALSE(failure("http://updates.example:8080/a%20b.txt?v=1"));
    EXPECT_EQ(out.data, "first");
    ASSERT_FALSE(failure("http://updates.example:8080/b.txt"));
    EXPECT_EQ(out.data, "second");
    EXPECT_EQ(client.LastProxy(), "127.0.0.1:" + std::to_string(proxy.port()));
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET http://updates.example:8080/a%20b.txt?v=1 HTTP/1.1\r\nHost: updates.example:8080\r\n"
                           "Proxy-Authorization: Basic dTpw\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n");
    EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "GET http://updates.example:8080/b.txt HTTP/1.1");
    EXPECT_EQ(proxy.connectionsAccepted(), 1);
}

TEST_F(ThroughProxyTest, NoRequestGoesAheadThroughAPlainProxy) {
    // The first answer's body comes only once a second request has arrived: a client that sends the
    // next request ahead gets it; one that waits for the answer first is left waiting.
    const auto script = [] {
        return ConnectionScript{S::receive(), S::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"), S::receive(),
                                S::send("first"), S::send(httpResponse(200, "OK", "second"))};
    };
    client.StallLimit = std::chrono::milliseconds(300);
    {
        ScriptedServer direct({script()});
        client.ExpectGet(direct.url("/a"));
        client.ExpectGet(direct.url("/b"));
        ASSERT_FALSE(failure(direct.url("/a")));  // the script works: ahead, directly
        EXPECT_EQ(out.data, "first");
        ASSERT_FALSE(failure(direct.url("/b")));
        EXPECT_EQ(out.data, "second");
    }
    client.BeginRun();
    ScriptedServer proxy({script()});
    client.Proxies = Settings({{"http_proxy", proxyUrl(proxy)}});
    client.ExpectGet("http://updates.example/a");
    client.ExpectGet("http://updates.example/b");
    const std::optional<EHttpError> e = failure("http://updates.example/a");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message(), "the server did not answer for 300 milliseconds");
    EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
