// Moves tracks of a library one command at a time, as the page's batch move does, and says so on
// standard output after each answer; the kill test ends it at a random moment.
// Usage: move_child <library root> <target folder> <file>... ; "--pause" among the files waits for the
// background fold of what came before.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "library_edit/move_track.hpp"
#include "main/app_state.hpp"
#include "main/library_root.hpp"

int main(int argc, char** argv) {
  using namespace audiary;
  if (argc < 3) {
    std::fprintf(stderr, "usage: move_child <library root> <target folder> <file>...\n");
    return 2;
  }
  // Never destroyed, as in the program: a kill can come at any moment. Held in a static so the leak
  // checker of the sanitizer build sees it as reachable.
  static auto* state = new main::AppState();
  if (!main::set_library_root(*state, argv[1])) return 3;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--pause") {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    auto moved = library_edit::move_track_to_directory(*state, arg, argv[2]);
    if (!moved) {
      std::fprintf(stderr, "move failed: %s\n", moved.error().c_str());
      return 1;
    }
    std::printf("moved %s\n", moved->rel_path.c_str());
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return 0;
}
