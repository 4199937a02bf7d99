#pragma once
// The bytes the C library's heap holds for a block of malloc's, each system's way of telling it.
#include <malloc.h>

#include <cstddef>

#ifdef _WIN32
inline std::size_t HeapBlockSize(void* p) { return _msize(p); }
#else
inline std::size_t HeapBlockSize(void* p) { return malloc_usable_size(p); }
#endif
