/*
 * Makes Ed25519 key pairs, signs messages and derives public keys through OpenSSL, with private
 * keys passed around as PEM text and public keys and signatures as raw byte strings. Every OpenSSL
 * object is held by a unique_ptr whose deleter frees it, so each throw on a failed step releases
 * what was made so far. Sign and PublicKeyOf both go through ReadPrivateKey first. Each failure
 * throws Exception.
 */
#include "platform/Signature.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/SysUtils.h"

namespace {

// One deleter, overloaded by pointer type, serves all three unique_ptr aliases below.
struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Context = std::unique_ptr<EVP_MD_CTX, Free>;
using Bio = std::unique_ptr<BIO, Free>;

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Key ReadPrivateKey(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // A PEM that parses as some other key type is refused here as well, so Sign never signs with a
    // non-Ed25519 key.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) throw Exception("not an Ed25519 private key");
    return key;
}

std::string RawPublicKey(EVP_PKEY* key) {
    std::string raw(Ed25519::PublicKeySize, '\0');
    std::size_t size = raw.size();
    // size goes in as the room and comes back as the key's length; a key of any other length than
    // PublicKeySize is refused.
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
        size != raw.size())
        throw Exception("the public key could not be read");
    return raw;
}

}  // namespace

namespace Ed25519 {

TKeyPair Generate() {
    const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    const Bio bio(BIO_new(BIO_s_secmem()));
    if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw Exception("no key pair could be made");
    char* pem = nullptr;
    // pem points into the BIO's own bytes, which are not NUL-terminated, so the string is built
    // from the returned length before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &pem);
    return {std::string(pem, static_cast<std::size_t>(size)), RawPublicKey(key.get())};
}

std::string Sign(const std::string& privateKeyPem, const std::string& message) {
    const Key key = ReadPrivateKey(privateKeyPem);
    const Context context(EVP_MD_CTX_new());
    std::string signature(SignatureSize, '\0');
    std::size_t size = signature.size();
    // No digest is named: Ed25519 hashes internally and takes the whole message in one
    // EVP_DigestSign call. Any length other than SignatureSize counts as a failure.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, Bytes(message),
                       message.size()) != 1 ||
        size != SignatureSize)
        throw Exception("the signature could not be made");
    return signature;
}

std::string PublicKeyOf(const std::string& privateKeyPem) { return RawPublicKey(ReadPrivateKey(privateKeyPem).get()); }

}  // namespace Ed25519
