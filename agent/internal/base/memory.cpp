#include "internal/base/memory.h"

#include <malloc.h>

#include <cstdlib>

namespace nimbrook::base {

// glibc raises its mmap threshold (from 128 KiB, up to 32 MiB) to the size of every mapped
// block that is freed. After one large free, blocks up to that size come from the heap of the
// thread that asks and stay there when freed: with dozens of collection threads the agent stays
// megabytes per thread above what it uses. Fixed thresholds turn the raising off, so a block of
// 512 KiB or more (a large router reply, a big fleet's credential file) is its own mapping and
// goes back to the system when freed. 512 KiB sits above what every core request allocates and
// frees (libcurl copies the CA bundle, about 220 KiB, per transfer; mapping that copy each time
// made a collection round cost several times its CPU). The trim threshold, which glibc would
// otherwise leave at 128 KiB, is twice that (glibc's own ratio), so a heap keeps such a copy for
// the next transfer instead of giving its pages back and faulting them in again.
bool ReturnLargeBlocksToSystem() {
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThresholdBytes)) == 1 &&
         ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThresholdBytes)) == 1;
}

}  // namespace nimbrook::base

namespace nimbrook::base {

bool BoundAllocatorArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr || std::getenv("GLIBC_TUNABLES") != nullptr) {
    return false;
  }
  return ::mallopt(M_ARENA_MAX, kMallocArenas) == 1;
}

}  // namespace nimbrook::base
