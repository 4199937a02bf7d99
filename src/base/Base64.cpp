/*
 * Encodes and decodes base64 with the standard alphabet. Encoding packs each group of up to three
 * bytes into 24 bits and writes four six-bit characters, padding a short last group with "=".
 * Decoding gathers six bits per character into an accumulator, hands out a byte whenever eight are
 * held, and stops at valid padding.
 */
#include "base/Base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a character of the alphabet, or -1.
int ValueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string Base64Encode(const std::string& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        // n is the count of bytes in this group, 1 to 3; only the last group can be short.
        const std::size_t n = bytes.size() - at < 3 ? bytes.size() - at : 3;
        unsigned group = 0;
        for (std::size_t i = 0; i < 3; ++i)
            group = (group << 8) | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        // A group of n bytes fills n + 1 characters and the rest are "=". For example, the one
        // byte 0x41 gives group 0x410000, whose top two sextets are 16 and 16, so the text is
        // "QQ==".
        for (std::size_t i = 0; i < 4; ++i)
            text += i <= n ? kAlphabet[(group >> (18 - 6 * i)) & 63] : '=';
    }
    return text;
}

std::optional<std::string> Base64Decode(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    unsigned bits = 0;
    int count = 0;  // bits held in bits
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const int value = ValueOf(text[i]);
        if (value < 0) {
            // Padding ends the text: one "=" as its last character, or two as its last two.
            if (text[i] != '=' || size % 4 != 0) return std::nullopt;
            if (i == size - 1 || (i == size - 2 && text[i + 1] == '=')) break;
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        // Once eight bits are held, the top eight become a byte and only the remainder (fewer than
        // 8 bits) is kept, so bits never holds more than 13.
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>((bits >> count) & 0xFF);
            bits &= (1u << count) - 1;
        }
    }
    // Leftover bits short of a byte are dropped: "QQ" yields 0x41 and leaves four zero bits
    // unused.
    return bytes;
}
