/*
 * Checks Update.ini's signature and writes the exact bytes it covers. Entries of [SHA256],
 * [Executable], the length sections and [Blocks] are paired with the [HTTP] entries by key name
 * through TKeyMatcher, giving per-file digests, marks and lengths. The canonical writers stream
 * those, with the format-2 release fields, through TPieces in pieces of about 64 KiB. Each
 * signature check gathers its [Signature] entries, makes one Ed25519 check per usable key and
 * signature, and feeds the canonical bytes once to all of them. Format 1 accepts one signature by
 * any build key; format 2 adds [Release], lengths, block indexes and signatures named by key id.
 */
#include "core/Manifest.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/Base64.h"
#include "platform/Digest.h"
#include "platform/Signature.h"
#include "base/SysUtils.h"

namespace {

// A version line first, so that these bytes can never be mistaken for a signed text of another kind.
const char* const kCanonicalHeader = "ZelvorUpdate manifest 1\n";

// The signature checks and PublicKeysOf raise their refusals through here, which gives all of them
// one prefix.
[[noreturn]] void NotSigned(const std::string& reason) {
    throw Exception("Update.ini is not signed correctly: " + reason);
}

// Text handed on in pieces of about 64 KiB as it is written: canonical bytes are some 20 MB at
// 100,000 files, which a check need never hold whole.
class TPieces {
public:
    // The reserve leaves room for one piece plus some overrun, because a piece is handed on only
    // after an append has carried the buffer past kPiece.
    explicit TPieces(const TCanonicalOut& out) : FOut(out) { FText.reserve(kPiece + 4096); }
    TPieces(const TPieces&) = delete;
    TPieces& operator=(const TPieces&) = delete;

    // Hands on the buffer only once it reaches kPiece, so every piece but the last is at least 64
    // KiB. Text appended through Text() is counted at the next <<.
    TPieces& operator<<(std::string_view text) {
        FText.append(text);
        if (FText.size() >= kPiece) Flush();
        return *this;
    }
    // Numbers go out as plain decimal without padding: 1234 is written as "1234".
    TPieces& operator<<(std::uint64_t number) { return *this << std::string_view(std::to_string(number)); }
    // After the last piece.
    void Flush() {
        // An empty buffer is skipped, so out never receives an empty piece, and a second Flush
        // hands on nothing.
        if (!FText.empty()) FOut(FText);
        FText.clear();
    }
    std::string& Text() { return FText; }  // to append to directly; handed on at the next <<

private:
    static constexpr std::size_t kPiece = 64 * 1024;
    const TCanonicalOut& FOut;
    std::string FText;
};

// Whether one of checks passes on the bytes write writes, written once for all of them; false for none.
template <class TWrite>
bool OnePasses(std::vector<Ed25519::TCheck>& checks, const TWrite& write) {
    // With no checks the bytes are never written and the answer is false, so a caller with no
    // usable signature pays nothing for a long list.
    if (checks.empty()) return false;
    // Each piece goes to every check before the next piece is made, so the canonical text is built
    // once however many checks there are.
    write([&](std::string_view piece) {
        for (Ed25519::TCheck& check : checks) check.Add(piece);
    });
    // One valid check is enough: one good signature by one known key passes.
    return std::any_of(checks.begin(), checks.end(), [](Ed25519::TCheck& check) { return check.Valid(); });
}

}  // namespace

// Without "=", find gives npos and the whole entry is the key. EntryValue then also returns the
// whole entry, so "abc" gives key "abc" and value "abc".
std::string EntryKey(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

std::string EntryValue(std::string_view entry) {
    const std::size_t equals = entry.find('=');
    return equals == std::string_view::npos ? std::string(entry) : std::string(entry.substr(equals + 1));
}

namespace {

// Marks "no file" in FNext and FFollowing. The constructor refuses lists this long, so no file
// index can equal it.
constexpr std::uint32_t npos32 = static_cast<std::uint32_t>(-1);

// Only ASCII letters are folded; every other byte must match exactly for two keys to count as the
// same.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view KeyOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool SameKey(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// Hashes the same folded bytes that SameKey compares, so names that differ only in case start at
// the same slot.
std::uint64_t KeyHash(std::string_view key) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a, over the lower-case bytes
    for (const char c : key) hash = (hash ^ static_cast<unsigned char>(LowerAscii(c))) * 1099511628211ull;
    return hash;
}

// Returns -1 for anything that is not a hex digit; IsHexDigest relies on this to accept both
// cases.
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
    // Indexes must fit in uint32 and stay below npos32, and FFirst also stores index + 1.
    if (files.size() >= npos32) throw Exception("Update.ini: it lists too many files");
    // The slot count is a power of two, at least 16 and at least twice the files: 100 files get
    // 256 slots. The table is therefore at most half full, so probing in Slot always reaches a
    // free slot, and masking replaces a modulo.
    std::size_t slots = 16;
    while (slots < 2 * files.size()) slots *= 2;
    FFirst.assign(slots, 0);
    FNext.assign(slots, npos32);
    // From the end, so that each name ends up at its first file, each file pointing at the next.
    for (std::size_t i = files.size(); i-- > 0;) {
        const std::size_t slot = Slot(KeyOf(files[i]));
        // Trace for files "a=…", "b=…", "A=…": i=2 puts A in slot s with FNext 2. Then i=0 finds s
        // held by the same name, sets FFollowing[0]=2 and FNext to 0. Next("a") then gives 0, then
        // 2, then npos.
        if (FFirst[slot] != 0) FFollowing[i] = FNext[slot];
        // FFirst needs only some file of the name for SameKey to compare against; because the walk
        // runs backwards, it ends up holding the earliest.
        FFirst[slot] = static_cast<std::uint32_t>(i + 1);
        FNext[slot] = static_cast<std::uint32_t>(i);
    }
}

std::size_t TKeyMatcher::Slot(std::string_view key) const {
    const std::size_t mask = FFirst.size() - 1;
    // Linear probing from the hash, stopping at the first free slot or at the slot whose stored
    // file has the same key.
    for (std::size_t slot = static_cast<std::size_t>(KeyHash(key)) & mask;; slot = (slot + 1) & mask)
        if (FFirst[slot] == 0 || SameKey(KeyOf(FFiles[FFirst[slot] - 1]), key)) return slot;
}

// Each call hands out the waiting file and moves on to its follower, so the Nth call for a name
// yields the Nth file of that name.
std::size_t TKeyMatcher::Next(std::string_view key) {
    const std::size_t slot = Slot(key);
    // An unknown name (free slot) and a used-up name both give npos; Next never inserts.
    if (FFirst[slot] == 0 || FNext[slot] == npos32) return npos;
    const std::size_t file = FNext[slot];
    FNext[slot] = FFollowing[file];
    return file;
}

// An empty string leaves that file without a digest, but FCount still counts it.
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
        // High nibble first, lower-case digits whatever case Set was given: byte 0xA7 becomes
        // "a7".
        hex[2 * i] = digits[FBytes[file][i] >> 4];
        hex[2 * i + 1] = digits[FBytes[file][i] & 15];
    }
    return hex;
}

void TFileDigests::Set(std::size_t file, std::string_view hex) {
    // Storage for every file is made only when the first digest arrives, so a list with none holds
    // nothing. Callers check the hex first, as TDigestMatch::Add does with IsHexDigest.
    if (FBytes.empty()) {
        FBytes.resize(FCount);
        FHas.resize(FCount, false);
    }
    for (std::size_t i = 0; i < 32; ++i)
        FBytes[file][i] = static_cast<unsigned char>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
    FHas[file] = true;
}

void TFileDigests::AppendHex(std::size_t file, std::string& text) const {
    // Appends nothing for a file without a digest, so the caller's line then begins with whatever
    // it writes next.
    if (!Has(file)) return;
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 32; ++i) {
        text += digits[FBytes[file][i] >> 4];
        text += digits[FBytes[file][i] & 15];
    }
}

std::vector<std::string> TFileDigests::Strings() const {
    std::vector<std::string> hex;
    hex.reserve(FCount);
    for (std::size_t i = 0; i < FCount; ++i) hex.push_back((*this)[i]);
    return hex;
}

void TDigestMatch::Add(std::string_view key, std::string_view digest) {
    const auto refused = [&](const char* why) {
        return Exception(std::string("Update.ini: the [") + FSection + "] entry \"" + std::string(key) + "\" " + why);
    };
    // The digest's shape is checked before any file is looked up, so the message reports the shape
    // rather than the pairing.
    if (!IsHexDigest(digest)) throw refused("is not 64 hex digits");
    // Next advances that name's queue, so a repeated key pairs with the next file of the name, and
    // one entry too many raises.
    const std::size_t file = FWaiting.Next(key);
    if (file == TKeyMatcher::npos) throw refused("belongs to no [HTTP] entry");
    FDigests.Set(file, digest);
}

TFileDigests MatchDigests(const TCompactStrings& files, const TCompactStrings& digests, const char* section) {
    // With no entries no matcher is built, and every file is left without a digest.
    if (digests.empty()) return TFileDigests(files.size());
    TDigestMatch match(files, section);
    for (const std::string_view entry : digests) {
        const std::size_t equals = entry.find('=');
        // An entry without "=" is passed as both the key and the digest.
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
        // The value must be exactly "1", with no blanks: "true", " 1" and "01" are all refused.
        if (EntryValue(entry) != "1") throw Exception("Update.ini: the [Executable] entry \"" + key + "\" is not 1");
        const std::size_t file = waiting.Next(key);
        if (file == TKeyMatcher::npos)
            throw Exception("Update.ini: the [Executable] entry \"" + key + "\" belongs to no [HTTP] entry");
        matched[file] = true;
    }
    return matched;
}

// Writes the header, then one "DIGEST KEY=URL" line per file in list order. The order is therefore
// signed too, and reordering entries changes the bytes.
void WriteCanonicalManifest(const TCompactStrings& files, const TFileDigests& fileDigests,
                            const std::vector<bool>& executables, const TCanonicalOut& out) {
    TPieces text(out);
    text << kCanonicalHeader;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The digest is appended straight into the buffer, with no temporary string per file; the
        // << that follows hands it on.
        fileDigests.AppendHex(i, text.Text());
        text << " " << files[i] << "\n";
    }
    // The programs only where the manifest names some: a manifest without them is signed as it
    // always was, and one with them can neither lose nor gain a mark without the signature failing.
    // "executable" is no 64 hex digits, so these lines cannot be taken for a file's.
    for (std::size_t i = 0; i < executables.size() && i < files.size(); ++i)
        if (executables[i]) text << "executable " << std::uint64_t{i + 1} << "\n";
    // Hands on the tail of under 64 KiB; without this call the last lines never reach out.
    text.Flush();
}

std::string CanonicalManifest(const TCompactStrings& files, const TFileDigests& fileDigests,
                              const std::vector<bool>& executables) {
    std::string text;
    // Collects the streamed pieces into one string, for callers that want the bytes themselves.
    WriteCanonicalManifest(files, fileDigests, executables, [&](std::string_view piece) { text.append(piece); });
    return text;
}

void CheckManifestSignature(const std::string& publicKey, const TCompactStrings& files,
                            const TFileDigests& fileDigests, const TCompactStrings& signatureEntries,
                            const std::vector<bool>& executables) {
    // PublicKeysOf raises on its own for a malformed key; it returns no keys only for a blank
    // setting.
    const std::vector<std::string> keys = PublicKeysOf(publicKey);
    if (keys.empty()) NotSigned("the program's public key is not 32 bytes of base64");
    std::vector<std::string> signatures;
    for (const std::string_view entry : signatureEntries)
        if (SameText(EntryKey(entry), SignatureEntryName)) signatures.push_back(EntryValue(entry));
    if (signatures.empty()) NotSigned(std::string("it has no [Signature] entry ").append(SignatureEntryName));
    // Two signature entries are refused outright rather than tried in turn.
    if (signatures.size() > 1) NotSigned(std::string("it has more than one [Signature] entry ").append(SignatureEntryName));
    const std::optional<std::string> signature = Base64Decode(signatures[0]);
    if (!signature || signature->size() != Ed25519::SignatureSize)
        NotSigned("the signature is not 64 bytes of base64");
    // Every file's digest is required before any signature work, so each signed line begins with a
    // digest.
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!fileDigests.Has(i)) NotSigned("the [HTTP] entry \"" + EntryKey(files[i]) + "\" has no [SHA256] digest");
    // Format 1 names no key: any of the build's may have made it.
    std::vector<Ed25519::TCheck> checks;
    // One check per build key, each against the single signature.
    for (const std::string& key : keys) checks.emplace_back(key, *signature);
    if (OnePasses(checks, [&](const TCanonicalOut& out) { WriteCanonicalManifest(files, fileDigests, executables, out); }))
        return;
    NotSigned("the signature does not match this program's key");
}

// ---- Format 2 --------------------------------------------------------------------------------

namespace {

const char* const kCanonicalHeader2 = "ZelvorUpdate manifest 2\n";

bool AllDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// A whole number of at most 19 digits (so that it fits 64 bits), without sign or blanks.
std::optional<std::uint64_t> WholeNumber(const std::string& s) {
    // At most 19 digits: 9,999,999,999,999,999,999 is below 2^64 (about 1.8×10^19), so the loop
    // cannot overflow. Leading zeros are accepted, so "007" reads as 7.
    if (!AllDigits(s) || s.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : s) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    return n;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts February's leap day at the year's end. Trace for 1970-01-01:
    // y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4×146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    // An era is 400 years of 146097 days. The -399 makes the division round down for negative
    // years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since March 1: months fall in 153-day groups of five. January and February count as
    // months 10 and 11 of the year before.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Subtracts the leap days, every 4th year but not every 100th, before dividing by 365.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp 0 to 9 stands for March to December and 10 or 11 for January or February; the line below
    // moves those two into the next year.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Writes only the last two digits of n; callers pass values from 0 to 59.
std::string TwoDigits(unsigned n) { return std::string(1, char('0' + n / 10 % 10)) + char('0' + n % 10); }

struct TCivilTime {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

TCivilTime CivilOf(std::int64_t seconds) {
    std::int64_t days = seconds / 86400, rest = seconds % 86400;
    // Division truncates toward zero, so a negative remainder is moved into range. −1 s gives day
    // −1 and rest 86399, that is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    TCivilTime t{};
    CivilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<unsigned>(rest / 3600);
    t.minute = static_cast<unsigned>(rest / 60 % 60);
    t.second = static_cast<unsigned>(rest % 60);
    return t;
}

// Pairs entries with the files as [SHA256] entries are, taking each value through take.
template <class T, class F>
std::vector<std::optional<T>> MatchValues(const TCompactStrings& files, const TCompactStrings& entries,
                                          const std::string& section, const std::string& what, F take) {
    std::vector<std::optional<T>> matched(files.size());
    if (entries.empty()) return matched;
    TKeyMatcher waiting(files);
    for (const std::string_view entry : entries) {
        const std::string key = EntryKey(entry);
        // The value is parsed before its file is looked up, so a malformed value is reported
        // before a missing file.
        std::optional<T> value = take(EntryValue(entry));
        if (!value) throw Exception("Update.ini: the [" + section + "] entry \"" + key + "\" is not " + what);
        const std::size_t file = waiting.Next(key);
        if (file == TKeyMatcher::npos)
            throw Exception("Update.ini: the [" + section + "] entry \"" + key + "\" belongs to no [HTTP] entry");
        matched[file] = std::move(value);
    }
    return matched;
}

}  // namespace

std::string KeyId(const std::string& publicKey) {
    TSha256 digest;
    // Hashes publicKey's bytes as given. PublicKeysOf yields decoded keys, so the id does not
    // depend on how the base64 was spelled.
    digest.Update(publicKey.data(), publicKey.size());
    return digest.HexDigest().substr(0, 16);
}

std::vector<std::string> PublicKeysOf(const std::string& setting) {
    std::vector<std::string> keys;
    // A setting of blanks only means no keys; the format-1 check turns that into its "not 32
    // bytes" refusal.
    if (TrimBlanks(setting).empty()) return keys;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = setting.find(',', from);
        const std::string text = TrimBlanks(setting.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        const std::optional<std::string> key = Base64Decode(text);
        if (!key || key->size() != Ed25519::PublicKeySize)
            NotSigned("the program's public key \"" + text + "\" is not 32 bytes of base64");
        keys.push_back(*key);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    // The count is checked only after every key has been decoded, so a malformed key is reported
    // even in an overlong list.
    if (keys.size() > MostBuildKeys)
        NotSigned("the program has more than " + std::to_string(MostBuildKeys) + " public keys");
    return keys;
}

std::optional<std::int64_t> ParseUtcTime(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SSZ, nothing else: one spelling, so that the signed bytes say one thing.
    static const char* const shape = "dddd-dd-ddTdd:dd:ddZ";
    // Exactly 20 characters: digits only where the shape has 'd', and the literal character
    // everywhere else.
    if (text.size() != 20) return std::nullopt;
    for (std::size_t i = 0; i < 20; ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return std::nullopt;
    }
    // stoul cannot fail here, because every field is all digits.
    const auto num = [&](std::size_t at, std::size_t n) { return static_cast<unsigned>(std::stoul(text.substr(at, n))); };
    const unsigned year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
                   second = num(17, 2);
    // Days above 31 are not caught here; the round trip below catches them, along with days a
    // month lacks.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::int64_t days = DaysFromCivil(year, month, day);
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    // 2027-02-30 yields the days of March 2, so m is 3 and the text is refused; 2028-02-29 is
    // kept, since 2028 is a leap year.
    if (m != month || d != day) return std::nullopt;  // February 30th and the like
    // "1970-01-02T00:00:01Z" gives 1×86400 + 1 = 86401.
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::string FormatUtcTime(std::int64_t seconds) {
    const TCivilTime t = CivilOf(seconds);
    // For years 1000 to 9999 this is exactly the form ParseUtcTime reads, so the signed text and
    // the parser agree.
    return std::to_string(t.year) + "-" + TwoDigits(t.month) + "-" + TwoDigits(t.day) + "T" + TwoDigits(t.hour) + ":" +
           TwoDigits(t.minute) + ":" + TwoDigits(t.second) + "Z";
}

std::string ShowUtcTime(std::int64_t seconds) {
    // Drops the seconds: 86401 shows as "1970-01-02 00:00 UTC".
    const TCivilTime t = CivilOf(seconds);
    return std::to_string(t.year) + "-" + TwoDigits(t.month) + "-" + TwoDigits(t.day) + " " + TwoDigits(t.hour) + ":" +
           TwoDigits(t.minute) + " UTC";
}

std::optional<TRelease> ReadRelease(const std::vector<std::string>& entries) {
    if (entries.empty()) return std::nullopt;
    const auto bad = [](const std::string& key, const std::string& why) -> Exception {
        return Exception("Update.ini: the [Release] entry \"" + key + "\" " + why);
    };
    TRelease release;
    bool product = false, channel = false, sequence = false, expires = false;
    for (const std::string& entry : entries) {
        const std::string key = EntryKey(entry), value = EntryValue(entry);
        // seen points at the flag of the field just named, so one duplicate check serves all four
        // fields.
        bool* seen = nullptr;
        if (SameText(key, "Product")) {
            seen = &product;
            release.Product = value;
        } else if (SameText(key, "Channel")) {
            seen = &channel;
            release.Channel = value;
        } else if (SameText(key, "Sequence")) {
            seen = &sequence;
            const std::optional<std::uint64_t> n = WholeNumber(value);
            // Sequence and Expires are parsed before the empty check below, so an empty one is
            // refused as malformed rather than as empty.
            if (!n) throw bad(key, "is not a whole number");
            release.Sequence = *n;
        } else if (SameText(key, "Expires")) {
            seen = &expires;
            const std::optional<std::int64_t> at = ParseUtcTime(value);
            if (!at) throw bad(key, "is not a UTC time such as 2027-01-15T00:00:00Z");
            release.Expires = *at;
        } else {
            // A field this program does not know is one it cannot sign or judge.
            throw bad(key, "is not known");
        }
        // A repeat has already overwritten the field, but the throw discards the whole release.
        if (*seen) throw bad(key, "is given twice");
        *seen = true;
        if (value.empty()) throw bad(key, "is empty");
    }
    // All four fields are required; the first one missing, in this order, is the one named.
    for (const auto& [name, seen] : {std::pair{"Product", product}, std::pair{"Channel", channel},
                                     std::pair{"Sequence", sequence}, std::pair{"Expires", expires}})
        if (!seen) throw Exception(std::string("Update.ini: the [Release] section has no ") + name + " entry");
    return release;
}

std::vector<std::optional<std::uint64_t>> MatchLengths(const TCompactStrings& files,
                                                       const TCompactStrings& lengths,
                                                       const std::string& section) {
    // Lengths follow WholeNumber's rule: up to 19 digits, no sign and no blanks.
    return MatchValues<std::uint64_t>(files, lengths, section, "a whole number of bytes", WholeNumber);
}

// Makes views over copies, with "" digests as none and every length as present, then writes
// through the view overload, so both overloads give the same bytes for the same list.
std::string CanonicalManifest2(const TSignedList& list) {
    const TCompactStrings files(list.Files);
    const TFileDigests digests(list.Digests), indexDigests(list.IndexDigests);
    const std::vector<std::optional<std::uint64_t>> lengths(list.Lengths.begin(), list.Lengths.end());
    std::vector<std::optional<std::uint64_t>> indexLengths(list.IndexLengths.begin(), list.IndexLengths.end());
    return CanonicalManifest2(TSignedView{list.Release, files, digests, lengths, list.Executables, indexDigests, indexLengths});
}

void WriteCanonicalManifest2(const TSignedView& list, const TCanonicalOut& out) {
    // Each line begins with a word or with 64 hex digits and ends at its line feed, and no field can
    // hold a line feed, a key name no "=": no two lists give the same bytes.
    TPieces text(out);
    text << kCanonicalHeader2;
    text << "product " << list.Release.Product << "\n";
    text << "channel " << list.Release.Channel << "\n";
    text << "sequence " << list.Release.Sequence << "\n";
    text << "expires " << FormatUtcTime(list.Release.Expires) << "\n";
    const std::size_t n = list.Files.size();
    // Executables and IndexDigests may be shorter than the file list; only indexes below both
    // bounds are written.
    const std::size_t marks = std::min(list.Executables.size(), n), indexes = std::min(list.IndexDigests.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        list.Digests.AppendHex(i, text.Text());
        // Each line is "DIGEST LENGTH KEY=URL", with 0 for a missing length. A 1,024-byte file
        // gives "<digest> 1024 app=URL".
        text << " " << list.Lengths[i].value_or(0) << " " << list.Files[i] << "\n";
    }
    for (std::size_t i = 0; i < marks; ++i)
        if (list.Executables[i]) text << "executable " << std::uint64_t{i + 1} << "\n";
    // IndexLengths is read at every i that has an index digest, so it must be at least that long.
    for (std::size_t i = 0; i < indexes; ++i)
        if (list.IndexDigests.Has(i)) {
            // The file number is 1-based: a 512-byte block index of the second file gives "blocks
            // 2 <digest> 512".
            text << "blocks " << std::uint64_t{i + 1} << " ";
            list.IndexDigests.AppendHex(i, text.Text());
            text << " " << list.IndexLengths[i].value_or(0) << "\n";
        }
    text.Flush();
}

std::string CanonicalManifest2(const TSignedView& list) {
    std::string text;
    WriteCanonicalManifest2(list, [&](std::string_view piece) { text.append(piece); });
    return text;
}

void CheckManifest2Signatures(const std::vector<std::string>& publicKeys, const TSignedView& list,
                              const TCompactStrings& signatureEntries) {
    const std::string prefix = KeyIdSignaturePrefix;
    std::vector<std::pair<std::string, std::string>> signatures;  // key id, base64
    for (const std::string_view entry : signatureEntries) {
        const std::string key = EntryKey(entry);
        // Only keys longer than the prefix count, so format 1's bare "Ed25519" is ignored. The id
        // is lower-cased, so the case of hex digits in the entry name does not matter.
        if (key.size() > prefix.size() && SameText(key.substr(0, prefix.size()), prefix))
            signatures.emplace_back(LowerCase(key.substr(prefix.size())), EntryValue(entry));
    }
    if (signatures.empty()) NotSigned("it has no [Signature] entry " + prefix + "KEYID");
    // Every prefixed entry is counted before any decoding, so the number of checks is at most
    // MostSignatures times the build's keys.
    if (signatures.size() > MostSignatures)
        NotSigned("it has more than " + std::to_string(MostSignatures) + " signatures");
    bool byKnownKey = false;
    std::vector<Ed25519::TCheck> checks;  // one for each signature by a key of the build
    for (const auto& [id, text] : signatures)
        for (const std::string& key : publicKeys) {
            // A signature whose id names none of publicKeys is passed by, so signatures by other
            // keys may stand beside the build's own.
            if (KeyId(key) != id) continue;
            byKnownKey = true;
            // Base64 that does not decode makes no check but still marks the id as known, so such
            // a signature ends in the mismatch message.
            if (const std::optional<std::string> signature = Base64Decode(text)) checks.emplace_back(key, *signature);
        }
    if (OnePasses(checks, [&](const TCanonicalOut& out) { WriteCanonicalManifest2(list, out); })) return;
    // Tells "no signature by any build key" apart from "a build key's signature did not verify".
    if (!byKnownKey) NotSigned("it has no signature by a key of this program");
    NotSigned("the signature does not match this program's key");
}
