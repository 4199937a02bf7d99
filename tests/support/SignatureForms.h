#pragma once
// Another form of an Ed25519 signature that a check must refuse.
#include <string>

// signature (64 bytes) with L, the group's order, added to its S: the same point arithmetic, but
// not the signature's one form. S < L < 2^253, so S + L fits in its 32 bytes.
inline std::string WithOrderAddedToS(const std::string& signature) {
    static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    std::string other = signature;
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<unsigned char>(other[32 + i]) + order[i] + carry;
        other[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    return other;
}
