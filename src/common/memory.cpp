#include "common/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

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

}  // namespace audiary::memory
