#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "scan/scan.hpp"

namespace audiary::scan {

namespace {

// Arenas live as long as the process: the window may close while a pass still runs, and the program
// then exits without joining or destroying anything.
tbb::task_arena* make_arena(std::size_t threads) {
  auto* arena = new tbb::task_arena(static_cast<int>(threads));
  arena->initialize();
  return arena;
}

tbb::task_arena* default_arena() {
  static tbb::task_arena* const arena =
      make_arena(static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency())));
  return arena;
}

std::atomic<tbb::task_arena*> injected{nullptr};

tbb::task_arena& arena() {
  tbb::task_arena* a = injected.load(std::memory_order_acquire);
  return a != nullptr ? *a : *default_arena();
}

}  // namespace

namespace scan_testing {

void set_pool_threads(std::size_t threads) {
  if (threads == 0) {
    injected.store(nullptr, std::memory_order_release);
    return;
  }
  static std::mutex mutex;
  static auto* arenas = new std::vector<tbb::task_arena*>();
  std::lock_guard<std::mutex> l(mutex);
  for (auto* a : *arenas) {
    if (static_cast<std::size_t>(a->max_concurrency()) == threads) {
      injected.store(a, std::memory_order_release);
      return;
    }
  }
  arenas->push_back(make_arena(threads));
  injected.store(arenas->back(), std::memory_order_release);
}

}  // namespace scan_testing

std::size_t pool_thread_count() { return static_cast<std::size_t>(arena().max_concurrency()); }

void parallel_for_each(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  // One item per task: files differ wildly in cost (seconds of audio against hours), so chunks of
  // several would leave threads idle at the end of a pass.
  arena().execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
        },
        tbb::simple_partitioner());
  });
}

void run_in_pool(const std::function<void()>& work) { arena().execute([&] { work(); }); }

}  // namespace audiary::scan
