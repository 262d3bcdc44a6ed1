#include "common/memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace audiary::memory {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
}

void advise_huge_pages(const void* p, std::size_t bytes) {
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (bytes == 0 || last <= first) return;
  // Only pages wholly inside the buffer: its neighbours' memory is not the caller's to advise on.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void prefer_huge_pages_for_next(std::size_t bytes) {
  // glibc cuts small blocks from the free space at the top of the thread's heap, and serves a large
  // request from that heap too once a block of its size, mapped on its own, has been freed. So the
  // first block (perhaps mapped on its own) is freed unused, the second lies at the top of the heap,
  // and once it is advised and freed the next allocations are cut from pages backed as asked.
  void* volatile first = std::malloc(bytes);
  std::free(first);
  void* top = std::malloc(bytes);
  if (top == nullptr) return;
  advise_huge_pages(top, bytes);
  std::free(top);
}

}  // namespace audiary::memory
