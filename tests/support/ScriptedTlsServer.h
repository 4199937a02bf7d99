#pragma once
// A loopback TLS server for tests that plays a script on each connection, in the style of
// ScriptedServer, with the ways a TLS peer can end a stream told apart: its close_notify, a bare TCP
// close (FIN without close_notify), a reset. It runs on threads of its own with OpenSSL, so it
// answers whatever the client under test is waiting for.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TlsStep {
    enum Kind { Receive, Send, CloseNotify, AwaitCloseNotify, TcpClose, Reset, Stall };
    Kind kind;
    std::string bytes;

    static TlsStep receive();                 // read one request up to "\r\n\r\n"; recorded
    static TlsStep send(std::string bytes);   // these bytes, encrypted
    static TlsStep closeNotify();             // our close_notify; the TCP connection stays open
    static TlsStep awaitCloseNotify();        // read until the peer's close_notify (counted) or its close
    static TlsStep tcpClose();                // FIN without close_notify; the peer's bytes are read and dropped
    static TlsStep reset();                   // RST (SO_LINGER 0)
    static TlsStep stall();                   // send nothing until the server is destroyed
};
using TlsScript = std::vector<TlsStep>;

class ScriptedTlsServer {
public:
    // The Nth connection plays the Nth script, showing the certificate in certificateFile (PEM) with
    // the key in keyFile; further connections are closed at once. Throws std::runtime_error when it
    // cannot listen or load them.
    ScriptedTlsServer(std::vector<TlsScript> scripts, const std::string& certificateFile, const std::string& keyFile);
    ~ScriptedTlsServer();  // stops every thread; never waits on the peer
    ScriptedTlsServer(const ScriptedTlsServer&) = delete;
    ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

    std::string url(const std::string& path) const;  // "https://127.0.0.1:PORT" + path
    std::vector<std::string> requests() const;
    // How many of the peer's close_notify an awaitCloseNotify step has received.
    int closeNotifiesReceived() const { return closeNotifies_; }
    // The count once it has reached count, or as it stands after within: the server's thread reads
    // the client's close_notify some moment after the client has sent it.
    int closeNotifiesReceived(int count, std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        const auto until = std::chrono::steady_clock::now() + within;
        while (closeNotifies_ < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return closeNotifies_;
    }

private:
    void acceptLoop();
    void runScript(int fd, std::size_t index);

    std::vector<TlsScript> scripts_;
    void* context_ = nullptr;  // SSL_CTX
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> closeNotifies_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> open_;  // connection sockets still in use, shut down on destruction
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};
