#pragma once
// The process-wide data-parallel pool: one oneTBB arena with a thread per logical processor. Every
// module that fans work out runs it here, so that two passes at once share the cores instead of each
// starting threads of its own.
#include <tbb/task_arena.h>

#include <cstddef>

namespace audiary::pool {

// The arena; TBB algorithms started inside arena().execute(...) run on its threads.
tbb::task_arena& arena();

// Threads of the arena.
std::size_t thread_count();

namespace pool_testing {
// Runs later work on an arena of `threads` threads (0: back to the default one).
void set_threads(std::size_t threads);
}  // namespace pool_testing

}  // namespace audiary::pool
