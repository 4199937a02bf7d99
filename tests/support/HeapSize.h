#pragma once
// The bytes the C library's heap holds for a block of malloc's, the system's way of telling it.
#include <cstddef>

#ifdef _WIN32
#include <malloc.h>
inline std::size_t HeapBlockSize(void* p) { return _msize(p); }
#else
#include <malloc.h>
inline std::size_t HeapBlockSize(void* p) { return malloc_usable_size(p); }
#endif
