/*
 * Opens a TCP connection to a host, can wrap it in an OpenSSL client session, and moves bytes over
 * non-blocking sockets. Every wait, whether for a socket or for a host lookup, goes through the
 * connection's TWaiter, so Interrupt, a stop or a deadline can end it. Open resolves the name and
 * tries each address in turn, and StartTls then runs the handshake with certificate and host
 * checks on that socket. Write, Read, HasInput and WaitReadable share the state in TImpl, where
 * end records whether the peer finished in order or cut the stream. Close resets that state so the
 * same object can Open again.
 */
#include "platform/Connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Why a certificate was refused, in the words the program has always used for it.
std::string VerifyReason(long result) {
    // Maps OpenSSL verify results to fixed texts. Both mismatch codes share one text, and any code
    // not listed gets OpenSSL's own description.
    switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: return "The issuer certificate could not be found";
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE: return "The certificate signature could not be decrypted";
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return "The public key in the certificate could not be read";
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return "The signature of the certificate is invalid";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "The certificate is not yet valid";
    case X509_V_ERR_CERT_HAS_EXPIRED: return "The certificate has expired";
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD: return "The certificate's notBefore field contains an invalid time";
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return "The certificate's notAfter field contains an invalid time";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return "The certificate is self-signed, and untrusted";
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "The root certificate of the certificate chain is self-signed, and untrusted";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        return "The issuer certificate of a locally looked up certificate could not be found";
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return "No certificates could be verified";
    case X509_V_ERR_INVALID_CA: return "One of the CA certificates is invalid";
    case X509_V_ERR_PATH_LENGTH_EXCEEDED: return "The basicConstraints path length parameter has been exceeded";
    case X509_V_ERR_INVALID_PURPOSE: return "The supplied certificate is unsuitable for this purpose";
    case X509_V_ERR_CERT_UNTRUSTED: return "The root CA certificate is not trusted for this purpose";
    case X509_V_ERR_CERT_REJECTED: return "The root CA certificate is marked to reject the specified purpose";
    case X509_V_ERR_CERT_REVOKED: return "The certificate has been revoked";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "The host name did not match any of the valid hosts for this certificate";
    default: return X509_verify_cert_error_string(result);
    }
}

// True when host parses as an IPv4 or IPv6 address; the buffer is sized for the larger in6_addr so
// either parse fits. Such hosts skip the lookup thread in Open, and StartTls checks them as an
// address rather than as a name.
bool IpLiteral(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// A host lookup on a thread of its own, so that waiting for it goes through the waiter like every
// other wait: the thread makes event readable when it is done. Whoever gives up first leaves the
// lookup to finish alone; the last of the two lets it go.
struct TLookup {
    // Set by Open before the thread starts; the thread only reads them.
    std::string host, port;
    // The eventfd the thread signals. It stays -1 when no thread was started, so the destructor
    // closes only a real one.
    int event = -1;
    // The getaddrinfo code; Open throws Host not found when it is nonzero.
    int status = EAI_FAIL;
    // The address list owned by this object, which stays valid while Open walks it because Open
    // still holds its shared_ptr.
    addrinfo* result = nullptr;
    // Set once status and result are there: the eventfd wakes the waiting thread, this publishes them.
    std::atomic<bool> done{false};

    // Runs when the last owner drops the lookup, whether that is Open returning or the thread
    // ending after its write.
    ~TLookup() {
        if (result) ::freeaddrinfo(result);
        if (event >= 0) ::close(event);
    }
    // The detached thread's body. It resolves stream addresses of either family, and AI_ADDRCONFIG
    // leaves out families this machine has no address for.
    void Run() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
        // The release store comes before the eventfd write, so a waiter woken by it and doing the
        // acquire load sees status and result complete.
        done.store(true, std::memory_order_release);
        const std::uint64_t one = 1;
        // Adding 1 to the eventfd counter makes it readable; only a signal interruption is
        // retried.
        while (::write(event, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
};

}  // namespace

// All per-connection state; fd and ssl are owned here and released by Close.
struct TConnection::TImpl {
    // Not owned; SetWaiter may replace it between calls.
    TWaiter* waiter;
    int fd = -1;
    SSL_CTX* context = nullptr;  // made for the first handshake, with the trusted CAs of then
    SSL* ssl = nullptr;
    // Open until Read or TlsInput sees the peer finish: Orderly for FIN or close_notify, Cut for a
    // reset or truncated TLS. Close sets it back to Open.
    EEnd end = EEnd::Open;
    // Set by Interrupt and checked before and after each wait; only Close clears it.
    bool interrupted = false;
    std::vector<std::string> trusted;  // PEM files trusted besides the system's CAs

    explicit TImpl(TWaiter& w) : waiter(&w) {}

    // Waits for fd through the run's waiter; a wake that is no Interrupt is not the connection's.
    EWait WaitFor(int socket, TWaiter::ESocketEvent event, TWaiter::TDeadline deadline) {
        // Woken alone ends nothing: unless interrupted is set, it waits again with the same
        // deadline.
        for (;;) {
            if (interrupted) return EWait::Interrupted;
            switch (waiter->WaitForSocket(socket, event, deadline)) {
            // A socket that became ready while Interrupt ran still reports Interrupted.
            case TWaiter::EWake::Ready: return interrupted ? EWait::Interrupted : EWait::Ready;
            case TWaiter::EWake::Stopped: return EWait::Stopped;
            case TWaiter::EWake::TimedOut: return EWait::TimedOut;
            case TWaiter::EWake::Woken: break;
            }
        }
    }

    // Frees the TLS session before closing its socket and resets end and interrupted for a fresh
    // Open. The SSL_CTX is kept for later handshakes.
    void Close() {
        if (ssl) SSL_free(ssl);
        ssl = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
        end = EEnd::Open;
        interrupted = false;
    }

    // The peer's close_notify: the stream ended whole, and ours answers it.
    void TakeCloseNotify() {
        end = EEnd::Orderly;
        // Our close_notify in reply; its result is not checked.
        SSL_shutdown(ssl);
    }

    // On TLS: whether decrypted bytes are there (or the stream ended), processing what records
    // have arrived without waiting. Records that carry no data (a session ticket) are no input.
    bool TlsInput() {
        // A known end, or bytes already decrypted in OpenSSL's buffer, answers without touching
        // the socket.
        if (end != EEnd::Open || SSL_pending(ssl) > 0) return true;
        char byte;
        // Empties the thread's error queue so SSL_get_error judges this peek alone.
        ERR_clear_error();
        // Peeking one byte makes OpenSSL process the records waiting on the socket, consuming
        // data-less ones such as a ticket, while leaving any data for the next Read.
        const int n = SSL_peek(ssl, &byte, 1);
        if (n > 0) return true;
        switch (SSL_get_error(ssl, n)) {
        case SSL_ERROR_WANT_READ:
        // Nothing decrypted yet, so the caller must wait on the socket.
        case SSL_ERROR_WANT_WRITE: return false;
        case SSL_ERROR_ZERO_RETURN: TakeCloseNotify(); return true;
        default: end = EEnd::Cut; return true;  // a reset, an EOF without close_notify, a broken record
        }
    }
};

TConnection::TConnection(TWaiter& waiter) : FImpl(std::make_unique<TImpl>(waiter)) {
    // A write to a connection the peer has closed must fail, not end the program.
    static std::once_flag sigpipe;
    // call_once changes the process-wide handler a single time however many connections are made.
    // SSL_write writes to the socket without MSG_NOSIGNAL, unlike the plain path.
    std::call_once(sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
}

TConnection::~TConnection() {
    // Close comes first so the session is freed before the context it was made from.
    FImpl->Close();
    if (FImpl->context) SSL_CTX_free(FImpl->context);
}

bool TConnection::IsOpen() const { return FImpl->fd >= 0; }
bool TConnection::Secure() const { return FImpl->ssl != nullptr; }
TConnection::EEnd TConnection::Ended() const { return FImpl->end; }
void TConnection::Close() { FImpl->Close(); }

// The flag is set before waking so the woken WaitFor finds it. It stays set, so every later wait
// returns Interrupted until Close.
void TConnection::Interrupt() {
    FImpl->interrupted = true;
    FImpl->waiter->Wake();
}

void TConnection::SetWaiter(TWaiter& waiter) { FImpl->waiter = &waiter; }

// Dropping the cached context makes the next StartTls build one that also trusts pemFile.
void TConnection::TrustCertificatesForTesting(const std::string& pemFile) {
    FImpl->trusted.push_back(pemFile);
    if (FImpl->context) SSL_CTX_free(FImpl->context);
    FImpl->context = nullptr;
}

// Closes any earlier socket first. It returns Ready once connected, or the WaitFor result when a
// wait ends early. It throws Host not found on a failed or empty lookup, and the last socket or
// connect error when every address fails.
TConnection::EWait TConnection::Open(const std::string& host, std::uint16_t port, TWaiter::TDeadline deadline) {
    TImpl& d = *FImpl;
    d.Close();
    auto lookup = std::make_shared<TLookup>();
    lookup->host = host;
    lookup->port = std::to_string(port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The numeric-only flags let getaddrinfo parse the literal without querying any name service.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    if (IpLiteral(host)) {
        lookup->status = ::getaddrinfo(host.c_str(), lookup->port.c_str(), &hints, &lookup->result);
    } else {
        // Non-blocking so the waiter can poll it, and close-on-exec so child processes do not
        // inherit it.
        lookup->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (lookup->event < 0) throw EConnectionError(std::strerror(errno), EConnectionError::ckNetwork);
        // The thread holds its own copy of the shared_ptr. If Open returns early below, the thread
        // finishes and frees the lookup alone.
        std::thread([lookup] { lookup->Run(); }).detach();
        const EWait wait = d.WaitFor(lookup->event, TWaiter::ESocketEvent::Readable, deadline);
        if (wait != EWait::Ready) return wait;
        lookup->done.load(std::memory_order_acquire);  // the lookup's status and result, seen whole
    }
    if (lookup->status != 0 || !lookup->result) throw EConnectionError("Host not found", EConnectionError::ckFinal);

    // Each failed address overwrites this value, so the error thrown is the last address's.
    int lastError = ECONNREFUSED;
    for (const addrinfo* a = lookup->result; a; a = a->ai_next) {
        // Non-blocking from creation, so connect returns at once and its wait goes through the
        // waiter.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        // Stored before connecting so that d.Close() on each failure path below closes it.
        d.fd = fd;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                lastError = errno;
                d.Close();
                continue;
            }
            // A connect in progress has finished once the socket turns writable.
            const EWait wait = d.WaitFor(fd, TWaiter::ESocketEvent::Writable, deadline);
            // A timeout or interrupt ends the whole Open rather than moving on to the next
            // address.
            if (wait != EWait::Ready) {
                d.Close();
                return wait;
            }
            // SO_ERROR holds the connect's outcome: 0 means connected, and anything else, such as
            // ECONNREFUSED, moves on to the next address.
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            if (error != 0) {
                lastError = error;
                d.Close();
                continue;
            }
        }
        // Turns off Nagle's algorithm so small writes leave at once; a failure here is ignored.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return EWait::Ready;
    }
    throw EConnectionError(std::strerror(lastError), EConnectionError::ckNetwork);
}

// Needs the socket from Open. It builds the SSL_CTX once and reuses it, then drives the handshake
// through the waiter. Every failure closes the connection: a wait that ends early returns its
// result, and any other failure throws.
TConnection::EWait TConnection::StartTls(const std::string& host, TWaiter::TDeadline deadline) {
    TImpl& d = *FImpl;
    // Closes first, then builds the exception, so no throw site leaves a half-made session behind.
    const auto fail = [&d](const std::string& reason, EConnectionError::TKind kind) {
        d.Close();
        return EConnectionError(reason, kind);
    };
    if (!d.context) {
        d.context = SSL_CTX_new(TLS_client_method());
        if (!d.context) throw fail("TLS is not available", EConnectionError::ckFinal);
        // TLS 1.2 is the lowest version allowed. With SSL_VERIFY_PEER and no callback, a
        // certificate that fails verification aborts the handshake.
        SSL_CTX_set_min_proto_version(d.context, TLS1_2_VERSION);
        SSL_CTX_set_verify(d.context, SSL_VERIFY_PEER, nullptr);
        // System CAs first, then each file added for testing; load results are not checked.
        SSL_CTX_set_default_verify_paths(d.context);
        for (const std::string& pem : d.trusted) SSL_CTX_load_verify_locations(d.context, pem.c_str(), nullptr);
    }
    d.ssl = SSL_new(d.context);
    if (!d.ssl || SSL_set_fd(d.ssl, d.fd) != 1) throw fail("TLS is not available", EConnectionError::ckFinal);
    X509_VERIFY_PARAM* param = SSL_get0_param(d.ssl);
    // An address literal is matched against the certificate's IP entries and sent without SNI. A
    // name is matched against DNS names, with a wildcard accepted only as a whole label, and is
    // also sent as SNI.
    if (IpLiteral(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(d.ssl, host.c_str());
        SSL_set_tlsext_host_name(d.ssl, host.c_str());
    }
    for (;;) {
        // errno and the error queue are cleared so what follows a failure comes from this
        // SSL_connect alone.
        ERR_clear_error();
        errno = 0;
        const int r = SSL_connect(d.ssl);
        if (r == 1) return EWait::Ready;
        const int error = SSL_get_error(d.ssl, r);
        // OpenSSL says which direction it needs next. The loop waits for that and calls
        // SSL_connect again, which resumes where it stopped.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const EWait wait = d.WaitFor(d.fd, error == SSL_ERROR_WANT_READ ? TWaiter::ESocketEvent::Readable : TWaiter::ESocketEvent::Writable,
                                         deadline);
            if (wait != EWait::Ready) {
                d.Close();
                return wait;
            }
            continue;
        }
        // Checked before the other failures, so a refused certificate is reported by its reason as
        // a final error.
        if (const long verified = SSL_get_verify_result(d.ssl); verified != X509_V_OK)
            throw fail(VerifyReason(verified), EConnectionError::ckFinal);
        // Both a syscall error and an EOF that OpenSSL reports as a protocol error mean the peer
        // dropped. errno is 0 on a plain EOF, hence the fixed text.
        if (error == SSL_ERROR_SYSCALL || (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
            // The server went away during the handshake: the network's failure, not the certificate's.
            const int cause = errno;
            throw fail(cause != 0 ? std::strerror(cause) : "The remote host closed the connection", EConnectionError::ckNetwork);
        }
        // Otherwise the first queued OpenSSL error is used, cut to 255 characters by the buffer,
        // or "unknown error" when the queue is empty.
        char reason[256] = "unknown error";
        if (const unsigned long e = ERR_peek_error(); e != 0) ERR_error_string_n(e, reason, sizeof reason);
        throw fail(std::string("Error during SSL handshake: ") + reason, EConnectionError::ckFinal);
    }
}

// Sends all size bytes before returning Ready, or returns early when a wait ends without
// readiness; errors throw.
TConnection::EWait TConnection::Write(const char* bytes, std::size_t size, TWaiter::TDeadline deadline) {
    TImpl& d = *FImpl;
    while (size > 0) {
        TWaiter::ESocketEvent awaited = TWaiter::ESocketEvent::Writable;
        if (d.ssl) {
            ERR_clear_error();
            // SSL_write takes an int, so each call sends at most 2^30 bytes; a 3 GiB buffer takes
            // at least three passes.
            const int n = SSL_write(d.ssl, bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            if (n > 0) {
                bytes += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            const int error = SSL_get_error(d.ssl, n);
            // WANT_READ means OpenSSL must read from the socket before the write can go on, so the
            // wait below is for readability.
            if (error == SSL_ERROR_WANT_READ) awaited = TWaiter::ESocketEvent::Readable;
            else if (error != SSL_ERROR_WANT_WRITE)
                throw EConnectionError(errno != 0 ? std::strerror(errno) : "The remote host closed the connection",
                                       EConnectionError::ckNetwork);
        } else {
            // MSG_NOSIGNAL turns a send to a closed peer into EPIPE rather than a signal.
            const ssize_t n = ::send(d.fd, bytes, size, MSG_NOSIGNAL);
            if (n > 0) {
                bytes += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            // A send of 0 bytes or EAGAIN falls through to the wait.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                throw EConnectionError(std::strerror(errno), EConnectionError::ckNetwork);
        }
        // Reached only when nothing was sent; the whole write shares the one deadline.
        const EWait wait = d.WaitFor(d.fd, awaited, deadline);
        if (wait != EWait::Ready) return wait;
    }
    return EWait::Ready;
}

// Does not wait: it returns what is there now, or 0. Zero covers no data yet, an end, a cut and a
// closed connection, so callers tell these apart with Ended.
std::size_t TConnection::Read(char* into, std::size_t room) {
    TImpl& d = *FImpl;
    // Once an end is known, reads return 0 without touching the socket.
    if (d.fd < 0 || d.end != EEnd::Open || room == 0) return 0;
    if (d.ssl) {
        ERR_clear_error();
        const int n = SSL_read(d.ssl, into, static_cast<int>(std::min<std::size_t>(room, 1 << 30)));
        if (n > 0) return static_cast<std::size_t>(n);
        switch (SSL_get_error(d.ssl, n)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: return 0;
        case SSL_ERROR_ZERO_RETURN: d.TakeCloseNotify(); return 0;
        default: d.end = EEnd::Cut; return 0;
        }
    }
    for (;;) {
        const ssize_t n = ::recv(d.fd, into, room, 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
            d.end = EEnd::Orderly;
            return 0;
        }
        if (errno == EINTR) continue;
        // A real error marks the stream Cut; EAGAIN leaves it Open, so 0 then just means wait.
        if (errno != EAGAIN && errno != EWOULDBLOCK) d.end = EEnd::Cut;  // ECONNRESET above all
        return 0;
    }
}

// Looks without waiting. For TLS it processes records through TlsInput and may set end even though
// the method is const. A known end counts as input, so a reader is woken to see it.
bool TConnection::HasInput() const {
    TImpl& d = *FImpl;
    if (d.fd < 0) return false;
    if (d.ssl) return d.TlsInput();
    if (d.end != EEnd::Open) return true;
    pollfd p{d.fd, POLLIN, 0};
    // A zero timeout makes poll only look. Any revents, POLLHUP or POLLERR included, counts, since
    // the next Read then reports the end.
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

// Ready means Read has something to give, or there is no socket or a known end for Read to report.
// For TLS it loops when a readable socket held only data-less records.
TConnection::EWait TConnection::WaitReadable(TWaiter::TDeadline deadline) {
    TImpl& d = *FImpl;
    for (;;) {
        if (d.interrupted) return EWait::Interrupted;
        // A plain socket's readiness is the wait's to see, in the same call that waits for it.
        if (d.fd < 0 || (d.ssl ? d.TlsInput() : d.end != EEnd::Open)) return EWait::Ready;
        const EWait wait = d.WaitFor(d.fd, TWaiter::ESocketEvent::Readable, deadline);
        if (wait != EWait::Ready) return wait;
        // Plain: the socket's readiness is the answer. TLS: only a record with data (or the end) is.
        if (!d.ssl) return EWait::Ready;
    }
}
