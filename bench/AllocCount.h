// Counts heap allocations of the benchmark process: the binary replaces
// malloc and its relatives (and so operator new, which calls malloc) with
// counting forwards to the C library's allocator.
#pragma once

#include <cstdint>

namespace bench {

// False when the counters are not wired (sanitizer builds keep their own
// allocator); the counts then stay 0.
bool allocCountingAvailable();
// Allocations made so far by the calling thread.
uint64_t threadAllocations();
// Allocations made so far by every thread of the process.
uint64_t processAllocations();

}  // namespace bench
