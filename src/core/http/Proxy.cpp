/*
 * Chooses the proxy for a request, and reads proxy URLs, no_proxy lists and WinHTTP proxy and
 * bypass lists. For checks no_proxy first, then the environment variables for the request's
 * scheme. Only when no proxy variable is set at all does it fall to SystemFor. SystemFor asks the
 * automatic answerer once per URL, caching each answer in a mutex-guarded map shared by copies of
 * the settings, then falls back to the manual proxy and bypass list. Parse failures come out as
 * EHttpError messages naming the bad value, credentials removed, and where it came from.
 */
#include "core/http/Proxy.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/Base64.h"
#include "core/http/HttpTypes.h"
#include "core/http/UrlAuthority.h"

namespace {

// ASCII only, independent of locale.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trimmed(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && Blank(text[begin])) ++begin;
    while (end > begin && Blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The user name or password of a proxy URL, percent-decoded.
std::string Decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        // The message is a sentence's predicate; callers prefix it with which proxy URL and
        // variable it was.
        if (high < 0 || low < 0) throw EHttpError("has a % that is not followed by two hex digits in its user name or password");
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// An IP address as bytes: 4 for IPv4 ("10.0.0.1", four decimal parts), 16 for IPv6 (a zone after
// '%' dropped); nothing for anything else.
using TAddress = std::vector<unsigned char>;

// Exactly four parts of one to three digits, each at most 255. "1.2.3" fails at the end, and
// "1.2.3.4.5" fails on the fourth dot.
std::optional<TAddress> IPv4(const std::string& text) {
    TAddress bytes;
    std::size_t at = 0;
    for (;;) {
        std::size_t n = 0;
        while (at + n < text.size() && text[at + n] >= '0' && text[at + n] <= '9') ++n;
        // At most three digits, which also keeps stoi far from overflow.
        if (n == 0 || n > 3) return std::nullopt;
        const int value = std::stoi(text.substr(at, n));
        if (value > 255) return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(value));
        at += n;
        if (at == text.size()) break;
        if (text[at++] != '.' || bytes.size() == 4) return std::nullopt;
    }
    if (bytes.size() != 4) return std::nullopt;
    return bytes;
}

// An IPv6 address, its zone dropped (a no_proxy list may name one with its zone or without).
std::optional<TAddress> IPv6(std::string text) {
    // find gives npos without a zone, and min turns it into size, so nothing is erased.
    text.erase(std::min(text.find('%'), text.size()));
    const std::optional<std::array<unsigned char, 16>> bytes = ReadIPv6Address(text);
    if (!bytes) return std::nullopt;
    return TAddress(bytes->begin(), bytes->end());
}

std::optional<TAddress> IpAddress(const std::string& text) {
    if (std::optional<TAddress> v4 = IPv4(text)) return v4;
    return IPv6(text);
}

// The first bits of two addresses of the same family agree.
bool SamePrefix(const TAddress& a, const TAddress& b, unsigned bits) {
    for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
        const unsigned take = std::min(bits, 8u);
        // Example: bits 20 compares bytes 0 and 1 whole, then byte 2 under mask 0xF0 (take 4).
        // Bits 0 matches any address.
        const unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
        if ((a[i] & mask) != (b[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

// Does one entry of a no_proxy list (blanks already dropped) cover host (lower case, no trailing
// dot), whose address is address when it is one?
bool EntryMatches(std::string entry, const std::string& host, const std::optional<TAddress>& address) {
    if (entry == "*") return true;
    // "[::1]:8080" becomes "::1", and "[fe80::]/10" becomes "fe80::/10".
    if (!entry.empty() && entry[0] == '[') {  // [v6], [v6]:port, [v6]/bits
        const std::size_t close = entry.find(']');
        if (close == std::string::npos) return false;
        const std::size_t slash = entry.find('/', close);
        entry = entry.substr(1, close - 1) + (slash == std::string::npos ? "" : entry.substr(slash));
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {  // name:port or v4:port
        const std::size_t colon = entry.find(':');
        const std::size_t slash = entry.find('/');
        entry = entry.substr(0, colon) + (slash != std::string::npos && slash > colon ? entry.substr(slash) : "");
    }
    entry = Lower(entry);
    std::optional<unsigned> bits;
    if (const std::size_t slash = entry.find('/'); slash != std::string::npos) {
        const std::string count = entry.substr(slash + 1);
        // One to three digits only, so stoi cannot overflow; anything else makes the entry match
        // nothing.
        if (count.empty() || count.size() > 3 || count.find_first_not_of("0123456789") != std::string::npos) return false;
        bits = static_cast<unsigned>(std::stoi(count));
        entry.erase(slash);
    }
    if (const std::optional<TAddress> range = IpAddress(entry)) {
        if (!address || address->size() != range->size()) return false;
        const unsigned all = static_cast<unsigned>(range->size() * 8);
        if (bits && *bits > all) return false;
        return SamePrefix(*address, *range, bits.value_or(all));
    }
    if (bits || address) return false;  // a range of something that is no address; a name for an address
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (entry.empty()) return false;
    if (host == entry) return true;
    // A suffix match counts only on a label boundary: "a.example.com" matches "example.com", while
    // "badexample.com" does not.
    return host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
           host[host.size() - entry.size() - 1] == '.';
}

// Where a URL's "scheme://" ends; npos when it has none (what comes before "://" must be a scheme's
// letters, or the "://" is part of something else, a password perhaps).
std::size_t SchemeEnd(const std::string& url) {
    const std::size_t end = url.find("://");
    if (end == std::string::npos || end == 0) return std::string::npos;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = url[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::string::npos;
    }
    return end;
}

// The entries of a WinHTTP list: separated by ';' or blanks.
std::vector<std::string> WinHttpEntries(const std::string& list) {
    std::vector<std::string> entries;
    std::string entry;
    // The appended ';' flushes the last entry, and empty entries between separators are dropped.
    for (const char c : list + ";") {
        if (c == ';' || Blank(c)) {
            if (!entry.empty()) entries.push_back(entry);
            entry.clear();
        } else {
            entry += c;
        }
    }
    return entries;
}

// Whether text matches pattern whole, '*' standing for any run of characters; both in lower case.
bool WildcardMatches(const std::string& pattern, const std::string& text) {
    // On a mismatch after a '*', the star is retried consuming one more character. Example:
    // "*.corp" against "a.b.corp" ends with the star covering "a.b".
    std::size_t p = 0, t = 0, starAt = std::string::npos, resumeAt = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            resumeAt = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (starAt != std::string::npos) {
            p = starAt + 1;
            t = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A WinHTTP entry's host pattern: without a scheme before it or a port after it.
std::string BypassPattern(std::string entry) {
    if (const std::size_t schemeEnd = entry.find("://"); schemeEnd != std::string::npos) entry.erase(0, schemeEnd + 3);
    if (!entry.empty() && entry[0] == '[') {
        const std::size_t close = entry.find(']');
        return close == std::string::npos ? entry.substr(1) : entry.substr(1, close - 1);
    }
    if (const std::size_t colon = entry.find(':'); colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos)
        entry.erase(colon);
    return entry;
}

}  // namespace

// Automatic answers by URL, "no answer" included, so each URL is asked once per WithSystem.
struct TProxySettings::TAnswers {
    std::mutex Lock;
    std::map<std::string, std::optional<std::string>> ByUrl;
};

std::string TProxy::Name() const {
    // IPv6 hosts are bracketed so the port stays apart: "[::1]:3128".
    const std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
    return host + ":" + std::to_string(Port);
}

// Basic scheme: base64 of "user:password".
std::string TProxy::Authorization() const { return "Basic " + Base64Encode(User + ":" + Password); }

namespace {

// A proxy's URL as ParseProxyUrl reads it, its port defaultPort where it names none.
TProxy ReadProxy(const std::string& text, std::uint16_t defaultPort) {
    const std::string url = Trimmed(text);
    std::string rest = url;
    if (const std::size_t schemeEnd = SchemeEnd(url); schemeEnd != std::string::npos) {
        const std::string scheme = Lower(url.substr(0, schemeEnd));
        if (scheme != "http")
            throw EHttpError("uses " + scheme + "://, which the updater does not support: only http:// proxies");
        rest = url.substr(schemeEnd + 3);
    }
    // The credentials end at the last '@', whatever they hold (a password with a '/' not encoded is
    // still no host). A path after the proxy's address means nothing to a proxy; curl ignores it too.
    TProxy proxy;
    // Example: "u:p@ss@host" gives user "u", password "p@ss" and host "host". The first ':' splits
    // user from password, so a password may hold ':'.
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
        const std::string userInfo = rest.substr(0, at);
        rest.erase(0, at + 1);
        const std::size_t colon = userInfo.find(':');
        proxy.User = Decoded(userInfo.substr(0, colon));
        proxy.Password = colon == std::string::npos ? "" : Decoded(userInfo.substr(colon + 1));
        proxy.HasCredentials = true;
    }
    // The authority ends at the first '/', '?' or '#', or at the end when there is none.
    const TUrlAuthority authority = ParseUrlAuthority(rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size())));
    proxy.Host = authority.Host;
    proxy.Port = authority.Port.value_or(defaultPort);
    return proxy;
}

}  // namespace

// Without a port the proxy gets a default-constructed TProxy's Port.
TProxy ParseProxyUrl(const std::string& text) { return ReadProxy(text, TProxy().Port); }

std::string ProxyUrlWithoutCredentials(const std::string& text) {
    std::string url = Trimmed(text);
    const std::size_t schemeEnd = SchemeEnd(url);
    const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    // As the parser reads it: the credentials end at the last '@'.
    const std::size_t at = url.rfind('@');
    if (at != std::string::npos && at >= start) url.erase(start, at + 1 - start);
    return url;
}

// The host is lowered and loses its brackets and trailing dots before each trimmed,
// comma-separated entry is tried.
bool NoProxyMatches(const std::string& list, const std::string& hostText) {
    std::string host = Lower(hostText);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.pop_back();
    const std::optional<TAddress> address = IpAddress(host);
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        const std::string entry = Trimmed(list.substr(at, end - at));
        if (!entry.empty() && EntryMatches(entry, host, address)) return true;
        at = end + 1;
    }
    return false;
}

// Lowercase names are looked up before uppercase, and the first set value of a scheme's list is
// the one For uses. For plain http, only the lowercase http_proxy is read. A set but empty value
// counts as unset.
TProxySettings TProxySettings::FromVariables(const std::function<const char*(const char*)>& lookup) {
    TProxySettings settings;
    const auto take = [&lookup](std::vector<TVariable>& into, std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const char* value = lookup(name);
            if (value && *value) into.push_back({name, value});
        }
    };
    take(settings.FHttps, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    take(settings.FHttp, {"http_proxy", "all_proxy", "ALL_PROXY"});
    std::vector<TVariable> noProxy;
    take(noProxy, {"no_proxy", "NO_PROXY"});
    if (!noProxy.empty()) settings.FNoProxy = noProxy.front().Value;
    return settings;
}

TProxySettings TProxySettings::FromEnvironment() {
    return FromVariables([](const char* name) { return std::getenv(name); });
}

std::optional<TProxy> TProxySettings::For(bool secure, const std::string& host) const {
    const std::vector<TVariable>& variables = secure ? FHttps : FHttp;
    // no_proxy applies to the system's proxy too.
    if (NoProxyMatches(FNoProxy, host)) return std::nullopt;
    // Once any proxy variable is set, the system is not consulted. With only http_proxy set, a
    // secure request goes direct.
    if (FHttps.empty() && FHttp.empty()) return SystemFor(secure, host);
    if (variables.empty()) return std::nullopt;
    const TVariable& variable = variables.front();
    try {
        return ParseProxyUrl(variable.Value);
    } catch (const EHttpError& e) {
        throw EHttpError("the proxy URL \"" + ProxyUrlWithoutCredentials(variable.Value) + "\" in " + variable.Name + " " + e.Message());
    }
}

std::optional<TProxy> WinHttpProxyFor(const std::string& list, bool secure) {
    std::optional<std::string> own, general;
    // The first "scheme=host" entry for the request's scheme wins over the first plain "host"
    // entry, whatever their order.
    for (const std::string& entry : WinHttpEntries(list)) {
        const std::string lower = Lower(entry);
        if (lower == "proxy") continue;
        if (lower == "direct") {
            // "direct" before any proxy means no proxy; after one it is ignored.
            if (!own && !general) return std::nullopt;
            continue;
        }
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            if (!general) general = entry;
        } else if (Lower(entry.substr(0, equals)) == (secure ? "https" : "http")) {
            if (!own) own = entry.substr(equals + 1);
        }
    }
    const std::optional<std::string>& chosen = own ? own : general;
    if (!chosen) return std::nullopt;
    // WinHTTP's own default for an entry without a port, where a proxy URL's is curl's 1080.
    return ReadProxy(*chosen, 80);
}

bool WinHttpBypassMatches(const std::string& list, const std::string& hostText) {
    std::string host = Lower(hostText);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return false;
    for (const std::string& entry : WinHttpEntries(Lower(list))) {
        if (entry == "<local>") {
            // "<local>" covers plain names without dots or colons.
            if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
            continue;
        }
        const std::string pattern = BypassPattern(entry);
        // An entry left empty after removing its scheme and port matches nothing.
        if (!pattern.empty() && WildcardMatches(pattern, host)) return true;
    }
    return false;
}

TProxySettings TProxySettings::FromSystem() {
    return FromEnvironment().WithSystem(CurrentUserProxy(), [](const TSystemProxy& system, const std::string& url) {
        return AutomaticProxyFor(system, url);
    });
}

TProxySettings TProxySettings::WithSystem(const TSystemProxy& system, TAutomatic automatic) const {
    TProxySettings settings = *this;
    settings.FSystem = system;
    settings.FAutomatic = std::move(automatic);
    // A fresh cache: settings copied from the result share it, while this object keeps its own.
    settings.FAnswers = std::make_shared<TAnswers>();
    return settings;
}

std::optional<TProxy> TProxySettings::SystemFor(bool secure, const std::string& host) const {
    const auto parsed = [secure](const std::string& list, const std::string& where) {
        try {
            return WinHttpProxyFor(list, secure);
        } catch (const EHttpError& e) {
            throw EHttpError("the proxy \"" + ProxyUrlWithoutCredentials(list) + "\" in " + where + " " + e.Message());
        }
    };
    // The proxy script is used only when the system asks for it and an answerer and cache are set.
    if (FSystem.Automatic() && FAutomatic && FAnswers) {
        // A bare IPv6 host is bracketed to make a valid URL.
        const std::string bare = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
        const std::string url = (secure ? "https://" : "http://") + bare + "/";
        std::optional<std::string> answer;
        {
            // The lock is held across the answerer call, so one URL is asked once even when
            // threads race, at the cost of serializing lookups.
            const std::lock_guard<std::mutex> hold(FAnswers->Lock);
            const auto known = FAnswers->ByUrl.find(url);
            if (known != FAnswers->ByUrl.end()) {
                answer = known->second;
            } else {
                answer = FAutomatic(FSystem, url);
                FAnswers->ByUrl.emplace(url, answer);
            }
        }
        // The script's answer is read as a WinHTTP list. Without an answer, the manual settings
        // decide.
        if (answer) return parsed(*answer, "the proxy script's answer");
    }
    if (FSystem.Proxy.empty() || WinHttpBypassMatches(FSystem.Bypass, host)) return std::nullopt;
    return parsed(FSystem.Proxy, "the system's proxy settings");
}
