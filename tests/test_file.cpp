// The file facility as the core relies on it: what an open refuses, reads at offsets, new files that
// are never an existing one, names given over others, and a folder's names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "TempFolder.h"
#include "platform/File.h"
#include "platform/FileOps.h"

namespace {

namespace fs = std::filesystem;

// What an open for reading takes: a regular file, a link only when asked to follow it, a pipe
// without a writer at once (but as no regular file).
TEST(FileTest, OpensForReadingWithoutFollowingLinksOrWaitingForAPipe) {
    TempFolder folder;
    folder.write("file", "0123456789");
    fs::create_symlink(folder / "file", folder / "link");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    fs::create_directory(folder / "folder");
    const struct {
        const char* name;
        TReadOptions options;
        bool opens, regular;
    } cases[] = {
        {"file", {}, true, true},
        {"file", {.KeepAccessTime = true, .Sequential = true}, true, true},
        {"link", {}, false, false},
        {"link", {.FollowLinks = true}, true, true},
        {"pipe", {}, true, false},
        {"folder", {}, true, false},
        {"missing", {}, false, false},
    };
    for (const auto& c : cases) {
        TReadFile file;
        std::string reason;
        EXPECT_EQ(file.Open(folder / c.name, c.options, &reason), c.opens) << c.name;
        EXPECT_EQ(file.IsOpen(), c.opens) << c.name;
        EXPECT_EQ(file.IsRegular(), c.regular) << c.name;
        if (!c.opens) {
            EXPECT_FALSE(reason.empty()) << c.name << ": the system's reason";
        }
    }
    TReadFile missing;
    std::string reason;
    missing.Open(folder / "missing", {}, &reason);
    EXPECT_EQ(reason, "No such file or directory");
}

TEST(FileTest, ReadsInOrderAndAtOffsetsAndStopsAtTheEnd) {
    TempFolder folder;
    folder.write("file", "0123456789");
    TReadFile file;
    ASSERT_TRUE(file.Open(folder / "file"));
    EXPECT_EQ(file.Size(), 10u);
    char bytes[16] = {};
    ASSERT_EQ(file.ReadAt(7, bytes, sizeof bytes), 3u);
    EXPECT_EQ(std::string(bytes, 3), "789");
    EXPECT_EQ(file.ReadAt(10, bytes, sizeof bytes), 0u) << "at the end";
    EXPECT_EQ(file.ReadAt(std::uint64_t(1) << 40, bytes, sizeof bytes), 0u) << "far past the end";
    // A read at an offset leaves the place of reading in order where it was.
    ASSERT_EQ(file.Read(bytes, 4), 4u);
    EXPECT_EQ(std::string(bytes, 4), "0123");
    ASSERT_EQ(file.ReadAt(0, bytes, 2), 2u);
    ASSERT_EQ(file.Read(bytes, sizeof bytes), 6u);
    EXPECT_EQ(std::string(bytes, 6), "456789");
    EXPECT_EQ(file.Read(bytes, sizeof bytes), 0u);
    // Moved, the file stays open in its new owner.
    TReadFile moved(std::move(file));
    EXPECT_TRUE(moved.IsOpen());
    EXPECT_EQ(moved.Size(), 10u);
}

// A new file is never an existing one, and never written through a link, even one that leads nowhere.
TEST(FileTest, CreatesOnlyNewFilesAndNeverThroughALink) {
    TempFolder folder;
    folder.write("taken", "kept");
    fs::create_symlink(folder / "elsewhere", folder / "dangling");
    for (const char* name : {"taken", "dangling"}) {
        TWriteFile file;
        std::string reason;
        bool taken = false;
        EXPECT_FALSE(file.CreateNew(folder / name, &reason, &taken)) << name;
        EXPECT_TRUE(taken) << name;
        EXPECT_EQ(reason, "File exists") << name;
    }
    EXPECT_EQ(folder.read("taken"), "kept");
    EXPECT_FALSE(folder.exists("elsewhere"));

    TWriteFile file;
    bool taken = true;
    std::string reason;
    EXPECT_FALSE(file.CreateNew(folder / "no folder/new", &reason, &taken));
    EXPECT_FALSE(taken);
    EXPECT_EQ(reason, "No such file or directory");
    ASSERT_TRUE(file.CreateNew(folder / "new"));
    file.Write("new bytes", 9);
    file.Close();
    EXPECT_EQ(folder.read("new"), "new bytes");
}

// A name given over a link replaces the link, not what it leads to; a removal leaves a folder alone.
TEST(FileTest, ReplacesANameAsSuchAndRemovesOnlyFiles) {
    TempFolder folder;
    folder.write("target", "the link's target");
    folder.write("fresh", "fresh");
    fs::create_symlink(folder / "target", folder / "name");
    ASSERT_TRUE(ReplaceFile(folder / "fresh", folder / "name"));
    EXPECT_FALSE(fs::is_symlink(folder / "name"));
    EXPECT_EQ(folder.read("name"), "fresh");
    EXPECT_EQ(folder.read("target"), "the link's target");
    std::string reason;
    EXPECT_FALSE(ReplaceFile(folder / "fresh", folder / "name", &reason));
    EXPECT_EQ(reason, "No such file or directory");

    fs::create_directory(folder / "folder");
    EXPECT_FALSE(UnlinkFile(folder / "folder", &reason));
    EXPECT_TRUE(fs::is_directory(folder / "folder"));
    EXPECT_TRUE(UnlinkFile(folder / "target"));
    EXPECT_FALSE(folder.exists("target"));
}

TEST(FileTest, ListsAFoldersNamesAndFindsNoneWhereNoFolderIs) {
    TempFolder folder;
    folder.write("a", "");
    folder.write(".hidden", "");
    fs::create_directory(folder / "sub");
    std::set<std::string> names;
    EXPECT_EQ(ListFolder(folder.path(), [&](std::string_view name) { names.emplace(name); }), TFolderListing::Listed);
    EXPECT_EQ(names, (std::set<std::string>{".hidden", "a", "sub"}));
    const auto none = [](std::string_view) { ADD_FAILURE() << "a name of nothing"; };
    EXPECT_EQ(ListFolder(folder / "missing", none), TFolderListing::Missing);
    EXPECT_EQ(ListFolder(folder / "a/below a file", none), TFolderListing::Missing);
    EXPECT_EQ(ListFolder(folder / "a", none), TFolderListing::Missing) << "a file holds no names";
}

}  // namespace

TEST(FileTest, NormalizedPathsCompareEqualForOneFileHoweverSpelled) {
    // Most paths asked for are normal already and come back as they are; the rest as before.
    const std::pair<std::string, std::string> cases[] = {
        {"/prog/s4/f1.bin", "/prog/s4/f1.bin"},
        {"s4/f1.bin", "s4/f1.bin"},
        {"/prog/./s4//f1.bin", "/prog/s4/f1.bin"},
        {"/prog/s4/../f1.bin", "/prog/f1.bin"},
        {"/prog/.hidden/..x/f.", "/prog/.hidden/..x/f."},
        {"/prog/sub/.", "/prog/sub/"},
        {"/prog/sub/", "/prog/sub/"},
        {"//prog/f", "/prog/f"},
        {"./f", "f"},
        {"..", ".."},
        {"", ""},
    };
    for (const auto& [path, normal] : cases) {
        EXPECT_EQ(NormalizedPath(path), normal) << path;
        EXPECT_EQ(NormalizedPath(path), std::filesystem::path(path).lexically_normal().string()) << path;
    }
}
