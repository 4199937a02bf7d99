/*
 * The TLS counterpart of the scripted server. Each accepted connection gets a thread that
 * completes a handshake with the loaded certificate and key, then plays its script through
 * OpenSSL. Its sockets are blocking, so the destructor does not rely on the wake pipe alone: it
 * also shuts down every socket listed in open_, which makes blocked OpenSSL or recv calls return.
 * open_, connections_ and requests_ are guarded by mutex_. A socket leaves open_ under the lock
 * together with its close, so the destructor never shuts down a descriptor that has already been
 * closed.
 */
#include "ScriptedTlsServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

TlsStep TlsStep::receive() { return {Receive, {}}; }
TlsStep TlsStep::send(std::string bytes) { return {Send, std::move(bytes)}; }
TlsStep TlsStep::closeNotify() { return {CloseNotify, {}}; }
TlsStep TlsStep::awaitCloseNotify() { return {AwaitCloseNotify, {}}; }
TlsStep TlsStep::tcpClose() { return {TcpClose, {}}; }
TlsStep TlsStep::reset() { return {Reset, {}}; }
TlsStep TlsStep::stall() { return {Stall, {}}; }

ScriptedTlsServer::ScriptedTlsServer(std::vector<TlsScript> scripts, const std::string& certificateFile,
                                     const std::string& keyFile)
    : scripts_(std::move(scripts)) {
    // SSL_CTX_free accepts null, so one branch covers both a failed SSL_CTX_new and an unreadable
    // certificate or key.
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context);
        throw std::runtime_error("the test server's certificate or key cannot be loaded: " + certificateFile);
    }
    // Kept without its OpenSSL type and cast back in runScript and the destructor.
    context_ = context;
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 from value-initialization, so the kernel picks a free loopback port, which
    // getsockname writes back into a.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int pipeFds[2];
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &length) != 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        const std::string reason = std::strerror(errno);
        if (listenFd_ >= 0) ::close(listenFd_);
        SSL_CTX_free(context);
        throw std::runtime_error("the scripted TLS server cannot listen: " + reason);
    }
    port_ = ntohs(a.sin_port);
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedTlsServer::~ScriptedTlsServer() {
    stopping_ = true;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(wakeWrite_, &byte, 1);
    {
        // A thread blocked in OpenSSL on a connection returns once its socket is shut down.
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listenFd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string ScriptedTlsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedTlsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedTlsServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        if (stopping_ || (fds[0].revents & POLLIN)) return;
        // Blocking socket: OpenSSL calls on it wait directly, and only the destructor's shutdown
        // interrupts them.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const std::size_t index = static_cast<std::size_t>(accepted_++);
        std::lock_guard lock(mutex_);
        // Checked under the same lock the destructor takes, so a connection accepted while sockets
        // are being shut down is closed rather than started unseen.
        if (index >= scripts_.size() || stopping_) {
            ::close(fd);
            continue;
        }
        open_.push_back(fd);
        connections_.emplace_back([this, fd, index] { runScript(fd, index); });
    }
}

void ScriptedTlsServer::runScript(int fd, std::size_t index) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, fd);
    // A failed handshake leaves open false, so no step runs and the connection is just freed and
    // closed.
    bool open = SSL_accept(ssl) == 1;
    bool closeFd = true;
    std::string pending;
    char buffer[16384];
    for (const TlsStep& step : scripts_[index]) {
        if (!open || stopping_) break;
        switch (step.kind) {
        case TlsStep::Receive: {
            std::size_t end = std::string::npos;
            // SSL_read may return bytes past the terminator; they stay in pending for the next
            // receive.
            while (open && (end = pending.find("\r\n\r\n")) == std::string::npos) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) open = false;
                else pending.append(buffer, static_cast<std::size_t>(n));
            }
            if (!open) break;
            std::lock_guard lock(mutex_);
            requests_.push_back(pending.substr(0, end + 4));
            pending.erase(0, end + 4);
            break;
        }
        case TlsStep::Send:
            // Succeeds only if SSL_write takes the whole buffer in one call.
            open = SSL_write(ssl, step.bytes.data(), static_cast<int>(step.bytes.size())) == static_cast<int>(step.bytes.size());
            break;
        case TlsStep::CloseNotify:
            SSL_shutdown(ssl);  // the first call sends ours and returns at once
            break;
        case TlsStep::AwaitCloseNotify:
            for (;;) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n > 0) continue;
                // SSL_ERROR_ZERO_RETURN means the peer sent its close_notify. A bare TCP close or
                // an error is not counted, so closeNotifies_ tells how many clients ended TLS
                // properly.
                if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) ++closeNotifies_;
                break;
            }
            break;
        case TlsStep::TcpClose:
            ::shutdown(fd, SHUT_WR);
            // Raw bytes are read and dropped until the peer's FIN, so unread input cannot turn the
            // close into a reset.
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
            open = false;
            break;
        case TlsStep::Reset: {
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            {
                std::lock_guard lock(mutex_);
                // Removed from open_ under the same lock as the close, so the destructor cannot
                // shut down this descriptor after it is closed and reused.
                open_.erase(std::find(open_.begin(), open_.end(), fd));
                ::close(fd);
            }
            closeFd = false;
            open = false;
            break;
        }
        case TlsStep::Stall: {
            pollfd wake{wakeRead_, POLLIN, 0};
            while (!stopping_ && ::poll(&wake, 1, -1) <= 0) {
            }
            open = false;
            break;
        }
        }
    }
    // The script is over: the connection stays until the peer leaves or the server stops.
    if (open)
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    // SSL_set_fd does not hand the socket over to OpenSSL, so the descriptor is closed separately
    // below.
    SSL_free(ssl);
    if (closeFd) {
        std::lock_guard lock(mutex_);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
        ::close(fd);
    }
}
