#include "internal/base/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace nimbrook::base {
namespace {

// A block the compiler cannot leave out: written and read through a volatile pointer.
void* touched(size_t bytes) {
  void* p = std::malloc(bytes);
  std::memset(p, 1, bytes);
  volatile char* v = static_cast<volatile char*>(p);
  v[bytes - 1] = v[0];
  return p;
}

// Built without a sanitizer in every build (a sanitizer's allocator takes no glibc settings), so
// it never passes by skipping. Freeing a large block would otherwise raise glibc's threshold to its
// size, and later blocks below that size would stay in the heap after they are freed; and with the
// raising off, the heap would otherwise give its top back at every free of a block of 128 KiB or
// more.
TEST(Memory, ThresholdsStayFixedAfterALargeFree) {
  ASSERT_TRUE(ReturnLargeBlocksToSystem());
  std::free(touched(size_t{8} << 20));
  for (const size_t bytes : {kMmapThresholdBytes, kMmapThresholdBytes * 4, size_t{4} << 20}) {
    SCOPED_TRACE(bytes);
    const size_t mapped = mallinfo2().hblks;
    void* block = touched(bytes);
    EXPECT_EQ(mallinfo2().hblks, mapped + 1);
    std::free(block);
    EXPECT_EQ(mallinfo2().hblks, mapped);
  }
  // Below it the heap serves, and keeps a freed block at its top for the next one.
  const size_t mapped = mallinfo2().hblks;
  void* heap = touched(kMmapThresholdBytes * 3 / 4);
  EXPECT_EQ(mallinfo2().hblks, mapped);
  std::free(heap);
  EXPECT_GE(mallinfo2().keepcost, kMmapThresholdBytes * 3 / 4);
}

}  // namespace
}  // namespace nimbrook::base
