/*
 * Keeps each test in a fresh folder under the system's temporary folder, made by mkdtemp and
 * removed with everything in it by the destructor. Names are relative paths joined to that folder:
 * write creates missing parent folders and replaces any file already there, read returns a file's
 * bytes, and files walks the whole tree back into a map from relative name to bytes.
 */
#include "TempFolder.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "zelvor-test-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in pattern with unique characters and creates the folder;
    // pattern.data() is writable since C++17.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // Restores the owner's rights on the top folder so that remove_all can go into it; the
    // error_code overloads keep the destructor from throwing.
    fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(FPath, ec);
}

std::string TempFolder::path() const { return FPath.string() + "/"; }

void TempFolder::write(const std::string& name, const std::string& bytes) const {
    const fs::path file = FPath / name;
    // A name such as "a/b/c" needs its folders first.
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string TempFolder::read(const std::string& name) const {
    std::ifstream in(FPath / name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool TempFolder::exists(const std::string& name) const {
    std::error_code ec;
    // symlink_status counts a link whose target is gone as existing; an error gives false.
    return fs::exists(fs::symlink_status(FPath / name, ec));
}

std::map<std::string, std::string> TempFolder::files() const {
    std::map<std::string, std::string> result;
    // A link is no file with bytes of its own: it is not listed, whatever it leads to.
    for (const auto& entry : fs::recursive_directory_iterator(FPath))
        if (!entry.is_symlink() && entry.is_regular_file()) {
            // The relative name goes back through read, which joins it to FPath again.
            const std::string name = entry.path().lexically_relative(FPath).string();
            result[name] = read(name);
        }
    return result;
}
