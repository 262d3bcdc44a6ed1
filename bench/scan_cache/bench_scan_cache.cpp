// Load and save of a synthetic library.json with many tracks, each measured in a fresh process so
// that its peak resident memory (VmHWM) belongs to that one operation.
//
//   bench_scan_cache <scratch> [tracks] [runs]
//                                         generate the file in a new folder under scratch, run every
//                                         measurement
//   bench_scan_cache --one <mode> <root>  one measurement: dom | ordered-dom | load | save | reply-value |
//                                         reply-direct
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json/value.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_json.hpp"
#include "scan/cache_commands.hpp"

namespace stdfs = std::filesystem;
using namespace audiary;

namespace {

// Reads the VmHWM line of /proc/self/status, the process's peak resident memory in KiB; strtol
// skips the blanks after the six-byte prefix. Gives -1 when no such line is found.
long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Realistic records: Chinese names and tags, long absolute paths, finite durations of every kind.
records::LibraryCacheV2 synthetic(std::size_t n) {
  // The fixed seed 42 makes every run build the same library; rng() % 8 picks among the eight
  // artists and albums, % 6 among the six formats.
  static const char* artists[] = {"周杰伦", "王菲", "Radiohead", "陈奕迅", "Björk", "五月天", "邓丽君", "The Beatles"};
  static const char* albums[] = {"叶惠美", "唱游", "OK Computer", "U87", "Homogenic", "人生海海", "淡淡幽情", "Abbey Road"};
  static const char* formats[] = {"mp3", "flac", "m4a", "ogg", "wav", "opus"};
  std::mt19937_64 rng(42);
  records::LibraryCacheV2 c;
  c.version = 2;
  c.last_scan = 1700000000000;
  c.tracks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    records::TrackV2 t;
    const char* artist = artists[rng() % 8];
    const char* album = albums[rng() % 8];
    const char* format = formats[rng() % 6];
    // The index in the name keeps each name, and so each rel_path, distinct.
    t.name = "第" + std::to_string(i) + "首 歌曲 Track " + std::to_string(rng() % 100) + "." + format;
    t.rel_path = std::string(artist) + "/" + album + "/" + t.name;
    t.abs_path = "/home/user/音乐/Music Library/" + t.rel_path;
    t.id = records::compute_track_id(t.rel_path);
    // Sizes fall in 3,000,000 to 52,999,999 bytes; modification times in the 200,000,000,000 ms
    // after 1,500,000,000,000.
    t.size = 3'000'000 + rng() % 50'000'000;
    t.last_modified = 1'500'000'000'000 + rng() % 200'000'000'000;
    t.file_hash = t.id + t.id;
    t.acoust_id = t.id.substr(0, 16);
    // Whole milliseconds up to 599.999 s plus a fraction below 1000 / 3e6 (about 0.00033), so most
    // durations need many significant digits when written.
    t.duration = static_cast<double>(rng() % 600'000) / 1000.0 + static_cast<double>(rng() % 1000) / 3.0e6;
    t.format = format;
    t.title = "歌曲 " + std::to_string(i) + " (Live)";
    t.artist = artist;
    t.album = album;
    t.source = "scanned";
    t.version = 2;
    c.tracks.push_back(std::move(t));
  }
  return c;
}

// Runs one measurement and prints "mode ms before_kib peak_kib items" on stdout, the five fields
// measure() parses; returns 1 on failure and 2 on an unknown mode.
int one(const std::string& mode, const stdfs::path& root) {
  const auto file = root / "_data" / "library.json";
  // Taken before any work, so the pair of figures shows how far this operation raised the
  // process's peak.
  const long before = peak_kib();
  const auto start = std::chrono::steady_clock::now();
  std::size_t items = 0;
  if (mode == "load") {
    auto c = scan::load_library_cache(root.native());
    // Both an error and an empty result count as a failed load.
    if (!c || !*c) return std::fprintf(stderr, "load failed\n"), 1;
    items = (*c)->tracks.size();
  } else if (mode == "dom" || mode == "ordered-dom") {
    auto text = fs::read_text_file(file);
    if (!text) return std::fprintf(stderr, "read failed\n"), 1;
    if (mode == "dom") {
      // On a non-const value, operator[] on a missing "tracks" inserts null, whose size is 0.
      auto v = nlohmann::json::parse(*text);
      items = v["tracks"].size();
    } else {
      auto v = nlohmann::ordered_json::parse(*text);
      items = v["tracks"].size();
    }
  } else if (mode == "save" || mode == "reply-value" || mode == "reply-direct") {
    // The records come from the file, so that only the write is timed; memory is reported as the
    // peak before and after the write.
    auto c = scan::load_library_cache(root.native());
    if (!c || !*c) return std::fprintf(stderr, "load failed\n"), 1;
    // For the write modes the "before" figure is the peak after loading, so the write's own rise
    // can be read off.
    const long loaded = peak_kib();
    const auto t0 = std::chrono::steady_clock::now();
    if (mode == "save") {
      if (auto s = library_store::write_library_json(root, **c); !s) return std::fprintf(stderr, "%s\n", s.error().c_str()), 1;
    } else if (mode == "reply-value") {
      // The command's answer through an order-keeping value, encoded by the command interface's writer.
      auto text = json::to_compact(records::library_cache_to_value(**c));
      if (!text) return std::fprintf(stderr, "%s\n", text.error().c_str()), 1;
    } else {
      std::string text;
      if (auto s = records::write_library_cache_json(**c, text); !s)
        return std::fprintf(stderr, "%s\n", s.error().c_str()), 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Same five-field line as the read modes, but timed from t0, after the load.
    std::printf("%s %.1f %ld %ld %zu\n", mode.c_str(), ms, loaded, peak_kib(), (*c)->tracks.size());
    return 0;
  } else {
    return std::fprintf(stderr, "unknown mode %s\n", mode.c_str()), 2;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %.1f %ld %ld %zu\n", mode.c_str(), ms, before, peak_kib(), items);
  return 0;
}

struct Sample {
  double ms = 0;
  long before_kib = 0;
  long peak_kib = 0;
};

// Runs `--one mode root` in a fresh copy of this program, re-executed through /proc/self/exe, so
// the child's peak memory belongs to that one operation; the child's stdout goes into the pipe.
Sample measure(const std::string& mode, const stdfs::path& root) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl("/proc/self/exe", "bench_scan_cache", "--one", mode.c_str(), root.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; _Exit skips the forked copy's atexit handlers and stdio
    // flushing.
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
  Sample s;
  char name[32];
  std::size_t items = 0;
  // Any abnormal exit or output that is not exactly five fields ends the whole program; %31s keeps
  // the name within its 32-byte buffer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%31s %lf %ld %ld %zu", name, &s.ms, &s.before_kib, &s.peak_kib, &items) != 5) {
    std::fprintf(stderr, "measurement %s failed: %s\n", mode.c_str(), out.c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // The child's entry point, reached through measure().
  if (argc == 4 && std::strcmp(argv[1], "--one") == 0) return one(argv[2], argv[3]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_scan_cache <scratch folder> [tracks] [runs]\n");
    return 2;
  }
  // Defaults: 100,000 tracks and 5 runs per operation.
  const std::size_t tracks = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100'000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;

  stdfs::create_directories(argv[1]);
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the new folder's path.
  std::string tmpl = (stdfs::path(argv[1]) / "bench-cache-XXXXXX").native();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const stdfs::path root = tmpl;
  stdfs::create_directories(root / "_data");
  const auto file = root / "_data" / "library.json";
  // The generated records are written once here; every child reads this same file.
  if (auto s = library_store::write_library_json(root, synthetic(tracks)); !s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  const double file_mib = static_cast<double>(stdfs::file_size(file)) / (1024.0 * 1024.0);
  std::printf("library.json: %zu tracks, %.1f MiB; best of %d runs, each in its own process\n", tracks, file_mib, runs);
  std::printf("%-34s %10s %14s %12s\n", "operation", "time ms", "peak MiB", "x file");
  for (const char* mode : {"dom", "ordered-dom", "load", "save", "reply-value", "reply-direct"}) {
    // Keeps the least time and the greatest peak over the runs; before_kib is the last run's.
    Sample best{1e300, 0, 0};
    for (int i = 0; i < runs; ++i) {
      Sample s = measure(mode, root);
      best.ms = std::min(best.ms, s.ms);
      best.before_kib = s.before_kib;
      best.peak_kib = std::max(best.peak_kib, s.peak_kib);
    }
    const char* label = std::strcmp(mode, "dom") == 0           ? "nlohmann::json::parse (read+parse)"
                        : std::strcmp(mode, "ordered-dom") == 0 ? "ordered_json::parse (read+parse)"
                        : std::strcmp(mode, "load") == 0        ? "load_library_cache (read+parse)"
                        : std::strcmp(mode, "save") == 0        ? "write_library_json (records held)"
                        : std::strcmp(mode, "reply-value") == 0 ? "answer text via value form"
                                                                : "answer text via compact writer";
    const double peak_mib = static_cast<double>(best.peak_kib) / 1024.0;
    std::printf("%-34s %10.1f %14.1f %12.2f\n", label, best.ms, peak_mib, peak_mib / file_mib);
    // The extra row applies only to save, reply-value and reply-direct, whose "before" is the peak
    // after loading; strncmp on three bytes matches "dom".
    if (std::strcmp(mode, "load") != 0 && std::strncmp(mode, "dom", 3) != 0 && std::strcmp(mode, "ordered-dom") != 0) {
      std::printf("%-34s %10s %14.1f %12.2f\n", "  (peak before this step)", "",
                  static_cast<double>(best.before_kib) / 1024.0, static_cast<double>(best.before_kib) / 1024.0 / file_mib);
    }
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing at exit.
  stdfs::remove_all(root, ec);
  return 0;
}
