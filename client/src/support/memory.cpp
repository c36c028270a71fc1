/*
 * Thin wrappers over two glibc allocator calls, mallopt and malloc_trim.
 */
#include "support/memory.hpp"

#include <malloc.h>

namespace ostrel {

void configure_allocator() { ::mallopt(M_ARENA_MAX, 1); }

void release_free_memory() { ::malloc_trim(0); }

}  // namespace ostrel
