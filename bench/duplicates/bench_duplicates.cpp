// Measurements of duplicate detection. Every figure is wall-clock milliseconds of work done in this
// process (peak memory is the process's own); run.sh prepares the libraries and prints the table.
//
//   bench_duplicates grouping <tracks> [--literal] [--repeat K] [--threads N]
//       the grouping pass over a generated library in memory; with --literal, the straightforward
//       quadratic grouping (built for this processor) runs interleaved with it and both results must
//       be equal
//   bench_duplicates make-library <root> <tracks> [--generic | --copies G]
//       library.json and fingerprints.json of a generated library whose files are all in file-name
//       pairs and all have cached codes; --generic: 12 names in each of tracks/12 folders instead;
//       --copies G: G songs, each in tracks/G copies of one file (one content hash, acoustic id and
//       code list), each copy in a folder of its own with a title of its own
//   bench_duplicates check <root> [--repeat K] [--against OTHER ...]
//       find_all_duplicates_with_progress against the floor of reading its two files (library.json
//       and fingerprints.json with plain read() calls into one buffer), interleaved, each run in a
//       process of its own: times as median, min and max, the check's share before grouping (reading
//       the files), of grouping and of the relations step, events, reply size, peak memory (VmHWM)
//       against the raw bytes of the codes, and the memory the process still holds once the check
//       and its reply are gone (VmRSS); each --against names another build's bench_duplicates,
//       whose check-once runs interleaved too, and every side is reported
//   bench_duplicates check-once <root> | read-floor <root> | code-words <root> [--threads N]
//       one run of either side or the count of cached codes, printed as one line (run by `check`)
//
// Generated libraries: random 15-bit codes, durations N(240 s, 60 s) clipped to 60..600 s, one code
// per 1,024 samples at 16 kHz; every track has codes (the pair search's worst case).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "acoustid/fingerprint_cache.hpp"
#include "common/fs.hpp"
#include "common/memory.hpp"
#include "duplicates/commands.hpp"
#include "duplicates/grouping.hpp"
#include "duplicates/literal_peer.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_json.hpp"
#include "main/library_root.hpp"
#include "scan/scan.hpp"
#include "support/measure.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace audiary;
using bench::Clock;
using bench::cpu_ms;
using bench::ms_since;
using bench::peak_rss_kib;
using bench::Stats;
using bench::stats;

std::string show(const Stats& s) { return fmt::format("median {:.1f} ms (min {:.1f}, max {:.1f})", s.median, s.min, s.max); }

std::size_t code_count(std::mt19937_64& gen) {
  std::normal_distribution<double> seconds(240.0, 60.0);
  const double s = std::clamp(seconds(gen), 60.0, 600.0);
  return static_cast<std::size_t>((s * 16000.0 - 2048.0) / 1024.0) + 1;
}

std::vector<std::uint32_t> random_codes(std::mt19937_64& gen, std::size_t n) {
  std::vector<std::uint32_t> out(n);
  for (std::size_t k = 0; k < n; k += 4) {
    const std::uint64_t r = gen();
    for (std::size_t b = 0; b < 4 && k + b < n; ++b) out[k + b] = static_cast<std::uint32_t>((r >> (16 * b)) & 0x7fff);
  }
  return out;
}

std::string hex16(std::uint64_t v) { return fmt::format("{:016x}", v); }

// Track i of a generated library: a unique path, content hash and acoustic id, so every track comes to
// the fingerprint test. `stem` decides the file-name groups.
records::TrackV2 make_track(const std::string& root, std::size_t i, const std::string& folder,
                            const std::string& stem) {
  records::TrackV2 t;
  t.rel_path = folder + "/" + stem + ".mp3";
  t.abs_path = root + "/" + t.rel_path;
  t.name = stem + ".mp3";
  t.id = hex16(i * 2654435761ULL) + hex16(i);
  t.size = 4000000 + i;
  t.file_hash = hex16(i) + hex16(~i) + hex16(i * 31) + hex16(i * 17);
  t.acoust_id = hex16(i * 0x9e3779b97f4a7c15ULL);
  t.format = "mp3";
  t.bitrate = 192;
  t.source = "scanned";
  return t;
}

std::vector<records::TrackV2> in_memory_library(std::size_t n) {
  std::mt19937_64 gen(42);
  std::vector<records::TrackV2> tracks;
  tracks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto t = make_track("/bench", i, "f" + std::to_string(i / 100), "t" + std::to_string(i));
    t.fingerprint = random_codes(gen, code_count(gen));
    tracks.push_back(std::move(t));
  }
  return tracks;
}

std::string json_of(const duplicates::DuplicateCheckResult& r) {
  std::string out;
  if (!duplicates::write_duplicate_check_result_json(r, out)) std::abort();
  return out;
}

int grouping(std::size_t n, bool literal, int repeat, std::size_t threads) {
  if (threads != 0) scan::scan_testing::set_pool_threads(threads);
  const auto start = Clock::now();
  const auto tracks = in_memory_library(n);
  std::size_t words = 0;
  for (const auto& t : tracks) words += t.fingerprint->size();
  std::printf("library: %zu tracks, %zu codes (%.1f MB as 32-bit words), generated in %.0f ms\n", n, words,
              static_cast<double>(words) * 4 / 1e6, ms_since(start));
  std::vector<double> fast_ms, literal_ms, pairs_ms, fast_cpu;
  std::string fast_json, literal_json;
  for (int r = 0; r < repeat; ++r) {
    auto t0 = Clock::now();
    const double c0 = cpu_ms();
    auto fast = duplicates::group_duplicate_tracks(tracks, {}, duplicates::PossibleRelations::Later);
    fast_ms.push_back(ms_since(t0));
    fast_cpu.push_back(cpu_ms() - c0);
    if (r == 0) fast_json = json_of(fast.result);
    t0 = Clock::now();
    (void)duplicates::find_similar_pairs(tracks);
    pairs_ms.push_back(ms_since(t0));
    if (literal) {
      t0 = Clock::now();
      auto slow = duplicates::bench_peer::literal_group(tracks);
      literal_ms.push_back(ms_since(t0));
      if (r == 0) literal_json = json_of(slow);
    }
  }
  std::printf("threads=%zu fast: %s; cpu %s; the similar-pair search alone: %s\n", scan::pool_thread_count(),
              show(stats(fast_ms)).c_str(), show(stats(fast_cpu)).c_str(), show(stats(pairs_ms)).c_str());
  if (literal) {
    const auto f = stats(fast_ms), l = stats(literal_ms);
    std::printf("literal (1 thread, -march=native): %s\n", show(l).c_str());
    std::printf("speed-up (medians): %.0fx; results %s (%zu bytes)\n", l.median / f.median,
                fast_json == literal_json ? "equal" : "DIFFER", fast_json.size());
    if (fast_json != literal_json) return 1;
  }
  return 0;
}

int make_library(const std::string& root, std::size_t n, bool generic, std::size_t copies) {
  std::mt19937_64 gen(7);
  records::LibraryCacheV2 cache;
  cache.last_scan = 1700000000000;
  stdfs::create_directories(stdfs::path(root) / "_data");
  const std::size_t per_group = copies == 0 ? 1 : (n + copies - 1) / copies;
  for (std::size_t i = 0; i < n; ++i) {
    // Pairs: "s<k>" in two folders. Generic: the same 12 names in every folder. Copies: copy k of
    // song g in a folder of its own, each with its own title.
    if (copies != 0) {
      const std::size_t g = i / per_group;
      auto t = make_track(root, i, "song" + std::to_string(g) + "/copy" + std::to_string(i), "song " + std::to_string(g));
      t.file_hash = hex16(g) + hex16(~g) + hex16(g * 31) + hex16(g * 17);
      t.acoust_id = hex16(g * 0x9e3779b97f4a7c15ULL);
      t.size = 4000000 + g;
      t.title = "Song " + std::to_string(g) + " (copy " + std::to_string(i) + ")";
      t.artist = "Artist";
      cache.tracks.push_back(std::move(t));
      continue;
    }
    const std::string folder = generic ? "album" + std::to_string(i / 12) : "side" + std::to_string(i % 2);
    const std::string stem = generic ? "Track " + std::to_string(i % 12 + 1) : "s" + std::to_string(i / 2);
    cache.tracks.push_back(make_track(root, i, folder, stem));
  }
  if (auto w = library_store::write_library_json(root, cache); !w) {
    std::fprintf(stderr, "%s\n", w.error().c_str());
    return 1;
  }
  acoustid::FingerprintCache fingerprints;
  fingerprints.last_updated = 1700000000000;
  std::size_t words = 0;
  std::vector<std::uint32_t> group_codes;
  for (std::size_t i = 0; i < cache.tracks.size(); ++i) {
    const auto& t = cache.tracks[i];
    // Copies of one file have the same codes.
    if (copies == 0 || i % per_group == 0) group_codes = random_codes(gen, code_count(gen));
    words += group_codes.size();
    fingerprints.fingerprints.push_back({t.abs_path, t.acoust_id, group_codes, 240.0, t.file_hash});
  }
  auto writer = fs::AtomicWriter::create(acoustid::fingerprint_cache_path(root));
  if (!writer) return 1;
  if (!acoustid::write_fingerprint_cache(fingerprints, [&](std::string_view s) { return writer->write(s); })) return 1;
  if (!writer->commit()) return 1;
  std::printf("library of %zu tracks at %s, %zu cached codes (%.1f MB as 32-bit words)\n", n, root.c_str(), words,
              static_cast<double>(words) * 4 / 1e6);
  return 0;
}

// Counts events and remembers when the stages began.
class CountingApp final : public host::App {
 public:
  bool emit(std::string_view, std::string payload) override {
    std::lock_guard<std::mutex> l(mutex);
    ++events;
    bytes += payload.size();
    const auto now = Clock::now();
    if (first == Clock::time_point{}) first = now;
    if (grouped == Clock::time_point{} && payload.find("\"phase\":\"calculating\"") != std::string::npos) grouped = now;
    if (relations_start == Clock::time_point{} && payload.find("正在计算第 1/") != std::string::npos) {
      relations_start = now;
    }
    if (payload.find("\"phase\":\"complete\"") != std::string::npos) {
      complete = now;
      if (grouped == Clock::time_point{}) grouped = now;
    }
    return true;
  }
  void* managed_state() override { return nullptr; }
  std::optional<std::string> pick_folder(std::string_view, const std::filesystem::path&) override {
    return std::nullopt;
  }
  std::string page_origin() const override { return {}; }
  std::mutex mutex;
  std::size_t events = 0, bytes = 0;
  Clock::time_point first{}, grouped{}, relations_start{}, complete{};
};

// A figure of /proc/self/status in KiB, such as "VmHWM:" (peak) or "VmRSS:" (resident now).
long status_kib(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0) kib = std::strtol(line + n, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return a == Clock::time_point{} || b == Clock::time_point{} ? 0.0 : std::chrono::duration<double, std::milli>(b - a).count();
}

// One check, in this process: "ms before grouping relations events payload reply peak_kib cpu_ms
// resident_kib", the last once the reply is gone (what the program keeps between checks).
int check_once(const std::string& root) {
  memory::fix_heap_thresholds();  // as the program sets them at start, for it to keep and give back alike
  auto* state = new main::AppState();  // like the program's: never destroyed
  if (auto s = main::set_library_root(*state, root); !s) return 1;
  CountingApp app;
  // The console trail goes nowhere: it is one line per file.
  std::FILE* out = fdopen(dup(1), "w");
  if (out == nullptr || !std::freopen("/dev/null", "w", stdout)) return 1;
  const auto start = Clock::now();
  const double cpu_start = cpu_ms();
  auto reply = duplicates::find_all_duplicates_with_progress(*state, host::AppHandle(&app));
  const double total = ms_since(start);
  std::fflush(stdout);
  if (!reply) {
    std::fprintf(stderr, "check failed: %s\n", reply.error().c_str());
    return 1;
  }
  const std::size_t reply_bytes = reply->size();
  const double cpu = cpu_ms() - cpu_start;
  const long peak = status_kib("VmHWM:");
  reply = {};
  std::fprintf(out, "%.1f %.1f %.1f %.1f %zu %zu %zu %ld %.1f %ld\n", total, ms_between(start, app.first),
               ms_between(app.first, app.grouped), ms_between(app.relations_start, app.complete), app.events, app.bytes,
               reply_bytes, peak, cpu, status_kib("VmRSS:"));
  std::fclose(out);
  return 0;
}

// The floor: both files read whole with plain read() calls into one buffer. "ms bytes".
int read_floor(const std::string& root) {
  constexpr std::size_t kBuffer = 1 << 20;
  auto buf = std::make_unique<char[]>(kBuffer);
  const auto start = Clock::now();
  std::uint64_t bytes = 0;
  for (const auto& p : {records::library_cache_file(root), acoustid::fingerprint_cache_path(root)}) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    ssize_t n;
    while ((n = ::read(fd, buf.get(), kBuffer)) > 0) bytes += static_cast<std::uint64_t>(n);
    ::close(fd);
    if (n < 0) return 1;
  }
  std::printf("%.1f %llu\n", ms_since(start), static_cast<unsigned long long>(bytes));
  return 0;
}

int code_words(const std::string& root) {
  std::size_t words = 0;
  auto counted = acoustid::for_each_fingerprint_entry(root, [&](acoustid::FingerprintData& e) { words += e.fingerprint.size(); });
  if (!counted) {
    std::fprintf(stderr, "no fingerprints.json: %s\n", counted.error().c_str());
    return 1;
  }
  std::printf("%zu\n", words);
  return 0;
}

// Runs `program` (this one by default) with `args` in a process of its own and answers the line it
// printed.
std::string run_child(const std::vector<std::string>& args, const std::string& program = "/proc/self/exe") {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv{const_cast<char*>("bench_duplicates")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s %s failed: %s\n", args[0].c_str(), args[1].c_str(), out.c_str());
    std::exit(1);
  }
  return out;
}

// What one side's check-once runs gave.
struct CheckRuns {
  std::vector<double> ms, cpu, before, grouping, relations, peak_mb, resident_mb;
  std::size_t events = 0, payload = 0, reply = 0;

  void add(const std::string& line) {
    double t = 0, b = 0, g = 0, r = 0, c = 0;
    long peak = 0, resident = 0;
    if (std::sscanf(line.c_str(), "%lf %lf %lf %lf %zu %zu %zu %ld %lf %ld", &t, &b, &g, &r, &events, &payload, &reply,
                    &peak, &c, &resident) != 10) {
      std::fprintf(stderr, "check-once printed \"%s\": not a build of this benchmark\n", line.c_str());
      std::exit(1);
    }
    ms.push_back(t);
    cpu.push_back(c);
    before.push_back(b);
    grouping.push_back(g);
    relations.push_back(r);
    peak_mb.push_back(static_cast<double>(peak) * 1024 / 1e6);
    resident_mb.push_back(static_cast<double>(resident) * 1024 / 1e6);
  }

  void print(const char* name, const Stats& floor, double raw_mb) const {
    const Stats c = stats(ms), m = stats(peak_mb), rest = stats(resident_mb);
    std::printf("%s\n", name);
    std::printf("  whole check:                      %s = %.2fx the floor (medians; worst %.2fx)\n", show(c).c_str(),
                c.median / floor.median, c.max / floor.min);
    std::printf("  CPU time of the check (all threads): %s\n", show(stats(cpu)).c_str());
    std::printf("  before grouping (reading the files) %s; grouping %s; relations step %s\n", show(stats(before)).c_str(),
                show(stats(grouping)).c_str(), show(stats(relations)).c_str());
    std::printf("  events %zu (%.1f MB of payload); reply %.1f MB\n", events, static_cast<double>(payload) / 1e6,
                static_cast<double>(reply) / 1e6);
    std::printf("  peak memory (VmHWM): median %.0f MB (min %.0f, max %.0f) = %.2fx the raw codes (worst %.2fx)\n",
                m.median, m.min, m.max, m.median / raw_mb, m.max / raw_mb);
    std::printf("  resident once the check and its reply are gone (VmRSS): median %.0f MB (min %.0f, max %.0f)\n",
                rest.median, rest.min, rest.max);
  }
};

int check(const std::string& root, int repeat, const std::vector<std::string>& against) {
  const double raw_mb = static_cast<double>(std::stoull(run_child({"code-words", root}))) * 4 / 1e6;
  (void)run_child({"read-floor", root});  // the page cache holds both files from here on
  const std::size_t sides = 2 + against.size();
  std::vector<double> floor_ms;
  CheckRuns ours;
  std::vector<CheckRuns> theirs(against.size());
  std::uint64_t bytes = 0;
  for (int r = 0; r < repeat; ++r) {
    // Interleaved, each side first in turn, so that none always runs on a cooler machine.
    for (std::size_t k = 0; k < sides; ++k) {
      const std::size_t side = (k + static_cast<std::size_t>(r)) % sides;
      if (side == 0) {
        double ms = 0;
        unsigned long long b = 0;
        std::sscanf(run_child({"read-floor", root}).c_str(), "%lf %llu", &ms, &b);
        floor_ms.push_back(ms);
        bytes = b;
      } else if (side == 1) {
        ours.add(run_child({"check-once", root}));
      } else {
        theirs[side - 2].add(run_child({"check-once", root}, against[side - 2]));
      }
    }
  }
  const Stats f = stats(floor_ms);
  std::printf("files %.1f MB, raw codes %.1f MB, %d runs each, interleaved\n", static_cast<double>(bytes) / 1e6, raw_mb,
              repeat);
  std::printf("read floor (read() of both files): %s\n", show(f).c_str());
  ours.print("this build", f, raw_mb);
  for (std::size_t k = 0; k < against.size(); ++k) theirs[k].print(fmt::format("against {}", against[k]).c_str(), f, raw_mb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto flag = [&](std::string_view name) { return std::find(args.begin(), args.end(), name) != args.end(); };
  auto option = [&](std::string_view name, std::size_t fallback) {
    auto it = std::find(args.begin(), args.end(), name);
    return it != args.end() && it + 1 != args.end() ? static_cast<std::size_t>(std::stoull(*(it + 1))) : fallback;
  };
  if (args.size() >= 2 && args[0] == "grouping") {
    return grouping(std::stoull(args[1]), flag("--literal"), static_cast<int>(option("--repeat", 3)), option("--threads", 0));
  }
  if (args.size() >= 3 && args[0] == "make-library") {
    return make_library(args[1], std::stoull(args[2]), flag("--generic"), option("--copies", 0));
  }
  if (args.size() >= 2 && args[0] == "check") {
    std::vector<std::string> against;
    for (std::size_t k = 2; k + 1 < args.size(); ++k) {
      if (args[k] == "--against") against.push_back(args[k + 1]);
    }
    return check(args[1], static_cast<int>(option("--repeat", 5)), against);
  }
  if (args.size() >= 2 && args[0] == "check-once") return check_once(args[1]);
  if (args.size() >= 2 && args[0] == "read-floor") return read_floor(args[1]);
  if (args.size() >= 2 && args[0] == "code-words") {
    if (option("--threads", 0) != 0) scan::scan_testing::set_pool_threads(option("--threads", 0));
    return code_words(args[1]);
  }
  std::fprintf(stderr, "usage: see the header of bench_duplicates.cpp\n");
  return 2;
}
