#pragma once
// A loopback HTTP server for tests that plays back, byte for byte, what each connection should see.
// It runs on threads of its own with plain sockets, so it answers whatever the Qt event loop of the
// test is doing, and a client under test can be caught doing anything a real server could provoke:
// slow bodies, cut connections, resets, silence.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ScriptStep {
    enum Kind { Receive, Send, Sleep, Close, Reset, Stall, Tunnel };
    Kind kind;
    std::string bytes;
    int ms = 0;
    int chunk = 0;  // Send: pieces of this many bytes with ms between them; 0 sends all at once

    static ScriptStep receive();                 // read one request up to and including "\r\n\r\n"; recorded
    static ScriptStep send(std::string bytes);   // send exactly these bytes
    static ScriptStep sendSlowly(std::string bytes, int chunk, int ms);  // in pieces with pauses
    static ScriptStep sleep(int ms);
    static ScriptStep close();                   // orderly close (FIN; what the peer still sends is read and dropped)
    static ScriptStep reset();                   // RST (SO_LINGER 0)
    static ScriptStep stall();                   // keep the connection open, send nothing, until the server is destroyed
    // as a proxy's tunnel: connect to 127.0.0.1:port and carry bytes both ways (what arrived after
    // the last receive first) until both sides have ended; a side's end is passed on as a FIN
    static ScriptStep tunnel(std::uint16_t port);
};
using ConnectionScript = std::vector<ScriptStep>;

// The Nth accepted connection runs the Nth script; connections beyond the scripts are closed at
// once (and counted). A script that ends without close() or reset() leaves its connection open until
// the peer closes it or the server is destroyed; a peer closing early simply ends the script.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<ConnectionScript> scripts);
    // Listens on a chosen port of a chosen loopback address ("127.0.0.1" or "::1"); throws
    // std::runtime_error when that is impossible (port taken, no privilege, no IPv6) so a test can skip.
    ScriptedServer(std::vector<ConnectionScript> scripts, std::uint16_t port,
                   const std::string& address = "127.0.0.1");
    ~ScriptedServer();  // stops every thread and closes every socket; never waits on the peer
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const;
    std::string url(const std::string& path) const;  // "http://127.0.0.1:PORT" + path ("[::1]" for IPv6)
    std::vector<std::string> requests() const;       // every request received, raw bytes, in order
    int connectionsAccepted() const;                 // all of them, the extra ones included

private:
    void acceptLoop();
    void runScript(int fd, std::size_t index);
    bool waitFor(int fd, short events, int timeoutMs) const;  // false: the server is stopping
    bool pause(int ms) const;                                  // false: the server is stopping
    bool sendAll(int fd, const char* data, std::size_t size) const;
    void drainUntilClosed(int fd) const;
    void relay(int fd, std::uint16_t port, const std::string& pending) const;

    std::vector<ConnectionScript> scripts_;
    std::string address_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// A complete response with a Content-Length; extraHeaders are whole lines, each ending in "\r\n".
std::string httpResponse(int status, const std::string& reason, const std::string& body,
                         const std::string& extraHeaders = "");

// One kept-alive connection answering each request in turn: with the responses as they stand, or
// with a 200 for each of the bodies.
ConnectionScript Answers(const std::vector<std::string>& responses);
ConnectionScript OkAnswers(const std::vector<std::string>& bodies);
