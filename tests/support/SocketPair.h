#pragma once
// Two connected stream sockets for tests that need a socket to wait for, as this system's socket
// handles (what TWaiter::WaitForSocket takes). The one place where the tests' sockets differ by
// system.
#include <cstdint>

class SocketPair {
public:
    SocketPair();  // throws std::runtime_error when the system gives none
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    std::intptr_t first() const { return FFirst; }
    // Sends one byte from the second socket to the first: false when it could not be sent.
    bool sendToFirst();

private:
    std::intptr_t FFirst = -1, FSecond = -1;
};

// A loopback port nothing listened on a moment ago (so a connection to it is refused).
std::uint16_t UnusedLoopbackPort();

// This program runs under Wine (which tells some socket events apart less finely than Windows).
bool UnderWine();
