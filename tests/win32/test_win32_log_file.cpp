// The run log on Windows: the state folder is %LOCALAPPDATA% (set by the test, with a name beyond
// ASCII), the log ZelvorUpdate\update.log in it, its folder made where missing, each line appended at
// the end even after another handle appended, and the log trimmed to its last runs through a copy
// renamed over it.
#include <gtest/gtest.h>

#include "core/RunLog.h"
#include "platform/File.h"
#include "platform/LogFile.h"

#include <windows.h>

#include <string>
#include <vector>

#include "TempFolder.h"
#include "platform/win32/WinText.h"

namespace {

std::string ReadAll(const std::string& path) {
    TReadFile file;
    std::string reason;
    if (!file.Open(path, {}, &reason)) return "(cannot open: " + reason + ")";
    std::string bytes;
    char buffer[4096];
    while (const std::size_t n = file.Read(buffer, sizeof buffer)) bytes.append(buffer, n);
    return bytes;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LogFileWin32 : public ::testing::Test {
protected:
    TempFolder folder;
    std::string local = folder.path() + "Lok\xC3\xA1l \xE2\x80\x94 data";  // "Lokál — data"
    std::wstring saved;
    bool hadValue = false;

    LogFileWin32() {
        wchar_t value[32768];
        const DWORD got = ::GetEnvironmentVariableW(L"LOCALAPPDATA", value, 32768);
        hadValue = got > 0 && got < 32768;
        if (hadValue) saved.assign(value, got);
        ::SetEnvironmentVariableW(L"LOCALAPPDATA", WinText::Wide(local).c_str());
    }
    ~LogFileWin32() override { ::SetEnvironmentVariableW(L"LOCALAPPDATA", hadValue ? saved.c_str() : nullptr); }

    void WriteRun(const std::string& tag) {
        TLogFile file(TLogFile::DefaultPath());
        TRunLog log(&file);
        log.BeginRun("C:\\Program Files\\Zelvor\\" + tag + "\\");
        log.Fetched("Zelvor.exe", 1234, false);
        log.EndRun("completed");
    }
};

TEST_F(LogFileWin32, TheLogIsInLocalAppDataWithItsFolderMadeAndItsLastFiveRuns) {
    EXPECT_EQ(UserStateFolder(), local + "\\");
    const std::string path = local + "\\ZelvorUpdate\\update.log";
    EXPECT_EQ(TLogFile::DefaultPath(), path);
    WriteRun("r1");
    const std::string first = ReadAll(path);
    EXPECT_EQ(first.rfind("=== ZelvorUpdate run of ", 0), 0u) << first;
    EXPECT_NE(first.find(" program folder C:\\Program Files\\Zelvor\\r1\\\n"), std::string::npos) << first;
    EXPECT_NE(first.find(" Zelvor.exe: fetched whole, 1234 bytes\n"), std::string::npos) << first;
    EXPECT_NE(first.find(" ended: completed, after "), std::string::npos) << first;
    for (const char* tag : {"r2", "r3", "r4", "r5", "r6", "r7"}) WriteRun(tag);
    const std::string log = ReadAll(path);
    EXPECT_EQ(Count(log, "=== ZelvorUpdate run of "), 5) << log;
    EXPECT_EQ(log.find("\\r2\\"), std::string::npos) << log;
    EXPECT_NE(log.find("\\r3\\"), std::string::npos) << log;
    EXPECT_NE(log.find("\\r7\\"), std::string::npos) << log;
    EXPECT_EQ(::GetFileAttributesW(WinText::SystemPath(path + ".new").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(LogFileWin32, EveryAppendGoesToTheEndWhoeverWroteThere) {
    ASSERT_TRUE(MakeFolders(local + "\\a\\b"));
    const std::string path = local + "\\a\\b\\log.txt";
    TAppendFile one, two;
    std::string reason;
    ASSERT_TRUE(one.Open(path, &reason)) << reason;
    ASSERT_TRUE(two.Open(path, &reason)) << reason;
    EXPECT_TRUE(one.Append("first\n"));
    EXPECT_TRUE(two.Append("second\n"));
    EXPECT_TRUE(one.Append("third\n"));
    one.Close();
    two.Close();
    EXPECT_EQ(ReadAll(path), "first\nsecond\nthird\n");
    // A folder where the file should be is no log.
    EXPECT_FALSE(one.Open(local + "\\a", &reason));
}

}  // namespace
