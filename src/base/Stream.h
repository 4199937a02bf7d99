#pragma once
#include <cstddef>

// Where a transfer's bytes go. The HTTP client knows nothing else of its destination: a file, a
// digest or a test buffer. Write either takes every byte or throws.
class TStream {
public:
    virtual ~TStream() = default;
    virtual void Write(const char* data, std::size_t size) = 0;
};

// Hands every block on to sink unchanged and counts the bytes on the way.
class TCountingStream : public TStream {
public:
    explicit TCountingStream(TStream& sink) : FSink(sink) {}
    void Write(const char* data, std::size_t size) override {
        FSink.Write(data, size);
        FCount += size;
    }
    unsigned long long Count() const { return FCount; }
    void ResetCount() { FCount = 0; }
    void SetCount(unsigned long long count) { FCount = count; }

private:
    TStream& FSink;
    unsigned long long FCount = 0;
};
