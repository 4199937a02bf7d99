#pragma once
// A read-only INI file. Its rules: section and key names match without regard to case; blanks
// around names and values are trimmed; a value in double quotes loses them; lines starting with
// ";" or "#" are comments; every key=value line is its own entry, in file order, also when a key
// name repeats. Values are bytes, taken as they stand, with no length limit.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/CompactStrings.h"

class TIniFile {
public:
    // A file that is missing or cannot be read (a folder, no permission) raises EFOpenError
    // "Cannot open file "fileName". reason". One that holds a NUL byte is no text file and raises
    // Exception: read up to the NUL, its rest would be lost without a word. One saved as UTF-16 (a
    // byte order mark, or NUL bytes at every second place) raises Exception saying so.
    // The file is read readSize bytes at a time (the tests read it a few bytes at a time: what is
    // read is the same).
    explicit TIniFile(const std::string& fileName, std::size_t readSize = 64 * 1024);
    ~TIniFile();
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    // Clears strings, then adds one "key=value" line per entry of the section, in file order.
    void ReadSectionValues(const std::string& section, std::vector<std::string>& strings) const;
    // The same, held compactly, without room to spare.
    void ReadSectionValues(const std::string& section, TCompactStrings& strings) const;
    // Calls each with the key and the value of every entry of the section, in file order; the views
    // hold while this reader lives and the section is not forgotten.
    void ReadSection(const std::string& section,
                     const std::function<void(std::string_view key, std::string_view value)>& each) const;
    // The entries of section are no longer held: a reader of a large manifest lets each section go
    // once it has read it. Reads find the section empty from now on.
    void Forget(const std::string& section);

private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};
