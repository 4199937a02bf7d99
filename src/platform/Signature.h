#pragma once
// Ed25519 signatures (OpenSSL's); keys and signatures are written in base64 (base/Base64.h).
#include <cstddef>
#include <string>

namespace Ed25519 {

inline constexpr std::size_t PublicKeySize = 32;
inline constexpr std::size_t SignatureSize = 64;

// True when signature is publicKey's signature of message; false for any other bytes, sizes included.
bool Verify(const std::string& publicKey, const std::string& message, const std::string& signature);

struct TKeyPair {
    std::string privateKeyPem;  // PKCS #8 PEM text: keep it secret
    std::string publicKey;      // 32 bytes
};
TKeyPair Generate();

// The signature (64 bytes) of message by the private key in PEM text. Raises Exception when the text
// holds no Ed25519 private key.
std::string Sign(const std::string& privateKeyPem, const std::string& message);
// The public key (32 bytes) of the private key in PEM text. Raises Exception like Sign.
std::string PublicKeyOf(const std::string& privateKeyPem);

}  // namespace Ed25519
