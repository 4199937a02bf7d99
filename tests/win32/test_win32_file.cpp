// The file facility on Windows: names beyond ASCII reach the disk as the same UTF-16 name, paths
// longer than MAX_PATH work, a new file is never an existing one, a name given over another replaces
// it, reads at 64-bit offsets leave the front-to-back place alone, and a folder's names are listed.
#include <gtest/gtest.h>

// The contract first: <windows.h> would rename its ReplaceFile to ReplaceFileW.
#include "platform/File.h"

#include <windows.h>
#include <winioctl.h>

#include <set>
#include <string>

#include "TempFolder.h"
#include "platform/win32/WinText.h"

// <windows.h> names ReplaceFileW "ReplaceFile": the one called here is the file facility's.
#undef ReplaceFile

namespace {

void WriteNew(const std::string& path, const std::string& bytes) {
    TWriteFile file;
    std::string reason;
    ASSERT_TRUE(file.CreateNew(path, &reason)) << path << ": " << reason;
    file.Write(bytes.data(), bytes.size());
    file.Close();
}

std::string ReadAll(const std::string& path) {
    TReadFile file;
    std::string reason;
    if (!file.Open(path, {}, &reason)) return "(cannot open: " + reason + ")";
    std::string bytes;
    char buffer[7];  // small, so that reads go on from where the last one ended
    while (const std::size_t n = file.Read(buffer, sizeof buffer)) bytes.append(buffer, n);
    return bytes;
}

std::set<std::string> Names(const std::string& folder, TFolderListing expected = TFolderListing::Listed) {
    std::set<std::string> names;
    EXPECT_EQ(ListFolder(folder, [&](std::string_view name) { names.emplace(name); }), expected) << folder;
    return names;
}

TEST(Win32FileTest, NamesBeyondAsciiAreTheSameNamesOnDisk) {
    TempFolder folder;
    // "Zelvor Ünïcödé 日本 😀.txt": two-, three- and four-byte UTF-8 (the last a surrogate pair).
    const std::string name = "Zelvor \xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.txt";
    WriteNew(folder / name, "bytes");
    // The system itself, asked in UTF-16, finds the file by the name as it should be.
    const std::wstring wide = WinText::Wide(folder.path()) +
                              L"Zelvor \u00dcn\u00efc\u00f6d\u00e9 \u65e5\u672c \U0001F600.txt";
    EXPECT_NE(::GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(ReadAll(folder / name), "bytes");
    EXPECT_EQ(Names(folder.path()), std::set<std::string>{name});
    EXPECT_TRUE(UnlinkFile(folder / name));
    EXPECT_EQ(Names(folder.path()), std::set<std::string>{});
}

TEST(Win32FileTest, PathsLongerThanMaxPath) {
    TempFolder folder;
    std::string path = folder.path();
    // Folders of 60 characters each until the path is well past 260.
    while (path.size() < 400) {
        path.append(60, 'f').append("\\");
        ASSERT_TRUE(::CreateDirectoryW(WinText::SystemPath(path).c_str(), nullptr)) << WinText::LastErrorMessage();
    }
    const std::string file = path + "file.bin", other = path + "other.bin";
    ASSERT_GT(file.size(), 260u);
    WriteNew(file, "long");
    EXPECT_EQ(ReadAll(file), "long");
    // Forward slashes and ".." in an absolute path are tidied as the system would without the prefix.
    std::string slashed = path + "..\\" + std::string(60, 'f') + "/file.bin";
    EXPECT_EQ(ReadAll(slashed), "long");
    WriteNew(other, "other");
    EXPECT_TRUE(ReplaceFile(other, file));
    EXPECT_EQ(ReadAll(file), "other");
    EXPECT_EQ(Names(path), std::set<std::string>{"file.bin"});
    EXPECT_TRUE(UnlinkFile(file));
    EXPECT_EQ(Names(path), std::set<std::string>{});
}

TEST(Win32FileTest, CreateNewNeverOpensAnExistingName) {
    TempFolder folder;
    folder.write("taken", "kept");
    TWriteFile file;
    std::string reason;
    bool taken = false;
    EXPECT_FALSE(file.CreateNew(folder / "taken", &reason, &taken));
    EXPECT_TRUE(taken);
    EXPECT_EQ(reason, "The name is already taken");
    EXPECT_EQ(folder.read("taken"), "kept");
    // A folder that does not exist: no new file, and the name is not what is wrong.
    EXPECT_FALSE(file.CreateNew(folder / "missing\\new", &reason, &taken));
    EXPECT_FALSE(taken);
    EXPECT_EQ(reason, "The folder does not exist");
}

TEST(Win32FileTest, ReplaceFileTakesTheNameOverInOneStep) {
    TempFolder folder;
    folder.write("old", "old bytes");
    folder.write("new", "new bytes");
    EXPECT_TRUE(ReplaceFile(folder / "new", folder / "old"));
    EXPECT_EQ(folder.read("old"), "new bytes");
    EXPECT_FALSE(folder.exists("new"));
    // A read-only file's name is given over as on Linux, where only the folder's permissions decide.
    folder.write("new", "newer");
    ASSERT_TRUE(::SetFileAttributesW(WinText::Wide(folder / "old").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(ReplaceFile(folder / "new", folder / "old"));
    EXPECT_EQ(folder.read("old"), "newer");
    std::string reason;
    EXPECT_FALSE(ReplaceFile(folder / "missing", folder / "old", &reason));
    EXPECT_EQ(reason, "The file does not exist");
    EXPECT_EQ(folder.read("old"), "newer");
}

TEST(Win32FileTest, ReadsAtOffsetsWithoutMovingTheReadPlace) {
    TempFolder folder;
    // A sparse file of over 4 GiB with marks at its start and past 2^32: offsets are 64-bit.
    const std::uint64_t distant = (1ull << 32) + 12345;
    {
        const HANDLE handle = ::CreateFileW(WinText::Wide(folder / "big").c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        DWORD got = 0;
        ::DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr);
        DWORD put = 0;
        EXPECT_TRUE(::WriteFile(handle, "start", 5, &put, nullptr));
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(distant);
        EXPECT_TRUE(::SetFilePointerEx(handle, at, nullptr, FILE_BEGIN));
        EXPECT_TRUE(::WriteFile(handle, "far end", 7, &put, nullptr));
        ::CloseHandle(handle);
    }
    TReadFile file;
    TReadOptions options;
    options.KeepAccessTime = true;
    options.Sequential = true;
    ASSERT_TRUE(file.Open(folder / "big", options));
    EXPECT_TRUE(file.IsRegular());
    EXPECT_EQ(file.Size(), distant + 7);
    char buffer[16];
    ASSERT_EQ(file.Read(buffer, 2), 2u);
    EXPECT_EQ(std::string(buffer, 2), "st");
    ASSERT_EQ(file.ReadAt(distant, buffer, sizeof buffer), 7u);
    EXPECT_EQ(std::string(buffer, 7), "far end");
    ASSERT_EQ(file.ReadAt(distant + 4, buffer, sizeof buffer), 3u);
    EXPECT_EQ(std::string(buffer, 3), "end");
    EXPECT_EQ(file.ReadAt(distant + 7, buffer, sizeof buffer), 0u);
    EXPECT_EQ(file.ReadAt(distant + 1000, buffer, sizeof buffer), 0u);
    // Read goes on where it ended, whatever ReadAt read meanwhile.
    ASSERT_EQ(file.Read(buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "art");
}

TEST(Win32FileTest, OpensFilesAndFoldersButNothingMissing) {
    TempFolder folder;
    folder.write("sub/inner", "x");
    TReadFile file;
    std::string reason;
    ASSERT_TRUE(file.Open(folder / "sub", {}, &reason)) << reason;
    EXPECT_FALSE(file.IsRegular());
    EXPECT_FALSE(file.Open(folder / "missing", {}, &reason));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(reason, "The file does not exist");
    // A folder's name is no file's to remove.
    EXPECT_FALSE(UnlinkFile(folder / "sub", &reason));
    EXPECT_TRUE(folder.exists("sub/inner"));
    EXPECT_FALSE(UnlinkFile(folder / "missing", &reason));
    EXPECT_EQ(reason, "The file does not exist");
}

TEST(Win32FileTest, ListsAFoldersNames) {
    TempFolder folder;
    folder.write("a", "1");
    folder.write("b.txt", "2");
    folder.write("sub/inner", "3");
    EXPECT_EQ(Names(folder.path()), (std::set<std::string>{"a", "b.txt", "sub"}));
    // Without the separator at the end, and with forward slashes.
    std::string plain = folder.path();
    plain.pop_back();
    EXPECT_EQ(Names(plain + "/sub"), std::set<std::string>{"inner"});
    folder.write("empty/x", "");
    ASSERT_TRUE(UnlinkFile(folder / "empty\\x"));
    EXPECT_EQ(Names(folder / "empty"), std::set<std::string>{});
    EXPECT_EQ(Names(folder / "missing", TFolderListing::Missing), std::set<std::string>{});
    EXPECT_EQ(Names(folder / "a", TFolderListing::Missing), std::set<std::string>{});
}

}  // namespace
