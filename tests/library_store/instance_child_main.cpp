// Another instance of the program on one library, for the tests of what two processes do to it.
// Usage:
//   instance_child edit <root> <first> <count>  waits until its standard input ends, then retitles the
//                                               tracks t<first>..t<first+count-1> one change at a time
//                                               ("edited <n>") with the background fold running, and
//                                               prints the number of each change acknowledged
//   instance_child hold <root>                  changes t00000 and stops inside the change, the owner's
//                                               locks held, once it has printed "held"
//   instance_child load <root>                  loads the library: "<tracks> <peak resident KiB>"
//   instance_child try <root>                   reads the library ("read <tracks>"), then tries to retitle
//                                               t00000, to drop t00001 and to fold the journal, printing
//                                               "change ", "drop " and "flush " with "ok" or the failure
//   instance_child exit <root>                  returns from main, and retitles t00000 ("at exit") and
//                                               folds the journal while exit() runs the destructors;
//                                               prints "changed" or the failure
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"
#include "scan/cache_commands.hpp"

namespace {

using namespace audiary;

long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::string track(std::size_t i) { return fmt::format("t{:05}.mp3", i); }

// Uses the library from a destructor that exit() runs after those of the objects the library's own
// files made: this file is linked first, so its objects are made first and destroyed last.
struct ChangeAtExit {
  const std::filesystem::path* root = nullptr;
  ~ChangeAtExit() {
    if (root == nullptr) return;
    auto u = library_store::update_library_entry(*root, track(0), *root / track(0),
                                                 [](records::TrackV2& e) { e.title = "at exit"; });
    auto f = library_store::flush_library_file(*root);
    if (u && u->index && f)
      std::printf("changed\n");
    else
      std::printf("failed: %s\n", !u ? u.error().c_str() : !f ? f.error().c_str() : "no entry");
    std::fflush(stdout);
  }
} change_at_exit;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::filesystem::path root = argv[2];
  if (mode == "edit" && argc == 5) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    // A fold after every quiet moment, so that folds and appends of both instances interleave.
    library_store::for_tests::set_quiet_ms(1);
    const std::size_t first = std::strtoul(argv[3], nullptr, 10), count = std::strtoul(argv[4], nullptr, 10);
    for (std::size_t i = first; i < first + count; ++i) {
      auto u = library_store::update_library_entry(root, track(i), root / track(i), [&](records::TrackV2& e) {
        e.title = fmt::format("edited {}", i);
      });
      if (u && u->index) std::printf("%zu\n", i);
      std::fflush(stdout);
    }
    // Whatever the background fold has not done yet stays in the journal, as after a kill.
    std::_Exit(0);
  }
  if (mode == "hold") {
    auto u = library_store::update_library_entry(
        root, track(0), root / track(0), [](records::TrackV2& e) { e.title = "held"; },
        []() -> std::expected<void, std::string> {
          std::printf("held\n");
          std::fflush(stdout);
          for (;;) ::pause();
        });
    return u ? 0 : 1;
  }
  if (mode == "try") {
    auto c = scan::load_library_cache(root.native());
    if (!c || !*c)
      std::printf("read %s\n", c ? "no library" : c.error().c_str());
    else
      std::printf("read %zu\n", (*c)->tracks.size());
    auto u = library_store::update_library_entry(root, track(0), root / track(0),
                                                 [](records::TrackV2& e) { e.title = "tried"; });
    std::printf("change %s\n", u ? (u->index ? "ok" : "no entry") : u.error().c_str());
    auto d = library_store::drop_library_entries(root, {track(1)});
    std::printf("drop %s\n", d ? (*d == 1 ? "ok" : "no entry") : d.error().c_str());
    auto f = library_store::flush_library_file(root);
    std::printf("flush %s\n", f ? "ok" : f.error().c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (mode == "exit") {
    // The library is used once now, so that its objects exist before exit() begins.
    auto c = scan::load_library_cache(root.native());
    if (!c || !*c) return 1;
    change_at_exit.root = new std::filesystem::path(root);
    return 0;
  }
  if (mode == "load") {
    auto c = scan::load_library_cache(root.native());
    if (!c || !*c) return std::fprintf(stderr, "%s\n", c ? "no library" : c.error().c_str()), 1;
    std::printf("%zu %ld\n", (*c)->tracks.size(), peak_kib());
    return 0;
  }
  return 2;
}
