#pragma once
#include <cstddef>

// Where a transfer's bytes go. The HTTP client knows nothing else of its destination: a file, a
// digest or a test buffer. Write either takes every byte or throws.
class TStream {
public:
    virtual ~TStream() = default;
    virtual void Write(const char* data, std::size_t size) = 0;
};
