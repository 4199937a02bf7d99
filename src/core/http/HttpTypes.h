#pragma once
// What the HTTP client's callers, its answer reader and its connection share: the failure of a
// fetch, the part of a file asked for, the header of an answer, the request's header values, and
// the work events' mode.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/SysUtils.h"

enum TWorkMode { wmRead, wmWrite };

// The fetch failed; the message is the cause as a user should read it: "404 Not Found",
// "Connection refused", "The certificate has expired", "the connection closed before the whole file
// arrived", ... Its kind tells whether trying again may help.
class EHttpError : public Exception {
public:
    enum TKind {
        hkFinal,       // the same request would fail the same way: an answer refused, a certificate, a stop
        hkNetwork,     // the way to the server failed: refused, unreachable, silent, reset, cut short
        hkServerBusy,  // the server said it could not answer now: 500, 502, 503, 504
    };
    explicit EHttpError(const std::string& message, TKind kind = hkFinal, int retryAfterSeconds = -1, int status = 0)
        : Exception(message), FKind(kind), FRetryAfter(retryAfterSeconds), FStatus(status) {}
    TKind Kind() const { return FKind; }
    // The answer's status when the failure is one, else 0.
    int Status() const { return FStatus; }
    // The server's Retry-After in seconds (delay-seconds form only), or -1.
    int RetryAfter() const { return FRetryAfter; }

private:
    TKind FKind;
    int FRetryAfter;
    int FStatus;
};

// Part of a file asked for, with "If-Range: IfRange" unless it is empty. Without spans, the rest of
// the file from From on: "Range: bytes=From-". With spans, just those bytes, each span's first and
// last byte inclusive and in the order given: "Range: bytes=0-99,4096-8191".
struct THttpRange {
    std::uint64_t From = 0;
    std::string IfRange;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Spans;
};

// What an answer's header says of the body that follows, for whoever must judge it first.
struct THttpAnswer {
    int Status = 0;
    std::optional<std::uint64_t> ContentLength;
    std::string ETag, LastModified, ContentRange, ContentType;  // "" when absent
    // The client fails this answer, a 2xx too (a redirect, a coding, no file, a part not asked
    // for), once its body has been dropped: it brings nothing for the file.
    bool Refused = false;
};

struct THttpRequest {           // header values sent with every request; an empty one is not sent
    std::string ContentType;     // the window sets "text/html"
    std::string Accept;          // "text/html, */*"
    std::string UserAgent;       // "Mozilla/3.0 (compatible; Indy Library)"
};

class THttpClient;

// What a Get tells whoever runs it, on the thread that called Get: the work events of the body it
// reads, with the client as their sender, and the header of every final answer before its body is
// read (what a handler throws ends the Get, the body unread). A redirect the client follows is no
// final answer: it has neither.
struct THttpEvents {
    std::function<void(THttpClient* Sender, TWorkMode AWorkMode, std::int64_t AWorkCountMax)> OnWorkBegin;
    std::function<void(THttpClient* Sender, TWorkMode AWorkMode, std::int64_t AWorkCount)> OnWork;
    std::function<void(THttpClient* Sender, TWorkMode AWorkMode)> OnWorkEnd;
    std::function<void(const THttpAnswer&)> OnAnswer;
};
