#pragma once
// Files by path, and the new copy of a file that is written beside it and takes its name only when
// complete. Paths are UTF-8 (on POSIX bytes, handed to the file system unconverted; on Windows
// converted to UTF-16 at every call, absolute ones with the \\?\ prefix, so they may pass MAX_PATH).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/FileFlush.h"
#include "base/Stream.h"
#include "base/SysUtils.h"

// The path separator of this platform: "\\" on Windows, where "/" separates a path's parts too (the
// manifest's names use it), "/" elsewhere.
#ifdef _WIN32
inline constexpr char PathDelim = '\\';
#else
inline constexpr char PathDelim = '/';
#endif

// The folder of a path, with its trailing separator ("" for a bare name).
std::string ExtractFilePath(const std::string& fileName);
// The name after the last separator (either separator on Windows).
std::string ExtractFileName(const std::string& fileName);
// Replaces the extension (from the last "." after the last separator) by extension, or appends it.
std::string ChangeFileExt(const std::string& fileName, const std::string& extension);

// The path with "." parts, repeated separators and "name/.." pairs taken out, so that two spellings
// of one file compare equal (links are not followed). On Windows, where names are case-blind, it is
// also in upper case and its separators are "\\": "Q.txt", "./q.txt" and "sub/../Q.TXT" compare equal.
// It is a key to compare with, not a name to show.
std::string NormalizedPath(const std::string& fileName);

// Why this system's file system cannot hold name, a name relative to the program folder whose parts
// are separated by "/", as the end of a sentence ("its part \"CON\" is the name of a device"), or
// nullopt when it can. On Windows a part must not be a device's name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, with or without an extension), end in a dot or a blank, hold one of \\ : * ? " < > | or
// pass 255 UTF-16 units, and the name must be UTF-8. POSIX file systems hold every name the
// manifest's own checks let through. Asked before anything is fetched, so that no run stops halfway.
std::optional<std::string> UnfitFileName(const std::string& name);

// True for anything at that name but a folder: a file, or a link as such, wherever it leads (a link
// is a present copy like any file: it gets a backup, and a stale one of a backup name is deleted).
bool FileExists(const std::string& fileName);
bool DeleteFile(const std::string& fileName);
// False on failure, and when newName is taken.
bool RenameFile(const std::string& oldName, const std::string& newName);
// Gives file a second name, backup, leaving file in place (a hard link); where the file system
// has no hard links, or refuses one, backup becomes a copy of file, made under a hidden name beside
// file and taken to disk before it gets the backup name (see DiscardPartialFile). file keeps its
// name and its bytes either way. False when backup is taken or nothing worked; then error, if given,
// gets the system's reason (an errno value, also on Windows, where the system's code is mapped to
// the nearest one: EEXIST for a name that is taken).
bool KeepAsBackup(const std::string& fileName, const std::string& backup, int* error = nullptr);
// The permission bits of a file (through a link), if it exists and is no folder. Windows has no
// permission bits: nullopt there, always.
std::optional<unsigned> FileMode(const std::string& fileName);
// FileExists and FileMode of one name at once, for the price of one look at it where the name is
// no link.
struct TPresentCopy {
    bool Exists = false;
    std::optional<unsigned> Mode;
};
TPresentCopy PresentCopy(const std::string& fileName);

// Writes bytes into a new file that only its owner may read and write (mode 0600), flushed to disk.
// Raises EFCreateError "Cannot create file "fileName". reason" when the name is taken or the file
// cannot be written; nothing is left behind then.
void WritePrivateFile(const std::string& fileName, const std::string& bytes);

// True when folder + name stays inside folder: name is relative, has no ".." part, and no link
// among its existing folders leads elsewhere.
bool IsInsideFolder(const std::string& folder, const std::string& name);
// IsInsideFolder for many names of one folder: the folders along a name are looked at once for all
// the names that share them, so that a list of 100,000 files in a few folders costs a few calls.
class TInsideFolder {
public:
    explicit TInsideFolder(std::string folder) : FFolder(std::move(folder)) {}
    bool operator()(const std::string& name);

private:
    std::string FFolder;
    std::unordered_map<std::string, bool> FParents;  // a name's folder part -> whether it stays inside
};

// Whether this user's rights let the run replace the files of a program folder, judged from the rights
// alone before anything is touched. A file is denied when its folder (where its new copy is made)
// grants this user no adding of files, or when its present copy may not be renamed by this user:
// on Windows its own access list grants no deletion and its folder's none of the files in it (the
// access a replacement and a rename aside both need, checked with AccessCheck against the
// process's token); on POSIX it is immutable or append-only, or its folder is sticky and neither the
// folder nor the file is this user's. Its read-only attribute does not count: such a file is renamed
// aside as a file in use is. Nor does a program holding the file open, whatever it shares: the rights
// are read without opening the file for anything but them, so a held file is never judged so, and an
// unwritable one is whoever holds it. A file or folder whose rights cannot be read is not denied (its
// replacement will say what is wrong). The verdict of each folder is kept for the next names.
class TReplacementRights {
public:
    TReplacementRights();
    ~TReplacementRights();
    TReplacementRights(const TReplacementRights&) = delete;
    TReplacementRights& operator=(const TReplacementRights&) = delete;
    // fileName: the target of a file of the list; a missing file needs its folder's adding alone, a
    // missing folder nothing (its absence is reported as before).
    bool Denied(const std::string& fileName);

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

// A replacement the system refused because another program holds the present copy open in a way
// that keeps its name (on Windows: opened without sharing its deletion). Nothing of the file was
// touched; the same replacement may be tried again once the other program has let go. POSIX never
// refuses a replacement so: a file open elsewhere is replaced like any other.
class EFileInUse : public EFCreateError {
public:
    using EFCreateError::EFCreateError;
};

// The programs that hold fileName open now, each as "NAME (process ID)", as far as the system can
// tell (on Windows the Restart Manager's list); empty when it names nobody, as Wine may, and always
// on POSIX, where a held file is no condition. Nothing is ever ended or told to let go.
std::vector<std::string> FileHolders(const std::string& fileName);

// The new copy of a file, written beside it under a hidden partial name. Until Commit the target
// name is not touched, so a failure, a stop or a killed process leaves the previous copy in place.
// The copy goes to disk in the background as it grows and once it is finished.
class TNewFile : public TStream {
public:
    // Raises EFCreateError "Cannot create file "target". reason" when the target's folder is
    // missing or not writable, or the target is a folder. A partial copy left by an earlier,
    // interrupted run is replaced, or, with keepFirst, goes on from its first keepFirst bytes where
    // it has that many (see Size).
    explicit TNewFile(std::string target, std::optional<std::uint64_t> keepFirst = std::nullopt);
    // Removes the partial copy unless it was committed or kept.
    ~TNewFile() override;
    TNewFile(const TNewFile&) = delete;
    TNewFile& operator=(const TNewFile&) = delete;

    // Raises Exception with the system's reason (a full disk, say).
    void Write(const char* data, std::size_t size) override;
    // Empties the copy, to be written again from its first byte. Raises Exception with the system's reason.
    void Truncate();
    // The bytes the copy holds.
    std::uint64_t Size() const { return FWritten; }
    // How many of its first bytes are known to be on disk (the background flush says so).
    std::uint64_t SyncedBytes() const;
    // Before Finish: takes the whole copy to disk now. Raises Exception with the system's reason.
    void MakeDurable();
    // The partial copy stays when this object goes, for a later run to go on with.
    void Keep() { FKept = true; }
    // Ends the writing; the rest of the copy goes to disk in the background and onDisk, if given,
    // runs on another thread once it is there (or failed to get there). Never waits.
    void Finish(std::function<void()> onDisk = {});
    // The flush that Finish began has ended.
    bool OnDisk() const;
    // Waits until OnDisk; raises Exception with the system's reason if the copy did not reach the disk.
    void WaitOnDisk();
    // After Finish, for one who waits for OnDisk on a wait of its own: the flush begins now rather
    // than held back to be taken together with more. Never waits.
    void HurryToDisk();
    // Gives the copy the permission bits mode: before Finish through the open copy itself, so that
    // the bits reach the disk with its bytes, afterwards by its name. Raises EFCreateError with the
    // system's reason. On Windows, which has no permission bits, it does nothing and cannot fail.
    void SetMode(unsigned mode);
    // The bits the copy has: those SetMode last gave it, before that a new copy's default (see
    // NewFileMode), none for a copy an earlier run left (Windows: none ever). SetMode with these
    // bits costs nothing.
    std::optional<unsigned> Mode() const { return FMode; }
    // What stood at the target's name as the copy was made (as PresentCopy gives it): the one look
    // that refuses a folder there, for whoever needs the present copy's bits before its replacement.
    const TPresentCopy& PresentWhenMade() const { return FPresent; }
    // Gives the copy on disk the target's name in one step, with mode applied first when given.
    // Waits for the disk first (see WaitOnDisk). Raises EFCreateError when the mode cannot be set or
    // the rename fails; the target keeps its present copy then. The new name itself reaches the
    // disk with SyncRenamedFolders.
    // On Windows a present copy that the system refuses to replace because it is in use (a program
    // that runs, a library it has loaded) is renamed aside, to its AsideSuffix name, and the new copy
    // takes its name; the aside copy goes with RepairAsideCopies in a later run. One that cannot even
    // be renamed, being held open without its deletion shared (a scanner, another program), raises
    // EFileInUse: the target keeps its present copy, this copy stays uncommitted for a later attempt.
    void Commit(std::optional<unsigned> mode);

    const std::string& Target() const { return FTarget; }
    const std::string& PartialName() const { return FPartial; }

private:
    std::string FTarget;
    std::string FPartial;
    std::unique_ptr<TFileFlush> FFlush;
    std::intptr_t FHandle = -1;  // while it is written: a descriptor, or on Windows a HANDLE
    bool FCommitted = false;
    bool FKept = false;
    std::optional<unsigned> FMode;  // as made, or given by SetMode
    TPresentCopy FPresent;
    // Write-back of what has been written is asked for every so often as the copy grows, so that
    // little is left for the disk once the copy is complete.
    std::uint64_t FWritten = 0;
    std::uint64_t FFlushAskedAt = 0;
    void Grown();  // after each Write
};

// Takes to disk the folders in which Commit has given copies their names since the last call, so
// that the new names survive a power failure too. Waits for the disk. Raises Exception "Unable to
// take the folder "FOLDER" to disk: REASON" when one of them cannot be (after trying every one).
void SyncRenamedFolders();

// A hidden name beside target: "." + NAME + suffix, or, where that would pass the file system's
// 255 units a name, "." + the start of NAME + "~" + a digest of NAME + suffix. A name's units are
// bytes on POSIX and UTF-16 units on Windows (where the name also gets the hidden attribute wherever
// this program makes a file of such a name).
std::string HiddenNameBeside(const std::string& target, const std::string& suffix);
// The same for a folder whose names may have at most nameMax units (NameMax of target's folder).
std::string HiddenNameBeside(const std::string& target, const std::string& suffix, std::size_t nameMax);
// The most units a name may have in folder: the file system's own limit where it says so, else 255.
std::size_t NameMax(const std::string& folder);
// The length of a name in the units NameMax counts.
std::size_t NameLength(const std::string& name);
// The hidden name under which the new copy of target is written (suffix PartialFileSuffix).
inline constexpr const char* PartialFileSuffix = ".zelvor-part";
// The hidden name beside a file under which a copy of it is made before it becomes a backup, where
// the file system has no hard links.
inline constexpr const char* BackupPartialSuffix = ".zelvor-backup";
std::string PartialFileName(const std::string& target);
// The size of the partial copy an earlier run left of target, if there is one (a regular file).
std::optional<std::uint64_t> PartialFileSize(const std::string& target);
// Removes the partial copy of target that an interrupted run left behind, if any (a folder of that
// name is left alone), and a copy of target's present copy on its way to the backup name. True when
// there was a partial copy.
bool DiscardPartialFile(const std::string& target);

// The hidden name beside a file in use under which its present copy stays while the new copy takes
// its name (Windows, see TNewFile::Commit).
inline constexpr const char* AsideSuffix = ".zelvor-old";
std::string AsideFileName(const std::string& target);
// What an earlier run left aside, made good before the run touches anything else: a target without
// its present copy gets its aside copy back (a run that died between the two renames), and an aside
// copy whose target is in place goes (one still in use stays, for a later run). Nothing is ever put
// aside on POSIX, where a file in use is replaced like any other: there it does nothing.
// The targets are asked for by number, so that a list of 100,000 files is not copied into paths
// first, where nothing is ever put aside.
void RepairAsideCopies(std::size_t count, const std::function<std::string(std::size_t)>& target);
inline void RepairAsideCopies(const std::vector<std::string>& targets) {
    RepairAsideCopies(targets.size(), [&targets](std::size_t index) { return targets[index]; });
}
