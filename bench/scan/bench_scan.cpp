// Measurements of the library scan. Every figure is wall-clock milliseconds of work done in this
// process; run.sh prepares the libraries and compares the figures.
//
//   bench_scan make-tiny <root> <count>         count short WAV files of distinct noise
//   bench_scan scan <root> [--threads N] [--fresh] [--command] [--repeat K]
//   bench_scan fingerprint-sum <root>           one file after another, fingerprint only
//   bench_scan floor <root> [--repeat K]        walk + stat, read + parse and write library.json
//   bench_scan rss                              (with scan) peak resident memory at the end
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "acoustid/fingerprint.hpp"
#include "common/fs.hpp"
#include "main/app_state.hpp"
#include "scan/content_hash.hpp"
#include "scan/library_cache.hpp"
#include "scan/scan.hpp"
#include "scan/tags/read_tags.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace audiary;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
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
  std::optional<std::string> pick_folder(std::string_view) override { return std::nullopt; }
  std::string page_origin() const override { return {}; }
};

int run_scan(const std::string& root, std::size_t threads, bool fresh, bool command, int repeat, bool rss) {
  if (threads != 0) scan::scan_testing::set_pool_threads(threads);
  NullApp app;
  host::AppHandle handle(&app);
  auto* state = new main::AppState();  // like the program's: never destroyed
  std::vector<double> times;
  std::size_t tracks = 0, failures = 0;
  for (int r = 0; r < repeat; ++r) {
    if (fresh) stdfs::remove_all(stdfs::path(root) / "_data");
    const auto start = Clock::now();
    if (command) {
      auto reply = scan::scan_library_v2_command(*state, root, handle);
      times.push_back(ms_since(start));
      if (!reply) {
        std::fprintf(stderr, "scan failed: %s\n", reply.error().c_str());
        return 1;
      }
    } else {
      auto outcome = scan::scan_library(root, &handle);
      times.push_back(ms_since(start));
      if (!outcome) {
        std::fprintf(stderr, "scan failed: %s\n", outcome.error().c_str());
        return 1;
      }
      tracks = outcome->tracks.size();
      failures = outcome->failures.size();
    }
  }
  std::printf("threads=%zu runs=%d median_ms=%.1f min_ms=%.1f", scan::pool_thread_count(), repeat, median(times),
              *std::min_element(times.begin(), times.end()));
  if (!command) std::printf(" tracks=%zu failures=%zu", tracks, failures);
  if (rss) std::printf(" peak_rss_kib=%ld", peak_rss_kib());
  std::printf("\n");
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
    (void)scan::compute_file_hash(f);
    hashing += ms_since(start);
    start = Clock::now();
    (void)scan::read_track_tags(f);
    tagging += ms_since(start);
  }
  std::printf("files=%zu sum_ms=%.1f longest_ms=%.1f failed=%zu (content pass, serial: hash %.1f ms, tags %.1f ms)\n",
              walk.files.size(), total, longest, failed, hashing, tagging);
  return 0;
}

int floor_time(const std::string& root, int repeat) {
  std::vector<double> walk_t, read_t, write_t, total_t;
  const auto cache_path = stdfs::path(root) / "_data" / "library.json";
  for (int r = 0; r < repeat; ++r) {
    auto start = Clock::now();
    std::size_t files = 0;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, ec); it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      struct stat st;
      if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++files;
    }
    const double walk_ms = ms_since(start);

    auto t1 = Clock::now();
    auto text = fs::read_text_file(cache_path);
    if (!text) return 1;
    auto cache = scan::library_cache_v2_from_json(*text);
    if (!cache) return 1;
    const double read_ms = ms_since(t1);

    auto t2 = Clock::now();
    std::string out;
    if (!scan::write_library_cache_json(*cache, out)) return 1;
    if (!fs::write_file_atomic(cache_path, out)) return 1;
    const double write_ms = ms_since(t2);

    walk_t.push_back(walk_ms);
    read_t.push_back(read_ms);
    write_t.push_back(write_ms);
    total_t.push_back(walk_ms + read_ms + write_ms);
    if (r == 0) std::printf("files=%zu tracks=%zu cache_bytes=%zu\n", files, cache->tracks.size(), text->size());
  }
  std::printf("floor median_ms=%.1f (walk+stat %.1f, read+parse %.1f, serialise+write %.1f)\n", median(total_t),
              median(walk_t), median(read_t), median(write_t));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_scan make-tiny|scan|fingerprint-sum|floor <root> [options]\n");
    return 2;
  }
  const std::string_view what = argv[1];
  const std::string root = argv[2];
  std::size_t threads = 0;
  bool fresh = false, command = false, rss = false;
  int repeat = 1;
  for (int i = 3; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--threads" && i + 1 < argc) threads = std::strtoul(argv[++i], nullptr, 10);
    if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    if (a == "--fresh") fresh = true;
    if (a == "--command") command = true;
    if (a == "--rss") rss = true;
  }
  if (what == "make-tiny") return make_tiny(root, argc > 3 ? std::atoi(argv[3]) : 10000);
  if (what == "scan") return run_scan(root, threads, fresh, command, repeat, rss);
  if (what == "fingerprint-sum") return fingerprint_sum(root);
  if (what == "floor") return floor_time(root, repeat);
  std::fprintf(stderr, "unknown measurement %s\n", argv[1]);
  return 2;
}
