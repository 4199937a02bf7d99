#include "platform/Digest.h"

#include <openssl/evp.h>

#include "base/SysUtils.h"

TSha256::TSha256() : FContext(EVP_MD_CTX_new()) {
    if (!FContext || EVP_DigestInit_ex(FContext, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(FContext);
        throw Exception("SHA-256 is not available");
    }
}

TSha256::~TSha256() { EVP_MD_CTX_free(FContext); }

void TSha256::Reset() {
    if (EVP_DigestInit_ex(FContext, EVP_sha256(), nullptr) != 1) throw Exception("SHA-256 failed");
}

void TSha256::Update(const char* data, std::size_t size) {
    if (EVP_DigestUpdate(FContext, data, size) != 1) throw Exception("SHA-256 failed");
}

std::string TSha256::HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(FContext, digest, &length) != 1) throw Exception("SHA-256 failed");
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}
