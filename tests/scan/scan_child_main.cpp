// Runs one scan in a process of its own and prints its outcome as JSON on standard output:
//   scan_child <root> [--threads N] [--fast-clock]
// --fast-clock makes the acoustic pass's five seconds between checkpoints pass in five milliseconds.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json/writer.hpp"
#include "scan/scan.hpp"

namespace {

std::int64_t fast_clock() { return audiary::clock::monotonic_ms() * 1000; }

}  // namespace

int main(int argc, char** argv) {
  using namespace audiary;
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_child <root> [--threads N] [--fast-clock]\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      scan::scan_testing::set_pool_threads(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--fast-clock") {
      scan::scan_testing::monotonic_ms = &fast_clock;
    }
  }
  auto outcome = scan::scan_library(argv[1], nullptr);

  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ok");
  w.boolean(outcome.has_value());
  if (!outcome) {
    w.key("error");
    w.string(outcome.error());
  } else {
    w.key("totalFound");
    w.u64(outcome->total_found);
    w.key("added");
    w.u64(outcome->added);
    w.key("modified");
    w.u64(outcome->modified);
    w.key("removed");
    w.u64(outcome->removed);
    std::string tracks = "[";
    for (std::size_t i = 0; i < outcome->tracks.size(); ++i) {
      if (i != 0) tracks += ',';
      if (!records::write_track_v2_json(outcome->tracks[i], tracks)) return 3;
    }
    tracks += ']';
    w.key("tracks");
    w.raw(tracks);
    w.key("failures");
    w.begin_array();
    for (const auto& f : outcome->failures) {
      w.begin_array();
      w.string(f.path);
      w.string(f.message);
      w.end_array();
    }
    w.end_array();
  }
  w.end_object();
  if (!w.ok()) return 3;
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}
