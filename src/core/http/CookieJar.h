#pragma once
// The cookies that update servers set while the program runs, and the Cookie header each request
// carries back. Held in memory only: they last as long as the client that keeps them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class THttpCookieJar {
public:
    using TClock = std::function<std::chrono::system_clock::time_point()>;

    // Bounds on what a server can make the client keep and send, so that its cookies cannot grow
    // the memory, the time of every request or the requests themselves without end. As curl: at
    // most 50 cookies taken from one answer, at most 150 sent in one request, a Cookie header of at
    // most 8,190 bytes (the longest line some Apache httpd versions take); and as browsers hold per
    // host, at most 180 in the jar. What passes a bound is left out without a word.
    static constexpr std::size_t CookiesPerAnswer = 50;
    static constexpr std::size_t CookiesKept = 180;
    static constexpr std::size_t CookiesSent = 150;
    static constexpr std::size_t HeaderBytes = 8190;

    // clock tells the time expiry is judged by (Expires, Max-Age).
    explicit THttpCookieJar(TClock clock = [] { return std::chrono::system_clock::now(); });

    // Takes the cookies of one answer, its Set-Cookie values in the order they came, from host (a
    // name, an IPv4 address, or an IPv6 address without brackets) for the request target path (a
    // query after '?' is no part of it). A value that cannot be read sets nothing; a cookie whose
    // Domain the host is not within is refused; an expired one removes the cookie it names (same
    // name, domain and path) and one that is not replaces it. A full jar takes no new cookie.
    void Store(const std::vector<std::string>& setCookieValues, const std::string& host, const std::string& path);

    // The value of the Cookie header for a request to host and path, "" when no cookie goes: the
    // cookies whose domain and path take the request and that have not expired, a Secure one only
    // when secure (https), longer paths first and otherwise in the order they were set, up to the
    // first that would pass a bound.
    std::string CookieHeader(bool secure, const std::string& host, const std::string& path) const;

private:
    using TTime = std::chrono::sys_seconds;
    struct TCookie {
        std::string Name, Value;
        std::string Domain;     // lower case; the host itself for a host-only cookie
        bool HostOnly = true;   // no Domain given: for that host alone, not for the names below it
        std::string Path;
        bool Secure = false;
        std::optional<TTime> Expires;  // none: kept as long as the jar

        bool SameAs(const TCookie& other) const {
            return Name == other.Name && Domain == other.Domain && HostOnly == other.HostOnly && Path == other.Path;
        }
    };

    TTime Now() const;
    // The cookie one Set-Cookie value describes, before it is judged against the host; none when
    // the value cannot be read.
    std::optional<TCookie> Parse(const std::string& value, TTime now) const;

    TClock FClock;
    std::vector<TCookie> FCookies;  // in the order they were set
};
