// Measurements of the library scan. Every figure is wall-clock milliseconds of work done in this
// process; the sides of a comparison run interleaved, round by round, in one process, and each is
// reported as its median, min and max. run.sh prepares the libraries and runs the steps.
//
//   bench_scan make-tiny <root> <count>          count short WAV files of distinct noise
//   bench_scan first-scan <root> [--repeat K]     first scan on 8 threads against 1 thread
//   bench_scan rescan <root> [--repeat K]         unchanged rescan (scan, command) against its floor
//   bench_scan tags <root> [--repeat K]           tag reading per file, by extension
//   bench_scan fingerprint-sum <root>             one file after another: fingerprint, hash, tags
//   bench_scan scan <root> [--threads N] [--fresh] --rss
//                                                 one scan and the process's peak resident memory
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "acoustid/fingerprint.hpp"
#include "common/fs.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_json.hpp"
#include "main/app_state.hpp"
#include "scan/scan.hpp"
#include "scan/scan_paths.hpp"
#include "scan/tags/read_tags.hpp"
#include "support/measure.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace audiary;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
  double median = 0, min = 0, max = 0;
};

Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double mid = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {mid, v.front(), v.back()};
}

void print_row(const char* name, const std::vector<double>& times, const char* unit = "ms") {
  const Stats s = stats(times);
  std::printf("%-26s median %9.3f %s  min %9.3f  max %9.3f  (%zu runs)\n", name, s.median, unit, s.min, s.max,
              times.size());
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void put_le(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

int make_tiny(const stdfs::path& root, int count) {
  const std::uint32_t rate = 8000, frames = 2400;  // 0.3 s
  for (int i = 0; i < count; ++i) {
    std::string s = "RIFF";
    put_le(s, 36 + frames * 2, 4);
    s += "WAVEfmt ";
    put_le(s, 16, 4);
    put_le(s, 1, 2);
    put_le(s, 1, 2);
    put_le(s, rate, 4);
    put_le(s, rate * 2, 4);
    put_le(s, 2, 2);
    put_le(s, 16, 2);
    s += "data";
    put_le(s, frames * 2, 4);
    std::mt19937 gen(static_cast<std::uint32_t>(i));
    std::uniform_int_distribution<int> dist(-12000, 12000);
    for (std::uint32_t k = 0; k < frames; ++k) put_le(s, static_cast<std::uint16_t>(dist(gen)), 2);
    char folder[32], name[32];
    std::snprintf(folder, sizeof folder, "Artist %03d/Album", i / 100);
    std::snprintf(name, sizeof name, "%05d Track title.wav", i);
    const auto dir = root / folder;
    stdfs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(s.data(), static_cast<std::streamsize>(s.size()));
  }
  return 0;
}

// Receives events and drops them, as a window that is not looking would.
class NullApp final : public host::App {
 public:
  bool emit(std::string_view, std::string) override { return true; }
  void* managed_state() override { return nullptr; }
  std::optional<std::string> pick_folder(std::string_view, const std::filesystem::path&) override {
    return std::nullopt;
  }
  std::string page_origin() const override { return {}; }
};

NullApp null_app;
const host::AppHandle null_window(&null_app);
main::AppState* const app_state = new main::AppState();  // like the program's: never destroyed

bool scan_once(const std::string& root, bool command, std::size_t* tracks = nullptr) {
  if (command) {
    auto reply = scan::scan_library_v2_command(*app_state, root, null_window);
    if (!reply) std::fprintf(stderr, "scan failed: %s\n", reply.error().c_str());
    return reply.has_value();
  }
  auto outcome = scan::scan_library(root, &null_window);
  if (!outcome) {
    std::fprintf(stderr, "scan failed: %s\n", outcome.error().c_str());
    return false;
  }
  if (tracks) *tracks = outcome->tracks.size();
  return true;
}

// Rounds of every side in turn, the order rotating from round to round so that no side always
// follows the same one (page cache, allocator and CPU frequency states). `cpu`, when given, gets the
// process's CPU time of each run as well.
bool interleave(int repeat, std::vector<std::pair<const char*, std::function<bool()>>> sides,
                std::map<std::string, std::vector<double>>& times,
                std::map<std::string, std::vector<double>>* cpu = nullptr) {
  for (int r = 0; r < repeat; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      auto& [name, run] = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
      const double cpu_start = bench::cpu_ms();
      const auto start = Clock::now();
      if (!run()) return false;
      times[name].push_back(ms_since(start));
      if (cpu) (*cpu)[name].push_back(bench::cpu_ms() - cpu_start);
    }
  }
  return true;
}

// The first scan of a library: the pool's 8 threads against one.
int first_scan(const std::string& root, int repeat) {
  auto fresh_scan = [&](std::size_t threads) {
    return [&root, threads] {
      stdfs::remove_all(stdfs::path(root) / "_data");
      scan::scan_testing::set_pool_threads(threads);
      return scan_once(root, false);
    };
  };
  std::map<std::string, std::vector<double>> times;
  if (!interleave(repeat, {{"8 threads", fresh_scan(8)}, {"1 thread", fresh_scan(1)}}, times)) return 1;
  print_row("first scan, 8 threads", times["8 threads"]);
  print_row("first scan, 1 thread", times["1 thread"]);
  std::printf("speed-up of 8 threads over 1 (medians): %.2f x\n",
              stats(times["1 thread"]).median / stats(times["8 threads"]).median);
  return 0;
}

// Hands the reader a file in pieces, as the library file's owner reads it (without its digest).
class FileSource final : public json::Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, std::string> read(char* buf, std::size_t capacity) override {
    return fs::read_some(fd_, buf, capacity);
  }

 private:
  int fd_;
};

// The floor of an unchanged rescan: the walk and one stat per file, reading and parsing library.json,
// serialising and writing it once, each with the fastest pieces the program has. The file is read
// whole and parsed in memory, or (`streamed`) parsed as it is read, in pieces: which is faster depends
// on the machine (a buffer of megabytes is faulted in page by page), so both are measured and the
// scans are compared with the faster.
bool floor_once(const std::string& root, bool streamed) {
  auto walk = scan::collect_audio_files(root);
  std::size_t regular = 0;
  for (const auto& f : walk.files) {
    struct stat st;
    if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++regular;
  }
  const auto cache_path = records::library_cache_file(root);
  json::Result<records::LibraryCacheV2> cache = std::unexpected(json::Error{});
  if (streamed) {
    auto file = fs::open_regular(cache_path);
    if (!file) return false;
    FileSource source(file->fd.get());
    json::Reader reader(source);
    cache = records::library_cache_v2_from_json(reader);
  } else {
    auto text = fs::read_text_file(cache_path);
    if (!text) return false;
    cache = records::library_cache_v2_from_json(*text);
  }
  if (!cache || cache->tracks.size() != regular) return false;
  std::string out;
  if (!records::write_library_cache_json(*cache, out)) return false;
  return library_store::write_library_json(stdfs::path(root), out).has_value();
}

int rescan(const std::string& root, int repeat) {
  // Warm: the library has its acoustic ids, the page cache holds the tree and the cache file.
  for (int i = 0; i < 2; ++i) {
    if (!scan_once(root, true)) return 1;
  }
  std::map<std::string, std::vector<double>> times, cpu;
  const bool ok = interleave(repeat,
                             {{"floor", [&] { return floor_once(root, false); }},
                              {"floor, streamed", [&] { return floor_once(root, true); }},
                              {"scan_library", [&] { return scan_once(root, false); }},
                              {"scan_library_v2_command", [&] { return scan_once(root, true); }}},
                             times, &cpu);
  if (!ok) {
    std::fprintf(stderr, "the floor could not read, parse or write %s\n",
                 records::library_cache_file(root).c_str());
    return 1;
  }
  print_row("floor", times["floor"]);
  print_row("floor, streamed", times["floor, streamed"]);
  print_row("scan_library", times["scan_library"]);
  print_row("scan_library_v2_command", times["scan_library_v2_command"]);
  const double floor = std::min(stats(times["floor"]).median, stats(times["floor, streamed"]).median);
  std::printf("medians against the faster floor: scan_library %.2f x, scan_library_v2_command %.2f x\n",
              stats(times["scan_library"]).median / floor, stats(times["scan_library_v2_command"]).median / floor);
  // On a machine that others load, the wall clock also counts their turns on the processor; the CPU
  // time of this process is the work each side did.
  print_row("floor, CPU time", cpu["floor"]);
  print_row("floor, streamed, CPU time", cpu["floor, streamed"]);
  print_row("scan_library, CPU time", cpu["scan_library"]);
  print_row("command, CPU time", cpu["scan_library_v2_command"]);
  const double floor_cpu = std::min(stats(cpu["floor"]).median, stats(cpu["floor, streamed"]).median);
  std::printf("CPU time medians against the faster floor: scan_library %.2f x, scan_library_v2_command %.2f x\n",
              stats(cpu["scan_library"]).median / floor_cpu, stats(cpu["scan_library_v2_command"]).median / floor_cpu);
  return 0;
}

// Tag reading per file, by extension, over every file of the library in each round.
int tags(const std::string& root, int repeat) {
  auto walk = scan::collect_audio_files(root);
  std::map<std::string, std::vector<double>> per_file;
  for (int r = 0; r < repeat; ++r) {
    for (const auto& f : walk.files) {
      const auto start = Clock::now();
      (void)scan::read_track_tags(f);
      const double ms = ms_since(start);
      per_file[scan::lower_extension(f).value_or("?")].push_back(ms);
    }
  }
  for (const auto& [ext, times] : per_file) {
    const std::string name = "tags per ." + ext + " file";
    print_row(name.c_str(), times);
  }
  return 0;
}

int fingerprint_sum(const std::string& root) {
  auto walk = scan::collect_audio_files(root);
  double total = 0.0, longest = 0.0, hashing = 0.0, tagging = 0.0;
  std::size_t failed = 0;
  for (const auto& f : walk.files) {
    auto start = Clock::now();
    auto fp = acoustid::compute_acoustic_fingerprint(f);
    const double t = ms_since(start);
    total += t;
    longest = std::max(longest, t);
    failed += fp ? 0 : 1;
    // The content pass's share, for comparison.
    start = Clock::now();
    (void)records::compute_file_hash(f);
    hashing += ms_since(start);
    start = Clock::now();
    (void)scan::read_track_tags(f);
    tagging += ms_since(start);
  }
  std::printf("files=%zu sum_ms=%.1f longest_ms=%.1f failed=%zu (content pass, serial: hash %.1f ms, tags %.1f ms)\n",
              walk.files.size(), total, longest, failed, hashing, tagging);
  return 0;
}

int scan_rss(const std::string& root, std::size_t threads, bool fresh) {
  if (threads != 0) scan::scan_testing::set_pool_threads(threads);
  if (fresh) stdfs::remove_all(stdfs::path(root) / "_data");
  const auto start = Clock::now();
  std::size_t tracks = 0;
  if (!scan_once(root, false, &tracks)) return 1;
  std::printf("threads=%zu ms=%.1f tracks=%zu peak_rss_kib=%ld\n", scan::pool_thread_count(), ms_since(start), tracks,
              peak_rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_scan make-tiny|first-scan|rescan|tags|fingerprint-sum|scan <root> [options]\n");
    return 2;
  }
  const std::string_view what = argv[1];
  const std::string root = argv[2];
  std::size_t threads = 0;
  bool fresh = false;
  int repeat = 5;
  for (int i = 3; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--threads" && i + 1 < argc) threads = std::strtoul(argv[++i], nullptr, 10);
    if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    if (a == "--fresh") fresh = true;
  }
  if (what == "make-tiny") return make_tiny(root, argc > 3 ? std::atoi(argv[3]) : 10000);
  if (what == "first-scan") return first_scan(root, repeat);
  if (what == "rescan") return rescan(root, repeat);
  if (what == "tags") return tags(root, repeat);
  if (what == "fingerprint-sum") return fingerprint_sum(root);
  if (what == "scan") return scan_rss(root, threads, fresh);
  std::fprintf(stderr, "unknown measurement %s\n", argv[1]);
  return 2;
}
