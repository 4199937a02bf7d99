/*
 * Plays back each accepted connection's script on a thread of its own. The constructor binds and
 * listens, then starts acceptLoop, which hands the Nth connection to runScript with the Nth
 * script. Every blocking wait goes through waitFor, which also polls the read end of a wake pipe.
 * The destructor sets stopping_ and writes one byte there, so every thread's poll returns and the
 * threads can be joined. requests_ and connections_ are changed under mutex_, and the free helpers
 * build scripts of receive/send pairs.
 */
#include "ScriptedServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

ScriptStep ScriptStep::receive() { return {Receive, {}, 0, 0}; }
ScriptStep ScriptStep::send(std::string bytes) { return {Send, std::move(bytes), 0, 0}; }
// A chunk of zero or less becomes 1, because runScript reads chunk 0 as "all at once";
// sendSlowly(body, 0, 10) therefore sends byte by byte with 10 ms between bytes.
ScriptStep ScriptStep::sendSlowly(std::string bytes, int chunk, int ms) {
    return {Send, std::move(bytes), ms, chunk > 0 ? chunk : 1};
}
ScriptStep ScriptStep::sleep(int ms) { return {Sleep, {}, ms, 0}; }
ScriptStep ScriptStep::close() { return {Close, {}, 0, 0}; }
ScriptStep ScriptStep::reset() { return {Reset, {}, 0, 0}; }
ScriptStep ScriptStep::stall() { return {Stall, {}, 0, 0}; }
// The port travels in the ms field, and runScript's Tunnel case casts it back to uint16_t.
ScriptStep ScriptStep::tunnel(std::uint16_t port) { return {Tunnel, {}, port, 0}; }

std::string httpResponse(int status, const std::string& reason, const std::string& body,
                         const std::string& extraHeaders) {
    // Example: httpResponse(200, "OK", "abc") gives "HTTP/1.1 200 OK\r\nContent-Length:
    // 3\r\n\r\nabc". The blank line that ends the headers comes after extraHeaders.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// Each response follows a receive, so it goes out only once the client's request headers have
// arrived. An empty list gives an empty script, whose connection is simply held open until the
// peer leaves.
ConnectionScript Answers(const std::vector<std::string>& responses) {
    ConnectionScript script;
    for (const std::string& r : responses) {
        script.push_back(ScriptStep::receive());
        script.push_back(ScriptStep::send(r));
    }
    return script;
}

ConnectionScript OkAnswers(const std::vector<std::string>& bodies) {
    std::vector<std::string> responses;
    for (const std::string& body : bodies) responses.push_back(httpResponse(200, "OK", body));
    return Answers(responses);
}

ScriptedServer::ScriptedServer(std::vector<ConnectionScript> scripts)
    : ScriptedServer(std::move(scripts), 0, "127.0.0.1") {}

ScriptedServer::ScriptedServer(std::vector<ConnectionScript> scripts, std::uint16_t port,
                               const std::string& address)
    : scripts_(std::move(scripts)), address_(address) {
    // A colon marks an IPv6 literal such as "::1"; url() uses the same test to add brackets.
    const bool ipv6 = address.find(':') != std::string::npos;
    listenFd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        // A text that inet_pton cannot parse makes rc -1, so it ends in the same throw as a failed
        // bind.
        rc = ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) == 1
                 ? ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) : -1;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        rc = ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1
                 ? ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) : -1;
    }
    if (rc != 0 || ::listen(listenFd_, 16) != 0) {
        const std::string reason = std::strerror(errno);
        ::close(listenFd_);
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + reason);
    }
    // With port 0 the kernel picks a free port; getsockname reads it back, so port() and url()
    // give the real one.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // Nothing is written to this pipe until the destructor runs, so its read end turns readable
    // only once stopping has begun, and then stays readable.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // The acceptor starts last, after every field it reads has been set.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// stopping_ is set before the byte is written, so a thread woken by the pipe, or one about to
// poll, sees it.
ScriptedServer::~ScriptedServer() {
    stopping_ = true;
    const char byte = 1;
    // The pipe stays readable from now on, which wakes every poll of every thread.
    [[maybe_unused]] auto written = ::write(wakeWrite_, &byte, 1);
    acceptor_.join();
    // The connection threads are joined only after the acceptor, so no thread is added while the
    // vector is walked. Each thread ends because its waits now return false.
    for (auto& t : connections_) t.join();
    ::close(listenFd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

std::uint16_t ScriptedServer::port() const { return port_; }

std::string ScriptedServer::url(const std::string& path) const {
    const bool ipv6 = address_.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int ScriptedServer::connectionsAccepted() const { return accepted_; }

// fds[0] is the wake pipe, and a negative fd polls only the pipe, which makes an interruptible
// sleep. True comes back both when fd is ready and on timeout; the callers' nonblocking recv and
// send then tell which.
bool ScriptedServer::waitFor(int fd, short events, int timeoutMs) const {
    pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {fd, events, 0}};
    for (;;) {
        if (stopping_) return false;
        const int n = ::poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
        // A signal restarts the poll with the full timeout again.
        if (n < 0 && errno == EINTR) continue;
        if (stopping_ || (fds[0].revents & POLLIN)) return false;
        return true;  // ready, or the timeout passed
    }
}

// Waits in pieces until the steady-clock deadline, polling only the pipe. pause(0) returns
// !stopping_ at once, and the wake pipe makes it return false early.
bool ScriptedServer::pause(int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return !stopping_;
        if (!waitFor(-1, 0, static_cast<int>(left.count()))) return false;
    }
}

// A nonblocking send may take only part of the buffer. If 4000 of 10000 bytes go, the next round
// sends the remaining 6000 from data + 4000. MSG_NOSIGNAL turns a vanished peer into an error
// instead of SIGPIPE.
bool ScriptedServer::sendAll(int fd, const char* data, std::size_t size) const {
    while (size > 0) {
        if (!waitFor(fd, POLLOUT, -1)) return false;
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;  // the peer is gone
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads and discards until the peer's FIN (recv returns 0), a hard error, or stopping, so unread
// input cannot make the later close send a reset.
void ScriptedServer::drainUntilClosed(int fd) const {
    char buffer[16384];
    while (waitFor(fd, POLLIN, -1)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    }
}

void ScriptedServer::relay(int fd, std::uint16_t port, const std::string& pending) const {
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (up < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !sendAll(up, pending.data(), pending.size())) {
        ::close(up);
        return;
    }
    ::fcntl(up, F_SETFL, ::fcntl(up, F_GETFL) | O_NONBLOCK);
    bool downOpen = true, upOpen = true;  // each side still sends
    while (downOpen || upOpen) {
        // A side that has ended is left out (a negative descriptor), or its hang-up would wake every poll.
        pollfd fds[3] = {{wakeRead_, POLLIN, 0}, {downOpen ? fd : -1, POLLIN, 0}, {upOpen ? up : -1, POLLIN, 0}};
        const int n = ::poll(fds, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || stopping_ || (fds[0].revents & POLLIN)) break;
        // Moves one read's worth from "from" to "to". On the sender's FIN or an error it marks
        // that side ended and passes a FIN on with shutdown(SHUT_WR). False stops the relay: a
        // recv error, or a send to a peer that is gone.
        const auto carry = [this](int from, int to, bool& open) {
            char buffer[16384];
            const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
            if (got <= 0) {
                open = false;
                ::shutdown(to, SHUT_WR);
                return got == 0;
            }
            return sendAll(to, buffer, static_cast<std::size_t>(got));
        };
        // Any revents counts, so a POLLHUP or POLLERR on a side also leads to a recv that reports
        // its end.
        if (fds[1].revents && !carry(fd, up, downOpen)) break;
        if (fds[2].revents && !carry(up, fd, upOpen)) break;
    }
    ::close(up);
}

// accepted_ is counted before the check, so connections past the scripts still show in
// connectionsAccepted(). With 2 scripts, the third connection gets index 2 and is closed at once.
void ScriptedServer::acceptLoop() {
    while (waitFor(listenFd_, POLLIN, -1)) {
        // Nonblocking, because every read and write on it first waits in waitFor; a blocking call
        // could keep the thread from seeing the wake pipe.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        const std::size_t index = static_cast<std::size_t>(accepted_++);
        if (index >= scripts_.size()) {
            ::close(fd);
            continue;
        }
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd, index] { runScript(fd, index); });
    }
}

// Runs the steps in order while the connection is open. A step that finds the peer gone or the
// server stopping sets open to false, and the remaining steps are skipped. closeFd records whether
// fd still needs closing, since Reset closes it itself.
void ScriptedServer::runScript(int fd, std::size_t index) {
    std::string pending;  // received bytes not yet taken by a receive step
    bool open = true;     // false once the connection is closed or the peer is gone
    bool closeFd = true;
    for (const ScriptStep& step : scripts_[index]) {
        if (!open) break;
        switch (step.kind) {
        case ScriptStep::Receive: {
            std::size_t end;
            // Reads only up to the header terminator and never reads a body. Bytes after the
            // terminator stay in pending, so two requests arriving in one recv are recorded by two
            // receive steps.
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                char buffer[16384];
                if (!waitFor(fd, POLLIN, -1)) { open = false; break; }
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                if (n <= 0) { open = false; break; }
                pending.append(buffer, static_cast<std::size_t>(n));
            }
            if (!open) break;
            std::lock_guard lock(mutex_);
            // end + 4 keeps the four terminator bytes in the recorded request.
            requests_.push_back(pending.substr(0, end + 4));
            pending.erase(0, end + 4);
            break;
        }
        case ScriptStep::Send:
            if (step.chunk <= 0) {
                open = sendAll(fd, step.bytes.data(), step.bytes.size());
            } else {
                // Example: 10 bytes in chunks of 4 with ms 20 go out as 4, a 20 ms pause, 4, a 20
                // ms pause, 2. No pause comes before the first piece.
                for (std::size_t at = 0; open && at < step.bytes.size(); at += step.chunk) {
                    if (at > 0) open = pause(step.ms);
                    if (open)
                        open = sendAll(fd, step.bytes.data() + at,
                                       std::min<std::size_t>(step.chunk, step.bytes.size() - at));
                }
            }
            break;
        case ScriptStep::Sleep:
            open = pause(step.ms);
            break;
        case ScriptStep::Close:
            // FIN only: closing with unread input would turn into a reset.
            ::shutdown(fd, SHUT_WR);
            drainUntilClosed(fd);
            open = false;
            break;
        case ScriptStep::Reset: {
            // Lingering on with a zero time makes close() drop unsent data and send RST instead of
            // FIN.
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(fd);
            closeFd = false;
            open = false;
            break;
        }
        case ScriptStep::Stall:
            // Polls only the wake pipe with no timeout, so the loop ends only when the server
            // stops.
            while (waitFor(-1, 0, -1)) {
            }
            open = false;
            break;
        case ScriptStep::Tunnel:
            // The step's ms field holds the target port; pending carries whatever followed the
            // last recorded request, and is then consumed.
            relay(fd, static_cast<std::uint16_t>(step.ms), pending);
            pending.clear();
            open = false;
            break;
        }
    }
    if (open) drainUntilClosed(fd);  // the script is over; the connection stays until the peer leaves
    if (closeFd) ::close(fd);
}
