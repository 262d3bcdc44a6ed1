#pragma once
// Large buffers that are filled once, front to back, and the allocator's hold on freed memory.
#include <cstddef>

namespace audiary::memory {

// Asks the system to back the whole 2 MiB pages inside [p, p + bytes) with huge pages, before they
// are first written. In some virtual machines every first touch of a small page costs several times
// more than filling it, so a buffer of megabytes is faulted in far faster this way. Only advice:
// nothing changes where the system does not take it.
void advise_huge_pages(const void* p, std::size_t bytes);

// Backs with pages, in one call, about the next `bytes` that the calling thread's heap will hand
// out, as the allocator takes new blocks from the top of the heap: a thread that fills many blocks of
// some kilobytes in a row then takes no page fault for each page it first writes (in some virtual
// machines a fault costs tens of microseconds). Only advice: where the next blocks come from
// elsewhere, the room stays free in the heap, resident, until it is used or given back. `bytes` stays
// under the allocator's threshold for blocks mapped on their own (1 MiB as the program sets it).
void back_heap_room(std::size_t bytes);

// Zeroed memory mapped on its own: it goes back to the system when dropped, whatever the allocator
// keeps of the heap. For buffers of megabytes that live only as long as one read.
class MappedRoom {
 public:
  MappedRoom() = default;
  explicit MappedRoom(std::size_t bytes);  // throws std::bad_alloc when it cannot be mapped
  MappedRoom(MappedRoom&& o) noexcept;
  MappedRoom& operator=(MappedRoom&& o) noexcept;
  MappedRoom(const MappedRoom&) = delete;
  MappedRoom& operator=(const MappedRoom&) = delete;
  ~MappedRoom();

  char* get() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release();
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Hands the free pages inside every heap back to the system. The allocator keeps the pages of freed
// blocks that lie below a block still in use, so a process that had read a library of codes went on
// holding most of their size. What is free at the top of a thread's heap stays (up to the room it
// is grown by). Called once such work has dropped its data; costs a pass over the free blocks.
void give_back_free_memory();

// The allocator's thresholds, fixed for the whole process (glibc adapts them to what is freed
// otherwise): blocks under 1 MiB come from the heap; a heap is given room 64 MiB at a time and keeps
// that much free at its top, handing back what lies beyond it once that passes 8 MiB. The program
// sets them in main, before any thread, for the media server's reply buffers and for reads on many
// threads at once.
void fix_heap_thresholds();

}  // namespace audiary::memory
