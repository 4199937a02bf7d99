#pragma once
// Ed25519 signatures (RFC 8032); keys and signatures are written in base64 (base/Base64.h). Every
// check is Monocypher's on every system, so that a signature gets one verdict wherever it is checked;
// keys are made and messages signed by the system's library (OpenSSL's on Linux).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace Ed25519 {

inline constexpr std::size_t PublicKeySize = 32;
inline constexpr std::size_t SignatureSize = 64;

// True when signature is publicKey's signature of message; false for any other bytes, sizes included.
// A signature has one form only: one whose S is not below the group's order is refused.
bool Verify(const std::string& publicKey, const std::string& message, const std::string& signature);

// The same check of a message given piece by piece, so that a long one is never held whole: Valid,
// after the last piece, is Verify's verdict on the pieces joined.
class TCheck {
public:
    TCheck(const std::string& publicKey, const std::string& signature);
    ~TCheck();
    TCheck(const TCheck&) = delete;
    TCheck& operator=(const TCheck&) = delete;
    TCheck(TCheck&&) noexcept;
    TCheck& operator=(TCheck&&) noexcept;

    void Add(std::string_view piece);
    // Once, after the last piece.
    bool Valid();

private:
    struct TState;
    std::unique_ptr<TState> F;
};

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
