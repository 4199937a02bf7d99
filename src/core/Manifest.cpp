#include "core/Manifest.h"

#include <algorithm>
#include <cctype>

#include "base/Base64.h"
#include "platform/Signature.h"
#include "base/SysUtils.h"

namespace {

// A version line first, so that these bytes can never be mistaken for a signed text of another kind.
const char* const kCanonicalHeader = "ZelvorUpdate manifest 1\n";

bool IsDigest(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

[[noreturn]] void NotSigned(const std::string& reason) {
    throw Exception("Update.ini is not signed correctly: " + reason);
}

}  // namespace

std::string EntryKey(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::string EntryValue(const std::string& entry) { return entry.substr(entry.find('=') + 1); }

TKeyMatcher::TKeyMatcher(const std::vector<std::string>& files) : FFollowing(files.size(), npos) {
    FNext.reserve(files.size());
    // From the end, so that each name ends up at its first file, each file pointing at the next.
    for (std::size_t i = files.size(); i-- > 0;) {
        auto [it, added] = FNext.try_emplace(LowerCase(EntryKey(files[i])), i);
        if (!added) {
            FFollowing[i] = it->second;
            it->second = i;
        }
    }
}

std::size_t TKeyMatcher::Next(const std::string& key) {
    const auto it = FNext.find(LowerCase(key));
    if (it == FNext.end() || it->second == npos) return npos;
    const std::size_t file = it->second;
    it->second = FFollowing[file];
    return file;
}

std::vector<std::string> MatchDigests(const std::vector<std::string>& files, const std::vector<std::string>& digests) {
    std::vector<std::string> matched(files.size());
    if (digests.empty()) return matched;
    TKeyMatcher waiting(files);
    for (const std::string& entry : digests) {
        const std::string key = EntryKey(entry);
        const std::string digest = EntryValue(entry);
        if (!IsDigest(digest))
            throw Exception("Update.ini: the [SHA256] entry \"" + key + "\" is not 64 hex digits");
        const std::size_t file = waiting.Next(key);
        if (file == TKeyMatcher::npos)
            throw Exception("Update.ini: the [SHA256] entry \"" + key + "\" belongs to no [HTTP] entry");
        matched[file] = LowerCase(digest);
    }
    return matched;
}

std::vector<bool> MatchExecutables(const std::vector<std::string>& files, const std::vector<std::string>& executables) {
    std::vector<bool> matched(files.size(), false);
    if (executables.empty()) return matched;
    TKeyMatcher waiting(files);
    for (const std::string& entry : executables) {
        const std::string key = EntryKey(entry);
        if (EntryValue(entry) != "1") throw Exception("Update.ini: the [Executable] entry \"" + key + "\" is not 1");
        const std::size_t file = waiting.Next(key);
        if (file == TKeyMatcher::npos)
            throw Exception("Update.ini: the [Executable] entry \"" + key + "\" belongs to no [HTTP] entry");
        matched[file] = true;
    }
    return matched;
}

std::string CanonicalManifest(const std::vector<std::string>& files, const std::vector<std::string>& fileDigests,
                              const std::vector<bool>& executables) {
    std::string text = kCanonicalHeader;
    for (std::size_t i = 0; i < files.size(); ++i) text += fileDigests[i] + " " + files[i] + "\n";
    // The programs only where the manifest names some: a manifest without them is signed as it
    // always was, and one with them can neither lose nor gain a mark without the signature failing.
    // "executable" is no 64 hex digits, so these lines cannot be taken for a file's.
    for (std::size_t i = 0; i < executables.size() && i < files.size(); ++i)
        if (executables[i]) text += "executable " + std::to_string(i + 1) + "\n";
    return text;
}

void CheckManifestSignature(const std::string& publicKey, const std::vector<std::string>& files,
                            const std::vector<std::string>& fileDigests,
                            const std::vector<std::string>& signatureEntries,
                            const std::vector<bool>& executables) {
    const std::optional<std::string> key = Base64Decode(publicKey);
    if (!key || key->size() != Ed25519::PublicKeySize)
        NotSigned("the program's public key is not 32 bytes of base64");
    std::vector<std::string> signatures;
    for (const std::string& entry : signatureEntries)
        if (SameText(EntryKey(entry), SignatureEntryName)) signatures.push_back(EntryValue(entry));
    if (signatures.empty()) NotSigned(std::string("it has no [Signature] entry ") + SignatureEntryName);
    if (signatures.size() > 1) NotSigned(std::string("it has more than one [Signature] entry ") + SignatureEntryName);
    const std::optional<std::string> signature = Base64Decode(signatures[0]);
    if (!signature || signature->size() != Ed25519::SignatureSize)
        NotSigned("the signature is not 64 bytes of base64");
    for (std::size_t i = 0; i < files.size(); ++i)
        if (fileDigests[i].empty()) NotSigned("the [HTTP] entry \"" + EntryKey(files[i]) + "\" has no [SHA256] digest");
    if (!Ed25519::Verify(*key, CanonicalManifest(files, fileDigests, executables), *signature))
        NotSigned("the signature does not match this program's key");
}
