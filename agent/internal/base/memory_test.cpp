#include "internal/base/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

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

// The arenas glibc lists (malloc_info's <heap> elements).
int arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = ::open_memstream(&text, &size);
  if (f == nullptr) return -1;
  ::malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
  std::free(text);
  return n;
}

// Threads allocating at once share the bounded arenas instead of one each; an operator's own
// setting in the environment is left to stand.
TEST(Memory, ArenasStayBoundedUnlessTheOperatorChose) {
  for (const char* var : {"MALLOC_ARENA_MAX", "GLIBC_TUNABLES"}) {
    SCOPED_TRACE(var);
    ASSERT_EQ(::setenv(var, "x", 1), 0);
    EXPECT_FALSE(BoundAllocatorArenas());
    ASSERT_EQ(::unsetenv(var), 0);
  }
  ASSERT_TRUE(BoundAllocatorArenas());
  constexpr int kThreads = 16;
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  bool release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* p = touched(4096);
      std::unique_lock lk(mu);
      ++ready;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      lk.unlock();
      std::free(p);
    });
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ready == kThreads; });
    EXPECT_LE(arenas(), kMallocArenas);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace nimbrook::base
