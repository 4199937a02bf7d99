// The Windows side of TempFolder (../TempFolder.h): a folder under the user's temporary folder, with
// names taken as UTF-8 and handed to the system as UTF-16.
#include "TempFolder.h"

#include <windows.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// Builds the path from a u8string, so the bytes are read as UTF-8 and become UTF-16, not bytes in
// the ANSI code page.
fs::path PathOf(const std::string& utf8) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The reverse of PathOf: the path's UTF-8 bytes held in a plain std::string.
std::string Utf8Of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace

TempFolder::TempFolder() {
    wchar_t temp[MAX_PATH + 1];
    // 0 means failure, and a length above MAX_PATH is a path that did not fit in temp.
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) throw std::runtime_error("no temporary folder");
    LARGE_INTEGER tick{};
    ::QueryPerformanceCounter(&tick);
    // Mixing the performance counter with the process id gives two processes that start together
    // different first names.
    unsigned long long seed = static_cast<unsigned long long>(tick.QuadPart) ^ (::GetCurrentProcessId() * 2654435761ull);
    // Up to 100 names; after each one the seed is stepped by a multiply and an add.
    for (int attempt = 0; attempt < 100; ++attempt, seed = seed * 6364136223846793005ull + 1442695040888963407ull) {
        const fs::path candidate = fs::path(std::wstring(temp, length)) /
                                   (L"zelvor-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                    std::to_wstring(seed % 1000000007ull));
        // CreateDirectoryW fails when the folder already exists, so only a name that was free is
        // taken.
        if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
            FPath = candidate;
            return;
        }
        // Only a name collision is retried; any other error ends the loop and throws.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw std::runtime_error("no test folder could be made");
}

TempFolder::~TempFolder() {
    std::error_code ec;
    fs::remove_all(FPath, ec);
}

// Ends in a backslash, the Windows separator, so callers can append a name directly.
std::string TempFolder::path() const { return Utf8Of(FPath) + "\\"; }

void TempFolder::write(const std::string& name, const std::string& bytes) const {
    const fs::path file = FPath / PathOf(name);
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Utf8Of keeps the message in UTF-8, as the caller's names are.
    if (!out) throw std::runtime_error("cannot write " + Utf8Of(file));
}

std::string TempFolder::read(const std::string& name) const {
    std::ifstream in(FPath / PathOf(name), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool TempFolder::exists(const std::string& name) const {
    std::error_code ec;
    // A link whose target is gone still counts as existing; an error gives false.
    return fs::exists(fs::symlink_status(FPath / PathOf(name), ec));
}

std::map<std::string, std::string> TempFolder::files() const {
    std::map<std::string, std::string> result;
    for (const auto& entry : fs::recursive_directory_iterator(FPath))
        if (!entry.is_symlink() && entry.is_regular_file()) {
            // Names with "/" between folders, as on Linux.
            const std::u8string relative = entry.path().lexically_relative(FPath).generic_u8string();
            // The UTF-8 bytes go back through read, where PathOf converts them again and Windows
            // accepts "/" between folders.
            const std::string name(reinterpret_cast<const char*>(relative.data()), relative.size());
            result[name] = read(name);
        }
    return result;
}
