#pragma once

#include <cstddef>

namespace nimbrook::base {

// Blocks of this size and more are mappings of their own, returned to the system when freed.
inline constexpr size_t kMmapThresholdBytes = size_t{512} << 10;
// A thread's heap gives the free memory at its top back to the system beyond this much.
inline constexpr size_t kTrimThresholdBytes = size_t{1} << 20;

// Sets the allocator's thresholds above for the whole process, once, at the start of main
// (before any thread exists). False when the allocator refused (a sanitizer's allocator takes
// no such settings); the process works either way, with more memory.
bool ReturnLargeBlocksToSystem();

// Allocator arenas the agent's threads share. glibc reserves address space for each arena it
// makes (64 MiB on 64-bit, up to 8 arenas a CPU), far beyond what the agent uses: under an
// address-space limit (prlimit --as, a container's) the reservations alone end the agent.
inline constexpr int kMallocArenas = 2;

// Bounds the allocator to kMallocArenas arenas, once, at the start of main, unless the operator
// chose (MALLOC_ARENA_MAX or GLIBC_TUNABLES in the environment): then false and nothing changes.
// False too when the allocator refused.
bool BoundAllocatorArenas();

}  // namespace nimbrook::base
