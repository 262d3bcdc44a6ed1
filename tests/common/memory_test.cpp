#include "common/memory.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace audiary::memory {
namespace {

// What this process holds in memory now, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A thread's heap as a read leaves it once its records are dropped: 64 MiB of freed blocks of some
// kilobytes, with a small block still in use after every megabyte, so nothing of it lies at the top
// of the heap for the allocator to trim by itself. Its pages go back to the system when asked.
TEST(Memory, FreedBlocksBetweenLiveOnesGoBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps and returns memory by its own rules";
#endif
  constexpr std::size_t kBlock = 16 << 10, kBlocks = 4096, kMiB = 1 << 20;
  std::vector<void*> live;
  live.reserve(kBlocks / 64);
  std::size_t before = 0, kept = 0, after = 0;
  std::thread([&] {
    std::vector<void*> blocks;
    blocks.reserve(kBlocks);
    before = resident_bytes();
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), 1, kBlock);
      if (i % 64 == 63) live.push_back(std::malloc(64));
    }
    for (void* b : blocks) std::free(b);
    kept = resident_bytes();
    give_back_free_memory();
    after = resident_bytes();
  }).join();
  for (void* p : live) std::free(p);
  ASSERT_GT(kept, before + 48 * kMiB) << "the allocator gave the blocks back by itself: nothing left to show";
  EXPECT_LT(after, kept - 48 * kMiB) << "resident " << before / kMiB << " MiB before the blocks, " << kept / kMiB
                                     << " MiB once they were freed, " << after / kMiB << " MiB after giving back";
}

}  // namespace
}  // namespace audiary::memory
