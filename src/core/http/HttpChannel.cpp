#include "core/http/HttpChannel.h"

#include <algorithm>
#include <cstring>

THttpChannel::THttpChannel(TWaiter& waiter) : FWaiter(&waiter), FConnection(waiter), FIn(new char[InputSize]) {}

void THttpChannel::SetWaiter(TWaiter& waiter) {
    FWaiter = &waiter;
    FConnection.SetWaiter(waiter);
}

THttpChannel::~THttpChannel() = default;

void THttpChannel::BeginAttempt() {
    FBusy = true;
    FAborted = false;
    FDeadlineHit = false;
    FErrorDeadline.reset();
    FStalled = false;
    FSlow = false;
    FLowSpeedOn = false;
    MarkProgress();
}

void THttpChannel::EndAttempt() {
    FBusy = false;
    FLowSpeedOn = false;
}

bool THttpChannel::Aborted() const { return FAborted || FWaiter->Stopped(); }

void THttpChannel::StartLowSpeed() {
    FLowSpeedOn = LowSpeedBytes > 0 && LowSpeedTime.count() > 0;
    FLowSpeedStart = TClock::now();
    FLowSpeedRead = 0;
}

void THttpChannel::MarkProgress() { FLastProgress = TClock::now(); }

TWaiter::TDeadline THttpChannel::NextLimit() const {
    TWaiter::TDeadline next = FErrorDeadline;
    const auto earlier = [&next](TClock::time_point at) {
        if (!next || at < *next) next = at;
    };
    if (FReplay || !FBusy) return next;
    if (StallLimit.count() > 0) earlier(FLastProgress + StallLimit);
    if (FLowSpeedOn) earlier(FLowSpeedStart + LowSpeedTime);
    return next;
}

void THttpChannel::CheckLimits() {
    const TClock::time_point now = TClock::now();
    if (FErrorDeadline && now >= *FErrorDeadline) FDeadlineHit = true;
    if (FReplay || !FBusy || FStalled) return;
    // Silence is told before slowness when both limits pass at once.
    if (StallLimit.count() > 0 && now - FLastProgress >= StallLimit) {
        FStalled = true;
        FSlow = false;
    } else if (FLowSpeedOn && now - FLowSpeedStart >= LowSpeedTime) {
        FStalled = true;
        FSlow = true;
    }
}

namespace {

std::string Duration(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds")
                          : std::to_string(ms) + " milliseconds";
}

}  // namespace

EHttpError THttpChannel::StallError() const {
    if (FSlow) {
        const std::string amount = LowSpeedBytes % 1024 == 0 ? std::to_string(LowSpeedBytes / 1024) + " KiB"
                                   : LowSpeedBytes == 1      ? std::string("1 byte")
                                                             : std::to_string(LowSpeedBytes) + " bytes";
        return EHttpError("the server sent less than " + amount + " in " + Duration(LowSpeedTime), EHttpError::hkNetwork);
    }
    return EHttpError("the server did not answer for " + Duration(StallLimit), EHttpError::hkNetwork);
}

void THttpChannel::StartDeadline(std::chrono::milliseconds limit) {
    FDeadlineHit = false;
    FErrorDeadline = TClock::now() + limit;
}

void THttpChannel::StopDeadline() {
    FErrorDeadline.reset();
    FDeadlineHit = false;
}

bool THttpChannel::EndedOrderly() const {
    return FReplay || FConnection.Ended() == TConnection::EEnd::Orderly;
}

void THttpChannel::Abort() {
    FAborted = true;
    // Within an attempt its own unwinding closes the connection, once the wait has returned.
    if (FBusy) FConnection.Interrupt();
    else Close();
}

void THttpChannel::TrustCertificatesForTesting(const std::string& pemFile) { FConnection.TrustCertificatesForTesting(pemFile); }

void THttpChannel::Close() {
    FConnection.Close();
    FConnectedHost.clear();
    FConnectedPort = 0;
    FConnectedSecure = false;
    InBegin = InEnd = 0;
}

bool THttpChannel::LeadsTo(const std::string& host, std::uint16_t port, bool secure) const {
    return FConnection.IsOpen() && FConnectedSecure == secure && FConnectedPort == port && SameText(FConnectedHost, host);
}

bool THttpChannel::Idle() const {
    return FConnection.IsOpen() && FConnection.Ended() == TConnection::EEnd::Open && InBegin == InEnd &&
           !FConnection.HasInput();
}

bool THttpChannel::SocketEmpty() const { return FReplay || !FConnection.HasInput(); }

void THttpChannel::RaiseForWait(TConnection::EWait wait) {
    Close();
    if (wait == TConnection::EWait::TimedOut) {
        CheckLimits();
        if (FStalled) throw StallError();
    }
    throw EHttpError(Cancelled);
}

bool THttpChannel::Open(const std::string& host, std::uint16_t port, bool secure) {
    if (LeadsTo(host, port, secure) && Idle()) return true;
    Close();
    if (Aborted()) throw EHttpError(Cancelled);
    try {
        TConnection::EWait wait = FConnection.Open(host, port, NextLimit());
        if (wait != TConnection::EWait::Ready) RaiseForWait(wait);
        MarkProgress();  // the TLS handshake has a stall limit of its own
        if (secure) {
            wait = FConnection.StartTls(host, NextLimit());
            if (wait != TConnection::EWait::Ready) RaiseForWait(wait);
        }
    } catch (const EConnectionError& e) {
        Close();
        throw EHttpError(e.Message(), e.Kind() == EConnectionError::ckNetwork ? EHttpError::hkNetwork : EHttpError::hkFinal);
    }
    if (Aborted()) {  // a stop that came with the last step's end
        Close();
        throw EHttpError(Cancelled);
    }
    MarkProgress();
    FConnectedHost = host;
    FConnectedPort = port;
    FConnectedSecure = secure;
    InBegin = InEnd = 0;
    return false;
}

void THttpChannel::Write(const std::string& bytes) {
    if (!FConnection.IsOpen()) return;
    try {
        const TConnection::EWait wait = FConnection.Write(bytes.data(), bytes.size(), NextLimit());
        if (wait == TConnection::EWait::TimedOut) CheckLimits();
    } catch (const EConnectionError&) {
        // The server has gone: reading its answer finds the connection's end.
    }
}

THttpChannel::Wait THttpChannel::WaitForBytes() {
    for (;;) {
        if (Aborted()) return Wait::Aborted;
        CheckLimits();
        if (FDeadlineHit) return Wait::Deadline;
        if (FStalled) return Wait::Stalled;
        if (FReplay) return FReplayAt < FReplay->size() ? Wait::Ready : Wait::Closed;
        if (!FConnection.IsOpen() || FConnection.Ended() != TConnection::EEnd::Open) return Wait::Closed;
        switch (FConnection.WaitReadable(NextLimit())) {
        case TConnection::EWait::Ready:
            if (Aborted()) return Wait::Aborted;
            // The end of the stream is found by reading: the bytes before it come first.
            return Wait::Ready;
        case TConnection::EWait::Interrupted:
        case TConnection::EWait::Stopped:
            return Wait::Aborted;
        case TConnection::EWait::TimedOut:
            break;  // the limits say which passed
        }
    }
}

std::size_t THttpChannel::Compact() {
    if (InBegin == 0) return 0;
    const std::size_t pending = InEnd - InBegin;
    if (pending != 0 && InputSize - InEnd >= Block) return 0;  // still room behind: no copy needed
    if (pending != 0) std::memmove(FIn.get(), FIn.get() + InBegin, pending);
    const std::size_t moved = InBegin;
    InBegin = 0;
    InEnd = pending;
    return moved;
}

std::size_t THttpChannel::ReadBlock(std::size_t room) {
    if (FReplay) {
        const std::size_t n = std::min({Block, room, FReplayPiece, FReplay->size() - FReplayAt});
        std::memcpy(FIn.get() + InEnd, FReplay->data() + FReplayAt, n);
        FReplayAt += n;
        InEnd += n;
        return n;
    }
    const std::size_t n = FConnection.Read(FIn.get() + InEnd, std::min(Block, room));
    if (n == 0) return 0;
    if (FLowSpeedOn) {
        FLowSpeedRead += n;
        if (FLowSpeedRead >= LowSpeedBytes) {  // enough for this window: the next one starts
            FLowSpeedStart = TClock::now();
            FLowSpeedRead = 0;
        }
    }
    MarkProgress();
    InEnd += n;
    return n;
}

void THttpChannel::Replay(const std::string& bytes, std::size_t piece) {
    Close();
    FReplay = &bytes;
    FReplayAt = 0;
    FReplayPiece = std::max<std::size_t>(piece, 1);
}

void THttpChannel::EndReplay() {
    FReplay = nullptr;
    Close();
}
