#include "platform/Signature.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdint>

#include "base/Base64.h"
#include "base/SysUtils.h"

#include "monocypher-ed25519.h"
#include "monocypher.h"

// Keys and signatures of Ed25519 with SHA-512 (RFC 8032) by Monocypher; the check is
// SignatureCheck.cpp's, as on every system. The private key is kept as OpenSSL writes it, so that a
// key made on one system signs on the other: PKCS #8 in PEM text, the 32-byte seed after a fixed
// 16-byte DER head (RFC 8410).

namespace {

const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// SEQUENCE { INTEGER 0, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING (32 bytes) } }
const std::string DerHead("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
const std::string PemBegin = "-----BEGIN PRIVATE KEY-----";
const std::string PemEnd = "-----END PRIVATE KEY-----";

// The seed of an Ed25519 private key in PEM text; raises Exception for any other text.
std::string SeedOf(const std::string& pem) {
    const std::size_t begin = pem.find(PemBegin);
    const std::size_t end = begin == std::string::npos ? begin : pem.find(PemEnd, begin + PemBegin.size());
    if (end == std::string::npos) throw Exception("not an Ed25519 private key");
    std::string body;
    for (std::size_t i = begin + PemBegin.size(); i < end; ++i)
        if (pem[i] != '\r' && pem[i] != '\n' && pem[i] != ' ' && pem[i] != '\t') body += pem[i];
    const std::optional<std::string> der = Base64Decode(body);
    if (!der || der->size() != DerHead.size() + 32 || der->compare(0, DerHead.size(), DerHead) != 0)
        throw Exception("not an Ed25519 private key");
    return der->substr(DerHead.size());
}

// The key pair of a seed: Monocypher's secret key (seed and public key, 64 bytes) and the public key.
struct TKeys {
    std::uint8_t Secret[64];
    std::uint8_t Public[32];
    ~TKeys() { crypto_wipe(Secret, sizeof Secret); }
};
void KeysOf(std::string seed, TKeys& keys) {
    // crypto_ed25519_key_pair wipes the seed it is given: it gets a copy.
    crypto_ed25519_key_pair(keys.Secret, keys.Public, reinterpret_cast<std::uint8_t*>(seed.data()));
    crypto_wipe(seed.data(), seed.size());
}

std::string PemOf(const std::string& seed) {
    const std::string text = Base64Encode(DerHead + seed);
    return PemBegin + "\n" + text + "\n" + PemEnd + "\n";
}

}  // namespace

namespace Ed25519 {

TKeyPair Generate() {
    std::string seed(32, '\0');
    if (::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(seed.data()), static_cast<ULONG>(seed.size()),
                          BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
        throw Exception("no key pair could be made");
    TKeys keys;
    KeysOf(seed, keys);
    TKeyPair pair{PemOf(seed), std::string(reinterpret_cast<const char*>(keys.Public), sizeof keys.Public)};
    crypto_wipe(seed.data(), seed.size());
    return pair;
}

std::string Sign(const std::string& privateKeyPem, const std::string& message) {
    TKeys keys;
    KeysOf(SeedOf(privateKeyPem), keys);
    std::string signature(SignatureSize, '\0');
    crypto_ed25519_sign(reinterpret_cast<std::uint8_t*>(signature.data()), keys.Secret, Bytes(message),
                        message.size());
    return signature;
}

std::string PublicKeyOf(const std::string& privateKeyPem) {
    TKeys keys;
    KeysOf(SeedOf(privateKeyPem), keys);
    return std::string(reinterpret_cast<const char*>(keys.Public), sizeof keys.Public);
}

}  // namespace Ed25519
