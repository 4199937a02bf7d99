#include "core/Manifest.h"

#include <algorithm>
#include <cctype>

#include "base/Base64.h"
#include "platform/Signature.h"
#include "base/SysUtils.h"

namespace {

// A version line first, so that these bytes can never be mistaken for a signed text of another kind.
const char* const kCanonicalHeader = "ZelvorUpdate manifest 1\n";

[[noreturn]] void NotSigned(const std::string& reason) {
    throw Exception("Update.ini is not signed correctly: " + reason);
}

}  // namespace

std::string EntryKey(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

std::string EntryValue(std::string_view entry) {
    const std::size_t equals = entry.find('=');
    return equals == std::string_view::npos ? std::string(entry) : std::string(entry.substr(equals + 1));
}

namespace {

constexpr std::uint32_t npos32 = static_cast<std::uint32_t>(-1);

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view KeyOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool SameKey(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::uint64_t KeyHash(std::string_view key) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a, over the lower-case bytes
    for (const char c : key) hash = (hash ^ static_cast<unsigned char>(LowerAscii(c))) * 1099511628211ull;
    return hash;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool IsHexDigest(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return HexValue(c) >= 0; });
}

TKeyMatcher::TKeyMatcher(const TCompactStrings& files) : FFiles(files), FFollowing(files.size(), npos32) {
    if (files.size() >= npos32) throw Exception("Update.ini: it lists too many files");
    std::size_t slots = 16;
    while (slots < 2 * files.size()) slots *= 2;
    FFirst.assign(slots, 0);
    FNext.assign(slots, npos32);
    // From the end, so that each name ends up at its first file, each file pointing at the next.
    for (std::size_t i = files.size(); i-- > 0;) {
        const std::size_t slot = Slot(KeyOf(files[i]));
        if (FFirst[slot] != 0) FFollowing[i] = FNext[slot];
        FFirst[slot] = static_cast<std::uint32_t>(i + 1);
        FNext[slot] = static_cast<std::uint32_t>(i);
    }
}

std::size_t TKeyMatcher::Slot(std::string_view key) const {
    const std::size_t mask = FFirst.size() - 1;
    for (std::size_t slot = static_cast<std::size_t>(KeyHash(key)) & mask;; slot = (slot + 1) & mask)
        if (FFirst[slot] == 0 || SameKey(KeyOf(FFiles[FFirst[slot] - 1]), key)) return slot;
}

std::size_t TKeyMatcher::Next(std::string_view key) {
    const std::size_t slot = Slot(key);
    if (FFirst[slot] == 0 || FNext[slot] == npos32) return npos;
    const std::size_t file = FNext[slot];
    FNext[slot] = FFollowing[file];
    return file;
}

TFileDigests::TFileDigests(const std::vector<std::string>& hex) : FCount(hex.size()) {
    for (std::size_t i = 0; i < hex.size(); ++i)
        if (!hex[i].empty()) Set(i, hex[i]);
}

TFileDigests::TFileDigests(std::initializer_list<std::string_view> hex) : FCount(hex.size()) {
    std::size_t i = 0;
    for (const std::string_view digest : hex) {
        if (!digest.empty()) Set(i, digest);
        ++i;
    }
}

std::string TFileDigests::operator[](std::size_t file) const {
    if (!Has(file)) return {};
    static const char digits[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
        hex[2 * i] = digits[FBytes[file][i] >> 4];
        hex[2 * i + 1] = digits[FBytes[file][i] & 15];
    }
    return hex;
}

void TFileDigests::Set(std::size_t file, std::string_view hex) {
    if (FBytes.empty()) {
        FBytes.resize(FCount);
        FHas.resize(FCount, false);
    }
    for (std::size_t i = 0; i < 32; ++i)
        FBytes[file][i] = static_cast<unsigned char>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
    FHas[file] = true;
}

std::vector<std::string> TFileDigests::Strings() const {
    std::vector<std::string> hex;
    hex.reserve(FCount);
    for (std::size_t i = 0; i < FCount; ++i) hex.push_back((*this)[i]);
    return hex;
}

void TDigestMatch::Add(std::string_view key, std::string_view digest) {
    if (!IsHexDigest(digest))
        throw Exception("Update.ini: the [SHA256] entry \"" + std::string(key) + "\" is not 64 hex digits");
    const std::size_t file = FWaiting.Next(key);
    if (file == TKeyMatcher::npos)
        throw Exception("Update.ini: the [SHA256] entry \"" + std::string(key) + "\" belongs to no [HTTP] entry");
    FDigests.Set(file, digest);
}

TFileDigests MatchDigests(const TCompactStrings& files, const TCompactStrings& digests) {
    if (digests.empty()) return TFileDigests(files.size());
    TDigestMatch match(files);
    for (const std::string_view entry : digests) {
        const std::size_t equals = entry.find('=');
        match.Add(entry.substr(0, equals), equals == std::string_view::npos ? entry : entry.substr(equals + 1));
    }
    return match.Take();
}

std::vector<bool> MatchExecutables(const TCompactStrings& files, const TCompactStrings& executables) {
    std::vector<bool> matched(files.size(), false);
    if (executables.empty()) return matched;
    TKeyMatcher waiting(files);
    for (const std::string_view entry : executables) {
        const std::string key = EntryKey(entry);
        if (EntryValue(entry) != "1") throw Exception("Update.ini: the [Executable] entry \"" + key + "\" is not 1");
        const std::size_t file = waiting.Next(key);
        if (file == TKeyMatcher::npos)
            throw Exception("Update.ini: the [Executable] entry \"" + key + "\" belongs to no [HTTP] entry");
        matched[file] = true;
    }
    return matched;
}

std::string CanonicalManifest(const TCompactStrings& files, const TFileDigests& fileDigests,
                              const std::vector<bool>& executables) {
    std::string text = kCanonicalHeader;
    for (std::size_t i = 0; i < files.size(); ++i) text.append(fileDigests[i]).append(" ").append(files[i]).append("\n");
    // The programs only where the manifest names some: a manifest without them is signed as it
    // always was, and one with them can neither lose nor gain a mark without the signature failing.
    // "executable" is no 64 hex digits, so these lines cannot be taken for a file's.
    for (std::size_t i = 0; i < executables.size() && i < files.size(); ++i)
        if (executables[i]) text += "executable " + std::to_string(i + 1) + "\n";
    return text;
}

void CheckManifestSignature(const std::string& publicKey, const TCompactStrings& files,
                            const TFileDigests& fileDigests, const TCompactStrings& signatureEntries,
                            const std::vector<bool>& executables) {
    const std::optional<std::string> key = Base64Decode(publicKey);
    if (!key || key->size() != Ed25519::PublicKeySize)
        NotSigned("the program's public key is not 32 bytes of base64");
    std::vector<std::string> signatures;
    for (const std::string_view entry : signatureEntries)
        if (SameText(EntryKey(entry), SignatureEntryName)) signatures.push_back(EntryValue(entry));
    if (signatures.empty()) NotSigned(std::string("it has no [Signature] entry ") + SignatureEntryName);
    if (signatures.size() > 1) NotSigned(std::string("it has more than one [Signature] entry ") + SignatureEntryName);
    const std::optional<std::string> signature = Base64Decode(signatures[0]);
    if (!signature || signature->size() != Ed25519::SignatureSize)
        NotSigned("the signature is not 64 bytes of base64");
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!fileDigests.Has(i)) NotSigned("the [HTTP] entry \"" + EntryKey(files[i]) + "\" has no [SHA256] digest");
    if (!Ed25519::Verify(*key, CanonicalManifest(files, fileDigests, executables), *signature))
        NotSigned("the signature does not match this program's key");
}
