#pragma once
// A byte stream to host:port, plain TCP or TLS with a verified certificate, for the HTTP client.
// Every wait goes through the run's waiter: a stop ends it at once, Interrupt ends it on the run's
// thread, and each has a deadline (the caller's stall limit). Reading never waits: WaitReadable
// does, and bytes TLS has already decrypted count as readable. How the peer ended the stream is
// told apart, because a stream that ends without the peer's word (a reset; on TLS, an end without
// close_notify) may have been cut by anyone on the way.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/SysUtils.h"
#include "platform/Waiter.h"

// The connection failed. The message is the cause as a user should read it ("Connection refused",
// "The certificate has expired", ...); the kind says whether trying again may help.
class EConnectionError : public Exception {
public:
    enum TKind {
        ckNetwork,  // the way to the server failed: refused, unreachable, reset, a TLS error after the handshake
        ckFinal,    // the same attempt would fail the same way: no such host, a refused certificate, a failed handshake
    };
    EConnectionError(const std::string& message, TKind kind) : Exception(message), FKind(kind) {}
    TKind Kind() const { return FKind; }

private:
    TKind FKind;
};

class TConnection {
public:
    // How a wait ended: what it waited for came, Interrupt was called, the run's waiter was
    // stopped, or the deadline passed.
    enum class EWait { Ready, Interrupted, Stopped, TimedOut };
    // How the peer ended the stream: not yet; orderly (FIN on plain TCP, a received close_notify on
    // TLS); cut (a reset; on TLS, an end of the TCP stream without close_notify).
    enum class EEnd { Open, Orderly, Cut };

    explicit TConnection(TWaiter& waiter);
    ~TConnection();
    // Between waits: every wait from now on goes through waiter (the next run's), which must outlive
    // them. The connection itself stays as it is.
    void SetWaiter(TWaiter& waiter);
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    // Looks host up and connects to port, closing any connection open before. Anything but Ready
    // leaves it closed. Raises EConnectionError when no address of host takes the connection.
    EWait Open(const std::string& host, std::uint16_t port, TWaiter::TDeadline deadline);
    // On the open connection, the TLS handshake (TLS 1.2 at least, SNI for a name) and the server's
    // certificate verified against the system's trusted CAs (and those added for testing): valid
    // now and for host. Anything but Ready leaves the connection closed. Raises EConnectionError
    // (ckFinal) with the reason a certificate was refused, or for a failed handshake.
    // The connection may have carried plain bytes before (a proxy's answer to CONNECT: the tunnel to
    // host): the handshake starts with the next byte, so the caller must have read nothing past them.
    EWait StartTls(const std::string& host, TWaiter::TDeadline deadline);
    bool IsOpen() const;
    bool Secure() const;

    // Sends all of bytes, waiting while the system cannot take them. Raises EConnectionError when the
    // connection fails meanwhile.
    EWait Write(const char* bytes, std::size_t size, TWaiter::TDeadline deadline);
    // Takes at most room bytes that have arrived, without waiting; 0 when none has or the stream
    // has ended (then Ended says how). A TLS close_notify received is answered with ours. Raises
    // EConnectionError for a failure that is neither the peer's end nor a reset.
    std::size_t Read(char* into, std::size_t room);
    // Waits until Read has something to tell: bytes, the end of the stream, a failure.
    EWait WaitReadable(TWaiter::TDeadline deadline);
    // Without waiting: Read would take a byte or find the end now.
    bool HasInput() const;
    EEnd Ended() const;

    // Run's thread (from a work event of a transfer, say): the wait in progress, or the
    // next one, returns Interrupted, until the connection is closed or opened again.
    void Interrupt();
    // Closes the connection at once; raises nothing.
    void Close();

    // Test seam: the certificates of the PEM file are trusted besides the system's CAs, for every
    // handshake from now on. Host names and validity are still checked.
    void TrustCertificatesForTesting(const std::string& pemFile);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
