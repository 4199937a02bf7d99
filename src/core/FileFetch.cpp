#include "core/FileFetch.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/Stream.h"
#include "base/SysUtils.h"
#include "core/BlockIndex.h"
#include "core/HashThread.h"
#include "core/Manifest.h"
#include "core/ResumeRecord.h"
#include "core/RetryPolicy.h"
#include "core/RunLog.h"
#include "core/RunView.h"
#include "core/http/HttpResume.h"
#include "platform/Digest.h"
#include "platform/File.h"
#include "platform/FileOps.h"

std::string TooLong(std::uint64_t length) {
    return "it is longer than the manifest says (" + std::to_string(length) + " bytes).";
}

std::string TooShort(std::uint64_t length) {
    return "it is shorter than the manifest says (" + std::to_string(length) + " bytes).";
}

void TLengthBound::Write(const char* data, std::size_t size) {
    if (FLength) {
        const std::uint64_t count = FCounted.Count();
        const std::uint64_t room = *FLength - std::min(count, *FLength);
        if (size > room) {
            // The bytes up to the length still go: the copy ends exactly where the file would.
            if (room > 0) FSink.Write(data, static_cast<std::size_t>(room));
            throw ELengthRefused(TooLong(*FLength));
        }
    }
    FSink.Write(data, size);
}

void TRunEnd::RaiseFailure() const {
    if (FFailure) std::rethrow_exception(FFailure);
}

void TRunEnd::RaiseIfEnded() {
    AwaitAnswer();
    RaiseFailure();
    if (Stopped()) Abort();
}

bool TRunEnd::Hold() {
    const std::lock_guard<std::mutex> lock(FGate);
    if (FCompleted || Stopped()) return false;
    FHeld = true;
    return true;
}

void TRunEnd::Release() {
    {
        const std::lock_guard<std::mutex> lock(FGate);
        FHeld = false;
    }
    FWaiter.Wake();
}

void TRunEnd::AwaitAnswer() {
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(FGate);
            if (!FHeld) return;
        }
        if (FWaiter.Wait(std::nullopt) == TWaiter::EWake::Stopped) return;
    }
}

bool TRunEnd::Complete() {
    const std::lock_guard<std::mutex> lock(FGate);
    if (FHeld) return false;
    FCompleted = true;
    return true;
}

bool TRunEnd::Completed() const {
    const std::lock_guard<std::mutex> lock(FGate);
    return FCompleted;
}

TFileFetch::TFileFetch(THttpClient& client, TRunView& view, TRunEnd& end, const TSettings& settings, int row,
                       std::function<void()> onDisk, std::function<void(TNewFile&)> onComplete)
    : FClient(client),
      FView(view),
      FEnd(end),
      FSettings(settings),
      FRow(row),
      FOnDisk(std::move(onDisk)),
      FOnComplete(std::move(onComplete)) {}

TFileFetch::~TFileFetch() = default;

template <class F>
void TFileFetch::Log(F&& write) const {
    if (FSettings.Log) std::forward<F>(write)(*FSettings.Log);
}

// Fetches the file of entry into a new copy beside its target and returns it complete and on its way
// to disk; with a digest, only a copy whose bytes match it. The target itself is not touched: a failed,
// stopped or refused fetch leaves the present copy in place. An attempt that fails on its way (the
// network, a busy server) is tried again as TRetryPolicy says, the row showing that it waits.
// A file with a digest and a block index whose present copy differs is first assembled from the blocks
// that copy holds and those fetched (see TDeltaFetch); where that cannot be done, or its result does
// not match the digest, the file comes whole as any other, without a word.
std::unique_ptr<TNewFile> TFileFetch::Fetch(const std::string& entry, const std::string& digest,
                                            const std::string& indexDigest, const std::string& name,
                                            std::optional<std::uint64_t> length,
                                            std::optional<std::uint64_t> indexLength) {
    const std::string target = FSettings.ProgramFolder + name;
    const std::string url = EntryValue(entry);
    FName = name;
    FRetries = 0;
    FLength = length;
    // A partial copy that an earlier run left, with its record, goes on where that run's bytes on
    // disk end.
    std::optional<TResumeRecord> record = FNoLeftovers ? std::nullopt : ReadResumeRecord(target);
    // Without one, the run's start has removed whatever was at the record's names.
    const bool recorded = record.has_value();
    if (record && !record->IsOf(url, digest)) record.reset();
    // Outside the protection below: a target that cannot be created is the file error as it stands.
    auto stream = std::make_unique<TNewFile>(target, record ? std::optional<std::uint64_t>(record->OnDisk) : std::nullopt);
    THttpResume resume;
    TResumeRecorder recorder(*stream, url, digest, resume, recorded);
    // Every byte of the copy passes the digest and the count, across attempts and runs, so that a
    // copy resumed where an attempt left it is checked whole.
    TCountingStream counted(recorder);
    // The digest is computed beside the transfer, on a thread of its own.
    std::optional<TThreadedSha256Stream> hashed;
    if (!digest.empty()) hashed.emplace(counted);
    TStream& digested = hashed ? static_cast<TStream&>(*hashed) : counted;
    // With a signed length, the bytes past it are never written: the body is cut where it overruns.
    TLengthBound bounded(digested, counted, length);
    TStream& sink = length ? static_cast<TStream&>(bounded) : digested;
    bool earlierBytes = false;  // the copy holds bytes that an earlier run left, for the log
    const auto empty = [&] {
        earlierBytes = false;
        stream->Truncate();
        recorder.Emptied();
        counted.ResetCount();
        if (hashed) hashed->Reset();
    };
    const bool goOn = record && stream->Size() == record->OnDisk && record->OnDisk > 0;
    if (goOn) {
        earlierBytes = true;
        if (hashed) HashFirstBytes(*stream, *hashed);
        Log([&](TRunLog& log) { log.Resumed(name, record->OnDisk); });
        counted.SetCount(record->OnDisk);
        resume.GoOn(record->OnDisk, record->Validator, record->Length);
    } else if (stream->Size() > 0) {
        empty();
    }
    TRetryPolicy retry(FSettings.RetryUnit);
    unsigned long long mostBytes = counted.Count();  // the most body bytes the copy has held
    bool wholeAfterMismatch = false;
    struct Detach {
        THttpClient& client;
        ~Detach() { client.OnAnswer = nullptr; }
    } detach{FClient};
    // Whatever ends the fetch but a stop or a copy known to be wrong leaves a copy that can be
    // resumed for a later run.
    const auto fail = [&](const std::exception& cause, bool forGood) {
        // What ended the run otherwise (a stop, another file's replacement) is not this file's fate.
        if (!FEnd.Ended()) Log([&](TRunLog& log) { log.Failed(name, cause.what()); });
        if (forGood || FEnd.Stopped() || !recorder.Leave()) recorder.Drop();
        RaiseDownloadFailure(stream, name, cause);
    };
    if (hashed && !goOn && !indexDigest.empty()) {
        if (FEnd.Ended()) fail(Exception("stopped"), false);
        try {
            if (FetchDelta({url, BlockIndexUrl(url), indexDigest, target, indexLength, length}, sink, retry) &&
                hashed->HexDigest() == digest) {
                Log([&](TRunLog& log) { log.Assembled(name, FAssembly.Blocks, FAssembly.Held, FAssembly.Received); });
                recorder.Drop();
                if (FOnComplete) FOnComplete(*stream);
                stream->Finish(FOnDisk);
                return stream;
            }
        } catch (const EAbort&) {
            throw;
        } catch (const std::exception& e) {
            fail(e, false);
        }
        if (FEnd.Ended()) fail(Exception("stopped"), false);
        if (FDeltaAskedServer) Log([&](TRunLog& log) { log.Note(name, "not assembled from its blocks; fetched whole instead"); });
        empty();
        mostBytes = 0;
    }
    FClient.OnAnswer = [&](const THttpAnswer& answer) {
        // An answer that declares another length than the signed one is not the file: it is refused
        // before a byte of it is written.
        if (length && answer.Status / 100 == 2 && answer.ContentLength) {
            const std::uint64_t from = answer.Status == 206 && resume.Range() ? resume.Range()->From : 0;
            if (*answer.ContentLength > *length - std::min(from, *length)) throw ELengthRefused(TooLong(*length));
            if (*answer.ContentLength < *length - std::min(from, *length)) throw ELengthRefused(TooShort(*length));
        }
        if (resume.TakeAnswer(answer)) empty();
    };
    // The gauge runs over the signed length from the start, before any answer says how long it is.
    if (length) FView.SetGaugeMax(static_cast<std::int64_t>(*length));
    for (;;) {
        // A stop confirmed outside a request (during a wait of the run between requests) ends the
        // fetch before its request goes; no request goes while the stop question is open.
        FEnd.AwaitAnswer();
        if (FEnd.Ended()) fail(Exception("stopped"), false);
        Log([&](TRunLog& log) { log.Proxy(FClient.ProxyFor(url)); });
        try {
            FClient.Get(url, sink, resume.Range());
        } catch (const EHttpError& e) {
            std::optional<std::chrono::milliseconds> wait;
            if (!FEnd.Ended() && resume.AfterFailure(e, counted.Count())) {
                wait = retry.AfterFailure(counted.Count() > mostBytes, e.RetryAfter());
                mostBytes = std::max(mostBytes, counted.Count());
            }
            if (wait) {
                Log([&](TRunLog& log) { log.Retry(name, ++FRetries, *wait, e.what()); });
                WaitBeforeRetry(*wait);
            }
            if (!wait || FEnd.Ended()) fail(e, false);
            if (resume.EmptyFirst() || !resume.Range()) empty();
            else Log([&](TRunLog& log) { log.Resumed(name, resume.Range()->From); });
            continue;
        } catch (const EAbort&) {
            throw;
        } catch (const ELengthRefused& e) {
            // Whatever the server sends for this file is not the release's: no second attempt, and
            // answers sent ahead on the connection are not to be trusted either.
            FClient.StopPipelining();
            fail(e, true);
        } catch (const std::exception& e) {
            fail(e, false);
        }
        if (length && counted.Count() != *length) {
            FClient.StopPipelining();
            fail(ELengthRefused(TooShort(*length)), true);
        }
        if (hashed && hashed->HexDigest() != digest) {
            // An answer on a pipelined connection that is not the file may be another request's.
            FClient.StopPipelining();
            // Bytes resumed onto a copy may not be the file's after all: once, the file comes whole.
            if (resume.Resumed() && !wholeAfterMismatch) {
                Log([&](TRunLog& log) { log.Note(name, "checksum mismatch of the resumed copy; fetching it whole"); });
                wholeAfterMismatch = true;
                resume.Forget();
                empty();
                continue;
            }
            fail(Exception("checksum mismatch"), true);
        }
        recorder.Drop();
        Log([&](TRunLog& log) { log.Fetched(name, counted.Count(), earlierBytes || resume.Resumed()); });
        if (FOnComplete) FOnComplete(*stream);
        stream->Finish(FOnDisk);
        return stream;
    }
}

// Assembles the new copy from the present copy and the file's block index: the
// bar runs over the new file's length, the row shows the kilobytes received, a stop or a failed
// replacement ends it. Waits between attempts at a span as at any fetch, with the file's own retry
// policy. False: fetch it whole.
bool TFileFetch::FetchDelta(TDeltaFetch::TSource source, TStream& sink, TRetryPolicy& retry) {
    TDeltaFetch delta(
        FClient, std::move(source), sink,
        [this] {
            FEnd.RaiseIfEnded();
            ShowAssemblyProgress();
        },
        [this, &retry](const EHttpError& failure, bool newBytes) {
            if (FEnd.Ended()) return false;
            const std::optional<std::chrono::milliseconds> wait = retry.AfterFailure(newBytes, failure.RetryAfter());
            if (!wait) return false;
            Log([&](TRunLog& log) { log.Retry(FName, ++FRetries, *wait, failure.what()); });
            WaitBeforeRetry(*wait);
            return !FEnd.Ended();
        });
    FDelta = &delta;
    struct Done {
        const TDeltaFetch*& delta;
        ~Done() { delta = nullptr; }
    } done{FDelta};
    const bool assembled = delta.Fetch();
    FDeltaAskedServer = delta.AskedServer();
    if (assembled) {
        ShowAssemblyProgress();
        FAssembly = {delta.Blocks(), delta.BlocksHeld(), delta.Received()};
    }
    return assembled;
}

bool TFileFetch::ShowAssemblyProgress() {
    if (!FDelta) return false;
    FView.SetGaugeMax(static_cast<std::int64_t>(FDelta->Length()));
    FView.SetGaugeProgress(static_cast<std::int64_t>(FDelta->Written()));
    FView.SetCell(FRow, std::to_string(FDelta->Received() / 1024) + " KB");
    return true;
}

// Feeds the copy's first bytes, left by an earlier run, to the digest; a confirmed stop ends it early
// (the digest is then of no use).
void TFileFetch::HashFirstBytes(const TNewFile& copy, TThreadedSha256Stream& digest) {
    // Through the file facility, whose paths are UTF-8 on every system (a narrow stream would read the
    // name in Windows' ANSI code page, and a long one not at all).
    TReadFile in;
    std::string reason;
    if (!in.Open(copy.PartialName(), TReadOptions{.Sequential = true}, &reason))
        throw Exception("the partial copy cannot be read: " + reason);
    std::vector<char> block(1 << 20);
    std::uint64_t left = copy.Size();
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        const std::size_t got = in.Read(block.data(), want);
        if (got == 0) throw Exception("the partial copy cannot be read");
        digest.HashOnly(block.data(), got);
        left -= got;
        // After a stop the fetch ends before its request, and the copy and its record go.
        if (FEnd.Stopped()) return;
    }
}

// Why a fetch ended, as the run reports it: a replacement that failed meanwhile, a stop (silently),
// or the fetch's own cause. The new copy goes first.
void TFileFetch::RaiseDownloadFailure(std::unique_ptr<TNewFile>& stream, const std::string& name,
                                      const std::exception& cause) {
    stream.reset();
    FEnd.RaiseIfEnded();  // what stopped this fetch
    throw Exception("Unable to download " + name + ": " + cause.what());
}

// The pause before the next attempt at the file of the row: the row says so, the bar keeps its place,
// and the wait goes through the run's waiter; a stop or a failed replacement ends it at once. Never shorter
// than asked: a server's Retry-After is a floor.
void TFileFetch::WaitBeforeRetry(std::chrono::milliseconds wait) {
    FView.SetCell(FRow, "Retrying\xE2\x80\xA6");
    const TWaiter::TClock::time_point due = TWaiter::TClock::now() + wait;
    while (!FEnd.Ended())
        if (FEnd.Waiter().Wait(due) == TWaiter::EWake::TimedOut) return;
}
