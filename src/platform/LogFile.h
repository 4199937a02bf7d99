#pragma once
// The user's own folder for what a program keeps between its runs, and a file that only grows at its
// end: the updater's run log lives there, never in the program folder. Paths are UTF-8.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// The user's state folder, with its trailing separator: on Linux $XDG_STATE_HOME where it is an
// absolute path, else $HOME/.local/state; on Windows %LOCALAPPDATA% where it is an absolute path, else
// the local application data folder the system names (FOLDERID_LocalAppData). "" when none is known.
std::string UserStateFolder();

// Makes folder and whichever of its parents are missing, each for its owner alone where the system
// keeps such bits (0700 on Linux). True when a folder is there afterwards; reason, if given, gets the
// system's reason otherwise.
bool MakeFolders(const std::string& folder, std::string* reason = nullptr);

// A file opened to be written at its end only. Every Append is one write of the system's, so a process
// killed while it writes loses at most the text of that call, and two processes appending to the same
// file never write over each other. Movable; closing is the destructor's.
class TAppendFile {
public:
    TAppendFile() = default;
    ~TAppendFile() { Close(); }
    TAppendFile(TAppendFile&& other) noexcept : FHandle(std::exchange(other.FHandle, -1)) {}
    TAppendFile& operator=(TAppendFile&& other) noexcept {
        std::swap(FHandle, other.FHandle);
        return *this;
    }

    // Opens path, creating it (readable and writable by its owner alone) where it is missing; never
    // through a link at path. False when it cannot; reason, if given, gets the system's reason.
    bool Open(const std::string& path, std::string* reason = nullptr);
    bool IsOpen() const { return FHandle != -1; }
    void Close();
    // Writes text at the file's end: true when all of it went.
    bool Append(std::string_view text);

private:
    std::intptr_t FHandle = -1;  // the system's: a descriptor, or on Windows a HANDLE; -1 for none
};
