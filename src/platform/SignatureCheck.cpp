#include "platform/Signature.h"

#include <cstdint>
#include <cstring>

#include "monocypher-ed25519.h"
#include "monocypher.h"

// The check of RFC 8032, section 5.1.7, with the message hashed as it arrives: h = SHA-512(R || A ||
// message) reduced modulo the group's order, then Monocypher's check of [S]B = R + [h]A, which refuses
// an S not below that order (a signature has one form only) and points off the curve.

namespace Ed25519 {

struct TCheck::TState {
    bool Sized = false;  // the key and the signature have their sizes; else nothing can pass
    std::uint8_t PublicKey[PublicKeySize] = {};
    std::uint8_t Signature[SignatureSize] = {};
    crypto_sha512_ctx Hash;
};

TCheck::TCheck(const std::string& publicKey, const std::string& signature) : F(std::make_unique<TState>()) {
    crypto_sha512_init(&F->Hash);
    F->Sized = publicKey.size() == PublicKeySize && signature.size() == SignatureSize;
    if (!F->Sized) return;
    std::memcpy(F->PublicKey, publicKey.data(), PublicKeySize);
    std::memcpy(F->Signature, signature.data(), SignatureSize);
    crypto_sha512_update(&F->Hash, F->Signature, 32);  // R
    crypto_sha512_update(&F->Hash, F->PublicKey, PublicKeySize);
}

TCheck::~TCheck() = default;
TCheck::TCheck(TCheck&&) noexcept = default;
TCheck& TCheck::operator=(TCheck&&) noexcept = default;

void TCheck::Add(std::string_view piece) {
    if (F->Sized) crypto_sha512_update(&F->Hash, reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
}

bool TCheck::Valid() {
    std::uint8_t hash[64], reduced[32];
    crypto_sha512_final(&F->Hash, hash);
    crypto_eddsa_reduce(reduced, hash);
    return F->Sized && crypto_eddsa_check_equation(F->Signature, F->PublicKey, reduced) == 0;
}

bool Verify(const std::string& publicKey, const std::string& message, const std::string& signature) {
    TCheck check(publicKey, signature);
    check.Add(message);
    return check.Valid();
}

}  // namespace Ed25519
