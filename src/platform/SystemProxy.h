#pragma once
// The system's own proxy settings for the current user, where a system keeps them (Windows: the
// settings WinHTTP reads for the user, as the Internet Options set them). Linux keeps none the
// updater reads: there the environment's variables are the only proxy settings.
#include <optional>
#include <string>

struct TSystemProxy {
    bool AutoDetect = false;    // find a PAC script on the network (WPAD)
    std::string AutoConfigUrl;  // the PAC script's URL, when one is set
    std::string Proxy;          // WinHTTP's proxy list: "host:port" or "https=host:port;http=host:port"
    std::string Bypass;         // WinHTTP's bypass list: "*.example.com;10.*;<local>"

    bool Automatic() const { return AutoDetect || !AutoConfigUrl.empty(); }
    bool operator==(const TSystemProxy& other) const = default;
};

// The current user's settings as they stand now; all empty where the system keeps none, or where
// they cannot be read.
TSystemProxy CurrentUserProxy();

// What automatic detection and the PAC script of settings say for url: a proxy list in WinHTTP's
// form ("host:port", several separated by ';'), "" for a direct connection, or nothing when neither
// gives an answer (no script found, a script that cannot be fetched or run), so that the fixed
// settings decide. Nothing, too, where the system has no such facility.
std::optional<std::string> AutomaticProxyFor(const TSystemProxy& settings, const std::string& url);
