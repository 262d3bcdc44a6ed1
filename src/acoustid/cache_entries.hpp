#pragma once
// Reading the entries array of fingerprints.json in pieces on the process-wide pool.
//
// The file's strict reader streams the rest of the file; when it reaches the entries array it hands
// the array to this reader and goes on after it. Pieces start where a line opens with '{' or '[', a
// guess checked as the pieces are put together in file order: a piece counts only when the one
// before it ended exactly where it begins. An entry or a separator that the fast parse cannot accept,
// or a guess that proved wrong, ends the parallel read at the last good entry, and the strict reader
// reads on from there itself, so that every fault reads exactly as it always has.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "acoustid/fingerprint_cache.hpp"

namespace audiary::acoustid::detail {

// A place in the file: its offset and its line and column as the reader's errors count them.
struct TextPosition {
  std::uint64_t offset = 0;
  std::size_t line = 1;
  std::size_t column = 0;
};

struct ParallelRead {
  enum class Kind {
    Done,          // the array was read whole; `next` is just after its ']'
    Resume,        // read on from `next`, the start of an entry not yet handed out
    ResumeAtOpen,  // nothing was handed out: read the array from its '['
    Unreadable,    // the file could not be read: `error`
  };
  Kind kind = Kind::ResumeAtOpen;
  TextPosition next;
  std::string error;
};

// Reads the array whose '[' is at `open` in the file `fd` (read with pread, so the descriptor's own
// offset stays where it was). `deliver` gets the entries in file order, one at a time, from one
// thread at a time.
ParallelRead read_entries_in_parallel(int fd, TextPosition open,
                                      const std::function<void(FingerprintData&)>& deliver);

// One entry at the start of `text` by the fast parse alone: the bytes it took, or 0 where the strict
// reader must decide (anything the fast parse does not know, faults included).
std::size_t fast_entry(std::string_view text, FingerprintData& out);

namespace cache_testing {
// Nominal bytes per piece (0: the default), so that small files split as large ones do.
void set_piece_bytes(std::size_t bytes);
}  // namespace cache_testing

}  // namespace audiary::acoustid::detail
