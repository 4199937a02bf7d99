/*
 * Gives tests two connected stream sockets and a loopback port with no listener, with one branch
 * per system behind the same header. On POSIX the pair comes straight from socketpair; on Windows
 * a loopback TCP listener on a system-chosen port joins a connecting socket to an accepted one and
 * is then closed. Handles are kept as std::intptr_t so that both a SOCKET and an int fit the one
 * header. sendToFirst writes one byte on the second socket, which makes the first readable for a
 * waiter.
 */
#include "SocketPair.h"

#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <mutex>

// Windows has no socketpair: a loopback listener of a moment connects the two.
SocketPair::SocketPair() {
    // Winsock must be started before any socket call in the process; call_once does it once, even
    // when several threads build pairs.
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    // The sin_port left zero by value-initialisation makes bind pick a free port, and getsockname
    // then writes that port back into address so that connect reaches it.
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    SOCKET first = INVALID_SOCKET, second = INVALID_SOCKET;
    if (listener != INVALID_SOCKET && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        // listen comes before connect, so the connection completes into the backlog of one and the
        // accept that follows takes it without a second thread.
        second = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (second != INVALID_SOCKET && ::connect(second, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            first = ::accept(listener, nullptr, nullptr);
    }
    // The listener serves for this one accept only; closing it leaves the accepted and connected
    // sockets open.
    if (listener != INVALID_SOCKET) ::closesocket(listener);
    // first stays INVALID_SOCKET when any step failed, while second may already be open; throwing
    // here means the destructor never closes unset handles.
    if (first == INVALID_SOCKET) {
        if (second != INVALID_SOCKET) ::closesocket(second);
        throw std::runtime_error("no loopback socket pair");
    }
    FFirst = static_cast<std::intptr_t>(first);
    FSecond = static_cast<std::intptr_t>(second);
}

std::uint16_t UnusedLoopbackPort() {
    // Built only so that Winsock is started; its two sockets close when the function returns.
    SocketPair started;  // Winsock, for the socket below
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // Binding port 0 and reading it back yields a port the system just handed out; closing the
    // socket leaves nothing listening on it.
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::closesocket(s);
        throw std::runtime_error("no loopback port");
    }
    ::closesocket(s);
    return ntohs(address.sin_port);
}

// True only when the loaded ntdll exports wine_get_version.
bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

SocketPair::~SocketPair() {
    ::closesocket(static_cast<SOCKET>(FFirst));
    ::closesocket(static_cast<SOCKET>(FSecond));
}

bool SocketPair::sendToFirst() { return ::send(static_cast<SOCKET>(FSecond), "x", 1, 0) == 1; }

#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

std::uint16_t UnusedLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The s < 0 test comes first, so bind never sees a failed socket.
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (s >= 0) ::close(s);
        throw std::runtime_error("no loopback port");
    }
    ::close(s);
    return ntohs(address.sin_port);
}

SocketPair::SocketPair() {
    int pair[2];
    // A failed socketpair throws before FFirst and FSecond are set, so the destructor never runs
    // on -1.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) throw std::runtime_error("socketpair failed");
    FFirst = pair[0];
    FSecond = pair[1];
}

SocketPair::~SocketPair() {
    ::close(static_cast<int>(FFirst));
    ::close(static_cast<int>(FSecond));
}

bool UnderWine() { return false; }

// A one-byte write from the second end; true only when the single byte went out.
bool SocketPair::sendToFirst() { return ::write(static_cast<int>(FSecond), "x", 1) == 1; }
#endif
