#include "platform/SystemProxy.h"

#include <windows.h>
#include <winhttp.h>

#include "platform/win32/WinText.h"

namespace {

// Takes a string WinHTTP allocated for the caller, freeing it.
std::string Taken(LPWSTR text) {
    if (!text) return {};
    std::string result = WinText::Utf8(text);
    GlobalFree(text);
    return result;
}

struct TSessionHandle {
    HINTERNET Handle;
    ~TSessionHandle() {
        if (Handle) WinHttpCloseHandle(Handle);
    }
};

}  // namespace

TSystemProxy CurrentUserProxy() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
    TSystemProxy settings;
    settings.AutoDetect = config.fAutoDetect != FALSE;
    settings.AutoConfigUrl = Taken(config.lpszAutoConfigUrl);
    settings.Proxy = Taken(config.lpszProxy);
    settings.Bypass = Taken(config.lpszProxyBypass);
    return settings;
}

std::optional<std::string> AutomaticProxyFor(const TSystemProxy& settings, const std::string& url) {
    if (!settings.Automatic()) return std::nullopt;
    const TSessionHandle session{WinHttpOpen(L"ZelvorUpdate", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                             WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session.Handle) return std::nullopt;
    const std::wstring scriptUrl = WinText::Wide(settings.AutoConfigUrl);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    // Detection first, then the configured script, as WinHTTP orders them when both are asked for.
    if (settings.AutoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!settings.AutoConfigUrl.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = scriptUrl.c_str();
    }
    options.fAutoLogonIfChallenged = TRUE;
    const std::wstring wideUrl = WinText::Wide(url);
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session.Handle, wideUrl.c_str(), &options, &info)) return std::nullopt;
    const std::string proxy = Taken(info.lpszProxy);
    Taken(info.lpszProxyBypass);
    return info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxy : std::string();
}
