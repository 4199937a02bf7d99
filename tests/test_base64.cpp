#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/Base64.h"

namespace {

// RFC 4648's vectors, both ways, and bytes that use every bit of the alphabet's last characters.
TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\x1f\xfe", 3), "AB/+"},
        {std::string("\xff\xff\xff\x00", 4), "////AA=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.bytes), c.text);
        EXPECT_EQ(Base64Decode(c.text), std::optional<std::string>(c.bytes)) << c.text;
    }
}

// What a key or signature in Update.ini may look like and still be read, and what refuses it: as the
// program has always read them.
TEST(Base64Test, TakesAndRefusesTextAsItAlwaysHas) {
    const struct {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"Zm9vYg", "foob"},           // the padding left out
        {"Zm9vYmE", "fooba"},
        {"QQ", "A"},
        {"Q", ""},                    // a lone character makes no byte
        {"QR==", "A"},                // bits beyond the last byte are ignored
        {"Zm8", "fo"},
        {"Zm8=", "fo"},
        {"QQ=", std::nullopt},        // padding in a text that is no multiple of four
        {"QUJDRA=", std::nullopt},
        {"QUJ==", std::nullopt},
        {"=", std::nullopt},
        {"==", std::nullopt},
        {"Q===", std::nullopt},       // three padding characters
        {"====", std::nullopt},
        {"QQ==QQ==", std::nullopt},   // padding before the end
        {"Q=Q=", std::nullopt},
        {"AB=C", std::nullopt},
        {"QQ=A", std::nullopt},
        {" QQ==", std::nullopt},      // a blank, a line break
        {"QQ ==", std::nullopt},
        {"QUJD\n", std::nullopt},
        {"QUJD\r\n", std::nullopt},
        {"A-_B", std::nullopt},       // the URL alphabet's characters
        {"QUJ\x80", std::nullopt},    // a byte outside ASCII
        {"QU*D", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text), c.bytes) << '"' << c.text << '"';
}

}  // namespace
