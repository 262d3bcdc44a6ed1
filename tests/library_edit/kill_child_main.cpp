// Runs one command on a library as the program does and kills itself (SIGKILL) when the command
// reaches the named step, so that the kill table hits every step it names.
// Usage:
//   kill_child <root> <step> <index> edit <file> <title or -> [<file name>]
//   kill_child <root> <step> <index> batch <bin folder> <kept track id> <file>...
// <step> is one of the names below, or "none" to let the command finish; <index> is the file of a
// batch whose step it is (0 otherwise), or for "batch.trash_call" the number of the move to the trash
// about to be made (counted from 0, lyric files too). A batch moves its files and their lyric files
// into <bin folder> instead of the trash and merges the tags of every file into the kept track.
// With KILL_CHILD_FILE_SIZE_LIMIT set, no file can grow beyond that many bytes (RLIMIT_FSIZE), as on
// a disk that takes no more.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duplicates/commands.hpp"
#include "library_edit/metadata_edit.hpp"
#include "library_edit/pending_change.hpp"
#include "main/app_state.hpp"
#include "main/library_root.hpp"
#include "scan/tags/deferred_stream.hpp"

namespace {

using namespace audiary;

std::string kill_at;
std::size_t kill_index = 0;

void reached(std::string_view step, std::size_t index = 0) {
  if (step == kill_at && index == kill_index) ::raise(SIGKILL);
}

const char* name_of(library_edit::metadata_testing::Step s) {
  using enum library_edit::metadata_testing::Step;
  switch (s) {
    case noted: return "edit.noted";
    case tag_written: return "edit.tag_written";
    case entry_recorded: return "edit.entry_recorded";
    case audio_renamed: return "edit.audio_renamed";
    case applied: return "edit.applied";
  }
  return "";
}

const char* name_of(scan::tag_commit_testing::Step s) {
  using enum scan::tag_commit_testing::Step;
  switch (s) {
    case before_in_place_write: return "tag.before_in_place_write";
    case after_in_place_write: return "tag.after_in_place_write";
    case before_replace: return "tag.before_replace";
    case after_replace: return "tag.after_replace";
  }
  return "";
}

const char* name_of(duplicates::duplicates_testing::BatchStep s) {
  using enum duplicates::duplicates_testing::BatchStep;
  switch (s) {
    case noted: return "batch.noted";
    case trashed: return "batch.trashed";
    case dropped: return "batch.dropped";
    case tags_written: return "batch.tags_written";
  }
  return "";
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// The file size limit of KILL_CHILD_FILE_SIZE_LIMIT while the command runs; lifted again for its
// answer to be written.
struct FileSizeLimit {
  bool set = false;
  FileSizeLimit() {
    const char* limit = std::getenv("KILL_CHILD_FILE_SIZE_LIMIT");
    if (limit == nullptr) return;
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    const rlimit r{std::strtoul(limit, nullptr, 10), RLIM_INFINITY};
    set = ::setrlimit(RLIMIT_FSIZE, &r) == 0;
  }
  ~FileSizeLimit() {
    const rlimit r{RLIM_INFINITY, RLIM_INFINITY};
    if (set) ::setrlimit(RLIMIT_FSIZE, &r);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return fail("usage: kill_child <root> <step> <index> edit|batch ...");
  const std::vector<std::string> args(argv, argv + argc);
  kill_at = args[2];
  kill_index = std::strtoul(args[3].c_str(), nullptr, 10);
  // As the program starts: never destroyed, the open steps in place before the root is stored.
  static auto* state = new main::AppState();
  main::add_library_open_step(&library_edit::settle_pending_changes);
  if (auto s = main::set_library_root(*state, args[1]); !s) return fail(s.error());

  library_edit::metadata_testing::at = [](auto s) { reached(name_of(s)); };
  scan::tag_commit_testing::at = [](auto s) { reached(name_of(s)); };
  duplicates::duplicates_testing::batch_step = [](auto s, std::size_t i) { reached(name_of(s), i); };

  if (args[4] == "edit") {
    library_edit::MetadataEdit edit;
    edit.abs_path = args[5];
    if (argc > 6 && args[6] != "-") edit.tags.title = args[6];
    if (argc > 7) edit.file_name = args[7];
    std::optional<FileSizeLimit> limit(std::in_place);
    auto t = library_edit::update_track_metadata(*state, edit);
    limit.reset();
    if (!t) return fail(t.error());
    std::printf("%s\n", t->id.c_str());
    return 0;
  }
  if (args[4] == "batch" && argc > 7) {
    const std::filesystem::path bin = args[5];
    static std::size_t trash_calls = 0;
    duplicates::duplicates_testing::move_to_trash = [&](const std::filesystem::path& p) -> std::expected<void, std::string> {
      reached("batch.trash_call", trash_calls++);
      std::error_code ec;
      std::filesystem::rename(p, bin / p.filename(), ec);
      if (ec) return std::unexpected(ec.message());
      return {};
    };
    duplicates::BatchDeleteRequest request;
    request.library_root = args[1];
    request.delete_lyrics = true;
    request.merge_tags_for.emplace();
    for (std::size_t i = 7; i < args.size(); ++i) {
      request.abs_paths.push_back(args[i]);
      request.merge_tags_for->emplace_back(args[i], args[6]);
    }
    std::optional<FileSizeLimit> limit(std::in_place);
    auto r = duplicates::batch_delete_tracks(*state, request);
    limit.reset();
    if (!r) return fail(r.error());
    std::printf("%s\n", r->c_str());
    return 0;
  }
  return fail("unknown command " + args[4]);
}
