// The file facility on Windows: a new copy takes its target's name only whole, a backup by a second
// name or by a copy, a program that runs replaced by putting it aside, names as Windows takes them
// (case-blind, devices refused, UTF-16, past MAX_PATH), the folder lock of a process that is killed,
// and the flush thread with Windows handles.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileFlush.h"
#include "platform/FileOps.h"
#include "platform/FolderLock.h"
#include "core/ResumeRecord.h"
#include "platform/win32/WinText.h"
#include "base/SysUtils.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#undef DeleteFile

// The system's CreateHardLinkW, failing as a volume without hard links does while FailLinks is set:
// the program's calls go through this import slot, which the test's own definition takes over.
namespace {
bool FailLinks = false;
BOOL WINAPI CreateHardLinkUnlessFailing(LPCWSTR link, LPCWSTR existing, LPSECURITY_ATTRIBUTES security) {
    if (FailLinks) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    using TCreate = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, LPSECURITY_ATTRIBUTES);
    static const auto real = reinterpret_cast<TCreate>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CreateHardLinkW")));
    return real(link, existing, security);
}
}  // namespace
extern "C" {
decltype(&CreateHardLinkUnlessFailing) __imp_CreateHardLinkW = CreateHardLinkUnlessFailing;
}

namespace {

using WinText::Utf8;
using WinText::Wide;

std::wstring Sys(const std::string& path) { return WinText::SystemPath(path); }

// A folder of its own under the user's temporary folder, removed afterwards (hidden and read-only
// files too).
class WinFolder {
public:
    WinFolder() {
        static std::atomic<int> count{0};
        wchar_t temp[MAX_PATH + 1] = {};
        ::GetTempPathW(MAX_PATH + 1, temp);
        FPath = Utf8(temp) + "zelvor-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count) + "\\";
        ::CreateDirectoryW(Sys(FPath).c_str(), nullptr);
    }
    ~WinFolder() {
        // The folders its copies were renamed in are forgotten with it.
        try {
            SyncRenamedFolders();
        } catch (const Exception&) {
        }
        Remove(FPath);
    }
    std::string path() const { return FPath; }
    std::string operator/(const std::string& name) const { return FPath + name; }

private:
    static void Remove(const std::string& folder) {
        WIN32_FIND_DATAW entry {};
        const HANDLE find = ::FindFirstFileW(Sys(folder + "*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = entry.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::string path = folder + Utf8(name);
                ::SetFileAttributesW(Sys(path).c_str(), FILE_ATTRIBUTE_NORMAL);
                if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) Remove(path + "\\");
                else ::DeleteFileW(Sys(path).c_str());
            } while (::FindNextFileW(find, &entry));
            ::FindClose(find);
        }
        ::RemoveDirectoryW(Sys(folder).c_str());
    }
    std::string FPath;
};

void Write(const std::string& path, const std::string& bytes, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    const HANDLE file = ::CreateFileW(Sys(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ::CloseHandle(file);
}

std::string Read(const std::string& path) {
    const HANDLE file = ::CreateFileW(Sys(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    char block[65536];
    DWORD got = 0;
    while (::ReadFile(file, block, sizeof block, &got, nullptr) && got > 0) bytes.append(block, got);
    ::CloseHandle(file);
    return bytes;
}

DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(Sys(path).c_str()); }
bool Exists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }
bool Hidden(const std::string& path) { return Exists(path) && (Attributes(path) & FILE_ATTRIBUTE_HIDDEN); }

BY_HANDLE_FILE_INFORMATION InfoOf(const std::string& path) {
    BY_HANDLE_FILE_INFORMATION info {};
    const HANDLE file = ::CreateFileW(Sys(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        ::GetFileInformationByHandle(file, &info);
        ::CloseHandle(file);
    }
    return info;
}

// A new copy of target with bytes, on disk and given target's name.
void Replace(const std::string& target, const std::string& bytes) {
    TNewFile copy(target);
    copy.Write(bytes.data(), bytes.size());
    copy.Finish();
    copy.Commit(std::nullopt);
}

// Waits until what should follow has happened, at most a generous while: a step of another process.
bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        ::Sleep(10);
    }
    return done();
}

// The sleeper (zelvor_sleeper.exe beside this test), started from program, running until Ended.
class Sleeper {
public:
    Sleeper(const std::string& program, const std::string& ready, const std::string& lockFolder = {}) {
        // A backslash before a closing quote would escape it: the folder goes without its last one.
        std::wstring line = L"\"" + Wide(program) + L"\" \"" + Wide(ready) + L"\"";
        if (!lockFolder.empty()) line += L" \"" + Wide(lockFolder.substr(0, lockFolder.size() - 1)) + L"\"";
        STARTUPINFOW startup {};
        startup.cb = sizeof startup;
        if (::CreateProcessW(Wide(program).c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &startup, &FProcess)) {
            ::CloseHandle(FProcess.hThread);
            FStarted = Eventually([&] { return Exists(ready) || ::WaitForSingleObject(FProcess.hProcess, 0) == WAIT_OBJECT_0; }) &&
                       Exists(ready);
        }
    }
    ~Sleeper() { Kill(); }
    bool Started() const { return FStarted; }
    void Kill() {
        if (!FProcess.hProcess) return;
        ::TerminateProcess(FProcess.hProcess, 9);
        ::WaitForSingleObject(FProcess.hProcess, 30000);
        ::CloseHandle(FProcess.hProcess);
        FProcess.hProcess = nullptr;
    }

private:
    PROCESS_INFORMATION FProcess {};
    bool FStarted = false;
};

std::string SleeperProgram() {
    std::wstring self(32768, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return Utf8(self.substr(0, self.find_last_of(L"\\/") + 1)) + "zelvor_sleeper.exe";
}

// ---- Replacement and backup ----

TEST(WinFilesTest, ANewCopyIsHiddenUntilItTakesTheNameAndTheBackupIsASecondName) {
    WinFolder folder;
    const std::string target = folder / "Main.exe", backup = folder / "Main.BAK";
    Write(target, "old exe");
    TNewFile copy(target);
    copy.Write("new ", 4);
    EXPECT_TRUE(Hidden(copy.PartialName())) << "the partial copy is hidden while it is made";
    EXPECT_EQ(Read(target), "old exe");
    copy.Write("exe", 3);
    copy.Finish();
    copy.WaitOnDisk();
    ASSERT_TRUE(KeepAsBackup(target, backup));
    EXPECT_EQ(InfoOf(backup).nNumberOfLinks, 2u) << "the backup is a second name of the present copy";
    copy.Commit(std::nullopt);
    EXPECT_EQ(Read(target), "new exe");
    EXPECT_FALSE(Hidden(target)) << "the new copy is shown under its name";
    EXPECT_EQ(Read(backup), "old exe");
    EXPECT_FALSE(Exists(copy.PartialName()));
    EXPECT_NO_THROW(SyncRenamedFolders()) << "a folder on a Windows volume is taken to disk, or needs not be";
    int error = 0;
    EXPECT_FALSE(KeepAsBackup(target, backup, &error)) << "a backup name that is taken";
    EXPECT_EQ(error, EEXIST);
}

TEST(WinFilesTest, WithoutHardLinksTheBackupIsACopyMadeUnderAHiddenName) {
    WinFolder folder;
    const std::string target = folder / "Tool.dll", backup = folder / "Tool.BAK";
    Write(target, "old library", FILE_ATTRIBUTE_READONLY);
    Write(folder / ".Tool.dll.zelvor-backup", "a copy a killed run was making", FILE_ATTRIBUTE_HIDDEN);
    FILETIME written = InfoOf(target).ftLastWriteTime;
    FailLinks = true;
    const bool kept = KeepAsBackup(target, backup);
    int error = 0;
    const bool again = KeepAsBackup(target, backup, &error);
    FailLinks = false;
    ASSERT_TRUE(kept);
    EXPECT_FALSE(again);
    EXPECT_EQ(error, EEXIST) << "the copy takes no name that is taken";
    EXPECT_EQ(Read(backup), "old library");
    EXPECT_EQ(Read(target), "old library") << "the target keeps its name and its bytes";
    EXPECT_EQ(InfoOf(backup).nNumberOfLinks, 1u) << "a copy of its own";
    const FILETIME backupWritten = InfoOf(backup).ftLastWriteTime;
    EXPECT_EQ(CompareFileTime(&backupWritten, &written), 0) << "with the present copy's time";
    EXPECT_TRUE(Attributes(backup) & FILE_ATTRIBUTE_READONLY) << "and its attributes";
    EXPECT_FALSE(Hidden(backup));
    EXPECT_FALSE(Exists(folder / ".Tool.dll.zelvor-backup")) << "no copy on its way is left";
    // A backup of an earlier run, read-only as its present copy was, goes as on POSIX.
    EXPECT_TRUE(DeleteFile(backup));
    EXPECT_FALSE(Exists(backup));
}

TEST(WinFilesTest, APartialCopyGoesOnFromItsFirstBytesOrIsMadeAnew) {
    WinFolder folder;
    const std::string target = folder / "big.dat";
    Write(PartialFileName(target), "0123456789", FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(PartialFileSize(target), 10u);
    {
        TNewFile copy(target, 4);
        EXPECT_EQ(copy.Size(), 4u);
        copy.Write("abc", 3);
        copy.Keep();
    }
    EXPECT_EQ(Read(PartialFileName(target)), "0123abc");
    {
        TNewFile copy(target, 100);  // more than it holds: made anew
        EXPECT_EQ(copy.Size(), 0u);
        copy.Write("xyz", 3);
        copy.Truncate();
        copy.Write("whole", 5);
        copy.Finish();
        copy.Commit(std::nullopt);
    }
    EXPECT_EQ(Read(target), "whole");
    Write(PartialFileName(target), "left", FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(DiscardPartialFile(target));
    EXPECT_FALSE(DiscardPartialFile(target));
    ::CreateDirectoryW(Sys(folder / "sub").c_str(), nullptr);
    EXPECT_THROW(TNewFile(folder / "sub"), EFCreateError) << "a folder is no target";
    EXPECT_THROW(TNewFile(folder / "missing\\x"), EFCreateError);
}

// ---- A program that runs ----

TEST(WinFilesTest, AProgramThatRunsIsPutAsideAndTheNextRunRemovesIt) {
    WinFolder folder;
    const std::string program = folder / "Prog.exe", aside = folder / ".Prog.exe.zelvor-old";
    ASSERT_TRUE(::CopyFileW(Wide(SleeperProgram()).c_str(), Sys(program).c_str(), TRUE)) << SleeperProgram();
    const std::string old = Read(program);
    Sleeper running(program, folder / "ready");
    ASSERT_TRUE(running.Started());
    ASSERT_EQ(AsideFileName(program), aside);
    Replace(program, "new program");
    EXPECT_EQ(Read(program), "new program");
    // The system refuses to replace a program that runs: its present copy waits aside, hidden.
    EXPECT_EQ(Read(aside), old);
    EXPECT_TRUE(Hidden(aside));
    EXPECT_FALSE(Hidden(program));
    RepairAsideCopies({program});
    EXPECT_EQ(Read(aside), old) << "an aside copy whose program still runs stays";
    running.Kill();
    RepairAsideCopies({program});
    EXPECT_FALSE(Exists(aside)) << "an aside copy whose target is in place goes";
    EXPECT_EQ(Read(program), "new program");
}

// The refusal itself, as a file in use that its user lets be renamed but not replaced: a program's
// image is held so; here a handle that shares deletion (renaming) but not writing keeps it in use.
TEST(WinFilesTest, AFileThatCannotBeReplacedButRenamedIsPutAside) {
    WinFolder folder;
    const std::string target = folder / "Lib.dll", aside = AsideFileName(target);
    Write(target, "old library");
    const HANDLE user = ::CreateFileW(Sys(target).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(user, INVALID_HANDLE_VALUE);
    Write(folder / "other", "x");
    const bool refused = !::MoveFileExW(Sys(folder / "other").c_str(), Sys(target).c_str(), MOVEFILE_REPLACE_EXISTING);
    const DWORD why = ::GetLastError();
    if (refused) {
        EXPECT_TRUE(why == ERROR_ACCESS_DENIED || why == ERROR_SHARING_VIOLATION) << why;
        Replace(target, "new library");
        EXPECT_EQ(Read(target), "new library");
        EXPECT_EQ(Read(aside), "old library");
        EXPECT_TRUE(Hidden(aside));
        EXPECT_FALSE(Hidden(target));
        RepairAsideCopies({target});
        ::CloseHandle(user);
        RepairAsideCopies({target});
        EXPECT_FALSE(Exists(aside)) << "gone once nobody uses it";
    } else {
        ::CloseHandle(user);
        GTEST_SKIP() << "this system replaces a file open without shared writing";
    }
}

// Held open without its deletion shared, a file cannot even be put aside: the replacement is refused
// as one in use, nothing is touched, and the same copy goes in once the holder lets go.
TEST(WinFilesTest, AFileHeldWithoutSharedDeletionIsRefusedAsInUseUntilReleased) {
    WinFolder folder;
    const std::string target = folder / "Zelvor.dll";
    Write(target, "old library");
    const HANDLE holder = ::CreateFileW(Sys(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    TNewFile copy(target);
    copy.Write("new library", 11);
    copy.Finish();
    EXPECT_THROW(copy.Commit(std::nullopt), EFileInUse);
    EXPECT_EQ(Read(target), "old library");
    EXPECT_FALSE(Exists(AsideFileName(target)));
    EXPECT_TRUE(Hidden(copy.PartialName())) << "the copy waits, hidden, for another attempt";
    ::CloseHandle(holder);
    copy.Commit(std::nullopt);
    EXPECT_EQ(Read(target), "new library");
    EXPECT_FALSE(Exists(copy.PartialName()));
}

// As on POSIX, where a file's own mode does not keep its name from being given to a new copy.
TEST(WinFilesTest, AReadOnlyPresentCopyIsReplacedAllTheSame) {
    WinFolder folder;
    const std::string target = folder / "notes.txt";
    Write(target, "old notes", FILE_ATTRIBUTE_READONLY);
    Replace(target, "new notes");
    EXPECT_EQ(Read(target), "new notes");
    RepairAsideCopies({target});
    EXPECT_FALSE(Exists(AsideFileName(target))) << "whatever went aside goes, read-only or not";
}

// Gives the file or folder at path the access list of sddl, none inherited (the test's stand-in
// for what an installer or an administrator sets).
void SetAccessList(const std::string& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    const BOOL set = ::SetFileSecurityW(Sys(path).c_str(), DACL_SECURITY_INFORMATION, descriptor);
    ::LocalFree(descriptor);
    ASSERT_TRUE(set) << path << ": " << ::GetLastError();
}

// Whether anyone may delete the files of the folder at path by its access list. Wine keeps no access
// list, only the Unix permissions it maps one to, where a folder's writing and the deletion of its
// files are one bit: a folder given Modify grants both there.
bool GrantsDeletingItsFiles(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL list = nullptr;
    if (::GetNamedSecurityInfoW(Sys(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                                nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool grants = list == nullptr;
    for (DWORD i = 0; list && !grants && i < list->AceCount; ++i) {
        void* entry = nullptr;
        grants = ::GetAce(list, i, &entry) && static_cast<ACE_HEADER*>(entry)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
                 (static_cast<ACCESS_ALLOWED_ACE*>(entry)->Mask & FILE_DELETE_CHILD);
    }
    ::LocalFree(descriptor);
    return grants;
}

constexpr const wchar_t* Full = L"D:P(A;;0x1F01FF;;;WD)";
constexpr const wchar_t* Modify = L"D:P(A;;0x1301BF;;;WD)";
constexpr const wchar_t* ReadOnly = L"D:P(A;;0x1200A9;;;WD)";
constexpr const wchar_t* DeletesButAddsNothing = L"D:P(A;;0x1200E9;;;WD)";

struct Rights {
    const char* what;
    const wchar_t* folder;  // the folder's access list; none: as it was made
    const wchar_t* file;    // the file's; none: as it was made
    bool exists;
    DWORD attributes;
    bool held;              // open elsewhere, sharing nothing
    bool denied;
};

class ReplacementRightsTest : public ::testing::TestWithParam<Rights> {};

// A file is denied only by rights: its own deletion and its folder's deletion of its files both
// refused, or no adding to its folder. A read-only attribute, or a program holding the file open,
// never makes it so: those are replaced by renaming aside, or waited for.
TEST_P(ReplacementRightsTest, OnlyTheRightsOfTheFileAndItsFolderDenyItsReplacement) {
    const Rights& c = GetParam();
    WinFolder folder;
    const std::string target = folder / "Zelvor.dat";
    if (c.exists) Write(target, "present copy", c.attributes);
    if (c.file) SetAccessList(target, c.file);
    if (c.folder) SetAccessList(folder.path(), c.folder);
    if (c.folder == Modify && GrantsDeletingItsFiles(folder.path())) {
        SetAccessList(folder.path(), Full);
        if (c.exists) SetAccessList(target, Full);
        GTEST_SKIP() << "this system does not keep a folder's Modify as given (Wine maps it to Unix permissions)";
    }
    HANDLE holder = INVALID_HANDLE_VALUE;
    if (c.held) {
        holder = ::CreateFileW(Sys(target).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    }
    TReplacementRights rights;
    EXPECT_EQ(rights.Denied(target), c.denied);
    EXPECT_EQ(rights.Denied(target), c.denied) << "the folder's verdict, kept, is the same";
    if (holder != INVALID_HANDLE_VALUE) ::CloseHandle(holder);
    // Taken back, so that the folder and the file can be removed.
    SetAccessList(folder.path(), Full);
    if (c.exists) SetAccessList(target, Full);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacementRightsTest,
    ::testing::Values(
        Rights{"AsMade", nullptr, nullptr, true, FILE_ATTRIBUTE_NORMAL, false, false},
        Rights{"Missing", nullptr, nullptr, false, 0, false, false},
        Rights{"ReadOnlyAttribute", nullptr, nullptr, true, FILE_ATTRIBUTE_READONLY, false, false},
        Rights{"HeldSharingNothing", nullptr, nullptr, true, FILE_ATTRIBUTE_NORMAL, true, false},
        Rights{"FileReadOnlyFolderDeletesItsFiles", Full, ReadOnly, true, FILE_ATTRIBUTE_NORMAL, false, false},
        Rights{"FileMayGoFolderModify", Modify, Modify, true, FILE_ATTRIBUTE_NORMAL, false, false},
        Rights{"FileReadOnlyFolderModify", Modify, ReadOnly, true, FILE_ATTRIBUTE_NORMAL, false, true},
        Rights{"FileReadOnlyFolderModifyHeld", Modify, ReadOnly, true, FILE_ATTRIBUTE_NORMAL, true, true},
        Rights{"FolderAddsNothing", DeletesButAddsNothing, Full, true, FILE_ATTRIBUTE_NORMAL, false, true},
        Rights{"FolderAddsNothingHeld", DeletesButAddsNothing, Full, true, FILE_ATTRIBUTE_NORMAL, true, true},
        Rights{"MissingInAFolderThatAddsNothing", DeletesButAddsNothing, nullptr, false, 0, false, true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(WinFilesTest, AnAsideCopyWithoutItsTargetIsPutBack) {
    WinFolder folder;
    ::CreateDirectoryW(Sys(folder / "sub").c_str(), nullptr);
    // A run that died between the two renames: the target is gone, its present copy aside.
    Write(folder / "sub\\.Tool.exe.zelvor-old", "present tool", FILE_ATTRIBUTE_HIDDEN);
    // A run that completed: the new copy in place, the old one aside.
    Write(folder / "Main.exe", "new main");
    Write(folder / ".Main.exe.zelvor-old", "old main", FILE_ATTRIBUTE_HIDDEN);
    RepairAsideCopies({folder / "sub/TOOL.exe", folder / "Main.exe", folder / "Other.exe"});
    EXPECT_EQ(Read(folder / "sub\\Tool.exe"), "present tool") << "put back, whatever the case of its listing";
    EXPECT_FALSE(Hidden(folder / "sub\\Tool.exe"));
    EXPECT_FALSE(Exists(folder / "sub\\.Tool.exe.zelvor-old"));
    EXPECT_EQ(Read(folder / "Main.exe"), "new main");
    EXPECT_FALSE(Exists(folder / ".Main.exe.zelvor-old"));
    EXPECT_FALSE(Exists(folder / "Other.exe"));
}

// ---- Names ----

TEST(WinFilesTest, NamesAreCaseBlindAndBothSlashesSeparate) {
    EXPECT_EQ(NormalizedPath("C:\\Prog\\Q.txt"), NormalizedPath("c:/prog/./q.txt"));
    EXPECT_EQ(NormalizedPath("C:\\Prog\\Q.txt"), NormalizedPath("C:\\Prog\\sub\\..\\\\Q.TXT"));
    EXPECT_EQ(NormalizedPath("C:\\Prog\\Caf\xC3\xA9"), NormalizedPath("C:\\PROG\\CAF\xC3\x89")) << "beyond ASCII too";
    EXPECT_NE(NormalizedPath("C:\\Prog\\Q.txt"), NormalizedPath("C:\\Prog\\Q.txt2"));
    EXPECT_NE(NormalizedPath("C:\\Prog\\sub\\Q.txt"), NormalizedPath("C:\\Prog\\Q.txt"));
    EXPECT_EQ(PathDelim, '\\');
    EXPECT_EQ(ExtractFilePath("C:\\Prog/sub\\Tool.exe"), "C:\\Prog/sub\\");
    EXPECT_EQ(ExtractFileName("C:\\Prog\\sub/Tool.exe"), "Tool.exe");
    EXPECT_EQ(ChangeFileExt("C:\\Prog\\sub.new\\Tool", ".BAK"), "C:\\Prog\\sub.new\\Tool.BAK");
    EXPECT_EQ(ChangeFileExt("sub.new/Tool.exe", ".BAK"), "sub.new/Tool.BAK");
    // One file under two spellings is one file to the system too.
    WinFolder folder;
    Write(folder / "Q.txt", "old");
    EXPECT_TRUE(FileExists(folder / "q.TXT"));
    Replace(folder / "q.txt", "new");
    EXPECT_EQ(Read(folder / "Q.txt"), "new");
}

// An interrupted run's leftovers belong to their target whatever the case of either spelling, as
// the target's own name does: a run that lists "Q.txt" goes on from the copy left for "q.txt".
TEST(WinFilesTest, LeftoversAreFoundUnderAnySpellingOfTheirTarget) {
    WinFolder folder;
    ::CreateDirectoryW(Sys(folder / "Sub").c_str(), nullptr);
    Write(PartialFileName(folder / "q.txt"), "part");
    Write(ResumeRecordName(folder / "Sub/Caf\xC3\xA9.bin"), "record");
    Write(folder / ".HALF.BIN.ZELVOR-RESNEW", "a record being written");
    Write(folder / "plain.txt", "no leftover");
    struct Case {
        std::string target;
        bool mayHave;
    };
    const Case cases[] = {
        {folder / "Q.TXT", true}, {folder / "q.txt", true},        {folder / "sub/CAF\xC3\x89.BIN", true},
        {folder / "half.bin", true}, {folder / "plain.txt", false}, {folder / "Q.TXT2", false},
    };
    TLeftoverScan scan;
    for (const Case& c : cases) EXPECT_EQ(scan.MayHave(c.target), c.mayHave) << c.target;
}

// A partial copy's record follows it to disk again and again, and goes, under a name Windows does
// not give away while a handle to its file is open.
TEST(WinFilesTest, AResumeRecordIsReplacedAgainAndAgainAndDiscarded) {
    WinFolder folder;
    const std::string target = folder / "Caf\xC3\xA9.bin";
    for (const std::uint64_t onDisk : {0ull, 16ull << 20, 32ull << 20, 5ull << 30}) {
        WriteResumeRecord(target, {"http://localhost/update/x", "\"etag\"", 6ull << 30, onDisk, ""});
        const auto read = ReadResumeRecord(target);
        ASSERT_TRUE(read.has_value()) << onDisk;
        EXPECT_EQ(read->OnDisk, onDisk);
    }
    DiscardResumeRecord(target);
    EXPECT_FALSE(ReadResumeRecord(target).has_value());
    WriteResumeRecord(target, {"http://localhost/update/x", "\"etag\"", 6ull << 30, 7, ""});
    ASSERT_TRUE(ReadResumeRecord(target).has_value()) << "the name is free again at once";
    EXPECT_EQ(ReadResumeRecord(target)->OnDisk, 7u);
}

TEST(WinFilesTest, NamesWindowsCannotHoldAreRefusedBeforeAnything) {
    const std::string refused[] = {"CON", "con.txt", "sub/Com1.tar.gz", "LPT9", "Aux", "NUL .txt", "nul.",
                                   "COM\xC2\xB9", "conout$", "file.", "file ", "dir./x", "a:b", "a\\b", "x*y",
                                   "q?", "\"q\"", "a<b", "a>b", "a|b", std::string(256, 'a'), "bad\xFFutf8"};
    for (const std::string& name : refused) EXPECT_TRUE(UnfitFileName(name).has_value()) << name;
    const std::string fine[] = {"CONSOLE", "COM10", "COM0", "LPT", "sub/file.txt", "caf\xC3\xA9", ".hidden",
                                "con-fig.txt", "a.b.c", std::string(255, 'a'), std::string(255, 'a') + "/" + std::string(200, 'b'),
                                "sub.new/Tool", "./Q.txt"};
    for (const std::string& name : fine) EXPECT_EQ(UnfitFileName(name), std::nullopt) << name;
    EXPECT_EQ(UnfitFileName("sub/con.txt"), "its part \"con.txt\" is the name of a device on Windows");
    // A name whose folders lead out of the program folder, by either separator, a drive or a root.
    WinFolder folder;
    for (const char* name : {"a\\..\\..\\x", "a/../../x", "C:x", "\\x", "/x", "a:b"})
        EXPECT_FALSE(IsInsideFolder(folder.path(), name)) << name;
    for (const char* name : {"x", "sub\\x", "sub/y/z"}) EXPECT_TRUE(IsInsideFolder(folder.path(), name)) << name;
    TInsideFolder inside(folder.path());
    EXPECT_TRUE(inside("sub/a"));
    EXPECT_FALSE(inside("sub\\..\\..\\b"));
}

TEST(WinFilesTest, NamesAreUtf16AtTheSystemAndCountedInItsUnits) {
    WinFolder folder;
    ::CreateDirectoryW(Sys(folder / "Zo\xC3\xAB").c_str(), nullptr);
    const std::string target = folder / "Zo\xC3\xAB\\\xE6\x97\xA5\xE6\x9C\xAC.txt";  // Zoë\日本.txt
    Write(target, "old");
    Replace(target, "new");
    ASSERT_TRUE(KeepAsBackup(target, ChangeFileExt(target, ".BAK")));
    // The system's own UTF-16 name reads what the program wrote.
    const std::wstring wide = WinText::SystemPath(Utf8(Wide(folder.path()))) + L"Zo\u00EB\\\u65E5\u672C.txt";
    const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char bytes[8] = {};
    DWORD got = 0;
    ::ReadFile(file, bytes, sizeof bytes, &got, nullptr);
    ::CloseHandle(file);
    EXPECT_EQ(std::string(bytes, got), "new");
    // 250 two-byte characters are 500 bytes but 250 units: the hidden name is shortened to 255 units.
    std::string e250;
    for (int i = 0; i < 250; ++i) e250 += "\xC3\xA9";
    EXPECT_EQ(NameLength(e250), 250u);
    const std::string partial = ExtractFileName(HiddenNameBeside(folder / e250, ".zelvor-part", 255));
    EXPECT_LE(NameLength(partial), 255u);
    EXPECT_GT(partial.size(), 255u) << "counted in units, not bytes";
    EXPECT_EQ(partial.rfind("." + e250.substr(0, 400), 0), 0u) << "recognisable by its start";
    // 120 of them are 240 bytes and fit whole with the marks (a file of that name fits on Wine's
    // Linux folders too, which count bytes).
    const std::string e120 = e250.substr(0, 240);
    EXPECT_EQ(ExtractFileName(PartialFileName(folder / e120)), "." + e120 + ".zelvor-part");
    Replace(folder / e120, "a long name");
    EXPECT_EQ(Read(folder / e120), "a long name");
    // A character past U+FFFF counts two units and is never cut in half.
    std::string clefs;
    for (int i = 0; i < 127; ++i) clefs += "\xF0\x9D\x84\x9E";  // U+1D11E, 254 units
    EXPECT_EQ(NameLength(clefs), 254u);
    const std::string shortened = ExtractFileName(HiddenNameBeside(folder / clefs, ".zelvor-part"));
    EXPECT_LE(NameLength(shortened), 255u);
    EXPECT_NE(::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, shortened.data(), static_cast<int>(shortened.size()), nullptr, 0), 0)
        << "whole characters only";
    EXPECT_THROW(TNewFile(folder / (std::string(256, 'x'))), EFCreateError) << "a name past the limit";
}

TEST(WinFilesTest, PathsPastMaxPathWork) {
    WinFolder folder;
    std::string deep = folder.path();
    while (deep.size() < 400) {
        deep.append(60, 'd').append("\\");
        ASSERT_TRUE(::CreateDirectoryW(Sys(deep).c_str(), nullptr)) << deep.size();
    }
    const std::string target = deep + "file.txt";
    ASSERT_GT(target.size(), static_cast<std::size_t>(MAX_PATH));
    Write(target, "old");
    EXPECT_TRUE(FileExists(target));
    EXPECT_TRUE(IsInsideFolder(folder.path(), target.substr(folder.path().size())));
    ASSERT_TRUE(KeepAsBackup(target, deep + "file.BAK"));
    Replace(deep + ".\\sub-less\\..\\file.txt", "new");
    EXPECT_EQ(Read(target), "new");
    EXPECT_EQ(Read(deep + "file.BAK"), "old");
    EXPECT_TRUE(RenameFile(deep + "file.BAK", deep + "file.OLD"));
    EXPECT_FALSE(RenameFile(deep + "file.OLD", target)) << "a name that is taken";
    EXPECT_TRUE(DeleteFile(deep + "file.OLD"));
    EXPECT_FALSE(FileExists(deep + "file.OLD"));
    EXPECT_NO_THROW(SyncRenamedFolders());
}

TEST(WinFilesTest, AFolderThatCannotBeTakenToDiskIsNamed) {
    WinFolder folder;
    ::CreateDirectoryW(Sys(folder / "sub").c_str(), nullptr);
    Replace(folder / "sub\\a.txt", "a");
    ::DeleteFileW(Sys(folder / "sub\\a.txt").c_str());
    ::RemoveDirectoryW(Sys(folder / "sub").c_str());
    try {
        SyncRenamedFolders();
        ADD_FAILURE() << "a folder that is gone was taken to disk";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unable to take the folder \"" + (folder / "sub") + "\" to disk: ", 0), 0u)
            << e.what();
    }
}

// ---- The folder lock ----

TEST(WinFilesTest, TheLockKeepsOthersOutAndGoesWithItsHolderEvenAKilledOne) {
    WinFolder folder;
    const std::string lockFile = folder / TFolderLock::FileName;
    {
        TFolderLock first(folder.path());
        ASSERT_EQ(first.State(), TFolderLock::lsHeld);
        EXPECT_TRUE(Hidden(lockFile));
        EXPECT_EQ(Read(lockFile), "<missing>") << "nobody else opens it, not even to read it";
        TFolderLock second(folder.path());
        EXPECT_EQ(second.State(), TFolderLock::lsHeldElsewhere);
    }
    EXPECT_FALSE(Exists(lockFile)) << "a lock held goes with its holder";
    // A file nobody holds open is what a holder that is gone left: it is taken over.
    Write(lockFile, "4242\nZelvorUpdate.exe\nelsewhere\n");
    {
        TFolderLock stale(folder.path());
        EXPECT_EQ(stale.State(), TFolderLock::lsHeld);
    }
    EXPECT_FALSE(Exists(lockFile));
    {
        Sleeper holder(SleeperProgram(), folder / "ready", folder.path());
        ASSERT_TRUE(holder.Started());
        TFolderLock elsewhere(folder.path());
        EXPECT_EQ(elsewhere.State(), TFolderLock::lsHeldElsewhere) << "another process holds it";
        holder.Kill();
        EXPECT_TRUE(Eventually([&] { return !Exists(lockFile); })) << "the killed holder left no lock file";
        TFolderLock after(folder.path());
        EXPECT_EQ(after.State(), TFolderLock::lsHeld);
    }
    TFolderLock missing(folder / "missing\\");
    EXPECT_EQ(missing.State(), TFolderLock::lsUnavailable);
}

// ---- The flush thread ----

// Whether some handle still has the file open: one that shares nothing then cannot open it. (A
// handle's value says nothing once closed: the system gives it to the next handle it makes.)
bool IsOpen(const std::string& path) {
    const HANDLE file = ::CreateFileW(Sys(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
    ::CloseHandle(file);
    return false;
}

std::intptr_t CreateForWriting(const std::string& path, DWORD access = GENERIC_WRITE) {
    return reinterpret_cast<std::intptr_t>(
        ::CreateFileW(Sys(path).c_str(), access, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void WriteAt(std::intptr_t handle, const std::string& bytes) {
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(reinterpret_cast<HANDLE>(handle), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
}

TEST(WinFileFlushTest, ManyFilesAskedForTogetherAllReachTheDiskAndAreClosed) {
    WinFolder folder;
    constexpr int Files = 300;  // more than the flush thread takes in one batch
    std::vector<std::unique_ptr<TFileFlush>> flushes;
    std::atomic<int> done{0};
    std::atomic<bool> onCallersThread{false};
    const std::thread::id self = std::this_thread::get_id();
    for (int i = 0; i < Files; ++i) {
        const std::intptr_t handle = CreateForWriting(folder / ("f" + std::to_string(i)));
        ASSERT_NE(handle, -1);
        flushes.push_back(std::make_unique<TFileFlush>(handle));
        WriteAt(handle, "data");
        flushes.back()->Start(4);
        WriteAt(handle, "more");
        flushes.back()->Finish(8, [&] {
            if (std::this_thread::get_id() == self) onCallersThread = true;
            ++done;
        });
    }
    for (auto& flush : flushes) EXPECT_EQ(flush->Wait(), 0);
    for (auto& flush : flushes) EXPECT_TRUE(flush->Done());
    EXPECT_EQ(done.load(), Files) << "each file's onDone runs once";
    EXPECT_FALSE(onCallersThread.load()) << "onDone runs on the flush thread";
    for (int i = 0; i < Files; ++i) EXPECT_FALSE(IsOpen(folder / ("f" + std::to_string(i)))) << "a file on disk is closed";
    for (int i = 0; i < Files; ++i) EXPECT_EQ(Read(folder / ("f" + std::to_string(i))), "datamore");
    for (auto& flush : flushes) EXPECT_EQ(flush->Synced(), 8u);
}

TEST(WinFileFlushTest, WhatIsOnDiskCountsNoMoreOnceTheFileIsEmptied) {
    WinFolder folder;
    const std::intptr_t handle = CreateForWriting(folder / "g");
    ASSERT_NE(handle, -1);
    TFileFlush flush(handle);
    WriteAt(handle, "0123456789");
    EXPECT_EQ(flush.Synced(), 0u) << "nothing claimed before a flush";
    flush.Start(10);
    EXPECT_TRUE(Eventually([&] { return flush.Synced() == 10; }));
    flush.Emptied();
    EXPECT_EQ(flush.Synced(), 0u);
    EXPECT_EQ(flush.SyncNow(2), 0);
    EXPECT_EQ(flush.Synced(), 2u);
}

TEST(WinFileFlushTest, AFlushThatFailsGivesTheSystemsReasonAndGivingUpCloses) {
    WinFolder folder;
    Write(folder / "read-only", "x");
    // A handle open for reading alone cannot be flushed.
    const std::intptr_t reading = reinterpret_cast<std::intptr_t>(::CreateFileW(
        Sys(folder / "read-only").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(reading, -1);
    {
        TFileFlush flush(reading);
        bool called = false;
        flush.Finish(1, [&] { called = true; });
        EXPECT_EQ(flush.Wait(), static_cast<int>(ERROR_ACCESS_DENIED));
        EXPECT_TRUE(flush.Done());
        EXPECT_TRUE(called) << "a failed flush ends too";
        EXPECT_FALSE(IsOpen(folder / "read-only"));
    }
    std::vector<std::intptr_t> handles;
    for (int i = 0; i < 3; ++i) handles.push_back(CreateForWriting(folder / ("g" + std::to_string(i))));
    EXPECT_TRUE(IsOpen(folder / "g0"));
    {
        TFileFlush never(handles[0]);
        TFileFlush growing(handles[1]);
        growing.Start(1);
        TFileFlush finished(handles[2]);
        finished.Finish(1);
    }
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(IsOpen(folder / ("g" + std::to_string(i))));
}

}  // namespace
