#pragma once
// A program folder of its own for one test, removed afterwards, with helpers to lay out and read files.
#include <filesystem>
#include <map>
#include <string>

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The folder, with a trailing separator.
    std::string path() const;
    std::string operator/(const std::string& name) const { return path() + name; }

    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    // Every file below the folder, by relative name, with its bytes (links are left out).
    std::map<std::string, std::string> files() const;

private:
    std::filesystem::path FPath;
};
