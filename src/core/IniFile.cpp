#include "core/IniFile.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <SimpleIni.h>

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

}  // namespace

struct TIniFile::Impl {
    // Not UTF-8 aware (bytes stay bytes), several entries per key name, quoted values unquoted.
    CSimpleIniA ini{false, true, false};
};

TIniFile::TIniFile(const std::string& fileName) : FImpl(std::make_unique<Impl>()) {
    FImpl->ini.SetQuotes(true);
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
    std::string data;
    try {
        char buffer[65536];
        while (const std::size_t n = file.Read(buffer, sizeof buffer)) data.append(buffer, n);
    } catch (const EFileError& e) {
        throw cannotOpen(e.what());
    }
    if (IsUtf16(data))
        throw Exception("The file \"" + fileName + "\" is UTF-16 text: it must be saved as UTF-8");
    if (data.find('\0') != std::string::npos)
        throw Exception("The file \"" + fileName + "\" is damaged: it contains a NUL byte");
    if (FImpl->ini.LoadData(data) < 0) FImpl->ini.Reset();
}

TIniFile::~TIniFile() = default;

void TIniFile::ReadSectionValues(const std::string& section, std::vector<std::string>& strings) const {
    strings.clear();
    const CSimpleIniA::TKeyVal* entries = FImpl->ini.GetSection(section.c_str());
    if (!entries) return;
    // The reader keeps a section's entries sorted by key name; their load order is the file's.
    std::vector<CSimpleIniA::TKeyVal::const_iterator> inFileOrder;
    inFileOrder.reserve(entries->size());
    for (auto it = entries->begin(); it != entries->end(); ++it) inFileOrder.push_back(it);
    std::sort(inFileOrder.begin(), inFileOrder.end(),
              [](const auto& a, const auto& b) { return a->first.nOrder < b->first.nOrder; });
    strings.reserve(inFileOrder.size());
    for (const auto& it : inFileOrder) strings.push_back(std::string(it->first.pItem) + "=" + it->second);
}
