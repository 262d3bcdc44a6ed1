#pragma once
// What the whole-process benchmarks measure: wall time, the process's CPU time over all its threads,
// its peak memory, and the median, minimum and maximum of repeated runs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace audiary::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// User and system time of every thread of the process, in ms: on a machine that others share, the
// work done, whatever the wall clock says.
inline double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

inline long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Stats {
  double median, min, max;
};
inline Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? Stats{0, 0, 0} : Stats{v[v.size() / 2], v.front(), v.back()};
}

}  // namespace audiary::bench
