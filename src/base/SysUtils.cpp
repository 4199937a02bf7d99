/*
 * Raises the silent abort and implements the string helpers; the case handling here touches ASCII
 * letters only.
 */
#include "base/SysUtils.h"

#include <cstring>

void Abort() { throw EAbort(); }

std::string SysErrorMessage(int error) { return std::strerror(error); }

std::string LowerCase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool SameText(const std::string& a, const std::string& b) { return LowerCase(a) == LowerCase(b); }

std::string StringReplaceAll(const std::string& s, const std::string& from, const std::string& to) {
    // An empty pattern would match at every position, so the input comes back unchanged.
    if (from.empty()) return s;
    std::string result;
    result.reserve(s.size());
    std::size_t start = 0;
    // Each search resumes after the last match, so inserted text is never searched again:
    // replacing "a" by "aa" in "aa" gives "aaaa".
    for (std::size_t at; (at = s.find(from, start)) != std::string::npos; start = at + from.size())
        result.append(s, start, at - start).append(to);
    return result.append(s, start, std::string::npos);
}

std::string TrimBlanks(const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    // The last non-blank exists because a first one was found; for " ab " first is 1 and last is
    // 2, giving "ab".
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string LowerHex(const unsigned char* data, std::size_t size) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first: byte 0xA5 gives "a5".
        text += hex[data[i] >> 4];
        text += hex[data[i] & 15];
    }
    return text;
}
