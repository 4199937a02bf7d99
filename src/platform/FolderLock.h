#pragma once
// A lock that one process at a time holds on a folder, for as long as the object lives: a file of
// its own in the folder, which a lock left behind by a process that no longer runs does not block.
// On POSIX the file says which process holds it, in the form Qt's QLockFile writes and reads (the
// process id, its program's name, the host's name, the machine's and the boot's ids, a line each), so
// that the lock of an earlier build, which used QLockFile, and this one's keep each other out. On
// Windows the file is held open by its process alone and the system removes it when that process
// lets go or ends, however it ends: there is no stale lock to judge.
#include <memory>
#include <string>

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
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    TState FState = lsUnavailable;
};
