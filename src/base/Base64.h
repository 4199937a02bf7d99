#pragma once
// Base64 (RFC 4648's standard alphabet, with padding), the text that keys and signatures are written
// in: in Update.ini, in the build's settings and in what zelvor-sign prints.
#include <optional>
#include <string>

// The text of bytes, padded with "=" to a multiple of four characters.
std::string Base64Encode(const std::string& bytes);

// The bytes of plain base64 text; nothing when the text is not that. Taken as the program has always
// taken it: no blank, line break or character outside the alphabet anywhere; "=" only as the last
// one or two characters of a text whose length is a multiple of four; the padding itself may be left
// out ("QQ" is "A"), and bits of the last character beyond the last whole byte are ignored.
std::optional<std::string> Base64Decode(const std::string& text);
