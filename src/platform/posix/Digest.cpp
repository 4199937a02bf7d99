/*
 * Incremental SHA-256 over OpenSSL's EVP interface. The constructor makes and initialises the
 * context, Update feeds it and Digest finishes it, while Reset starts a new message. Each OpenSSL
 * failure becomes an Exception.
 */
#include "platform/Digest.h"

#include <openssl/evp.h>

#include "base/SysUtils.h"

struct TSha256::TImpl {
    EVP_MD_CTX* Context = nullptr;
    ~TImpl() { EVP_MD_CTX_free(Context); }
};

TSha256::TSha256() : FImpl(std::make_unique<TImpl>()) {
    FImpl->Context = EVP_MD_CTX_new();
    if (!FImpl->Context || EVP_DigestInit_ex(FImpl->Context, EVP_sha256(), nullptr) != 1)
        throw Exception("SHA-256 is not available");
}

TSha256::~TSha256() = default;

void TSha256::Reset() {
    if (EVP_DigestInit_ex(FImpl->Context, EVP_sha256(), nullptr) != 1) throw Exception("SHA-256 failed");
}

void TSha256::Update(const char* data, std::size_t size) {
    if (EVP_DigestUpdate(FImpl->Context, data, size) != 1) throw Exception("SHA-256 failed");
}

std::array<unsigned char, 32> TSha256::Digest() {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    // Finalising ends the message, so feeding or finishing it again needs Reset first.
    if (EVP_DigestFinal_ex(FImpl->Context, digest.data(), &length) != 1 || length != digest.size())
        throw Exception("SHA-256 failed");
    return digest;
}

std::string TSha256::HexDigest() {
    const std::array<unsigned char, 32> digest = Digest();
    // Lowercase hex of the 32 bytes, 64 characters in all.
    return LowerHex(digest.data(), digest.size());
}
