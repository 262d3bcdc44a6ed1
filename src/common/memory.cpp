#include "common/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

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

void back_heap_room(std::size_t bytes) {
#if defined(__GLIBC__) && defined(MADV_POPULATE_WRITE)
  // A block taken and freed at once goes back to the top of the heap, which keeps the room it grew
  // by; the pages are then faulted in where the next blocks will be cut.
  void* p = std::malloc(bytes);
  if (p == nullptr) return;
  static const auto kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPage - 1);
  std::free(p);
  // Faulting in changes no byte, so it cannot disturb whatever the heap holds there by now; where
  // the room went back to the system the call just fails.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)bytes;
#endif
}

MappedRoom::MappedRoom(std::size_t bytes) : size_(bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
}

MappedRoom::MappedRoom(MappedRoom&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedRoom& MappedRoom::operator=(MappedRoom&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedRoom::~MappedRoom() { release(); }

void MappedRoom::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

void give_back_free_memory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

void fix_heap_thresholds() {
#if defined(__GLIBC__)
  // Each reply body of the media server has a 256 KiB buffer of its own. With adaptive thresholds each
  // one was handed back to the system when the reply ended and faulted in again for the next
  // (measured: a sixth of the server's time with 16 streams).
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // A thread's heap is made usable whole (64 MiB of address space, no page of it touched) when it is
  // made, instead of being grown by what each allocation lacks. Every growth changed the process's
  // mappings under a lock that each first touch of a page also takes, so the threads of a parallel
  // read waited on one another (measured: the read of a 100,000-track duplicate check 1.4 s to 0.6 s,
  // the first check of 6,000 copies 170 ms to 105 ms). The main heap grows by as much at a time.
  (void)::mallopt(M_TOP_PAD, 64 << 20);
#endif
}

}  // namespace audiary::memory
