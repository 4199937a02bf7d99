/*
 * Loads an INI file whole into memory at construction and parses it with SimpleIni; later queries
 * read only that parsed copy. A folder, a file that cannot be opened or read, or one holding a NUL
 * byte raises an exception. Text that fails to parse leaves an empty store. ReadSectionValues
 * gives a section's entries as "key=value" lines in the file's order.
 */
#include "platform/IniFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <SimpleIni.h>

#include "platform/SysUtils.h"

struct TIniFile::Impl {
    // Not UTF-8 aware (bytes stay bytes), several entries per key name, quoted values unquoted.
    CSimpleIniA ini{false, true, false};
};

TIniFile::TIniFile(const std::string& fileName) : FImpl(std::make_unique<Impl>()) {
    FImpl->ini.SetQuotes(true);
    const auto cannotOpen = [&fileName](int error) {
        return EFOpenError("Cannot open file \"" + fileName + "\". " + SysErrorMessage(error));
    };
    std::error_code ec;
    // Checked before fopen so that a folder is reported with EISDIR.
    if (std::filesystem::is_directory(fileName, ec)) throw cannotOpen(EISDIR);
    std::FILE* file = std::fopen(fileName.c_str(), "rb");
    if (!file) throw cannotOpen(errno);
    std::string data;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, n);
    // errno is taken before fclose, which may change it.
    const int readError = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (readError != 0) throw cannotOpen(readError);
    if (data.find('\0') != std::string::npos)
        throw Exception("The file \"" + fileName + "\" is damaged: it contains a NUL byte");
    // A failed load is reset, so every section then reads as empty rather than half loaded.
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
