#include "core/LocalName.h"

#include <algorithm>
#include <string_view>

#include "core/Manifest.h"
#include "base/SysUtils.h"

namespace {

using std::string_view;
constexpr std::size_t npos = string_view::npos;

const char* const kNotHttp = "is not an absolute http or https URL with a host";
const char* const kBadPort = "has a port that is not a number from 1 to 65535";
const char* const kUserInfo = "holds a user name or password, which the updater does not send";
const char* const kNotBelowBase = "is not below the base URL ";
const char* const kBadEscape = "has a % that is not followed by two hex digits";
const char* const kControl = "has a control character percent-encoded in its name";
const char* const kSeparator = "has a / or \\ percent-encoded in its name";
const char* const kNoFile = "names no file";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameAscii(string_view a, string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsHostByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '\\' && c != '[' && c != ']' && c != '@';
}

bool IsIpv6Byte(char c) {
    return (c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'f') || c == ':' || c == '.';
}

// The parts of a URL that decide where it leads, as the HTTP client reads them: it refuses what is
// refused here, so that a list judged whole never fails later on a URL of its own. Views into the URL.
struct TParts {
    const char* fault = nullptr;  // the first thing that makes it no URL the client can fetch
    bool userInfo = false;        // "user:password@" before the host
    bool secure = false;          // https
    string_view host;             // as written; an IPv6 literal with its brackets
    unsigned port = 0;
    string_view path;             // up to its "?" or "#"
};

TParts Parse(string_view url) {
    TParts p;
    const std::size_t schemeEnd = url.find("://");
    const string_view scheme = url.substr(0, schemeEnd == npos ? 0 : schemeEnd);
    p.secure = SameAscii(scheme, "https");
    if (schemeEnd == npos || (!p.secure && !SameAscii(scheme, "http"))) {
        p.fault = kNotHttp;
        return p;
    }
    const std::size_t authorityBegin = schemeEnd + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityBegin), url.size());
    const std::size_t pathEnd = std::min(url.find_first_of("?#", authorityEnd), url.size());
    p.path = url.substr(authorityEnd, pathEnd - authorityEnd);
    string_view hostPort = url.substr(authorityBegin, authorityEnd - authorityBegin);
    if (const std::size_t at = hostPort.rfind('@'); at != npos) {
        p.userInfo = true;
        hostPort.remove_prefix(at + 1);
    }
    string_view portText;
    if (!hostPort.empty() && hostPort[0] == '[') {
        const std::size_t close = hostPort.find(']');
        if (close == npos || close == 1 || !std::all_of(hostPort.begin() + 1, hostPort.begin() + close, IsIpv6Byte)) {
            p.fault = kNotHttp;
            return p;
        }
        const string_view after = hostPort.substr(close + 1);
        if (!after.empty() && after[0] != ':') {
            p.fault = kNotHttp;
            return p;
        }
        if (!after.empty()) portText = after.substr(1);
        p.host = hostPort.substr(0, close + 1);
    } else {
        const std::size_t colon = hostPort.find(':');
        p.host = hostPort.substr(0, colon);
        if (colon != npos) portText = hostPort.substr(colon + 1);
        if (p.host.empty() || !std::all_of(p.host.begin(), p.host.end(), IsHostByte)) {
            p.fault = kNotHttp;
            return p;
        }
    }
    // An empty port is the scheme's own, as the client takes it.
    p.port = p.secure ? 443 : 80;
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != npos) {
            p.fault = kBadPort;
            return p;
        }
        p.port = 0;
        for (char c : portText) p.port = p.port * 10 + static_cast<unsigned>(c - '0');
        if (p.port < 1 || p.port > 65535) {
            p.fault = kBadPort;
            return p;
        }
    }
    return p;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// raw percent-decoded into name; the fault where an escape is malformed or decodes to a byte that
// a name may not get from one.
const char* Decode(string_view raw, std::string& name) {
    name.clear();
    name.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            name += raw[i];
            continue;
        }
        const int high = i + 1 < raw.size() ? HexValue(raw[i + 1]) : -1;
        const int low = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
        if (high < 0 || low < 0) return kBadEscape;
        const auto c = static_cast<unsigned char>(high * 16 + low);
        if (c < 0x20 || c == 0x7F) return kControl;
        if (c == '/' || c == '\\') return kSeparator;
        name += static_cast<char>(c);
        i += 2;
    }
    return nullptr;
}

// A name that stands for a folder rather than a file in it: nothing, or a last part that is empty
// (a trailing "/") or ".".
bool NamesNoFile(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const string_view last = slash == npos ? string_view(name) : string_view(name).substr(slash + 1);
    return last.empty() || last == ".";
}

// The base as parsed, kept for the next call: a list asks with the same base for every entry.
const TParts& BaseParts(const std::string& base) {
    thread_local std::string parsed;
    thread_local TParts parts;
    if (parsed.empty() || parsed != base) {
        parsed = base;
        parts = Parse(parsed);
    }
    return parts;
}

// The local name of url, or why it has none; the caption too where withCaption says so.
TLocalName Judge(string_view url, const std::string& base, bool withCaption) {
    TLocalName result;
    const TParts parts = Parse(url);
    const TParts& baseParts = BaseParts(base);
    const bool below = !parts.fault && !baseParts.fault && parts.secure == baseParts.secure &&
                       SameAscii(parts.host, baseParts.host) && parts.port == baseParts.port &&
                       parts.path.substr(0, baseParts.path.size()) == baseParts.path;
    if (!below) {
        if (withCaption) result.caption = UrlForDisplay(std::string(url));
        if (parts.fault) result.fault = parts.fault;
        else if (parts.userInfo) result.fault = kUserInfo;
        else result.fault = kNotBelowBase + UrlForDisplay(base);
        return result;
    }
    string_view raw = parts.path.substr(baseParts.path.size());
    std::string withoutBase;  // raw without the further occurrences of the base, where it has any
    if (raw.find(base) != npos) {
        withoutBase = StringReplaceAll(std::string(raw), base, "");
        raw = withoutBase;
    }
    std::string name;
    if (raw.find('%') == npos) {
        name = raw;
    } else if (const char* fault = Decode(raw, name)) {
        if (withCaption) result.caption = raw;
        result.fault = parts.userInfo ? kUserInfo : fault;
        return result;
    }
    if (parts.userInfo) result.fault = kUserInfo;
    else if (NamesNoFile(name)) result.fault = kNoFile;
    if (withCaption) result.caption = name;
    if (result.fault.empty()) result.name = std::move(name);
    return result;
}

}  // namespace

std::string UrlForDisplay(const std::string& url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == npos) return url;
    const std::size_t authorityBegin = schemeEnd + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityBegin), url.size());
    const string_view authority = string_view(url).substr(authorityBegin, authorityEnd - authorityBegin);
    const std::size_t at = authority.rfind('@');
    if (at == npos) return url;
    const std::size_t colon = authority.find(':');
    const std::size_t user = colon < at ? colon + 1 : 0;  // the user name stays where a password follows it
    return url.substr(0, authorityBegin + user) + "***" + url.substr(authorityBegin + at);
}

TLocalName LocalNameOf(const std::string& url, const std::string& base) { return Judge(url, base, true); }

void CheckFileEntry(const std::string& entry, const std::string& base) {
    const std::size_t eq = entry.find('=');
    const string_view url = eq == npos ? string_view(entry) : string_view(entry).substr(eq + 1);
    const TLocalName local = Judge(url, base, false);
    if (!local.fault.empty())
        throw Exception("Update.ini: the [HTTP] entry \"" + EntryKey(entry) + "=" + UrlForDisplay(std::string(url)) +
                        "\" " + local.fault);
}
