/*
 * Reads the host and optional port of a URL authority. ParseUrlAuthority splits off the port,
 * checks a plain host byte by byte and passes a bracketed host to ReadIPv6Address. ReadIPv6Address
 * reads the groups on each side of a "::" and may take a dotted IPv4 tail through ReadIPv4Into.
 * Every failure raises an EHttpError whose message quotes none of the input.
 */
#include "core/http/UrlAuthority.h"

#include <algorithm>

#include "core/http/HttpTypes.h"

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal parts of 0 to 255, each without leading zeros, appended to out.
bool ReadIPv4Into(const std::string& text, std::vector<unsigned char>& out) {
    int octets = 0;
    std::size_t at = 0;
    for (;;) {
        std::size_t n = 0;
        while (at + n < text.size() && text[at + n] >= '0' && text[at + n] <= '9') ++n;
        // Each part needs one to three digits and no leading zero, so "01" and "1234" fail and "0"
        // passes; three digits at most also keeps stoi from overflowing.
        if (n == 0 || n > 3 || (n > 1 && text[at] == '0')) return false;
        const int value = std::stoi(text.substr(at, n));
        if (value > 255) return false;
        out.push_back(static_cast<unsigned char>(value));
        ++octets;
        at += n;
        if (at == text.size()) return octets == 4;
        // After the fourth part only the end may follow, so "1.2.3.4.5" fails here; a trailing dot
        // fails at the next, empty, part.
        if (text[at++] != '.' || octets == 4) return false;
    }
}

}  // namespace

std::optional<std::array<unsigned char, 16>> ReadIPv6Address(const std::string& text) {
    // The zone starts at the first '%'. It is checked, but it is never part of the bytes.
    const std::size_t percent = text.find('%');
    const std::string address = text.substr(0, percent);
    if (percent != std::string::npos) {
        const std::string zone = text.substr(percent + 1);
        if (zone.empty() || std::any_of(zone.begin(), zone.end(), [](unsigned char c) { return c <= 0x20 || c >= 0x7F; }))
            return std::nullopt;
    }
    // The groups on either side of the one "::" (a second one leaves an empty group), or of the
    // whole address without one.
    const auto groups = [](const std::string& side, bool last, std::vector<unsigned char>& out) {
        // An empty side is what lies before a leading "::" or after a trailing one, as in "::1" or
        // "1::", and it adds no bytes.
        if (side.empty()) return true;
        std::size_t at = 0;
        for (;;) {
            const std::size_t end = std::min(side.find(':', at), side.size());
            const std::string group = side.substr(at, end - at);
            // Only the last group of the last side may be dotted, and it gives four bytes in place
            // of two groups; a dotted group anywhere else fails the hex check.
            if (last && end == side.size() && group.find('.') != std::string::npos) return ReadIPv4Into(group, out);
            if (group.empty() || group.size() > 4) return false;
            unsigned value = 0;
            for (const char c : group) {
                const int digit = HexDigit(c);
                if (digit < 0) return false;
                value = value * 16 + static_cast<unsigned>(digit);
            }
            out.push_back(static_cast<unsigned char>(value >> 8));
            out.push_back(static_cast<unsigned char>(value & 0xFF));
            if (end == side.size()) return true;
            at = end + 1;
        }
    };
    std::vector<unsigned char> head, tail;
    const std::size_t gap = address.find("::");
    if (gap == std::string::npos) {
        if (!groups(address, true, head) || head.size() != 16) return std::nullopt;
    } else {
        if (!groups(address.substr(0, gap), false, head) || !groups(address.substr(gap + 2), true, tail) ||
            head.size() + tail.size() > 14)
            return std::nullopt;
        // The limit of 14 makes "::" stand for at least one zero group, and a second "::" leaves
        // an empty group that fails. For "fe80::1", head {fe,80} is padded with zeros to 14 bytes
        // and tail {00,01} follows.
        head.resize(16 - tail.size(), 0);
        head.insert(head.end(), tail.begin(), tail.end());
    }
    std::array<unsigned char, 16> bytes{};
    std::copy(head.begin(), head.end(), bytes.begin());
    return bytes;
}

TUrlAuthority ParseUrlAuthority(const std::string& authority) {
    TUrlAuthority result;
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) throw EHttpError("has a [ without its ]");
        result.Host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') throw EHttpError("has something after its IPv6 address that is no port");
        if (!after.empty()) portText = after.substr(1);
        if (!ReadIPv6Address(result.Host)) throw EHttpError("has a host in brackets that is no IPv6 address");
        result.Bracketed = true;
    } else {
        // Without brackets the first ':' ends the host, so "::1" leaves an empty host and fails as
        // naming none.
        const std::size_t colon = authority.find(':');
        result.Host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
        for (const unsigned char c : result.Host)
            if (c <= 0x20 || c >= 0x7F || c == '@' || c == '\\' || c == '[' || c == ']')
                throw EHttpError("has a host name that is not valid");
    }
    if (result.Host.empty()) throw EHttpError("names no host");
    if (!portText.empty()) {
        // The five-digit cap keeps stoi within range before the bounds check; "00080" passes as
        // 80.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos || std::stoi(portText) < 1 ||
            std::stoi(portText) > 65535)
            throw EHttpError("has a port that is not a number from 1 to 65535");
        result.Port = static_cast<std::uint16_t>(std::stoi(portText));
    }
    return result;
}
