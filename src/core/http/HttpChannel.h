#pragma once
// The HTTP client's one connection as the protocol sees it, over the platform's byte stream: reused
// for the same scheme, host and port while it holds nothing unread; every wait on it bounded by the
// stall limit, the low-speed limit and the error body's deadline, whose clocks run here; a Disconnect
// from a work event of the run ends that wait promptly, and so does the run's stop from any thread.
// What it reads gathers in one fixed input buffer for whoever parses the answer; for tests and
// fuzzing, bytes given in advance can stand in for the connection's.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/http/HttpTypes.h"
#include "core/http/Proxy.h"
#include "platform/Connection.h"
#include "platform/Waiter.h"

class THttpChannel {
public:
    using TClock = TWaiter::TClock;
    // One body block: the most read from the connection at once, and the unit progress is reported in.
    static constexpr std::size_t Block = 32768;
    // A whole response header may be this large.
    static constexpr std::uint32_t HeaderLimit = 256 * 1024;
    // Room for the largest header plus one block read behind it.
    static constexpr std::size_t InputSize = HeaderLimit + Block;
    // The fixed buffer that body bytes gather in on their way to the stream: memory stays bounded
    // however fast the server sends.
    static constexpr std::size_t BodyBuffer = 8 * Block;
    // Why an attempt ended when the user stopped it.
    static constexpr const char* Cancelled = "the download was cancelled";

    enum class Wait { Ready, Closed, Aborted, Deadline, Stalled };

    // Every wait goes through waiter, the run's: its stop ends the attempt as a Disconnect does.
    explicit THttpChannel(TWaiter& waiter);
    ~THttpChannel();
    // Between attempts: every wait from now on goes through waiter (the next run's).
    void SetWaiter(TWaiter& waiter);

    // The stall limit of the attempt under way; zero: none.
    std::chrono::milliseconds StallLimit{0};
    // The low-speed limit of the attempt under way: once StartLowSpeed has been called, fewer than
    // LowSpeedBytes read in LowSpeedTime count as a stall (the window starts again each time that
    // many have been read). Zero in either: none.
    std::uint64_t LowSpeedBytes = 0;
    std::chrono::milliseconds LowSpeedTime{0};

    // An attempt begins: no stop, stall or deadline counts from before it, and its clock starts.
    void BeginAttempt();
    // The attempt is over: the limits no longer run.
    void EndAttempt();
    bool Busy() const { return FBusy; }

    // Connects to host:port unless the open connection leads there already and holds nothing unread.
    // True when the open connection was kept. Raises EHttpError for a stop, a stall, a refused
    // certificate or a connection that could not be opened.
    // Through proxy: the connection goes to the proxy; for https, a tunnel is asked for with
    // CONNECT and TLS to host runs inside it, host's certificate checked as on a direct connection.
    // What the proxy refuses fails as "the proxy HOST:PORT ..." (see Tunnel).
    bool Open(const std::string& host, std::uint16_t port, bool secure, const std::optional<TProxy>& proxy = std::nullopt);
    // Sends bytes. A failure of the connection is left for the answer's reading to find, as the end
    // of the connection; a stop or a stall, for the next wait to report.
    void Write(const std::string& bytes);
    // Closes the connection; raises nothing.
    void Close();
    // Disconnect (the run's thread, also from a work event): the running
    // attempt ends promptly, whatever it waits for; outside an attempt the connection closes now.
    void Abort();
    // The attempt was stopped: by Abort, or by the run's stop.
    bool Aborted() const;
    bool Stalled() const { return FStalled; }
    // Still connected, nothing unread behind what has been taken: fit to carry another request alone.
    bool Idle() const;
    // Idle as far as is known without asking the system: nothing unread in the input buffer. Bytes
    // that arrive unasked later are found by Idle before the connection carries another request.
    bool Settled() const;

    // Waits until a byte can be read, the connection ends, the attempt is stopped or a limit passes.
    Wait WaitForBytes();
    bool SocketEmpty() const;  // nothing has arrived that is not in the input buffer yet
    // The connection that has just ended was ended by the server's word: a FIN on plain TCP, its
    // close_notify on TLS; not a reset, nor a TLS stream cut without close_notify.
    bool EndedOrderly() const;

    // The input buffer: bytes read and not yet taken are Input()[InBegin, InEnd).
    char* Input() { return FIn.get(); }
    std::size_t InBegin = 0;
    std::size_t InEnd = 0;
    // Makes room behind the unread bytes when little is left; returns by how much they moved.
    std::size_t Compact();
    // Reads at most room bytes (at most a block) into the input buffer; returns how many.
    std::size_t ReadBlock(std::size_t room);

    // Progress resets the stall limit's clock.
    void MarkProgress();
    // The low-speed window starts now, with nothing read in it; it runs to the attempt's end.
    void StartLowSpeed();
    TClock::time_point LastProgress() const { return FLastProgress; }
    void SetLastProgress(TClock::time_point at) { FLastProgress = at; }
    // Why the attempt stalled: the server (or who) silent for the stall limit, or too slow for the
    // low-speed limit.
    EHttpError StallError(const std::string& who = "the server") const;
    // The answer header of a proxy to CONNECT may be this large.
    static constexpr std::size_t ProxyHeaderLimit = 16 * 1024;
    // The error body's time limit: past it, WaitForBytes says Deadline.
    void StartDeadline(std::chrono::milliseconds limit);
    void StopDeadline();

    // Bytes taken as if a server had sent them in pieces of at most piece bytes and then closed,
    // in place of the connection's, until EndReplay.
    void Replay(const std::string& bytes, std::size_t piece);
    void EndReplay();

    // Test seam: the certificates of the PEM file are trusted besides the system's CAs.
    void TrustCertificatesForTesting(const std::string& pemFile);

private:
    // The open connection leads to host:port over that scheme.
    bool LeadsTo(const std::string& host, std::uint16_t port, bool secure, const std::optional<TProxy>& proxy) const;
    // When the next limit passes; none when no limit runs.
    TWaiter::TDeadline NextLimit() const;
    // Marks the limits that have passed by now.
    void CheckLimits();
    // What a wait of the connection that did not end Ready means for the attempt.
    [[noreturn]] void RaiseForWait(TConnection::EWait wait, const std::string& who = "the server");
    // On the open connection to proxy: "CONNECT host:port", with the proxy's credentials where it
    // has them, and the proxy's answer read (through the input buffer, at most ProxyHeaderLimit).
    // Returns once a 2xx has opened the tunnel, nothing read behind its header. Raises EHttpError
    // "the proxy HOST:PORT ..." for a 407 (final), another refusal (final; 500, 502, 503 and 504,
    // the proxy's failure to reach host, are tried again), a close before the answer was whole or a
    // silence past the stall limit (tried again), or an answer that is no HTTP (final).
    void Tunnel(const std::string& host, std::uint16_t port, const TProxy& proxy);

    TWaiter* FWaiter;
    TConnection FConnection;
    TClock::time_point FLastProgress{};
    bool FStalled = false;            // a limit passed during the running attempt
    bool FSlow = false;               // ... and it was the low-speed limit
    bool FLowSpeedOn = false;         // the low-speed window runs
    TClock::time_point FLowSpeedStart{};
    std::uint64_t FLowSpeedRead = 0;  // bytes read in the window
    std::optional<TClock::time_point> FErrorDeadline;
    bool FDeadlineHit = false;        // the error body's time is up
    bool FBusy = false;
    bool FAborted = false;            // Abort was called during the running attempt

    std::string FConnectedHost;       // where the open connection leads, for reuse
    std::uint16_t FConnectedPort = 0;
    bool FConnectedSecure = false;
    std::optional<TProxy> FConnectedVia;  // ... through this proxy

    std::unique_ptr<char[]> FIn;
    const std::string* FReplay = nullptr;
    std::size_t FReplayAt = 0;
    std::size_t FReplayPiece = 0;
};
