#pragma once
// A read-only INI file. Its rules: section and key names match without regard to case; blanks
// around names and values are trimmed; a value in double quotes loses them; lines starting with
// ";" or "#" are comments; every key=value line is its own entry, in file order, also when a key
// name repeats. Values are bytes, taken as they stand, with no length limit.
#include <memory>
#include <string>
#include <vector>

class TIniFile {
public:
    // A file that is missing or cannot be read (a folder, no permission) raises EFOpenError
    // "Cannot open file "fileName". reason". One that holds a NUL byte is no text file and raises
    // Exception: read up to the NUL, its rest would be lost without a word. One saved as UTF-16 (a
    // byte order mark, or NUL bytes at every second place) raises Exception saying so.
    explicit TIniFile(const std::string& fileName);
    ~TIniFile();
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    // Clears strings, then adds one "key=value" line per entry of the section, in file order.
    void ReadSectionValues(const std::string& section, std::vector<std::string>& strings) const;

private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};
