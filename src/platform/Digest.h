#pragma once
// SHA-256 (the system's cryptography library's), of bytes as they pass: a file is checked while it
// streams to disk, never by reading it again.
#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "base/Stream.h"

// A running SHA-256.
class TSha256 {
public:
    TSha256();
    ~TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;

    void Update(const char* data, std::size_t size);
    // Starts again, as if nothing had been passed to Update.
    void Reset();
    // The digest of everything passed to Update, its 32 bytes. Ends the digest.
    std::array<unsigned char, 32> Digest();
    // The same as 64 lower-case hex digits. Ends the digest.
    std::string HexDigest();

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

// Hands every block on to sink unchanged and adds it to a SHA-256 on the way.
class TSha256Stream : public TStream {
public:
    explicit TSha256Stream(TStream& sink) : FSink(sink) {}
    void Write(const char* data, std::size_t size) override {
        FDigest.Update(data, size);
        FSink.Write(data, size);
    }
    std::string HexDigest() { return FDigest.HexDigest(); }
    // Adds bytes that are already in the sink, without passing them on.
    void HashOnly(const char* data, std::size_t size) { FDigest.Update(data, size); }
    void Reset() { FDigest.Reset(); }

private:
    TStream& FSink;
    TSha256 FDigest;
};
