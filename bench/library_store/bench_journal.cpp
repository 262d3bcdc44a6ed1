// The library file's journal under load, each measurement in a fresh process of its own so that its
// peak resident memory belongs to that one load.
//
//   bench_journal huge <scratch> [GiB]        a journal of that size (sparse) holding a header and then
//                                             no line break: the first load_library_cache's time and peak
//   bench_journal cancels <scratch> [count] [runs] [against]
//                                             a journal of `count` cancel records: the first load's time
//                                             and peak over `runs` runs (median, min, max); with
//                                             `against` (another build of this program) its loads of
//                                             the same journal run interleaved with ours
//   bench_journal instances <scratch> [edits] [trials]
//                                             two processes editing one library at once, `edits` each:
//                                             acknowledged edits missing after a restart
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/journal_format.hpp"
#include "library_store/library_store.hpp"
#include "scan/cache_commands.hpp"
#include "support/measure.hpp"

namespace stdfs = std::filesystem;
using namespace audiary;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

stdfs::path fresh_root(const char* scratch, const char* name) {
  stdfs::create_directories(scratch);
  std::string tmpl = (stdfs::path(scratch) / (std::string(name) + "-XXXXXX")).native();
  if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
  stdfs::create_directories(stdfs::path(tmpl) / "_data");
  return tmpl;
}

// library.json with `n` tracks whose files lie in the root; answers the SHA-256 of its bytes.
std::string write_library(const stdfs::path& root, std::size_t n) {
  records::LibraryCacheV2 cache;
  cache.last_scan = 1;
  for (std::size_t i = 0; i < n; ++i) {
    records::TrackV2 t;
    t.rel_path = fmt::format("t{:05}.mp3", i);
    t.name = t.rel_path;
    t.abs_path = (root / t.rel_path).native();
    t.id = records::compute_track_id(t.rel_path);
    t.file_hash = t.id;
    t.title = "original";
    t.source = "scanned";
    std::ofstream(root / t.rel_path) << i;
    cache.tracks.push_back(std::move(t));
  }
  std::string text;
  if (!records::write_library_cache_json(cache, text) ||
      !fs::write_file_atomic(root / "_data" / "library.json", text)) {
    std::fprintf(stderr, "cannot write library.json\n");
    std::exit(1);
  }
  return digest::sha256_hex(text);
}

// One load in this process: "<ms> <peak KiB> <tracks>".
int load_once(const stdfs::path& root) {
  const auto t0 = std::chrono::steady_clock::now();
  auto c = scan::load_library_cache(root.native());
  const double ms = ms_since(t0);
  if (!c || !*c) return std::fprintf(stderr, "load failed\n"), 1;
  std::printf("%.1f %ld %zu\n", ms, bench::peak_rss_kib(), (*c)->tracks.size());
  return 0;
}

// Runs `program` (this one by default) with `args` and answers what it printed; exits when it failed.
std::string run_self(const std::vector<std::string>& args, const char* program = "/proc/self/exe") {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    std::vector<char*> argv{const_cast<char*>("bench_journal")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed: %s\n", out.c_str());
    std::exit(1);
  }
  return out;
}

void report_load(const char* what, const stdfs::path& root) {
  double ms = 0;
  long kib = 0;
  std::size_t tracks = 0;
  const std::string out = run_self({"--load", root.native()});
  if (std::sscanf(out.c_str(), "%lf %ld %zu", &ms, &kib, &tracks) != 3) std::exit(1);
  std::printf("%s: first load_library_cache %.1f ms, peak %.1f MiB, %zu tracks\n", what, ms,
              static_cast<double>(kib) / 1024.0, tracks);
}

int huge(const char* scratch, double gib) {
  const stdfs::path root = fresh_root(scratch, "bench-journal-huge");
  const std::string digest = write_library(root, 3);
  const stdfs::path journal = root / "_data" / library_store::kLibraryJournalName;
  const std::string header = library_store::header_line(digest);
  {
    std::ofstream(journal, std::ios::binary) << header;
  }
  // The rest is a hole: zero bytes, no line break, no disk used.
  stdfs::resize_file(journal, static_cast<std::uintmax_t>(gib * 1024 * 1024 * 1024));
  report_load(fmt::format("{:.1f} GiB journal, header then no line break", gib).c_str(), root);
  stdfs::remove_all(root);
  return 0;
}

int cancels(const char* scratch, std::size_t count, int runs, const char* against) {
  const stdfs::path root = fresh_root(scratch, "bench-journal-cancels");
  struct Side {
    const char* name;
    const char* program;
    std::vector<double> ms, mib;
  };
  std::vector<Side> sides{{"ours", "/proc/self/exe", {}, {}}};
  if (against != nullptr) sides.push_back({"against", against, {}, {}});
  std::size_t journal_bytes = 0;
  for (int run = 0; run < runs; ++run) {
    for (Side& side : sides) {
      {
        // Each load folds the journal away: the library and its journal are made anew for every one.
        // The text is freed before the load starts, so that the child's peak is the load's own.
        const std::string digest = write_library(root, 3);
        std::string text = library_store::header_line(digest);
        // Each cancels a record that is not there (a retry of a failed rename cancels its own record).
        for (std::size_t i = 0; i < count; ++i) text += library_store::cancel_line(fmt::format("{:016x}", i));
        journal_bytes = text.size();
        if (!fs::write_file_atomic(root / "_data" / library_store::kLibraryJournalName, text)) return 1;
      }
      double ms = 0;
      long kib = 0;
      std::size_t tracks = 0;
      const std::string out = run_self({"--load", root.native()}, side.program);
      if (std::sscanf(out.c_str(), "%lf %ld %zu", &ms, &kib, &tracks) != 3 || tracks != 3) {
        std::fprintf(stderr, "%s: unexpected load output: %s\n", side.name, out.c_str());
        return 1;
      }
      side.ms.push_back(ms);
      side.mib.push_back(static_cast<double>(kib) / 1024.0);
    }
  }
  std::printf("%zu cancel records (%.1f MiB), %d runs each\n", count,
              static_cast<double>(journal_bytes) / 1048576.0, runs);
  for (const Side& side : sides) {
    const auto t = bench::stats(side.ms), m = bench::stats(side.mib);
    std::printf(
        "  %-8s first load_library_cache: median %.1f ms (min %.1f, max %.1f); peak median %.1f MiB (min "
        "%.1f, max %.1f)\n",
        side.name, t.median, t.min, t.max, m.median, m.min, m.max);
  }
  stdfs::remove_all(root);
  return 0;
}

// One editing instance: waits for the start (a byte on stdin's pipe closing), retitles its tracks and
// prints the number of each edit acknowledged.
int edit(const stdfs::path& root, std::size_t first, std::size_t count) {
  char go;
  (void)::read(0, &go, 1);
  for (std::size_t i = first; i < first + count; ++i) {
    const std::string rel = fmt::format("t{:05}.mp3", i);
    auto u = library_store::update_library_entry(
        root, rel, root / rel, [&](records::TrackV2& e) { e.title = fmt::format("edited {}", i); });
    if (u && u->index) std::printf("%zu\n", i);
  }
  std::fflush(stdout);
  // Whatever the background fold had not done yet stays in the journal, as after a kill.
  std::_Exit(0);
}

int instances(const char* scratch, std::size_t edits, int trials) {
  std::size_t lost_total = 0, acked_total = 0;
  for (int trial = 0; trial < trials; ++trial) {
    const stdfs::path root = fresh_root(scratch, "bench-journal-instances");
    write_library(root, 2 * edits);
    int go[2];
    if (::pipe(go) != 0) return 1;
    std::vector<pid_t> pids;
    std::vector<int> outs;
    for (std::size_t k = 0; k < 2; ++k) {
      int out[2];
      if (::pipe(out) != 0) return 1;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(go[0], 0);
        ::dup2(out[1], 1);
        ::close(go[1]);
        ::close(out[0]);
        const std::string first = std::to_string(k * edits), n = std::to_string(edits);
        ::execl("/proc/self/exe", "bench_journal", "--edit", root.c_str(), first.c_str(), n.c_str(),
                static_cast<char*>(nullptr));
        std::_Exit(127);
      }
      ::close(out[1]);
      pids.push_back(pid);
      outs.push_back(out[0]);
    }
    ::close(go[0]);
    ::close(go[1]);  // both start now
    std::set<std::size_t> acked;
    for (int fd : outs) {
      std::string text;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      for (char* p = text.data(); *p != '\0';) {
        char* end;
        acked.insert(std::strtoul(p, &end, 10));
        p = end;
        while (*p == '\n') ++p;
      }
    }
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    // The restart: this process has not used the library yet.
    auto c = scan::load_library_cache(root.native());
    if (!c || !*c) return std::fprintf(stderr, "load failed\n"), 1;
    std::size_t lost = 0;
    for (std::size_t i : acked) {
      const auto& t = (*c)->tracks.at(i);
      if (t.title != fmt::format("edited {}", i)) ++lost;
    }
    library_store::for_tests::forget_all();
    std::printf("trial %d: %zu of %zu acknowledged edits lost\n", trial + 1, lost, acked.size());
    lost_total += lost;
    acked_total += acked.size();
    stdfs::remove_all(root);
  }
  std::printf("two instances, %zu edits each: %zu of %zu acknowledged edits lost over %d trials\n", edits,
              lost_total, acked_total, trials);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--load") == 0) return load_once(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "--edit") == 0)
    return edit(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10));
  if (argc >= 3 && std::strcmp(argv[1], "huge") == 0) return huge(argv[2], argc > 3 ? std::atof(argv[3]) : 3.0);
  if (argc >= 3 && std::strcmp(argv[1], "cancels") == 0)
    return cancels(argv[2], argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100'000,
                   argc > 4 ? std::atoi(argv[4]) : 5, argc > 5 ? argv[5] : nullptr);
  if (argc >= 3 && std::strcmp(argv[1], "instances") == 0)
    return instances(argv[2], argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20, argc > 4 ? std::atoi(argv[4]) : 3);
  std::fprintf(stderr, "usage: bench_journal huge|cancels|instances <scratch folder> [size] [trials]\n");
  return 2;
}
