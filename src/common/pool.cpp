#include "common/pool.hpp"

#include <tbb/info.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace audiary::pool {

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

}  // namespace

tbb::task_arena& arena() {
  tbb::task_arena* a = injected.load(std::memory_order_acquire);
  return a != nullptr ? *a : *default_arena();
}

std::size_t thread_count() { return static_cast<std::size_t>(arena().max_concurrency()); }

namespace pool_testing {

void set_threads(std::size_t threads) {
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

}  // namespace pool_testing

}  // namespace audiary::pool
