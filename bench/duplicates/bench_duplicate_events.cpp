// Progress events of a whole duplicate check through the desktop window (under Xvfb): a page that
// counts every `duplicate_check_progress` event and the scripts they came in, while a 10 ms timer on
// the window thread measures how long the main loop is ever kept from running.
//
//   bench_duplicate_events <library root> <data dir> [--idle]
//
// --idle: the same page and timer while a command only waits 3 s on a thread of its own, for the
// delays the machine itself causes.
// The library is one that `bench_duplicates make-library` made. Prints one line of figures and exits.
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "duplicates/commands.hpp"
#include "host/gtk/run.hpp"
#include "host/gtk/test_seam.hpp"
#include "common/json/value.hpp"
#include "main/commands.hpp"
#include "main/library_root.hpp"
#include "support/measure.hpp"

namespace {

using namespace audiary;
using bench::Clock;

const char* const kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>duplicate events</title></head><body>
<script>
(async () => {
  const h = window.__AUDIARY__;
  const IDLE = @IDLE@;
  let events = 0, scripts = 0, pending = false, complete = false, first = 0, last = 0, inOrder = true;
  let lastGroup = -1, longestGap = 0, previous = 0;
  await h.listen('duplicate_check_progress', (e) => {
    const now = performance.now();
    if (events === 0) first = now;
    last = now;
    ++events;
    // One microtask per script: every listener call of a batch runs before it.
    if (!pending) {
      pending = true;
      if (previous) longestGap = Math.max(longestGap, now - previous);
      previous = now;
      queueMicrotask(() => { pending = false; ++scripts; });
    }
    const p = e.payload;
    if (p.groupId !== null) { inOrder = inOrder && p.current === lastGroup + 1; lastGroup = p.current; }
    if (p.phase === 'complete') complete = true;
  });
  // Let the new page settle: its first layout and paint are no part of the check.
  await new Promise((r) => setTimeout(r, 1500));
  const started = performance.now();
  const reply = await h.invoke(IDLE ? 'idle' : 'find_all_duplicates_with_progress');
  if (IDLE) complete = true;
  const replied = performance.now();
  while (!complete) await new Promise((r) => setTimeout(r, 10));
  await h.invoke('report', { events, scripts, complete, groupsInOrder: inOrder,
                             possibleGroups: reply && reply.possibleGroups ? reply.possibleGroups.length : 0,
                             eventSpanMs: last - first, replyMs: replied - started, longestScriptGapMs: longestGap });
})().catch((e) => window.__AUDIARY__.invoke('report', { error: String(e) }));
</script></body></html>
)html";

// Only while the check runs: loading the page is not part of it.
struct LoopWatch {
  std::mutex mutex;
  bool on = false;
  Clock::time_point last{};
  Clock::time_point started{};
  double longest_ms = 0;
  std::size_t over_50 = 0;
  std::string delays;  // "at+delay" of each delay over 50 ms, ms since the check started
  // Stretches between two polls of the main loop, i.e. time spent dispatching rather than waiting:
  // a delay that lies inside one is work on the window thread, any other the machine's scheduling.
  Clock::time_point polled{};
  double polled_cpu_ms = 0;  // the window thread's CPU time then
  std::size_t busy_over_50 = 0;
  double longest_busy_ms = 0;
  std::string busy;
} watch;

GPollFunc system_poll = nullptr;

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

gint timed_poll(GPollFD* fds, guint n, gint timeout) {
  {
    std::lock_guard<std::mutex> l(watch.mutex);
    const auto now = Clock::now();
    if (watch.on && watch.polled != Clock::time_point{}) {
      const double ms = std::chrono::duration<double, std::milli>(now - watch.polled).count();
      watch.longest_busy_ms = std::max(watch.longest_busy_ms, ms);
      if (ms > 50.0) {
        // With the CPU time the window thread itself used: the rest it waited for a core.
        ++watch.busy_over_50;
        watch.busy += fmt::format(" {:.0f}+{:.0f}/{:.0f}",
                                  std::chrono::duration<double, std::milli>(watch.polled - watch.started).count(), ms,
                                  thread_cpu_ms() - watch.polled_cpu_ms);
      }
    }
  }
  const gint r = system_poll(fds, n, timeout);
  std::lock_guard<std::mutex> l(watch.mutex);
  watch.polled = Clock::now();
  watch.polled_cpu_ms = thread_cpu_ms();
  return r;
}

gboolean tick(gpointer) {
  std::lock_guard<std::mutex> l(watch.mutex);
  const auto now = Clock::now();
  if (watch.on && watch.last != Clock::time_point{}) {
    const double late = std::chrono::duration<double, std::milli>(now - watch.last).count() - 10.0;
    watch.longest_ms = std::max(watch.longest_ms, late);
    if (late > 50.0) {
      ++watch.over_50;
      watch.delays += fmt::format(" {:.0f}+{:.0f}", std::chrono::duration<double, std::milli>(now - watch.started).count() - late, late);
    }
  }
  watch.last = now;
  return G_SOURCE_CONTINUE;
}



}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string_view(argv[3]) == "--idle")) {
    std::fprintf(stderr, "usage: bench_duplicate_events <library root> <data dir> [--idle]\n");
    return 2;
  }
  static std::string page = kPage;
  page.replace(page.find("@IDLE@"), 6, argc == 4 ? "true" : "false");

  auto* state = new main::AppState();
  if (auto s = main::set_library_root(*state, argv[1]); !s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  auto* table = new main::CommandTable();
  duplicates::register_commands(*table);
  table->add({"idle", main::Mode::Async, [](main::CommandContext&) -> main::CommandResult {
                std::this_thread::sleep_for(std::chrono::seconds(3));
                return main::reply_null();
              }});
  // The console trail is one line per file; it goes nowhere here.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;

  host::test_seam::set_asset_source([](std::string_view path) -> std::optional<host::Asset> {
    if (path == "/index.html") return host::Asset{page, "text/html; charset=utf-8"};
    return std::nullopt;
  });
  host::AppBuilder b;
  b.manage(*state);
  b.setup([](host::AppHandle) -> std::expected<void, std::string> {
    g_timeout_add(10, &tick, nullptr);
    system_poll = g_main_context_get_poll_func(nullptr);
    g_main_context_set_poll_func(nullptr, &timed_poll);
    return {};
  });
  b.invoke_handler([state, table](host::AppHandle app, host::Invocation inv) {
    if (inv.command != "report") {
      {
        std::lock_guard<std::mutex> l(watch.mutex);
        watch.on = true;
        watch.last = watch.started = Clock::now();
      }
      main::dispatch_invoke(*table, *state, app, std::move(inv));
      return;
    }
    std::lock_guard<std::mutex> l(watch.mutex);
    const auto parsed = json::parse_value(inv.args_json);
    const json::Value a = parsed ? *parsed : json::Value::object();
    if (a.contains("error")) {
      std::fprintf(stderr, "page failed: %s\n", a["error"].get<std::string>().c_str());
      std::fflush(stderr);
      _exit(1);
    }
    const double span = a.value("eventSpanMs", 0.0);
    const auto events = a.value("events", 0);
    const auto scripts = a.value("scripts", 0);
    std::fprintf(stderr,
                 "events delivered %d (complete: %s, group events in order: %s), possible groups %d; %.0f ms from "
                 "first to last event: %.0f events/s in %d scripts (%.1f scripts/s); reply after %.0f ms; longest "
                 "gap between scripts %.0f ms; main loop: longest delay %.1f ms, %zu delays over 50 ms (at+ms:%s); "
                 "dispatching without a poll: longest %.1f ms, %zu stretches over 50 ms (at+ms/cpu ms:%s)\n",
                 events, a.value("complete", false) ? "yes" : "no", a.value("groupsInOrder", false) ? "yes" : "no",
                 a.value("possibleGroups", 0), span, span > 0 ? events / (span / 1000.0) : 0.0, scripts,
                 span > 0 ? scripts / (span / 1000.0) : 0.0, a.value("replyMs", 0.0),
                 a.value("longestScriptGapMs", 0.0), watch.longest_ms, watch.over_50, watch.delays.c_str(),
                 watch.longest_busy_ms, watch.busy_over_50, watch.busy.c_str());
    std::fflush(stderr);
    _exit(0);
  });
  auto error = host::run_app(b, host::AppConfig{}, host::RunOptions{argv[2]});
  std::fprintf(stderr, "run_app failed: %s\n", error.c_str());
  return 2;
}
