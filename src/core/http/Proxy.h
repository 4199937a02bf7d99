#pragma once
// Which proxy a request goes through, read from the environment the way curl reads it on Linux:
// https_proxy or HTTPS_PROXY for https URLs, http_proxy (lower case only, so that a CGI-style
// HTTP_PROXY header never steers the program) for http URLs, all_proxy or ALL_PROXY for either when
// the first says nothing; no_proxy or NO_PROXY names the hosts that are reached directly. A variable
// set to nothing counts as not set. Only http:// proxies are used; a proxy URL that is no such
// proxy fails the files that would go through it, naming the variable.
//
// The settings are taken in one place (TProxySettings::FromEnvironment, where the window starts a
// run); a system's own proxy settings, where a system has them, would come in beside the
// variables there, the variables taking precedence when set.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

class TProxySettings {
public:
    // The environment variables that choose a proxy, as lookup gives them (null or empty: not set).
    static TProxySettings FromVariables(const std::function<const char*(const char*)>& lookup);
    // The program's own environment.
    static TProxySettings FromEnvironment();

    // The proxy a request to host over that scheme goes through, or none (direct). Raises EHttpError
    // (hkFinal) when the variable that applies holds a URL the program cannot use: "the proxy URL
    // "socks5://proxy:1080" in https_proxy uses socks5://, ...".
    std::optional<TProxy> For(bool secure, const std::string& host) const;

private:
    struct TVariable {
        std::string Name, Value;
    };
    std::vector<TVariable> FHttps, FHttp;  // the variables that apply, first set first
    std::string FNoProxy;
};
