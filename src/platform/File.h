#pragma once
// Files through handles: a file read at offsets or front to back, a small file of the program's own
// written whole, a name given over another, and the names a folder holds. Paths are UTF-8, handed to
// the file system as they are; sizes and offsets are 64-bit on every system.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/SysUtils.h"

// A failure of the file system. Its message is the system's reason alone ("Permission denied"), for
// the caller to put into its own sentence.
class EFileError : public Exception {
public:
    using Exception::Exception;
};

struct TReadOptions {
    // A link at the path is read through; otherwise the open fails on a link.
    bool FollowLinks = false;
    // The file's access time stays as it was, where the system lets this process say so (on Linux,
    // for files it owns); elsewhere the file is read all the same.
    bool KeepAccessTime = false;
    // The file is read once, front to back: the system may read ahead further.
    bool Sequential = false;
};

// A file open for reading. Opening never waits: a pipe without a writer or a device opens at once (and
// is no regular file). Movable; closing is the destructor's.
class TReadFile {
public:
    TReadFile();
    ~TReadFile();
    TReadFile(TReadFile&& other) noexcept;
    TReadFile& operator=(TReadFile&& other) noexcept;

    // Opens path (closing what was open). False when it cannot be opened; reason, if given, gets the
    // system's reason.
    bool Open(const std::string& path, TReadOptions options = {}, std::string* reason = nullptr);
    bool IsOpen() const;
    void Close();

    // Whether what is open is a regular file (no folder, device, pipe or socket). False if the system
    // cannot tell.
    bool IsRegular() const;
    // Its size in bytes now. Raises EFileError.
    std::uint64_t Size() const;
    // Reads up to size bytes from where the last Read ended (the start at first): how many it read,
    // 0 only at the file's end. Raises EFileError.
    std::size_t Read(char* data, std::size_t size);
    // Reads up to size bytes at offset, leaving Read's place as it is: how many it read, 0 only at or
    // past the file's end. Raises EFileError.
    std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

// A new file created for writing. Movable; closing is the destructor's, or Close's, which reports.
class TWriteFile {
public:
    TWriteFile();
    ~TWriteFile();
    TWriteFile(TWriteFile&& other) noexcept;
    TWriteFile& operator=(TWriteFile&& other) noexcept;

    // Creates a new file at path, never an existing one and never through a link (a link at path
    // counts as taken), that its owner and others may read as the process's file mode mask allows.
    // False when it cannot be created (the name is taken, say); reason, if given, gets the system's
    // reason and taken whether the name is taken.
    bool CreateNew(const std::string& path, std::string* reason = nullptr, bool* taken = nullptr);
    // Writes every byte. Raises EFileError (a full disk, say).
    void Write(const char* data, std::size_t size);
    // Closes the file. Raises EFileError when the system reports that what was written failed.
    void Close();

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

// Whether a name may be given to another file, or removed, while its file is open. On Windows a file
// that is open keeps its name until its last handle closes, even when shared for deletion: MoveFileExW
// onto it fails with "access denied", and a removal leaves the name taken meanwhile.
#ifdef _WIN32
inline constexpr bool NamesOfOpenFilesMove = false;
#else
inline constexpr bool NamesOfOpenFilesMove = true;
#endif

// Gives the file at oldName the name newName in one step, replacing whatever newName names (a file,
// or a link as such; never what a link leads to). False on failure; reason, if given, gets the
// system's reason.
bool ReplaceFile(const std::string& oldName, const std::string& newName, std::string* reason = nullptr);

// Removes the name of a file, or of a link as such; a folder of that name stays. False on failure;
// reason, if given, gets the system's reason.
bool UnlinkFile(const std::string& path, std::string* reason = nullptr);

// What ListFolder found.
enum class TFolderListing {
    Listed,      // every name was handed on
    Missing,     // there is no folder at that path: it holds nothing
    Unreadable,  // the folder could not be listed, or not to its end: it may hold anything
};
// Hands every name in folder ("" for the current one) to onName, but "." and "..", in no order.
TFolderListing ListFolder(const std::string& folder, const std::function<void(std::string_view name)>& onName);
