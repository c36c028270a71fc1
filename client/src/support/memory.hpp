// How the process uses the C allocator.
#pragma once

namespace ostrel {

// Sets the allocator up for this program; called once at start, before any
// thread is made. Every thread allocates from one arena: glibc gives each
// thread that meets contention an arena of its own, and a thread arena's free
// top is never handed back by release_free_memory (only the main arena's is),
// so after a pass each worker would keep the peak of what it scanned. The
// threads here allocate little while they work (their caches take the common
// sizes without a lock), so one arena costs nothing measurable.
void configure_allocator();

// Hands back to the system the memory the allocator holds free.
void release_free_memory();

}  // namespace ostrel
