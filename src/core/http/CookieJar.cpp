#include "core/http/CookieJar.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/SysUtils.h"

namespace {

using namespace std::chrono;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Blanks around a name, a value or an attribute do not belong to it.
std::string Trim(const std::string& s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    std::size_t from = 0, to = s.size();
    while (from < to && blank(s[from])) ++from;
    while (to > from && blank(s[to - 1])) --to;
    return s.substr(from, to - from);
}

// An integer of decimal digits with an optional sign, nothing else. Beyond the int64 range it is
// that range's end: a cookie for ever, or one long gone.
std::optional<std::int64_t> ParseSeconds(const std::string& s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    std::int64_t n = 0;
    for (; i < s.size(); ++i) {
        if (!IsDigit(s[i])) return std::nullopt;
        if (n < (std::numeric_limits<std::int64_t>::max() - 9) / 10) n = n * 10 + (s[i] - '0');
        else n = std::numeric_limits<std::int64_t>::max();
    }
    return negative ? -n : n;
}

// A date as cookies write it, read the way browsers read it (RFC 6265, 5.1.1): the time, the day,
// the month's name and the year are found among the date's words wherever they stand, so that
// "Thu, 01 Jan 1970 00:00:00 GMT", "Thursday, 01-Jan-70 00:00:00 GMT" and "Thu Jan  1 00:00:00
// 1970" all count; every time is taken as UTC. None when a part is missing or out of range.
std::optional<sys_seconds> ParseCookieDate(const std::string& text) {
    const auto delimiter = [](unsigned char c) {
        return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
               (c >= 0x7B && c <= 0x7E);
    };
    // Leading digits of token, between min and max of them, followed by nothing or a non-digit.
    const auto digits = [](const std::string& token, std::size_t from, std::size_t min, std::size_t max,
                           int& value) -> std::size_t {
        std::size_t n = 0;
        value = 0;
        while (from + n < token.size() && IsDigit(token[from + n]) && n <= max) value = value * 10 + (token[from + n++] - '0');
        return n >= min && n <= max ? from + n : std::string::npos;
    };
    static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    std::optional<int> hour, minute, second, day, month, year;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && delimiter(static_cast<unsigned char>(text[at]))) ++at;
        std::size_t end = at;
        while (end < text.size() && !delimiter(static_cast<unsigned char>(text[end]))) ++end;
        const std::string token = text.substr(at, end - at);
        at = end;
        if (token.empty()) continue;
        int a = 0, b = 0, c = 0;
        if (!hour) {
            std::size_t p = digits(token, 0, 1, 2, a);
            if (p != std::string::npos && p < token.size() && token[p] == ':') {
                p = digits(token, p + 1, 1, 2, b);
                if (p != std::string::npos && p < token.size() && token[p] == ':') {
                    p = digits(token, p + 1, 1, 2, c);
                    if (p != std::string::npos) {
                        hour = a, minute = b, second = c;
                        continue;
                    }
                }
            }
        }
        if (!day && digits(token, 0, 1, 2, a) != std::string::npos) {
            day = a;
            continue;
        }
        if (!month && token.size() >= 3) {
            const std::string name = LowerCase(token.substr(0, 3));
            const auto found = std::find_if(std::begin(months), std::end(months), [&](const char* m) { return name == m; });
            if (found != std::end(months)) {
                month = static_cast<int>(found - std::begin(months)) + 1;
                continue;
            }
        }
        if (!year && digits(token, 0, 2, 4, a) != std::string::npos) year = a;
    }
    if (!hour || !day || !month || !year) return std::nullopt;
    if (*year >= 70 && *year <= 99) *year += 1900;
    if (*year >= 0 && *year <= 69) *year += 2000;
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                              std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok()) return std::nullopt;
    return sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second};
}

// host is an IPv4 address in dotted form or an IPv6 address: it has no names below it.
bool IsAddress(const std::string& host) {
    if (host.find(':') != std::string::npos) return true;
    int parts = 0;
    std::size_t at = 0;
    for (;;) {
        std::size_t n = 0;
        while (at + n < host.size() && IsDigit(host[at + n])) ++n;
        if (n == 0 || n > 3 || std::stoi(host.substr(at, n)) > 255) return false;
        ++parts;
        at += n;
        if (at == host.size()) return parts == 4;
        if (host[at++] != '.') return false;
    }
}

// host is a name below domain: "www.example.com" within "example.com", not "myexample.com".
bool Within(const std::string& host, const std::string& domain) {
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// A cookie set for path goes with requests to path and below it (RFC 6265, 5.1.4).
bool PathMatches(const std::string& requestPath, const std::string& cookiePath) {
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
    return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

std::string PathOf(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    return path.empty() ? "/" : path;
}

}  // namespace

THttpCookieJar::THttpCookieJar(TClock clock) : FClock(std::move(clock)) {}

THttpCookieJar::TTime THttpCookieJar::Now() const { return floor<seconds>(FClock()); }

std::optional<THttpCookieJar::TCookie> THttpCookieJar::Parse(const std::string& value, TTime now) const {
    // The first field is the name and value; an '=' is required, and so is the name.
    const std::size_t semicolon = std::min(value.find(';'), value.size());
    const std::size_t equals = value.find('=');
    if (equals == std::string::npos || equals > semicolon) return std::nullopt;
    TCookie cookie;
    cookie.Name = Trim(value.substr(0, equals));
    if (cookie.Name.empty()) return std::nullopt;
    cookie.Value = Trim(value.substr(equals + 1, semicolon - equals - 1));
    std::string domain;  // as the attribute gave it: "" for none

    // Attributes, names in any case; one that is not understood is passed over, and one given again
    // counts as given last.
    for (std::size_t at = semicolon; at < value.size();) {
        const std::size_t end = std::min(value.find(';', at + 1), value.size());
        const std::string field = value.substr(at + 1, end - at - 1);
        at = end;
        const std::size_t eq = field.find('=');
        const std::string name = LowerCase(Trim(field.substr(0, eq)));
        const std::string argument = eq == std::string::npos ? "" : Trim(field.substr(eq + 1));
        if (name == "expires") {
            if (const auto date = ParseCookieDate(argument)) cookie.Expires = *date;  // else as if not given
        } else if (name == "max-age") {
            if (const auto secs = ParseSeconds(argument)) {
                // Zero or less: gone at once. Beyond some ten thousand years: as good as for ever.
                constexpr std::int64_t longest = 400'000'000'000;
                cookie.Expires = *secs <= 0 ? TTime{} : now + seconds{std::min(*secs, longest)};
            }
        } else if (name == "domain") {
            if (argument.empty()) continue;  // as if not given
            domain = LowerCase(argument);
            if (domain[0] == '.') domain.erase(0, 1);
            // A malformed name ("..example.org", a bare dot, bytes no host name has) is no place a
            // host can be within: the cookie is refused here rather than kept for nobody.
            if (domain.empty() || domain[0] == '.' ||
                std::any_of(domain.begin(), domain.end(), [](unsigned char c) { return c <= 0x20 || c >= 0x7F; }))
                return std::nullopt;
        } else if (name == "path") {
            // One that does not begin with '/' stands for the default.
            cookie.Path = argument.starts_with('/') ? argument : "";
        } else if (name == "secure") {
            cookie.Secure = true;
        }
        // HttpOnly and SameSite speak of scripts and of sites that embed others: nothing here.
    }
    cookie.Domain = domain;
    cookie.HostOnly = domain.empty();
    return cookie;
}

void THttpCookieJar::Store(const std::vector<std::string>& setCookieValues, const std::string& host,
                           const std::string& path) {
    const TTime now = Now();
    const std::string requestHost = LowerCase(host);
    const bool address = IsAddress(requestHost);
    // Expired cookies are gone: they take no place in a full jar.
    std::erase_if(FCookies, [&](const TCookie& c) { return c.Expires && *c.Expires < now; });

    std::size_t taken = 0;
    for (const std::string& value : setCookieValues) {
        std::optional<TCookie> cookie = Parse(value, now);
        if (!cookie) continue;
        if (taken++ == CookiesPerAnswer) break;  // the first ones count

        if (cookie->HostOnly) {
            cookie->Domain = requestHost;
        } else if (cookie->Domain == requestHost) {
            // For the host and the names below it; an address has none, so its cookie is host-only.
            cookie->HostOnly = address;
        } else {
            // A host may set a cookie for a domain it is within, but not for one made of a single
            // name (a top-level domain, where every server would receive it) and not for an address.
            if (!Within(requestHost, cookie->Domain) || address || cookie->Domain.find('.') == std::string::npos) continue;
        }
        if (cookie->Path.empty()) {
            // The default: the request's folder, its last '/' included.
            const std::string requestPath = PathOf(path);
            cookie->Path = requestPath.substr(0, requestPath.rfind('/') + 1);
        }

        const auto held = std::find_if(FCookies.begin(), FCookies.end(), [&](const TCookie& c) { return c.SameAs(*cookie); });
        if (held == FCookies.end() && FCookies.size() >= CookiesKept) continue;  // a full jar takes no new cookie
        if (held != FCookies.end()) FCookies.erase(held);
        if (!(cookie->Expires && *cookie->Expires < now)) FCookies.push_back(std::move(*cookie));
    }
}

std::string THttpCookieJar::CookieHeader(bool secure, const std::string& host, const std::string& path) const {
    const TTime now = Now();
    const std::string requestHost = LowerCase(host);
    const std::string requestPath = PathOf(path);
    std::vector<const TCookie*> matching;
    for (const TCookie& c : FCookies) {
        const bool hostMatches = c.Domain == requestHost || (!c.HostOnly && Within(requestHost, c.Domain));
        if (!hostMatches || !PathMatches(requestPath, c.Path) || (c.Expires && *c.Expires < now) || (c.Secure && !secure))
            continue;
        matching.push_back(&c);
    }
    std::stable_sort(matching.begin(), matching.end(),
                     [](const TCookie* a, const TCookie* b) { return a->Path.size() > b->Path.size(); });

    std::string header;
    std::size_t sent = 0;
    for (const TCookie* c : matching) {
        const std::size_t pairBytes = c->Name.size() + 1 + c->Value.size();
        if (sent == CookiesSent || header.size() + (header.empty() ? 0 : 2) + pairBytes > HeaderBytes) break;
        if (!header.empty()) header += "; ";
        header += c->Name + "=" + c->Value;
        ++sent;
    }
    return header;
}
