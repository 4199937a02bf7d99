#pragma once
// A lock that one process at a time holds on a folder, for as long as the object lives: a file of
// its own in the folder, which a lock left behind by a process that no longer runs does not block.
#include <memory>
#include <string>

class QLockFile;

class TFolderLock {
public:
    enum TState {
        lsHeld,         // this process holds the lock
        lsHeldElsewhere, // another process that still runs holds it
        lsUnavailable,  // no lock file can be made there (a read-only folder, say): nobody can hold it
    };

    // Tries once, without waiting.
    explicit TFolderLock(const std::string& folder);
    ~TFolderLock();  // releases the lock, removing its file
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

    TState State() const { return FState; }

    // The lock file's name inside the folder.
    static const char* const FileName;

private:
    std::unique_ptr<QLockFile> FLock;
    TState FState = lsUnavailable;
};
