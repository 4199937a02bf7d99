#pragma once
// Picking up a download where a failed attempt left it: the next attempt asks only for the rest
// ("Range: bytes=N-", N the bytes already in the copy), on condition that the file is still the one
// whose first part was fetched ("If-Range" with the first answer's strong ETag, else its
// Last-Modified). Bytes are appended only where the answer proves they belong at N; anything else
// empties the copy and fetches the file whole.
#include <cstdint>
#include <optional>
#include <string>

#include "core/http/HttpTypes.h"

// A Content-Range value "bytes FIRST-LAST/TOTAL" (TOTAL may be "*", then total is reset): false for
// anything else, and for a LAST before FIRST or not before TOTAL.
bool ParseContentRange(const std::string& value, std::uint64_t& first, std::uint64_t& last,
                       std::optional<std::uint64_t>& total);

class THttpResume {
public:
    // The range the next attempt asks for; null: the whole file.
    const THttpRange* Range() const { return FRange ? &*FRange : nullptr; }

    // The final answer's header, before its body. True when the copy must be emptied before the body
    // goes into it: the server sends the whole file. Raises EHttpError (hkNetwork) for a partial
    // answer that does not fit at the offset asked for; the next attempt then asks for the whole file.
    // An answer the client refuses (THttpAnswer::Refused) otherwise changes nothing.
    bool TakeAnswer(const THttpAnswer& answer);

    // An attempt failed with have bytes in the copy. True when the next attempt may try again (the
    // failure is the network's or a busy server's, or a range the server could not satisfy); then
    // EmptyFirst says whether the copy must be emptied before it.
    bool AfterFailure(const EHttpError& failure, std::uint64_t have);
    bool EmptyFirst() const { return FEmptyFirst; }

    // Some of the copy's bytes came from an attempt before the last.
    bool Resumed() const { return FResumed; }
    // Starts again from nothing: the next attempt asks for the whole file.
    void Forget();
    // Goes on with a copy of which an earlier run left have bytes, fetched under validator (and
    // length, where it was known): the next attempt asks for the rest.
    void GoOn(std::uint64_t have, const std::string& validator, std::optional<std::uint64_t> length);

    // What a later run may go on under: the first answer's strong ETag or Last-Modified ("" for
    // none), and the whole file's length where it is known.
    const std::string& Validator() const { return FValidator; }
    std::optional<std::uint64_t> Length() const { return FLength; }

private:
    std::optional<THttpRange> FRange;
    std::string FValidator;                  // strong ETag or Last-Modified of the file's first answer
    std::optional<std::uint64_t> FLength;    // the whole file's length, where an answer told it
    bool FEmptyFirst = false;
    bool FResumed = false;
};
