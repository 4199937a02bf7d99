// Handing files to the desktop on Windows: a program started in its own folder (a name with blanks
// and letters beyond ASCII), the updater's own message for what cannot be started, and which file is
// this process's own executable.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "TempFolder.h"
#include "base/SysUtils.h"
#include "platform/Shell.h"
#include "platform/win32/WinText.h"

namespace {

std::string OwnPath() {
    wchar_t path[32768];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, 32768);
    return WinText::Utf8(std::wstring_view(path, length));
}

// The tiny program beside this test program (tests/win32/mark_file.cpp).
std::string MarkFileProgram() {
    const std::string own = OwnPath();
    return own.substr(0, own.find_last_of('\\') + 1) + "zelvor_mark_file.exe";
}

void CopyAs(const std::string& from, const std::string& to) {
    ASSERT_TRUE(::CopyFileW(WinText::Wide(from).c_str(), WinText::Wide(to).c_str(), TRUE)) << to;
}

TEST(Win32ShellTest, StartsAProgramInItsOwnFolder) {
    TempFolder folder;
    const std::string program = folder / "M\xc3\xa4rk program \xe6\x97\xa5.exe";  // "Märk program 日.exe"
    CopyAs(MarkFileProgram(), program);
    ShellOpen(program);
    // The program runs on its own; its mark shows it ran, and where. It is awaited only as long as a
    // slow machine might take to start it.
    for (int i = 0; i < 600 && !folder.exists("mark.txt"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(folder.exists("mark.txt"));
    std::string mark;
    for (int i = 0; i < 100 && (mark = folder.read("mark.txt")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string expected = folder.path();
    expected.pop_back();  // the working folder has no separator at its end
    EXPECT_TRUE(SameText(mark, expected)) << mark;
}

TEST(Win32ShellTest, SaysWhatCouldNotBeStarted) {
    TempFolder folder;
    folder.write("text.exe", "no program\r\n");
    const struct {
        std::string name;
        const char* reason;
    } cases[] = {
        {"missing.exe", "The file does not exist"},
        {"missing.txt", "The file does not exist"},
        {"text.exe", "The file is not a program for this system"},
    };
    for (const auto& c : cases) {
        const std::string path = folder / c.name;
        try {
            ShellOpen(path);
            ADD_FAILURE() << c.name << " started";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Unable to start \"" + path + "\": " + c.reason);
        }
    }
}

TEST(Win32ShellTest, KnowsItsOwnExecutable) {
    TempFolder folder;
    const std::string own = OwnPath();
    EXPECT_TRUE(IsOwnExecutable(own));
    CopyAs(own, folder / "copy.exe");
    EXPECT_FALSE(IsOwnExecutable(folder / "copy.exe"));
    EXPECT_FALSE(IsOwnExecutable(folder / "missing.exe"));
}

}  // namespace
