#include "core/IniFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/SysUtils.h"
#include "platform/File.h"

namespace {

// Text saved as UTF-16, as Windows editors offer to save it ("Unicode"): it starts with a byte order
// mark, or its ASCII characters leave a NUL byte at every second place. Read as bytes, its first NUL
// would end it, or its lines would be no entries at all.
bool IsUtf16(const std::string& data) {
    if (data.size() >= 2 && ((data[0] == '\xFF' && data[1] == '\xFE') || (data[0] == '\xFE' && data[1] == '\xFF')))
        return true;
    // The first 4 KiB decide: a NUL byte in at least every other pair, nearly all at the same place of
    // their pair (a character such as U+4E00 puts one at the other place).
    const std::size_t pairs = std::min<std::size_t>(data.size(), 4096) / 2;
    std::size_t nuls[2] = {0, 0};
    for (std::size_t i = 0; i < 2 * pairs; ++i)
        if (data[i] == '\0') ++nuls[i % 2];
    const std::size_t most = std::max(nuls[0], nuls[1]);
    const std::size_t fewest = std::min(nuls[0], nuls[1]);
    return pairs > 0 && 2 * most >= pairs && 8 * fewest <= most;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
bool IsComment(char c) { return c == ';' || c == '#'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// What one step of the reading found at the text: a section's name, or an entry with its key and value.
struct TFound {
    enum { fEnd, fSection, fEntry } Kind = fEnd;
    bool Named = true;       // a section: false for a "[" line without "]", whose entries are in none
    std::string_view Name;   // a section's name, or an entry's key
    std::string_view Value;  // an entry's value
};

// Reads on from at, which stays just past what was found: a NUL-terminated text (the file holds no
// NUL; the end of what has been read so far ends it too), taken as the rules of IniFile.h say, and as every earlier version of the updater read its
// manifest. Lines that are none of a section, a comment or "key=value" are passed over; so is a line
// that starts with "=". A "[" followed by blanks, line ends among them, names a section by what
// follows them; a "[" line without its "]" ends the section before it, and the entries after it, up
// to the next section, belong to no section that can be asked for.
TFound Next(const char*& at) {
    while (*at) {
        while (*at && IsBlank(*at)) ++at;
        if (!*at) break;
        if (IsComment(*at)) {
            while (*at && !IsLineEnd(*at)) ++at;
            continue;
        }
        if (*at == '[') {
            ++at;
            while (*at && IsBlank(*at)) ++at;
            const char* const name = at;
            while (*at && *at != ']' && !IsLineEnd(*at)) ++at;
            if (*at != ']') return {TFound::fSection, false, {}, {}};
            const char* trail = at;
            while (trail > name && IsBlank(trail[-1])) --trail;
            ++at;
            while (*at && !IsLineEnd(*at)) ++at;  // whatever follows "]" on its line
            return {TFound::fSection, true, std::string_view(name, static_cast<std::size_t>(trail - name)), {}};
        }
        const char* const key = at;
        while (*at && *at != '=' && !IsLineEnd(*at)) ++at;
        if (*at != '=') continue;  // a key without a value is no entry
        if (at == key) {
            while (*at && !IsLineEnd(*at)) ++at;
            continue;
        }
        const char* keyTrail = at;
        while (keyTrail > key && IsBlank(keyTrail[-1])) --keyTrail;
        ++at;
        while (*at && !IsLineEnd(*at) && IsBlank(*at)) ++at;
        const char* value = at;
        while (*at && !IsLineEnd(*at)) ++at;
        const char* valueTrail = at;
        if (*at) at += (*at == '\r' && at[1] == '\n') ? 2 : 1;
        while (valueTrail > value && IsBlank(valueTrail[-1])) --valueTrail;
        if (valueTrail - value >= 2 && *value == '"' && valueTrail[-1] == '"') {
            ++value;
            --valueTrail;
        }
        return {TFound::fEntry, true, std::string_view(key, static_cast<std::size_t>(keyTrail - key)),
                std::string_view(value, static_cast<std::size_t>(valueTrail - value))};
    }
    return {};
}

}  // namespace

// Each section's entries as "key=value\n" lines (a key holds no "=", a value no line end), kept
// from the file as it is read, a piece at a time: a manifest of 100,000 entries is never held whole
// beside its entries, and each section can go once it has been read (Forget).
struct TIniFile::Impl {
    struct TPart {
        bool Named;        // false for the lines after a "[" without "]": no read finds them
        std::string Name;  // "" for the lines before the first "[...]"
        // The lines in blocks that never move once written, so that a section of many megabytes is
        // never copied while it grows.
        std::vector<std::string> Blocks;
    };
    std::vector<TPart> Parts;  // in file order

    void Add(std::string_view key, std::string_view value) {
        TPart& part = Parts.back();
        if (!part.Named) return;
        const std::size_t size = key.size() + 1 + value.size() + 1;
        if (part.Blocks.empty() || part.Blocks.back().capacity() - part.Blocks.back().size() < size) {
            part.Blocks.emplace_back().reserve(std::max(kBlock, size));
        }
        part.Blocks.back().append(key).append(1, '=').append(value).append(1, '\n');
    }
    static constexpr std::size_t kBlock = 64 * 1024;
};

TIniFile::TIniFile(const std::string& fileName, std::size_t readSize) : FImpl(std::make_unique<Impl>()) {
    const auto cannotOpen = [&fileName](const std::string& reason) {
        return EFOpenError("Cannot open file \"" + fileName + "\". " + reason);
    };
    // Read through the platform's files, so that any name of the program folder is found on every
    // system, and never waiting: a pipe or a device at the manifest's name is refused at once.
    TReadFile file;
    TReadOptions options;
    options.FollowLinks = true;
    std::string reason;
    if (!file.Open(fileName, options, &reason)) throw cannotOpen(reason);
    if (!file.IsRegular()) {
        std::error_code ec;
        const std::u8string name(fileName.begin(), fileName.end());
        throw cannotOpen(std::filesystem::is_directory(std::filesystem::path(name), ec) ? SysErrorMessage(EISDIR)
                                                                                        : "It is not a regular file");
    }
    readSize = std::max<std::size_t>(readSize, 1);
    FImpl->Parts.push_back({true, std::string(), {}});
    // The bytes read and not yet taken: what follows the last whole line or section found. A line
    // longer than a read is read on at twice the length, so that no line is scanned more than a few
    // times.
    std::string text;
    std::size_t checked = 0;     // bytes of text known to hold no NUL
    bool judged = false;         // whether the start was judged (UTF-16, byte order mark)
    bool atEnd = false;
    while (!atEnd) {
        const std::size_t had = text.size();
        text.resize(had + std::max(readSize, had));
        std::size_t got = 0;
        try {
            got = file.Read(text.data() + had, text.size() - had);
        } catch (const EFileError& e) {
            throw cannotOpen(e.what());
        }
        text.resize(had + got);
        atEnd = got == 0;
        // The first 4 KiB decide whether the text is UTF-16, before a NUL of it says it is damaged.
        if (!judged) {
            if (text.size() < 4096 && !atEnd) continue;
            if (IsUtf16(text))
                throw Exception("The file \"" + fileName + "\" is UTF-16 text: it must be saved as UTF-8");
            // A UTF-8 byte order mark is no part of the text.
            if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
            judged = true;
        }
        if (text.find('\0', checked) != std::string::npos)
            throw Exception("The file \"" + fileName + "\" is damaged: it contains a NUL byte");
        // What was found is taken only where the text goes on past it: the line it ends, or what
        // follows a "[", may go on in the next read.
        const char* const begin = text.c_str();
        const char* const end = begin + text.size();
        const char* at = begin;
        for (;;) {
            const char* const from = at;
            const TFound found = Next(at);
            if (found.Kind == TFound::fEnd || (at == end && !atEnd)) {
                at = found.Kind == TFound::fEnd && atEnd ? end : from;
                break;
            }
            if (found.Kind == TFound::fSection)
                FImpl->Parts.push_back({found.Named, std::string(found.Name), {}});
            else
                FImpl->Add(found.Name, found.Value);
        }
        text.erase(0, static_cast<std::size_t>(at - begin));
        checked = text.size();
    }
}

TIniFile::~TIniFile() = default;

void TIniFile::ReadSection(const std::string& section,
                           const std::function<void(std::string_view key, std::string_view value)>& each) const {
    // A section named more than once holds the entries of every part of it, in file order.
    for (const Impl::TPart& part : FImpl->Parts) {
        if (!part.Named || !SameName(part.Name, section)) continue;
        for (const std::string& block : part.Blocks)
            for (std::size_t at = 0; at < block.size();) {
                const std::size_t equals = block.find('=', at);
                const std::size_t lineEnd = block.find('\n', equals);
                each(std::string_view(block).substr(at, equals - at),
                     std::string_view(block).substr(equals + 1, lineEnd - equals - 1));
                at = lineEnd + 1;
            }
    }
}

void TIniFile::Forget(const std::string& section) {
    for (Impl::TPart& part : FImpl->Parts)
        if (part.Named && SameName(part.Name, section)) std::vector<std::string>().swap(part.Blocks);
}

void TIniFile::ReadSectionValues(const std::string& section, std::vector<std::string>& strings) const {
    strings.clear();
    ReadSection(section, [&strings](std::string_view key, std::string_view value) {
        std::string& entry = strings.emplace_back();
        entry.reserve(key.size() + 1 + value.size());
        entry.append(key).append(1, '=').append(value);
    });
}

void TIniFile::ReadSectionValues(const std::string& section, TCompactStrings& strings) const {
    strings.clear();
    // Counted first, so that a section of 100,000 entries is held once, at its size.
    std::size_t count = 0;
    std::size_t bytes = 0;
    ReadSection(section, [&](std::string_view key, std::string_view value) {
        ++count;
        bytes += key.size() + 1 + value.size();
    });
    strings.reserve(count, bytes);
    std::string entry;
    ReadSection(section, [&](std::string_view key, std::string_view value) {
        entry.assign(key).append(1, '=').append(value);
        strings.push_back(entry);
    });
}
