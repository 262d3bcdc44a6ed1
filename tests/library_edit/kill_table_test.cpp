// A command killed at each of its steps: a tag edit (in place and outgrowing the padding), a rename
// and a batch deletion with its tag merge, each run in a child process that kills itself (SIGKILL)
// when it reaches the step. After a new start of the library, library.json lists exactly the audio
// files on disk with what each one holds (size, time, content hash, the texts of its tag), every file
// still there finds its own user tags under its entry's id, a deleted copy's tags are with the copy
// that stays, nothing a cut-off write left lies beside the files, and the user's files that only
// look like such leftovers are all still there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "edit_library.hpp"
#include "library_edit/pending_change.hpp"
#include "library_edit/tag_state.hpp"
#include "library_edit/track_files.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"
#include "main/library_root.hpp"
#include "scan/cache_commands.hpp"
#include "scan/scan.hpp"
#include "scan/scan_paths.hpp"
#include "scan/tags/read_tags.hpp"
#include "scan/walk.hpp"
#include "support/child_process.hpp"

namespace audiary::library_edit {
namespace {

using namespace testing;

const bool open_step_added = (main::add_library_open_step(&settle_pending_changes), true);

enum class Command { retitle_in_place, retitle_outgrowing, rename, batch_delete };

struct Row {
  Command command;
  const char* step;  // the child's name of it; "none" lets the command finish
  std::size_t index = 0;
};

const std::string kLongTitle(20'000, 'L');
constexpr int kCopies = 6;

// The user's own files that only look like what a cut-off tag write leaves: no open, scan, tag write
// or kill may take them. One lies beside the file whose tag outgrows its padding.
const std::map<std::string, std::string> kLookalikes = {
    {"My Song.mp3.audiary.tmp.12345", "the user's notes"},
    {"sub/notes.txt.audiary.tmp.7", "more of them"},
    {"a0.mp3.audiary.tmp.99999.3", "a draft"},
    {"a1.mp3.audiary.tmp.4242", "user text"},
    {"A/one.mp3.audiary.tmp.1", "beside the edited file"},
};

// A scanned library: A/one.mp3 (with A/one.lrc beside it), A/two.flac, and for the batch a kept
// copy K/keep.mp3 and its copies D/copy <i>.mp3. Every track carries a tag named after its path.
struct Library {
  EditLibrary lib{true};
  stdfs::path bin = lib.base() / "bin";
  std::map<std::string, std::string> id_of;  // relPath before the command -> track id

  Library() {
    for (const auto& [rel, text] : kLookalikes) lib.write(lib / rel, text);
    lib.clip("mp3", "A/one.mp3");
    lib.write(lib / "A/one.lrc", "[00:00.00]la");
    lib.clip("flac", "A/two.flac");
    lib.clip("mp3", "K/keep.mp3");
    for (int i = 0; i < kCopies; ++i) lib.clip("mp3", "D/copy " + std::to_string(i) + ".mp3");
    // Tags with room to spare, so that a short title fits in place.
    for (const char* rel : {"A/one.mp3", "A/two.flac"}) {
      const std::string answer = lib.call("update_track_metadata", {{"absPath", (lib / rel).string()}, {"title", "Old"}});
      if (answer.starts_with("!")) throw std::runtime_error(answer);
    }
    stdfs::create_directories(bin);
    id_of = lib.scan_and_tag_each_track();
  }

  std::vector<std::string> child_args(const Row& row) const {
    std::vector<std::string> a = {KILL_CHILD_PATH, lib.root().native(), row.step, std::to_string(row.index)};
    const std::string one = (lib / "A/one.mp3").native();
    switch (row.command) {
      case Command::retitle_in_place:
        a.insert(a.end(), {"edit", (lib / "A/two.flac").native(), "New"});
        break;
      case Command::retitle_outgrowing:
        a.insert(a.end(), {"edit", one, kLongTitle});
        break;
      case Command::rename:
        a.insert(a.end(), {"edit", one, kLongTitle, "renamed"});
        break;
      case Command::batch_delete:
        a.insert(a.end(), {"batch", bin.native(), id_of.at("K/keep.mp3")});
        for (int i = 0; i < kCopies; ++i) a.push_back((lib / ("D/copy " + std::to_string(i) + ".mp3")).native());
        break;
    }
    return a;
  }
};

// Where the file now at `rel` was before the command.
std::string origin_of(const std::string& rel) {
  return rel == "A/renamed.mp3" ? "A/one.mp3" : rel;
}

// What a new start finds wrong, one line per fault; empty when the records are true.
std::vector<std::string> faults_after_start(const Library& l) {
  std::vector<std::string> faults;
  const stdfs::path& root = l.lib.root();
  library_store::for_tests::forget_all();
  main::AppState fresh;
  if (auto s = main::set_library_root(fresh, root.native()); !s) return {"set root: " + s.error()};
  auto cache = scan::load_library_cache(root.native());
  if (!cache || !*cache) return {"no library: " + (cache ? std::string("null") : cache.error())};
  auto tag_state = read_tag_state(root.native());
  if (!tag_state || !*tag_state) return {"no tag state"};
  const Assignments& tags = (*tag_state)->assignments;

  std::set<std::string> on_disk;
  for (const auto& f : scan::walk_audio_files(root, {}).files) on_disk.insert(scan::relative_path(root, f));
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string rel = scan::relative_path(root, e.path());
    if (auto user = kLookalikes.find(rel); user != kLookalikes.end()) {
      if (slurp(e.path()) != user->second) faults.push_back("the user's file changed: " + rel);
    } else if (scan::is_tag_write_temp(e.path().filename().native())) {
      faults.push_back("left beside: " + rel);
    }
  }
  for (const auto& [rel, text] : kLookalikes)
    if (!stdfs::exists(root / rel)) faults.push_back("the user's file went: " + rel);

  std::set<std::string> listed;
  for (const auto& t : (*cache)->tracks) {
    listed.insert(t.rel_path);
    const stdfs::path file = root / t.rel_path;
    if (!on_disk.contains(t.rel_path)) {
      faults.push_back("listed, not on disk: " + t.rel_path);
      continue;
    }
    struct stat st {};
    ::stat(file.c_str(), &st);
    const scan::TrackTags held = scan::read_track_tags(file);
    auto differs = [&](const char* what, const auto& listed_value, const auto& disk_value) {
      if (listed_value != disk_value) faults.push_back(t.rel_path + ": " + what + " listed differs from the file's");
    };
    differs("size", t.size, static_cast<std::uint64_t>(st.st_size));
    differs("time", t.last_modified, file_time_to_epoch_ms(st.st_mtim));
    differs("content hash", t.file_hash, records::compute_file_hash(file).value_or(""));
    differs("title", t.title, held.title);
    differs("artist", t.artist, held.artist);
    differs("album", t.album, held.album);
    const std::string origin = origin_of(t.rel_path);
    if (t.id != l.id_of.at(origin)) faults.push_back(t.rel_path + ": id changed");
    // Its own tags, wherever it now lies.
    auto own = tags.find(t.id);
    if (own == tags.end() || std::find(own->second.begin(), own->second.end(), "tag " + origin) == own->second.end())
      faults.push_back(t.rel_path + ": lost its own tags");
  }
  for (const auto& rel : on_disk)
    if (!listed.contains(rel)) faults.push_back("on disk, not listed: " + rel);

  // Each copy that went handed its tags to the kept copy and left none behind.
  const auto& keep = tags.find(l.id_of.at("K/keep.mp3"));
  for (int i = 0; i < kCopies; ++i) {
    const std::string rel = "D/copy " + std::to_string(i) + ".mp3";
    if (on_disk.contains(rel)) continue;
    if (keep == tags.end() || std::find(keep->second.begin(), keep->second.end(), "tag " + rel) == keep->second.end())
      faults.push_back(rel + ": went, its tags are not with the kept copy");
    if (tags.contains(l.id_of.at(rel))) faults.push_back(rel + ": went, its tags stayed under its id");
  }
  return faults;
}

std::string describe(const Row& row) {
  const char* names[] = {"retitle in place", "retitle outgrowing", "rename", "batch delete"};
  return std::string(names[static_cast<int>(row.command)]) + " at " + row.step + " #" + std::to_string(row.index);
}

TEST(KillTable, AfterAKillAtAnyStepANewStartListsWhatTheDiskHoldsWithEveryFilesOwnTags) {
  using enum Command;
  const std::vector<Row> rows = {
      {retitle_in_place, "edit.noted"},
      {retitle_in_place, "tag.before_in_place_write"},
      {retitle_in_place, "tag.after_in_place_write"},
      {retitle_in_place, "edit.tag_written"},
      {retitle_in_place, "edit.entry_recorded"},
      {retitle_in_place, "edit.applied"},
      {retitle_in_place, "none"},
      {retitle_outgrowing, "edit.noted"},
      {retitle_outgrowing, "tag.before_replace"},
      {retitle_outgrowing, "tag.after_replace"},
      {retitle_outgrowing, "edit.tag_written"},
      {retitle_outgrowing, "edit.entry_recorded"},
      {retitle_outgrowing, "edit.applied"},
      {retitle_outgrowing, "none"},
      {rename, "edit.noted"},
      {rename, "tag.after_replace"},
      {rename, "edit.tag_written"},
      {rename, "edit.entry_recorded"},
      {rename, "edit.audio_renamed"},
      {rename, "edit.applied"},
      {rename, "none"},
      {batch_delete, "batch.noted"},
      {batch_delete, "batch.trashed", 0},
      {batch_delete, "batch.trashed", 3},
      {batch_delete, "batch.trashed", kCopies - 1},
      {batch_delete, "batch.dropped"},
      {batch_delete, "batch.tags_written"},
      {batch_delete, "none"},
  };
  int wrong = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(describe(row));
    Library l;
    const stdfs::path out = l.lib.base() / "child.out", err = l.lib.base() / "child.err";
    const pid_t pid = test_support::spawn_child(l.child_args(row), out, err);
    ASSERT_GT(pid, 0);
    const int status = test_support::wait_for_child(pid);
    const bool finish = std::string_view(row.step) == "none";
    // Every row is hit: the child died at its step, or finished when asked to.
    if (finish) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << slurp(err);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the step was not reached (status " << status << "): " << slurp(err);
    }
    const auto faults = faults_after_start(l);
    std::ostringstream seen;
    for (const auto& f : faults) seen << "\n  " << f;
    EXPECT_TRUE(faults.empty()) << "after a new start:" << seen.str();
    if (!faults.empty()) ++wrong;
  }
  RecordProperty("rows_with_wrong_records", std::to_string(wrong) + " of " + std::to_string(rows.size()));
  std::printf("rows with wrong records after a new start: %d of %zu\n", wrong, rows.size());
}

// A batch deletion of copies that each have a lyric file, killed right before each of its moves to
// the trash in turn: a copy the kill left on disk keeps its lyric file beside it, and the records
// after a new start are true.
TEST(KillTable, AKillMidBatchDeleteTakesNoLyricFileOfACopyThatStays) {
  constexpr std::size_t kMoves = 2 * kCopies;  // each copy and its lyric file
  int wrong = 0;
  for (std::size_t move = 0; move < kMoves; ++move) {
    SCOPED_TRACE("killed before move " + std::to_string(move));
    Library l;
    for (int i = 0; i < kCopies; ++i)
      l.lib.write(l.lib / ("D/copy " + std::to_string(i) + ".lrc"), "[00:00.00]" + std::to_string(i));
    const Row row{Command::batch_delete, "batch.trash_call", move};
    const pid_t pid = test_support::spawn_child(l.child_args(row), l.lib.base() / "child.out", l.lib.base() / "child.err");
    ASSERT_GT(pid, 0);
    const int status = test_support::wait_for_child(pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the move was not reached (status " << status << "): " << slurp(l.lib.base() / "child.err");
    std::vector<std::string> faults = faults_after_start(l);
    for (int i = 0; i < kCopies; ++i) {
      const std::string stem = "D/copy " + std::to_string(i);
      if (stdfs::exists(l.lib / (stem + ".mp3")) && !stdfs::exists(l.lib / (stem + ".lrc")))
        faults.push_back(stem + ".mp3 stays, its lyric file went");
    }
    std::ostringstream seen;
    for (const auto& f : faults) seen << "\n  " << f;
    EXPECT_TRUE(faults.empty()) << "after the kill:" << seen.str();
    if (!faults.empty()) ++wrong;
  }
  std::printf("kills mid batch that took a staying copy's lyric file or left wrong records: %d of %zu\n", wrong, kMoves);
}

// A command whose note cannot be written (the disk takes no more bytes) is refused with that text
// before it touches any file: every file of the library stays as it was, nothing goes to the trash,
// and a new start finds the records true.
TEST(KillTable, ACommandWhoseNoteCannotBeWrittenTouchesNoFile) {
  using enum Command;
  for (const Command command : {retitle_in_place, rename, batch_delete}) {
    const Row row{command, "none"};
    SCOPED_TRACE(describe(row));
    Library l;
    auto files = [&] {
      std::map<std::string, std::string> out;
      for (const auto& e : stdfs::recursive_directory_iterator(l.lib.root())) {
        const std::string rel = scan::relative_path(l.lib.root(), e.path());
        if (e.is_regular_file() && !rel.starts_with("_data/")) out[rel] = slurp(e.path());
      }
      return out;
    };
    const auto before = files();
    const stdfs::path out = l.lib.base() / "child.out", err = l.lib.base() / "child.err";
    ::setenv("KILL_CHILD_FILE_SIZE_LIMIT", "16", 1);
    ::setenv("LC_ALL", "C", 1);
    const pid_t pid = test_support::spawn_child(l.child_args(row), out, err);
    ::unsetenv("KILL_CHILD_FILE_SIZE_LIMIT");
    ASSERT_GT(pid, 0);
    const int status = test_support::wait_for_child(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << ": " << slurp(out);
    EXPECT_NE(slurp(err).find("write pending note failed: File too large (os error 27)"), std::string::npos) << slurp(err);
    EXPECT_TRUE(files() == before) << "a file of the library changed";
    EXPECT_EQ(listing(l.bin), "");
    const auto faults = faults_after_start(l);
    std::ostringstream seen;
    for (const auto& f : faults) seen << "\n  " << f;
    EXPECT_TRUE(faults.empty()) << "after a new start:" << seen.str();
  }
}

}  // namespace
}  // namespace audiary::library_edit
