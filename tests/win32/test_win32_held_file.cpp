// The update run on Windows against a file that another program holds open (zelvor_holder.exe
// beside this test, which shares neither writing nor deletion): let go during the growing waits, the
// update goes on without a word; held past them, the box names the file, Retry after the release
// completes the update, and Cancel stops it as a stop does, every file keeping its previous copy.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/RunView.h"
#include "core/UpdateRun.h"
#include "core/http/HttpClient.h"
#include "platform/FileOps.h"
#include "platform/win32/WinText.h"
#include "base/SysUtils.h"
#include "TempFolder.h"

#include <winsock2.h>
#include <windows.h>
#include <sddl.h>

#undef DeleteFile
#undef MessageBox

namespace {

using WinText::Utf8;
using WinText::Wide;

// An HTTP server on loopback that answers each GET of a path it knows with that file's bytes, one
// request a connection, and 404 otherwise; it counts the requests by path.
class FileServer {
public:
    explicit FileServer(std::map<std::string, std::string> files) : FFiles(std::move(files)) {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        FListener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(FListener, 8) != 0 || ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no loopback port");
        FPort = ntohs(address.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    ~FileServer() {
        ::closesocket(FListener);
        FThread.join();
    }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/update/"; }
    int Requests(const std::string& path) {
        const std::lock_guard<std::mutex> lock(FMutex);
        return FRequests[path];
    }

private:
    void Serve() {
        for (;;) {
            const SOCKET peer = ::accept(FListener, nullptr, nullptr);
            if (peer == INVALID_SOCKET) return;
            std::string request;
            char block[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int got = ::recv(peer, block, sizeof block, 0);
                if (got <= 0) break;
                request.append(block, static_cast<std::size_t>(got));
            }
            const std::size_t start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            std::string answer;
            {
                const std::lock_guard<std::mutex> lock(FMutex);
                ++FRequests[path];
            }
            const auto file = FFiles.find(path);
            if (file == FFiles.end())
                answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            else
                answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file->second.size()) +
                         "\r\nConnection: close\r\n\r\n" + file->second;
            for (std::size_t at = 0; at < answer.size();) {
                const int put = ::send(peer, answer.data() + at, static_cast<int>(answer.size() - at), 0);
                if (put <= 0) break;
                at += static_cast<std::size_t>(put);
            }
            ::shutdown(peer, SD_SEND);
            while (::recv(peer, block, sizeof block, 0) > 0) {
            }
            ::closesocket(peer);
        }
    }

    std::map<std::string, std::string> FFiles;
    SOCKET FListener = INVALID_SOCKET;
    std::uint16_t FPort = 0;
    std::thread FThread;
    std::mutex FMutex;
    std::map<std::string, int> FRequests;
};

// What the run shows and asks, with the boxes answered by the test.
class ScriptedView : public TRunView {
public:
    std::function<void(int row, const std::string& text)> OnCell;
    std::function<bool(const std::string& text, EBox kind)> OnBox;
    std::vector<std::string> Boxes;
    std::vector<std::string> Cells;
    bool Ended = false;

    void ShowRow(int) override {}
    void SetCell(int row, const std::string& text) override {
        Cells.push_back(text);
        if (OnCell) OnCell(row, text);
    }
    void SetGaugeMax(std::int64_t) override {}
    void SetGaugeProgress(std::int64_t) override {}
    void EnableUpdate(bool) override {}
    bool MessageBox(const std::string& text, const std::string&, EBox kind) override {
        Boxes.push_back(text);
        return OnBox ? OnBox(text, kind) : false;
    }
    void EndProgram() override { Ended = true; }
};

std::string Beside(const std::string& name) {
    std::wstring self(32768, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return Utf8(self.substr(0, self.find_last_of(L"\\/") + 1)) + name;
}

bool Exists(const std::string& path) { return ::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// zelvor_holder.exe holding file until Release.
class Holder {
public:
    Holder(const TempFolder& folder, const std::string& file)
        : FReady(folder / "holder.ready"), FRelease(folder / "holder.release") {
        const std::string program = Beside("zelvor_holder.exe");
        std::wstring line = L"\"" + Wide(program) + L"\" \"" + Wide(file) + L"\" \"" + Wide(FReady) + L"\" \"" +
                            Wide(FRelease) + L"\"";
        STARTUPINFOW startup {};
        startup.cb = sizeof startup;
        if (!::CreateProcessW(Wide(program).c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                              nullptr, &startup, &FProcess))
            return;
        ::CloseHandle(FProcess.hThread);
        // Until the holder has the file, or has ended failing to.
        while (!Exists(FReady) && ::WaitForSingleObject(FProcess.hProcess, 10) == WAIT_TIMEOUT) {
        }
    }
    ~Holder() { Release(); }
    bool Holding() const { return FProcess.hProcess && Exists(FReady); }
    int ProcessId() const { return static_cast<int>(FProcess.dwProcessId); }
    // Lets go of the file, and is gone once this returns.
    void Release() {
        if (!FProcess.hProcess) return;
        const HANDLE mark = ::CreateFileW(Wide(FRelease).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (mark != INVALID_HANDLE_VALUE) ::CloseHandle(mark);
        ::WaitForSingleObject(FProcess.hProcess, 30000);
        ::CloseHandle(FProcess.hProcess);
        FProcess.hProcess = nullptr;
    }

private:
    std::string FReady, FRelease;
    PROCESS_INFORMATION FProcess {};
};

constexpr const char* Completed = "OK, Update Completed!\r\rClick OK Button to run now?";

class HeldFileTest : public ::testing::Test {
protected:
    // Runs the update of names from the server; the completion box, if it comes, is left unanswered
    // as OK would not be (the first file is not started), so every run ends in the silent abort.
    // elevate, if given, stands in for the system's start of a copy with administrator rights.
    void Run(const std::vector<std::string>& names, TUpdateRun::TElevate elevate = {},
             const std::string& failure = "") {
        THttpClient client;
        TUpdateRun run(view, client, folder.path(), server.BaseUrl(), "");
        run.SetHeldWait(std::chrono::milliseconds(5));
        if (elevate) run.SetElevationForTesting(std::move(elevate));
        TRunList list;
        list.Loaded = true;
        for (std::size_t i = 0; i < names.size(); ++i) {
            list.Entries.push_back("File" + std::to_string(i) + "=" + server.BaseUrl() + names[i]);
            list.Names.push_back(names[i]);
        }
        run.Prepare();
        if (failure.empty()) {
            EXPECT_THROW(run.Execute(list), EAbort);
            return;
        }
        try {
            run.Execute(list);
            ADD_FAILURE() << "the run went through";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), failure);
        }
    }
    std::vector<std::string> Leftovers() {
        std::vector<std::string> found;
        for (const auto& [name, bytes] : folder.files())
            if (name.find(".zelvor-") != std::string::npos) found.push_back(name);
        return found;
    }

    TempFolder folder;
    FileServer server{{{"/update/Zelvor.dll", "new library"}, {"/update/after.dat", "new after"}}};
    ScriptedView view;
};

TEST_F(HeldFileTest, LetGoDuringTheWaitsTheUpdateGoesOnWithoutABox) {
    folder.write("Zelvor.dll", "old library");
    Holder holder(folder, folder / "Zelvor.dll");
    ASSERT_TRUE(holder.Holding());
    int waits = 0;
    view.OnCell = [&](int, const std::string& text) {
        if (text == "In use" && ++waits == 2) holder.Release();
    };
    Run({"Zelvor.dll"});
    EXPECT_EQ(waits, 2) << "tried again after each wait until it went in";
    EXPECT_EQ(view.Boxes, std::vector<std::string>{Completed});
    EXPECT_EQ(folder.read("Zelvor.dll"), "new library");
    EXPECT_EQ(folder.read("Zelvor.BAK"), "old library");
    EXPECT_EQ(view.Cells.back(), "0 KB") << "the row shows its file again, not the wait";
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(HeldFileTest, HeldPastTheWaitsTheBoxAsksAndRetryAfterTheReleaseCompletes) {
    folder.write("Zelvor.dll", "old library");
    Holder holder(folder, folder / "Zelvor.dll");
    ASSERT_TRUE(holder.Holding());
    int waits = 0;
    view.OnCell = [&](int, const std::string& text) { waits += text == "In use"; };
    std::vector<std::string> holders;
    view.OnBox = [&](const std::string&, TRunView::EBox kind) {
        if (kind != TRunView::EBox::RetryCancel) return false;
        EXPECT_EQ(folder.read("Zelvor.dll"), "old library") << "nothing replaced while it is held";
        holders = FileHolders(folder / "Zelvor.dll");
        holder.Release();
        return true;
    };
    Run({"Zelvor.dll", "after.dat"});
    EXPECT_EQ(waits, TUpdateRun::HeldAttempts);
    ASSERT_EQ(view.Boxes.size(), 2u);
    // The Restart Manager of this system may name nobody (Wine's does): then the box says only that
    // the file is in use. Whoever it names is the holder.
    for (const std::string& named : holders)
        EXPECT_NE(named.find("(process " + std::to_string(holder.ProcessId()) + ")"), std::string::npos) << named;
    EXPECT_EQ(view.Boxes[0], HeldFileMessage("Zelvor.dll", holders));
    EXPECT_EQ(view.Boxes[1], Completed);
    EXPECT_EQ(folder.read("Zelvor.dll"), "new library");
    EXPECT_EQ(folder.read("after.dat"), "new after");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(HeldFileTest, CancelStopsAsAStopDoesAndEveryFileKeepsItsPreviousCopy) {
    folder.write("Zelvor.dll", "old library");
    folder.write("after.dat", "old after");
    Holder holder(folder, folder / "Zelvor.dll");
    ASSERT_TRUE(holder.Holding());
    view.OnBox = [&](const std::string&, TRunView::EBox kind) { return kind == TRunView::EBox::Information; };
    Run({"Zelvor.dll", "after.dat"});
    holder.Release();
    ASSERT_EQ(view.Boxes.size(), 1u) << "no completion box after a stop";
    EXPECT_NE(view.Boxes[0].find("\"Zelvor.dll\" is in use"), std::string::npos) << view.Boxes[0];
    EXPECT_TRUE(view.Ended) << "the program ends, as after a stop";
    EXPECT_EQ(folder.read("Zelvor.dll"), "old library");
    EXPECT_EQ(folder.read("after.dat"), "old after");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Gives the file or folder at path the access list of sddl, none inherited.
void SetAccessList(const std::string& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    const BOOL set = ::SetFileSecurityW(Wide(path).c_str(), DACL_SECURITY_INFORMATION, descriptor);
    ::LocalFree(descriptor);
    ASSERT_TRUE(set) << path << ": " << ::GetLastError();
}

// A file whose rights keep this user from replacing it (its folder, sub/, grants nobody the adding of
// files, where its new copy would be made), in a program folder this user may write: the same one box
// as for the folder, naming the file, comes before anything is fetched or touched, and yes hands the
// folder over; a held file before it is no reason to ask (it is waited for when its turn comes).
TEST_F(HeldFileTest, AFileTheRightsKeepFromBeingReplacedIsHandedOverBeforeAnything) {
    folder.write("Zelvor.dll", "old library");
    ASSERT_TRUE(::CreateDirectoryW(Wide(folder / "sub").c_str(), nullptr));
    folder.write("sub/after.dat", "old after");
    Holder holder(folder, folder / "Zelvor.dll");
    ASSERT_TRUE(holder.Holding());
    SetAccessList(folder / "sub", L"D:P(A;;0x1200A9;;;WD)");  // Read & Execute
    std::string shownFolder = folder.path();
    shownFolder.pop_back();
    const std::string question = "The file \"sub/after.dat\" of the program folder \"" + shownFolder +
                                 "\" cannot be written with your rights.\r\rUpdate it with administrator rights?";
    for (const bool yes : {false, true}) {
        view.Boxes.clear();
        view.OnBox = [&](const std::string&, TRunView::EBox kind) { return yes && kind == TRunView::EBox::Question; };
        std::vector<std::string> handedOver;
        const auto elevate = [&](const std::string& programFolder, const std::function<bool()>&) {
            handedOver.push_back(programFolder);
            return std::optional<int>(1);  // the copy's run did not complete: nothing is started
        };
        Run({"Zelvor.dll", "sub/after.dat"}, elevate,
            yes ? "" : "Nothing was updated: the file \"sub/after.dat\" cannot be written without administrator rights");
        EXPECT_EQ(view.Boxes, std::vector<std::string>{question}) << "yes: " << yes;
        EXPECT_EQ(handedOver, yes ? std::vector<std::string>{folder.path()} : std::vector<std::string>{});
        EXPECT_EQ(server.Requests("/update/Zelvor.dll") + server.Requests("/update/sub/after.dat"), 0);
        EXPECT_EQ(folder.read("Zelvor.dll"), "old library");
        EXPECT_EQ(folder.read("sub/after.dat"), "old after");
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
    holder.Release();
    SetAccessList(folder / "sub", L"D:P(A;OICI;0x1F01FF;;;WD)");
}

}  // namespace
