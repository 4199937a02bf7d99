#pragma once
// Which proxy a request goes through, read from the environment the way curl reads it on Linux:
// https_proxy or HTTPS_PROXY for https URLs, http_proxy (lower case only, so that a CGI-style
// HTTP_PROXY header never steers the program) for http URLs, all_proxy or ALL_PROXY for either when
// the first says nothing; no_proxy or NO_PROXY names the hosts that are reached directly. A variable
// set to nothing counts as not set. Only http:// proxies are used; a proxy URL that is no such
// proxy fails the files that would go through it, naming the variable.
//
// The settings are taken in one place (TProxySettings::FromSystem, where the window starts a run).
// When none of the variables that name a proxy is set, the system's own settings decide where a
// system keeps them (Windows: the user's WinHTTP settings, automatic detection, a PAC script), and
// no_proxy still names hosts reached directly.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <memory>
#include <vector>

#include "platform/SystemProxy.h"

// A proxy as its URL names it.
struct TProxy {
    std::string Host;          // what to connect to (an IPv6 literal without brackets)
    std::uint16_t Port = 1080; // curl's default for a proxy URL without a port
    bool HasCredentials = false;
    std::string User, Password;  // percent-decoded; sent only in Proxy-Authorization

    // "host:port" as messages and the run's log name the proxy (brackets around IPv6): never the
    // credentials.
    std::string Name() const;
    // The value of Proxy-Authorization: "Basic " and base64 of "user:password".
    std::string Authorization() const;
    bool operator==(const TProxy& other) const = default;
};

// Reads "http://[user:password@]host[:port][/]", or the same without "http://" as curl takes it.
// Raises EHttpError (hkFinal) saying what is wrong with it, in words that hold no credentials:
// "uses socks5://, which the updater does not support: only http:// proxies", "names no host",
// "has a port that is not a number from 1 to 65535", "has a % that is not followed by two hex
// digits in its user name or password".
TProxy ParseProxyUrl(const std::string& url);

// The URL as a message may show it: without its user name and password.
std::string ProxyUrlWithoutCredentials(const std::string& url);

// Whether host (a name, or an IP address without brackets) is reached directly by a no_proxy
// list: entries separated by commas (blanks around them are dropped); "*" stands for every host; a
// host name matches itself and the names below it ("example.com" and ".example.com" both match
// example.com and www.example.com, not badexample.com); an IP address matches itself, and a CIDR
// range ("10.0.0.0/8", "fd00::/8") every address within it, an IP address never matching a name's
// suffix. A port after an entry is ignored, and so is a trailing dot; case does not count.
bool NoProxyMatches(const std::string& list, const std::string& host);

// The proxy that WinHTTP's proxy list gives a request over that scheme, or none (direct). The list
// holds entries separated by ';' or blanks, each "[scheme=][http://]host[:port]" (port 80 when
// none is given): for https the "https=" entry, for http the "http=" entry, else an entry naming no
// scheme; entries for other schemes (socks=, ftp=) are passed over. A PAC script's words "PROXY"
// and "DIRECT" are read as such: "DIRECT" first means direct. Raises EHttpError (hkFinal) as
// ParseProxyUrl does when the entry that applies is no usable proxy.
std::optional<TProxy> WinHttpProxyFor(const std::string& list, bool secure);

// Whether host is reached directly by WinHTTP's bypass list: entries separated by ';' or blanks,
// each a host pattern where '*' stands for any run of characters ("*.example.com", "10.*"), matched
// whole and without regard to case (a scheme before it and a port after it are dropped); "<local>"
// matches every host name without a dot.
bool WinHttpBypassMatches(const std::string& list, const std::string& host);

class TProxySettings {
public:
    // What a system's automatic settings answer for a URL (AutomaticProxyFor's contract).
    using TAutomatic = std::function<std::optional<std::string>(const TSystemProxy&, const std::string& url)>;

    // The environment variables that choose a proxy, as lookup gives them (null or empty: not set).
    static TProxySettings FromVariables(const std::function<const char*(const char*)>& lookup);
    // The program's own environment.
    static TProxySettings FromEnvironment();
    // The environment's variables, and the current user's system settings beside them.
    static TProxySettings FromSystem();

    // These settings with a system's settings beside them: they decide for a request when no
    // variable names a proxy. automatic is asked once per scheme and host when the system's settings
    // ask for detection or a script; when it has no answer, the fixed proxy and bypass list decide.
    TProxySettings WithSystem(const TSystemProxy& system, TAutomatic automatic) const;

    // The proxy a request to host over that scheme goes through, or none (direct). Raises EHttpError
    // (hkFinal) when the variable that applies holds a URL the program cannot use: "the proxy URL
    // "socks5://proxy:1080" in https_proxy uses socks5://, ..."; and likewise for the system's
    // settings: "the proxy "socks5://proxy:1080" in the system's proxy settings uses socks5://, ..."
    // (or "in the proxy script's answer").
    std::optional<TProxy> For(bool secure, const std::string& host) const;

private:
    std::optional<TProxy> SystemFor(bool secure, const std::string& host) const;

    struct TVariable {
        std::string Name, Value;
    };
    std::vector<TVariable> FHttps, FHttp;  // the variables that apply, first set first
    std::string FNoProxy;
    TSystemProxy FSystem;
    TAutomatic FAutomatic;
    struct TAnswers;
    std::shared_ptr<TAnswers> FAnswers;  // the automatic settings' answers so far, shared by copies
};
