#pragma once
// Large buffers that are filled once, front to back.
#include <cstddef>

namespace audiary::memory {

// Asks the system to back the whole 2 MiB pages inside [p, p + bytes) with huge pages, before they
// are first written. In some virtual machines every first touch of a small page costs several times
// more than filling it, so a buffer of megabytes is faulted in far faster this way. Only advice:
// nothing changes where the system does not take it.
void advise_huge_pages(const void* p, std::size_t bytes);

// Makes the calling thread's next small allocations, about `bytes` of them, come from memory advised
// as huge pages: for a thread about to allocate many megabytes in blocks of kilobytes that all live
// on, such as the codes of a whole library. Only advice, like the above.
void prefer_huge_pages_for_next(std::size_t bytes);

}  // namespace audiary::memory
