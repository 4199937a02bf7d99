// The client's cookie jar: which Set-Cookie values it takes and from where, which cookies a request
// carries back and in what order, when they expire, and the bounds on what a server can make it keep
// and send.
#include "core/http/CookieJar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono;

// The jar's time: 1 June 2024, 12:00 UTC, moved on by the tests that need it.
struct CookieJarTest : ::testing::Test {
    // Each jar here is built with a lambda that returns this member's current value, so a test
    // that adds to now moves the time seen by every later Store and CookieHeader call.
    system_clock::time_point now = sys_days{2024y / June / 1} + 12h;
    THttpCookieJar jar{[this] { return now; }};
};

// A request and the Cookie header it must carry.
struct TRequest {
    // The host is matched against the cookie's domain with no port, and it may be an IPv4 or bare
    // IPv6 address.
    std::string host;
    std::string path;
    std::string cookie;
    // With the default false, a request written with three fields is plain http, so Secure cookies
    // stay out of its header.
    bool secure = false;
};

// Each case stores all of setCookies as one answer to a request for from and fromPath, then checks
// the Cookie header of every request in then; the defaults let most cases name only the rule, the
// answer and the requests.
struct TCase {
    const char* rule;
    std::vector<std::string> setCookies;  // one answer's, to a request for from/fromPath
    std::vector<TRequest> then;
    // Overridden by the address cases, since a cookie without Domain belongs to the host that set
    // it.
    std::string from = "www.example.com";
    std::string fromPath = "/update/Update.ini";
};

// In "longer paths first", a=2 with Path /update/x leads, c=3 with /update follows, then b=1 and
// d=4, both with /, in the order they were set.
const TCase kCases[] = {
    // Domain
    {"without Domain, for the host alone",
     {"a=1"},
     {{"www.example.com", "/update/x", "a=1"}, {"WWW.Example.COM", "/update/x", "a=1"},
      {"sub.www.example.com", "/update/x", ""}, {"example.com", "/update/x", ""}}},
    {"with Domain, for it and the names below it, with or without its leading dot, in any case",
     {"a=1; Domain=example.com", "b=2; Domain=.EXAMPLE.com"},
     {{"example.com", "/update/x", "a=1; b=2"}, {"x.y.example.com", "/update/x", "a=1; b=2"},
      {"myexample.com", "/update/x", ""}, {"example.com.evil", "/update/x", ""}}},
    {"a Domain the host is not within, or of one name only, is refused",
     {"a=1; Domain=other.com", "b=2; Domain=ample.com", "c=3; Domain=com", "d=4; Domain=sub.www.example.com",
      "e=5; Domain=www.example.com.", "f=6; Domain=www.example.com"},
     {{"other.com", "/update/x", ""}, {"x.com", "/update/x", ""}, {"sub.www.example.com", "/update/x", "f=6"},
      {"www.example.com", "/update/x", "f=6"}}},
    {"a malformed Domain refuses the cookie, an empty one counts as none",
     {"a=1; Domain=..example.com", "b=2; Domain=.", "c=3; Domain=a..example.com", "d=4; Domain=exa mple.com",
      "e=5; Domain="},
     {{"www.example.com", "/update/x", "e=5"}, {"sub.www.example.com", "/update/x", ""}}},
    {"an address has no names below it: its cookies are for it alone",
     {"a=1", "b=2; Domain=127.0.0.1", "c=3; Domain=0.0.1", "d=4; Domain=.0.0.1"},
     {{"127.0.0.1", "/update/x", "a=1; b=2"}, {"10.0.0.1", "/update/x", ""}},
     "127.0.0.1"},
    {"an IPv6 address, without its brackets",
     {"a=1", "b=2; Domain=::1"},
     {{"::1", "/update/x", "a=1; b=2"}, {"::2", "/update/x", ""}},
     "::1"},

    // Path
    {"without Path, the request's folder with its last slash",
     {"a=1"},
     {{"www.example.com", "/update/Main.exe", "a=1"}, {"www.example.com", "/update/sub/x", "a=1"},
      {"www.example.com", "/update", ""}, {"www.example.com", "/other/x", ""}}},
    {"the default from a file at the top, and from a target with a query",
     {"a=1"},
     {{"www.example.com", "/x", "a=1"}},
     "www.example.com",
     "/Update.ini?from=/update/sub/"},
    {"Path takes itself and what is below it, not a longer name; a query is no part of the path",
     {"a=1; Path=/update", "b=2; Path=/update/"},
     {{"www.example.com", "/update", "a=1"}, {"www.example.com", "/update/x", "b=2; a=1"},
      {"www.example.com", "/updates", ""}, {"www.example.com", "/update?x=/y", "a=1"}}},
    {"a Path that does not begin with '/' stands for the default",
     {"a=1; Path=update", "b=2; Path="},
     {{"www.example.com", "/update/x", "a=1; b=2"}, {"www.example.com", "/x", ""}}},

    // Secure
    {"a Secure cookie goes only over https; the others go over both",
     {"s=1; Path=/; Secure", "p=2; Path=/", "t=3; Path=/; SECURE=no"},
     {{"www.example.com", "/x", "p=2"}, {"www.example.com", "/x", "s=1; p=2; t=3", true}}},

    // Order and replacement
    {"longer paths first, otherwise in the order set",
     {"b=1; Path=/", "a=2; Path=/update/x", "c=3; Path=/update", "d=4; Path=/"},
     {{"www.example.com", "/update/x", "a=2; c=3; b=1; d=4"}}},
    {"the same name, domain and path replace the cookie, which goes last; another path does not",
     {"a=1; Path=/", "b=2; Path=/", "a=3; Path=/", "b=4; Path=/update/"},
     {{"www.example.com", "/update/x", "b=4; b=2; a=3"}}},

    // Expiry
    {"an expired cookie removes the one it names and is not kept itself",
     {"a=1; Path=/", "a=1; Path=/update/", "b=2; Path=/", "a=; Path=/; Expires=Sat, 01 Jan 2000 00:00:00 GMT",
      "b=; Path=/; Max-Age=0", "c=3; Path=/; Max-Age=-1", "d=4; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
     {{"www.example.com", "/update/x", "a=1"}}},
    {"the dates cookies write, each kept until it passes",
     {"a=1; Path=/; Expires=Wed, 01 Jan 2031 00:00:00 GMT", "b=2; Path=/; expires=Wednesday, 01-Jan-31 00:00:00 GMT",
      "c=3; Path=/; Expires=Wed Jan  1 00:00:00 2031", "d=4; Path=/; Expires=Saturday, 01-Jan-00 00:00:00 GMT",
      "e=5; Path=/; Expires=Sat Jan  1 00:00:00 2000", "f=6; Path=/; Expires=Fri, 31 May 2024 23:59:59 GMT",
      "g=7; Path=/; Expires=Tuesday, 01-Jan-69 00:00:00 GMT", "h=8; Path=/; Expires=Thursday, 01-Jan-70 00:00:00 GMT"},
     {{"www.example.com", "/x", "a=1; b=2; c=3; g=7"}}},
    {"an Expires or Max-Age that cannot be read is passed over: the cookie is kept",
     {"a=1; Path=/; Expires=never", "b=2; Path=/; Expires=Wed, 30 Feb 2000 00:00:00 GMT", "c=3; Path=/; Max-Age=soon",
      "d=4; Path=/; Max-Age=", "e=5; Path=/; Max-Age=99999999999999999999999"},
     {{"www.example.com", "/x", "a=1; b=2; c=3; d=4; e=5"}}},
    {"of two expiries, the one given last counts",
     {"a=1; Path=/; Expires=Sat, 01 Jan 2000 00:00:00 GMT; Max-Age=3600"},
     {{"www.example.com", "/x", "a=1"}}},

    // Bad input
    {"a value without '=' or without a name sets nothing",
     {"novalue", "=v", "", ";a=1", "  ; Path=/"},
     {{"www.example.com", "/update/x", ""}}},
    {"blanks around names and values go; the value keeps its '=', its commas and its quotes",
     {"  a = 1 ;  Path = / ", "b=x=y, c=z; Path=/", "d=\"q\"; Path=/", "e=; Path=/"},
     {{"www.example.com", "/x", "a=1; b=x=y, c=z; d=\"q\"; e="}}},
    {"attributes in any case; those not understood, HttpOnly and SameSite change nothing",
     {"a=1; PATH=/; HttpOnly; SameSite=Strict; Foo=bar; ; Comment"},
     {{"www.example.com", "/x", "a=1"}}},
};

TEST_F(CookieJarTest, TakesAndSendsCookiesByTheirRules) {
    // A fresh jar for each case keeps one case's cookies out of the next case's headers while
    // sharing the fixture's clock.
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.rule);
        THttpCookieJar fresh{[this] { return now; }};
        fresh.Store(c.setCookies, c.from, c.fromPath);
        // An expected empty string means the request carries no cookie at all.
        for (const TRequest& r : c.then)
            EXPECT_EQ(fresh.CookieHeader(r.secure, r.host, r.path), r.cookie) << (r.secure ? "https://" : "http://")
                                                                               << r.host << r.path;
    }
}

TEST_F(CookieJarTest, ACookieGoesUntilItsExpiryPassesOnTheJarsClock) {
    // At 12:00, a's Max-Age of 60 puts its expiry at 12:01:00, b's Expires puts it at 12:02:00,
    // and c has neither, so it lasts as long as the jar.
    jar.Store({"a=1; Path=/; Max-Age=60", "b=2; Path=/; Expires=Sat, 01 Jun 2024 12:02:00 GMT", "c=3; Path=/"},
              "www.example.com", "/");
    // 12:01:00 is exactly a's expiry, and a cookie is dropped only once its expiry has passed.
    now += 60s;
    EXPECT_EQ(jar.CookieHeader(false, "www.example.com", "/x"), "a=1; b=2; c=3") << "at its expiry, still there";
    // 12:01:01 is past a's expiry, so only a goes.
    now += 1s;
    EXPECT_EQ(jar.CookieHeader(false, "www.example.com", "/x"), "b=2; c=3");
    // 12:02:01 is past b's expiry.
    now += 1min;
    EXPECT_EQ(jar.CookieHeader(false, "www.example.com", "/x"), "c=3") << "a session cookie lasts as long as the jar";
    // Max-Age counts from the answer that set it.
    jar.Store({"a=1; Path=/; Max-Age=10"}, "www.example.com", "/");
    // Stored at 12:02:01, a expires at 12:02:11, which is now, so it is still sent; it follows c
    // because both have Path / and a was set later.
    now += 10s;
    EXPECT_EQ(jar.CookieHeader(false, "www.example.com", "/x"), "c=3; a=1");
}

// Set-Cookie values PREFIX<from> ... PREFIX<to - 1>=v with attributes.
std::vector<std::string> Named(const std::string& prefix, int from, int to, const std::string& attributes = "; Path=/") {
    std::vector<std::string> values;
    for (int i = from; i < to; ++i) values.push_back(prefix + std::to_string(i) + "=v" + attributes);
    return values;
}

// The Cookie header's pairs for PREFIX<from> ... PREFIX<to - 1>.
std::string Pairs(const std::string& prefix, int from, int to) {
    std::string pairs;
    // The separator goes only between pairs, so Pairs("c", 0, 2) is "c0=v; c1=v" and an empty
    // range gives "".
    for (int i = from; i < to; ++i) pairs += (pairs.empty() ? "" : "; ") + prefix + std::to_string(i) + "=v";
    return pairs;
}

// Appends b to a copy of a, so the ten unreadable values come before the readable ones in the
// first step's answer.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(CookieJarTest, BoundsWhatAnAnswerSetsWhatTheJarHoldsAndWhatARequestCarries) {
    // Each answer in turn, and what a request to /a/x after it carries: longer paths first, at most 150.
    const struct {
        const char* rule;
        std::vector<std::string> answer;
        std::string sent;
    } steps[] = {
        {"50 cookies of an answer are taken, the first ones that can be read",
         std::vector<std::string>(10, "unreadable") + Named("c", 0, 60), Pairs("c", 0, 50)},
        {"a second answer", Named("d", 0, 50), Pairs("c", 0, 50) + "; " + Pairs("d", 0, 50)},
        {"a third", Named("e", 0, 50), Pairs("c", 0, 50) + "; " + Pairs("d", 0, 50) + "; " + Pairs("e", 0, 50)},
        {"the jar holds 180: of these 30 are kept; they go first, and 150 go in all", Named("f", 0, 50, "; Path=/a"),
         Pairs("f", 0, 30) + "; " + Pairs("c", 0, 50) + "; " + Pairs("d", 0, 50) + "; " + Pairs("e", 0, 20)},
        {"a full jar replaces and removes cookies it holds, but takes no new one",
         {"c0=new; Path=/", "g0=v; Path=/", "f30=v; Path=/a", "f0=; Path=/a; Max-Age=0"},
         Pairs("f", 1, 30) + "; " + Pairs("c", 1, 50) + "; " + Pairs("d", 0, 50) + "; " + Pairs("e", 0, 22)},
        {"once cookies are removed, new ones have room again", Named("d", 0, 48, "; Path=/; Max-Age=0") + Named("h", 0, 2),
         Pairs("f", 1, 30) + "; " + Pairs("c", 1, 50) + "; " + Pairs("d", 48, 50) + "; " + Pairs("e", 0, 50) +
             "; c0=new; h0=v; h1=v"},
    };
    // The steps share the fixture's jar and build on one another. After three steps the jar holds
    // 150 cookies. The fourth step keeps f0 to f29, reaching 180, and of those 180 the header
    // carries 150: f's longer path /a first, then c, d and e0 to e19. In the fifth step c0 is
    // replaced and moves to the end, while g0 and f30 are refused. f0 is then removed, leaving
    // 179, and the header stays at 150. In the sixth step 48 d cookies go, leaving 131, so h0 and
    // h1 fit, giving 133, all sent.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.rule);
        // Every answer names its own Path, so the request path /a/x gives no default here.
        jar.Store(step.answer, "www.example.com", "/a/x");
        EXPECT_EQ(jar.CookieHeader(false, "www.example.com", "/a/x"), step.sent);
    }

    SCOPED_TRACE("expired cookies take no place in a full jar");
    THttpCookieJar full{[this] { return now; }};
    // Four answers of 45 fill this jar to 180, each cookie with Max-Age=60.
    for (int i = 0; i < 4; ++i) full.Store(Named("x", i * 45, i * 45 + 45, "; Path=/; Max-Age=60"), "www.example.com", "/");
    full.Store({"y=v; Path=/y"}, "www.example.com", "/");
    // A kept y with Path /y would lead this header because its path is longer than /, so a header
    // that starts with x0 shows y was refused.
    EXPECT_EQ(full.CookieHeader(false, "www.example.com", "/y/x").substr(0, 4), "x0=v") << "full: y was not taken";
    // At 61 seconds all 180 have expired, and expired cookies take no place, so y is taken and is
    // the only cookie left to send.
    now += 61s;
    full.Store({"y=v; Path=/y"}, "www.example.com", "/");
    EXPECT_EQ(full.CookieHeader(false, "www.example.com", "/y/x"), "y=v");
}

TEST_F(CookieJarTest, TheCookieHeaderStopsAtTheFirstCookieThatWouldMakeItLongerThan8190Bytes) {
    // "a=" + 4000 bytes, "; ", "b=" + rest: exactly 8,190 bytes, then one more.
    const std::string a(4000, 'a');
    // Two runs: one where the header reaches the bound exactly and one where it would pass it by a
    // byte.
    for (const std::size_t extra : {0, 1}) {
        SCOPED_TRACE(extra ? "a byte too long" : "exactly at the bound");
        THttpCookieJar fresh{[this] { return now; }};
        // The header is "a=" plus 4,000 bytes (4,002), then "; " (2) and "b=" (2), which leaves
        // 8,190 − 4,006 = 4,184 bytes of b's value for a total of exactly 8,190; with extra 1 the
        // total would be 8,191, so b is left out.
        const std::string b(8190 - (2 + a.size() + 2 + 2) + extra, 'b');
        fresh.Store({"a=" + a + "; Path=/", "b=" + b + "; Path=/", "c=1; Path=/"}, "www.example.com", "/");
        // c=1 would fit after a alone, but the header stops at b, so c is never sent in either
        // run.
        EXPECT_EQ(fresh.CookieHeader(false, "www.example.com", "/x"),
                  extra ? "a=" + a : "a=" + a + "; b=" + b) << "and the small cookie after it does not go either";
    }
}

}  // namespace
