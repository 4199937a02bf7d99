#pragma once
// The authority of a URL, "host", "host:port", "[IPv6]" or "[IPv6]:port", read the same way for
// the files' URLs and for the proxies' (whose credentials come off before it), and the IP addresses
// within it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

struct TUrlAuthority {
    std::string Host;                   // an IPv6 literal without its brackets
    std::optional<std::uint16_t> Port;  // none where the authority names none ("host" and "host:")
    bool Bracketed = false;             // the host is an IPv6 literal
};

// Reads an authority. Raises EHttpError (hkFinal) saying what is wrong with it, in words that quote
// none of it: "has a [ without its ]", "has something after its IPv6 address that is no port", "has a
// host in brackets that is no IPv6 address", "has a host name that is not valid" (a blank, a control
// character, a byte beyond ASCII, '@', '\', '[' or ']'), "names no host", "has a port that is not a
// number from 1 to 65535".
TUrlAuthority ParseUrlAuthority(const std::string& authority);

// An IPv6 address as a URL writes it between brackets, as its 16 bytes: eight groups of up to four
// hex digits, a run of zero groups written "::" at most once, the last two groups possibly an IPv4
// address (without leading zeros), and a zone after '%' ("fe80::1%eth0": printable ASCII, not empty),
// which is no part of the bytes. None for anything else.
std::optional<std::array<unsigned char, 16>> ReadIPv6Address(const std::string& text);
