#include "platform/Digest.h"

#include <windows.h>
#include <bcrypt.h>

#include "base/SysUtils.h"

namespace {

bool Succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

// A CNG hash object of the system's SHA-256 provider; Reset puts a fresh one in its place.
struct TSha256::TImpl {
    BCRYPT_ALG_HANDLE Algorithm = nullptr;
    BCRYPT_HASH_HANDLE Hash = nullptr;
    ~TImpl() {
        if (Hash) ::BCryptDestroyHash(Hash);
        if (Algorithm) ::BCryptCloseAlgorithmProvider(Algorithm, 0);
    }
};

TSha256::TSha256() : FImpl(std::make_unique<TImpl>()) {
    if (!Succeeded(::BCryptOpenAlgorithmProvider(&FImpl->Algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !Succeeded(::BCryptCreateHash(FImpl->Algorithm, &FImpl->Hash, nullptr, 0, nullptr, 0, 0)))
        throw Exception("SHA-256 is not available");
}

TSha256::~TSha256() = default;

void TSha256::Reset() {
    // A new hash object, rather than finishing the old one: the same state as a fresh TSha256.
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!Succeeded(::BCryptCreateHash(FImpl->Algorithm, &hash, nullptr, 0, nullptr, 0, 0)))
        throw Exception("SHA-256 failed");
    ::BCryptDestroyHash(FImpl->Hash);
    FImpl->Hash = hash;
}

void TSha256::Update(const char* data, std::size_t size) {
    // CNG takes a 32-bit length: a larger block goes in pieces.
    constexpr std::size_t piece = 1u << 30;
    while (size > 0) {
        const std::size_t now = size < piece ? size : piece;
        if (!Succeeded(::BCryptHashData(FImpl->Hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)),
                                        static_cast<ULONG>(now), 0)))
            throw Exception("SHA-256 failed");
        data += now;
        size -= now;
    }
}

std::array<unsigned char, 32> TSha256::Digest() {
    std::array<unsigned char, 32> digest{};
    if (!Succeeded(::BCryptFinishHash(FImpl->Hash, digest.data(), static_cast<ULONG>(digest.size()), 0)))
        throw Exception("SHA-256 failed");
    // A finished hash object takes no more data (Wine's goes on from a wrong state): what follows
    // Digest is a new digest, as after Reset.
    Reset();
    return digest;
}

std::string TSha256::HexDigest() {
    const std::array<unsigned char, 32> digest = Digest();
    return LowerHex(digest.data(), digest.size());
}
