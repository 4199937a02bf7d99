/*
 * Parses Content-Range and keeps one download's resume state across attempts: the range the next
 * attempt asks for, the validator that range is conditioned on, and the file's length. TakeAnswer
 * judges each final answer's header and may throw for a partial answer that does not fit.
 * AfterFailure decides whether a failed attempt is retried and whether the copy is emptied first.
 * GoOn seeds the state from an earlier run, and Forget returns to fetching the whole file.
 */
#include "core/http/HttpResume.h"

#include <cctype>

bool ParseContentRange(const std::string& value, std::uint64_t& first, std::uint64_t& last,
                       std::optional<std::uint64_t>& total) {
    std::size_t at = 0;
    // Reads the digits at at into out and advances at; it fails when there are no digits.
    const auto number = [&](std::uint64_t& out) {
        const std::size_t start = at;
        out = 0;
        while (at < value.size() && std::isdigit(static_cast<unsigned char>(value[at]))) {
            // A twentieth digit fails the parse, since nineteen decimal digits always stay below
            // 2^64 and out cannot overflow.
            if (at - start >= 19) return false;
            out = out * 10 + static_cast<std::uint64_t>(value[at++] - '0');
        }
        return at > start;
    };
    if (value.compare(0, 6, "bytes ") != 0) return false;
    at = 6;
    // Example: for "bytes 100-199/1000", first is 100 and last is 199, and at then stands on the
    // '/'.
    if (!number(first) || at >= value.size() || value[at++] != '-' || !number(last) || last < first) return false;
    if (at >= value.size() || value[at++] != '/') return false;
    if (value.compare(at, std::string::npos, "*") == 0) {
        total.reset();
        return true;
    }
    std::uint64_t t = 0;
    // Nothing may follow the total, and the last byte must lie inside the file.
    if (!number(t) || at != value.size() || last >= t) return false;
    total = t;
    return true;
}

bool THttpResume::TakeAnswer(const THttpAnswer& answer) {
    if (answer.Status / 100 != 2) return false;  // judged as a failure by the client
    if (FRange && answer.Status == 206) {
        std::uint64_t first = 0, last = 0;
        std::optional<std::uint64_t> total;
        // The part fits only if it starts at the offset asked for and runs to the file's end. Its
        // total must agree with a length already known, and Content-Length must equal its span.
        // Example: From 100, "bytes 100-999/1000" and Content-Length 900 fit; "bytes 0-999/1000"
        // does not.
        const bool fits = ParseContentRange(answer.ContentRange, first, last, total) && first == FRange->From &&
                          (!total || last + 1 == *total) && (!total || !FLength || *total == *FLength) &&
                          (!answer.ContentLength || *answer.ContentLength == last - first + 1);
        if (!fits) {
            Forget();
            // Forget dropped the range, so the retry asks for the whole file, and the bytes
            // already in the copy must go first.
            FEmptyFirst = true;
            throw EHttpError("the server sent a part of the file that does not fit (" +
                                 (answer.ContentRange.empty() ? std::string("no Content-Range") : answer.ContentRange) + ")",
                             EHttpError::hkNetwork);
        }
        if (total) FLength = total;
        FResumed = true;
        // False: the body is appended to the bytes already in the copy.
        return false;
    }
    // An answer the client fails (no file, a part not asked for, a redirect, a coding) says nothing
    // of the file: the copy and what it resumes under stay as they are.
    if (answer.Refused) return false;
    // The whole file: its validator and length are what a later attempt resumes against.
    const bool hadBytes = FRange.has_value();
    FRange.reset();
    FResumed = false;
    FValidator.clear();
    // A weak ETag ("W/" prefix) is not usable with If-Range, so Last-Modified is the fallback.
    if (!answer.ETag.empty() && answer.ETag.compare(0, 2, "W/") != 0)
        FValidator = answer.ETag;
    else if (!answer.LastModified.empty())
        FValidator = answer.LastModified;
    FLength = answer.ContentLength;
    return hadBytes;
}

bool THttpResume::AfterFailure(const EHttpError& failure, std::uint64_t have) {
    // Reset on every failure so that an earlier true does not carry over.
    FEmptyFirst = false;
    // The server cannot satisfy the offset asked for, so the retry starts from nothing with an
    // emptied copy.
    if (failure.Status() == 416 && FRange) {
        Forget();
        FEmptyFirst = true;
        return true;
    }
    if (failure.Kind() == EHttpError::hkFinal) return false;
    // Resuming needs both bytes in the copy and a validator to condition them on. Otherwise the
    // whole file is fetched again, emptying the copy when it has bytes.
    if (have > 0 && !FValidator.empty()) {
        FRange = THttpRange{have, FValidator, {}};
    } else {
        FRange.reset();
        FEmptyFirst = have > 0;
    }
    return true;
}

void THttpResume::Forget() {
    FRange.reset();
    FValidator.clear();
    FLength.reset();
    FResumed = false;
}

void THttpResume::GoOn(std::uint64_t have, const std::string& validator, std::optional<std::uint64_t> length) {
    Forget();
    // Without bytes or a validator there is nothing to resume against, and the state stays that of
    // a fresh whole-file fetch.
    if (have == 0 || validator.empty()) return;
    FValidator = validator;
    FLength = length;
    FRange = THttpRange{have, validator, {}};
}
