#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "common/pool.hpp"
#include "scan/scan.hpp"

namespace audiary::scan {

namespace {

tbb::task_arena& arena() { return pool::arena(); }

}  // namespace

namespace scan_testing {

void set_pool_threads(std::size_t threads) { pool::pool_testing::set_threads(threads); }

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
