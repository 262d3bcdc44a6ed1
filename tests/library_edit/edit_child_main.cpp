// Another instance of the program on one library, editing it as the page's commands do, for the tests
// of edits made in one instance while another one scans.
// Usage: edit_child <library root>. It reads commands from its standard input, one a line, fields
// separated by tabs, and answers each on standard output with a line "ok" or "error <text>":
//   rename <absPath> <new file name>   (without the extension)
//   move <absPath> <target folder>
//   trash <absPath>
//   retitle <absPath> <title>
// It ends when its input ends, leaving in the journal whatever its background fold has not done yet.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "library_edit/file_commands.hpp"
#include "library_edit/metadata_edit.hpp"
#include "library_edit/move_track.hpp"
#include "main/app_state.hpp"
#include "main/library_root.hpp"

namespace {

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const std::size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace audiary;
  if (argc != 2) {
    std::fprintf(stderr, "usage: edit_child <library root>\n");
    return 2;
  }
  // Never destroyed, as in the program. Held in a static so the leak checker sees it as reachable.
  static auto* state = new main::AppState();
  if (!main::set_library_root(*state, argv[1])) return 3;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto f = fields_of(line);
    std::expected<void, std::string> r;
    if (f[0] == "rename" && f.size() == 3) {
      library_edit::MetadataEdit m;
      m.abs_path = f[1];
      m.file_name = f[2];
      if (auto t = library_edit::update_track_metadata(*state, m); !t) r = std::unexpected(t.error());
    } else if (f[0] == "move" && f.size() == 3) {
      if (auto t = library_edit::move_track_to_directory(*state, f[1], f[2]); !t)
        r = std::unexpected(t.error());
    } else if (f[0] == "trash" && f.size() == 2) {
      r = library_edit::delete_track_to_trash(*state, f[1], false);
    } else if (f[0] == "retitle" && f.size() == 3) {
      library_edit::MetadataEdit m;
      m.abs_path = f[1];
      m.tags.title = f[2];
      if (auto t = library_edit::update_track_metadata(*state, m); !t) r = std::unexpected(t.error());
    } else {
      r = std::unexpected("unknown command: " + line);
    }
    std::printf("%s\n",
                r ? "ok" : ("error " + (r.error().empty() ? std::string("failed") : r.error())).c_str());
    std::fflush(stdout);
  }
  std::_Exit(0);
}
