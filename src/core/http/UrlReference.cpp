/*
 * Resolves a URL reference against a base URL. Split cuts off the fragment and breaks each URL
 * into scheme, authority, path and query. ResolveUrlReference takes each part of the target from
 * the reference or from the base, and RemoveDotSegments normalizes the paths it takes or merges.
 * The parts are then joined back into one string.
 */
#include "core/http/UrlReference.h"

#include <cctype>
#include <optional>

namespace {

// A URL reference in its parts; those absent are empty optionals, the path never is.
struct TParts {
    std::optional<std::string> scheme, authority, query;
    std::string path;
};

TParts Split(const std::string& text) {
    const std::string s = text.substr(0, text.find('#'));
    TParts parts;
    std::size_t at = 0;
    // A scheme is a letter, then letters, digits, "+", "-" or ".", up to a ":" before any "/" or "?".
    const std::size_t colon = s.find_first_of(":/?");
    // The ':' must come before any '/' or '?' and the text must start with a letter, so "a/b:c"
    // and "1x:y" have no scheme and are read as a path.
    if (colon != std::string::npos && colon > 0 && s[colon] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
        bool scheme = true;
        for (std::size_t i = 1; i < colon; ++i) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') scheme = false;
        }
        if (scheme) {
            parts.scheme = s.substr(0, colon);
            at = colon + 1;
        }
    }
    if (s.compare(at, 2, "//") == 0) {
        const std::size_t end = std::min(s.find_first_of("/?", at + 2), s.size());
        parts.authority = s.substr(at + 2, end - at - 2);
        at = end;
    }
    const std::size_t question = std::min(s.find('?', at), s.size());
    parts.path = s.substr(at, question - at);
    // A '?' with nothing after it still gives an empty query, which the result writes as a bare
    // "?".
    if (question < s.size()) parts.query = s.substr(question + 1);
    return parts;
}

// The path with its "." and ".." segments resolved: a ".." above the root stays at the root.
std::string RemoveDotSegments(std::string in) {
    std::string out;
    // Cuts from the last '/' of out; when out has no '/', as above the root, nothing is cut.
    const auto dropLastSegment = [&out] { out.erase(std::min(out.rfind('/'), out.size())); };
    while (!in.empty()) {
        if (in.compare(0, 3, "../") == 0) in.erase(0, 3);
        else if (in.compare(0, 2, "./") == 0) in.erase(0, 2);
        else if (in.compare(0, 3, "/./") == 0) in.erase(0, 2);
        else if (in == "/.") in = "/";
        else if (in.compare(0, 4, "/../") == 0) {
            in.erase(0, 3);
            dropLastSegment();
        } else if (in == "/..") {
            in = "/";
            dropLastSegment();
        } else if (in == "." || in == "..") in.clear();
        else {
            // Moves the leading '/' and one segment to out. For "/a/b/../c", out grows to "/a/b",
            // the "/../" drops "/b", then "/c" follows, giving "/a/c".
            const std::size_t end = std::min(in.find('/', 1), in.size());
            out += in.substr(0, end);
            in.erase(0, end);
        }
    }
    return out;
}

}  // namespace

std::string ResolveUrlReference(const std::string& base, const std::string& reference) {
    const TParts b = Split(base);
    const TParts r = Split(reference);
    TParts t;
    if (r.scheme) {
        t = r;
        t.path = RemoveDotSegments(r.path);
    } else {
        t.scheme = b.scheme;
        if (r.authority) {
            t.authority = r.authority;
            t.path = RemoveDotSegments(r.path);
            t.query = r.query;
        } else {
            t.authority = b.authority;
            if (r.path.empty()) {
                // The base path is taken as it stands, without dot segments removed.
                t.path = b.path;
                t.query = r.query ? r.query : b.query;
            } else {
                if (r.path[0] == '/') {
                    t.path = RemoveDotSegments(r.path);
                } else {
                    // Beside the base's last segment; a base with a host and no path stands for "/".
                    std::string merged = b.authority && b.path.empty()
                                             ? "/" + r.path
                                             : b.path.substr(0, b.path.rfind('/') + 1) + r.path;
                    t.path = RemoveDotSegments(merged);
                }
                t.query = r.query;
            }
        }
    }
    std::string url;
    if (t.scheme) url += *t.scheme + ":";
    if (t.authority) url += "//" + *t.authority;
    url += t.path;
    if (t.query) url += "?" + *t.query;
    return url;
}
