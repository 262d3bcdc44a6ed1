/*
 * Keeps one Owner per library root in a process-wide registry and runs the single background
 * thread that folds owners' journals once their due time passes. Commands get a due time from
 * fold_due_ms, store it in the owner's due_ms and call wake_fold_thread. The thread scans all
 * owners under the registry lock, releases that lock, folds each ready owner under the owner's own
 * lock, then sleeps until the earliest due time or the next notify. A due_ms of 0 means nothing is
 * scheduled for that owner.
 */
#include "library_store/fold_schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/log_line.hpp"
#include "library_store/owner.hpp"

namespace audiary::library_store {

namespace {

namespace stdfs = std::filesystem;

// Read by both fold_due_ms and the fold loop; 0 makes the loop collect no owner at all.
std::atomic<long> quiet_ms{kDefaultQuietMs};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Registry {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, Owner*> owners;
  bool folding = false;
};

// Never freed: the fold thread and commands may still use them while the process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void fold_threw(Owner& o, const char* what) {
  // Clearing the due time first keeps the loop from picking up the same failing owner again on its
  // next scan.
  o.due_ms.store(0);
  try {
    o.forget();
    log_line(fmt::format("[ERROR] 缓存保存失败: {}", what));
  } catch (...) {
    // Not even the line could be written: the journal still holds the records.
  }
}

void fold_loop() {
  Registry& reg = registry();
  std::unique_lock l(reg.m);
  for (;;) {
    const std::int64_t now = now_ms();
    std::int64_t next = LLONG_MAX;
    std::vector<Owner*> ready;
    // With quiet at 0, next stays LLONG_MAX and the thread waits until notified.
    if (quiet_ms.load() > 0) {
      for (auto& [key, o] : reg.owners) {
        const std::int64_t due = o->due_ms.load();
        if (due == 0) continue;
        if (due <= now)
          ready.push_back(o);
        else
          next = std::min(next, due);
      }
    }
    if (!ready.empty()) {
      // The registry lock is released so commands can keep calling owner_for and wake_fold_thread
      // while folds run; only each owner's lock is held.
      l.unlock();
      for (Owner* o : ready) {
        std::lock_guard g(o->m);
        // A fold that threw leaves its records in the journal; the owner reads the files anew.
        try {
          // Takes a fresh clock reading, since earlier folds in this batch took time.
          o->fold_if_due(now_ms());
        } catch (const std::exception& e) {
          fold_threw(*o, e.what());
        } catch (...) {
          fold_threw(*o, "unknown exception");
        }
      }
      l.lock();
      // Rescans with a new clock, because the folds and commands may have moved due times.
      continue;
    }
    if (next == LLONG_MAX) {
      // A spurious wake only causes a rescan.
      reg.cv.wait(l);
    } else {
      reg.cv.wait_for(l, std::chrono::milliseconds(next - now));
    }
  }
}

}  // namespace

std::int64_t fold_due_ms(std::int64_t now, std::int64_t first_pending_ms, std::size_t pending_bytes) {
  const long quiet = quiet_ms.load();
  // Example: now 1000, quiet 300, first pending 500 gives min(1300, 3500) = 1300; with now 2900
  // and first pending 0 it gives min(3200, 3000) = 3000. max(quiet, 1) keeps the time after now
  // even when quiet is 0.
  std::int64_t due = std::min<std::int64_t>(now + std::max(quiet, 1L), first_pending_ms + kMaxAgeMs);
  if (pending_bytes > kFoldAtBytes) due = now;
  // At least 1, because 0 means not scheduled.
  return std::max<std::int64_t>(due, 1);
}

void wake_fold_thread() {
  Registry& reg = registry();
  std::lock_guard l(reg.m);
  // The flag is never reset, so only one thread is ever started.
  if (!reg.folding) {
    reg.folding = true;
    std::thread(fold_loop).detach();
  }
  reg.cv.notify_one();
}

Owner& owner_for(const stdfs::path& root) {
  auto canonical = fs::canonicalize(root);
  // When canonicalizing fails, the absolute, lexically normal path becomes the key instead.
  stdfs::path key = canonical ? *canonical : stdfs::absolute(root).lexically_normal();
  Registry& reg = registry();
  std::lock_guard l(reg.m);
  auto& slot = reg.owners[key.native()];
  if (slot == nullptr) slot = new Owner(key);
  return *slot;
}

void set_quiet_ms(long ms) { quiet_ms.store(ms < 0 ? kDefaultQuietMs : ms); }

void forget_all_owners() {
  Registry& reg = registry();
  std::vector<Owner*> all;
  {
    // Pointers are copied under the registry lock; each owner lock is then taken without it, as
    // the fold loop does.
    std::lock_guard l(reg.m);
    for (auto& [key, o] : reg.owners) all.push_back(o);
  }
  for (Owner* o : all) {
    std::lock_guard g(o->m);
    o->forget();
  }
}

}  // namespace audiary::library_store
