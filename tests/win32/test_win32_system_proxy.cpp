// The current user's proxy settings as WinHTTP reads them from the registry, and a PAC script's
// answer fetched from a loopback server and run. The registry is this process's own: HKCU is
// redirected to a key of the test (RegOverridePredefKey), so that the prefix's settings, which the
// other tests' programs read, are never touched.
#include "platform/SystemProxy.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/http/Proxy.h"

namespace {

const wchar_t* const SettingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

void Append32(std::vector<BYTE>& into, DWORD value) {
    for (int i = 0; i < 4; ++i) into.push_back(static_cast<BYTE>(value >> (8 * i)));
}

void AppendText(std::vector<BYTE>& into, const std::string& text) {
    Append32(into, static_cast<DWORD>(text.size()));
    into.insert(into.end(), text.begin(), text.end());
}

// The user's settings as the Internet Options write them: the values of the key and the
// connection's blob (version 0x46, a counter, the flags: 1 direct, 2 proxy, 4 script, 8 detect; the
// proxy, the bypass list and the script's URL, each with its length).
void WriteSettings(DWORD flags, const std::string& proxy, const std::string& bypass, const std::string& script) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, SettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    const DWORD enable = (flags & 2) ? 1 : 0;
    RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
    const std::wstring wideProxy(proxy.begin(), proxy.end()), wideBypass(bypass.begin(), bypass.end());
    RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(wideProxy.c_str()),
                   static_cast<DWORD>((wideProxy.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(key, L"ProxyOverride", 0, REG_SZ, reinterpret_cast<const BYTE*>(wideBypass.c_str()),
                   static_cast<DWORD>((wideBypass.size() + 1) * sizeof(wchar_t)));
    HKEY connections;
    ASSERT_EQ(RegCreateKeyExW(key, L"Connections", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &connections, nullptr), ERROR_SUCCESS);
    std::vector<BYTE> blob;
    Append32(blob, 0x46);
    Append32(blob, 1);
    Append32(blob, flags);
    AppendText(blob, proxy);
    AppendText(blob, bypass);
    AppendText(blob, script);
    blob.resize(blob.size() + 32, 0);
    RegSetValueExW(connections, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
    RegCloseKey(connections);
    RegCloseKey(key);
}

class SystemProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::wstring name = L"Software\\ZelvorTests\\SystemProxy" + std::to_wstring(GetCurrentProcessId());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &FOwnRoot, nullptr),
                  ERROR_SUCCESS);
        FOwnName = name;
        ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, FOwnRoot), ERROR_SUCCESS);
    }
    void TearDown() override {
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        RegCloseKey(FOwnRoot);
        RegDeleteTreeW(HKEY_CURRENT_USER, FOwnName.c_str());
    }
    HKEY FOwnRoot = nullptr;
    std::wstring FOwnName;
};

// A loopback server that answers every request with the same PAC script, until destroyed.
class PacServer {
public:
    explicit PacServer(std::string script) : FScript(std::move(script)) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        FListen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(FListen, 8);
        int size = sizeof address;
        getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &size);
        FPort = ntohs(address.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    ~PacServer() {
        FStopping = true;
        closesocket(FListen);
        FThread.join();
        WSACleanup();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/proxy.pac"; }
    int Requests() const { return FRequests; }

private:
    void Serve() {
        while (!FStopping) {
            const SOCKET peer = accept(FListen, nullptr, nullptr);
            if (peer == INVALID_SOCKET) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                const int got = recv(peer, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, got);
            }
            ++FRequests;
            const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                                         std::to_string(FScript.size()) + "\r\nConnection: close\r\n\r\n" + FScript;
            send(peer, response.data(), static_cast<int>(response.size()), 0);
            shutdown(peer, SD_SEND);
            while (recv(peer, buffer, sizeof buffer, 0) > 0) {
            }
            closesocket(peer);
        }
    }
    std::string FScript;
    SOCKET FListen = INVALID_SOCKET;
    std::uint16_t FPort = 0;
    std::atomic<bool> FStopping{false};
    std::atomic<int> FRequests{0};
    std::thread FThread;
};

TEST_F(SystemProxyTest, TheUsersFixedProxyAndBypassListAreReadAsTheInternetOptionsWriteThem) {
    WriteSettings(1 | 2, "https=127.0.0.1:3128;http=127.0.0.1:3129", "*.intra;<local>", "");
    const TSystemProxy settings = CurrentUserProxy();
    EXPECT_EQ(settings.Proxy, "https=127.0.0.1:3128;http=127.0.0.1:3129");
    EXPECT_EQ(settings.Bypass, "*.intra;<local>");
    EXPECT_EQ(settings.AutoConfigUrl, "");
    EXPECT_FALSE(settings.AutoDetect);
    EXPECT_FALSE(settings.Automatic());

    // What a run then chooses from them, no variable being set in the test's environment.
    const TProxySettings choice = TProxySettings().WithSystem(settings, AutomaticProxyFor);
    const std::optional<TProxy> secure = choice.For(true, "h.example");
    EXPECT_EQ(secure ? secure->Name() : "", "127.0.0.1:3128");
    EXPECT_EQ(choice.For(true, "files.intra"), std::nullopt);
    EXPECT_EQ(choice.For(true, "localhost"), std::nullopt);  // <local>
}

TEST_F(SystemProxyTest, AScriptsUrlIsReadAndTheScriptServedThereChoosesPerHost) {
    PacServer server(
        "function FindProxyForURL(url, host) {\n"
        "  if (host == \"direct.test\") return \"DIRECT\";\n"
        "  if (url.substring(0, 6) == \"https:\") return \"PROXY 127.0.0.1:3128; DIRECT\";\n"
        "  return \"PROXY 127.0.0.1:3129\";\n"
        "}\n");
    WriteSettings(1 | 4, "", "", server.Url());
    const TSystemProxy settings = CurrentUserProxy();
    EXPECT_EQ(settings.AutoConfigUrl, server.Url());
    ASSERT_TRUE(settings.Automatic());

    const std::optional<std::string> secure = AutomaticProxyFor(settings, "https://h.example/");
    ASSERT_TRUE(secure.has_value()) << "no answer from the script";
    const std::optional<TProxy> secureProxy = WinHttpProxyFor(*secure, true);
    EXPECT_EQ(secureProxy ? secureProxy->Name() : "", "127.0.0.1:3128") << *secure;
    const std::optional<std::string> plain = AutomaticProxyFor(settings, "http://h.example/");
    ASSERT_TRUE(plain.has_value());
    const std::optional<TProxy> plainProxy = WinHttpProxyFor(*plain, false);
    EXPECT_EQ(plainProxy ? plainProxy->Name() : "", "127.0.0.1:3129") << *plain;
    EXPECT_EQ(AutomaticProxyFor(settings, "https://direct.test/"), std::string());
    EXPECT_GE(server.Requests(), 1);

    // A script that cannot be fetched gives no answer: the fixed settings decide then.
    TSystemProxy missing = settings;
    missing.AutoConfigUrl = "http://127.0.0.1:1/proxy.pac";
    EXPECT_EQ(AutomaticProxyFor(missing, "https://h.example/"), std::nullopt);
}

}  // namespace
