// A tag write never damages the audio: a tag that fits is written in place, one that outgrows its
// space takes a new file renamed over the old, so a kill at any moment leaves the old file or the new.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "edit_library.hpp"
#include "library_edit/pending_change.hpp"
#include "library_edit/tag_write.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_json.hpp"
#include "scan/scan.hpp"
#include "scan/scan_paths.hpp"
#include "scan/tags/deferred_stream.hpp"
#include "scan/tags/read_tags.hpp"
#include "scan/walk.hpp"
#include "support/child_process.hpp"

namespace audiary::library_edit {
namespace {

using test_support::TempDir;
using namespace testing;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The MD5 of the audio packets of each file as the demuxer finds them, whatever the tags around them;
// one line each.
std::string audio_digests(const stdfs::path& a, const stdfs::path& b) {
  return run("ffmpeg -hide_banner -v error -i '" + a.native() + "' -i '" + b.native() +
             "' -map 0:a -c copy -f md5 - -map 1:a -c copy -f md5 - 2>&1");
}

// Where the audio frames of a FLAC file start: after its metadata blocks.
std::uint64_t flac_frames_offset(std::ifstream& in) {
  std::uint64_t at = 4;  // "fLaC"
  for (;;) {
    unsigned char h[4] = {};
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(h), 4)) return 0;
    at += 4 + ((std::uint64_t{h[1]} << 16) | (std::uint64_t{h[2]} << 8) | h[3]);
    if ((h[0] & 0x80) != 0) return at;
  }
}

// Whether two FLAC files hold the same audio frames, byte for byte.
bool same_frames(const stdfs::path& a, const stdfs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  const std::uint64_t oa = flac_frames_offset(fa), ob = flac_frames_offset(fb);
  if (oa == 0 || ob == 0 || stdfs::file_size(a) - oa != stdfs::file_size(b) - ob) return false;
  fa.seekg(static_cast<std::streamoff>(oa));
  fb.seekg(static_cast<std::streamoff>(ob));
  static std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
      return false;
  }
  return true;
}

ino_t inode(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

mode_t mode_bits(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::expected<void, std::string> write_title(const stdfs::path& p, const std::string& title) {
  auto file = scan::open_tagged_file(p, scan::TagFileAccess::read_write);
  if (!file) return std::unexpected(file.error().text);
  return write_track_tags(std::move(*file), p, TagEdits{title, std::nullopt, std::nullopt});
}

std::string long_title(std::size_t n, char fill) {
  std::string t = "Long ";
  t.resize(n, fill);
  return t;
}

// A process id that no process has: a child that has ended and been reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A folder of its own for the big files, made a library (an empty library.json), so that a command's
// note names what its writes make there.
struct NotedFolder {
  TempDir dir;
  stdfs::path root = stdfs::canonical(dir.path());
  NotedFolder() {
    stdfs::create_directories(root / "_data");
    if (!library_store::write_library_json(root, records::LibraryCacheV2{}))
      throw std::runtime_error("library.json");
  }
  stdfs::path operator/(const std::string& name) const { return root / name; }
  // Writes the tag as an edit does: noted first, each temporary named in the note as it is made.
  std::expected<void, std::string> noted_write(const stdfs::path& p, const std::string& title,
                                               const std::function<void()>& ready) const {
    auto pending = PendingChange::note(root, {{p.filename().native(), true, std::nullopt, std::nullopt}});
    if (!pending) return std::unexpected(pending.error());
    auto file = scan::open_tagged_file(p, scan::TagFileAccess::read_write);
    if (!file) return std::unexpected(file.error().text);
    ready();
    auto written = write_track_tags(std::move(*file), p, TagEdits{title, std::nullopt, std::nullopt},
                                    [&](const stdfs::path& temp, const struct stat& made) { return pending->name_temp(temp, made); });
    if (written) pending->finish();
    return written;
  }
  // What lies beside `file` after the next open settled the note of a killed command: nothing but the
  // data folder, or an empty temporary that a kill made the instant before the note could name it,
  // which proves nothing and stays.
  std::string left_beside(const std::string& file) const {
    settle_pending_changes(root);
    std::string out;
    for (const auto& e : stdfs::directory_iterator(root)) {
      const std::string name = e.path().filename().native();
      if (name == file || name == "_data" || (scan::is_tag_write_temp(name) && stdfs::file_size(e.path()) == 0)) continue;
      out += (out.empty() ? "" : "|") + name;
    }
    return out;
  }
};

// Runs `work` in a child process and, unless `kill_after` is negative, SIGKILLs the child that long
// after `work` called its `ready` (the moment the step under test begins). Answers the time from ready
// to the child's end.
std::chrono::microseconds run_child(const std::function<bool(const std::function<void()>& ready)>& work,
                                    std::chrono::microseconds kill_after, int* status) {
  int fds[2];
  if (::pipe(fds) != 0) return std::chrono::microseconds(-1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const bool ok = work([&] {
      const char ready = 'r';
      if (::write(fds[1], &ready, 1) != 1) ::_exit(2);
    });
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);  // a child that ends before it is ready ends the wait
  char c;
  const bool ready = ::read(fds[0], &c, 1) == 1;
  const auto began = std::chrono::steady_clock::now();
  ::close(fds[0]);
  if (ready && kill_after.count() >= 0) {
    std::this_thread::sleep_for(kill_after);
    ::kill(pid, SIGKILL);
  }
  ::waitpid(pid, status, 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
}

TEST(TagWriteAtomic, EveryFormatKeepsItsAudioAndTakesANewFileOnlyWhenTheTagOutgrowsItsSpace) {
  struct Case {
    const char* ext;
    bool fits_in_place;  // a slightly longer title after a first tag stays within its padding
  };
  // Ogg pages hold no padding: any change of the comment's length moves the pages after it.
  const Case cases[] = {{"mp3", true},  {"aac", true},  {"wav", true},  {"aiff", true},
                        {"flac", true}, {"ogg", false}, {"opus", false}, {"m4a", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EditLibrary lib;
    const auto p = lib.clip(c.ext, std::string("a.") + c.ext);
    const auto original = lib.clip(c.ext, lib.base() / (std::string("original.") + c.ext));
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);

    ASSERT_TRUE(write_title(p, "First"));
    const ino_t tagged = inode(p);
    ASSERT_TRUE(write_title(p, "First, a bit longer"));
    EXPECT_EQ(inode(p) == tagged, c.fits_in_place);
    EXPECT_EQ(scan::read_track_tags(p).title, "First, a bit longer");

    const ino_t before = inode(p);
    const std::string grown = long_title(300'000, 'x');
    ASSERT_TRUE(write_title(p, grown));
    EXPECT_NE(inode(p), before);  // a new file took the old one's name
    EXPECT_EQ(scan::read_track_tags(p).title, grown);
    const std::string digests = audio_digests(original, p);
    const auto newline = digests.find('\n');
    ASSERT_TRUE(digests.starts_with("MD5=") && newline != std::string::npos) << digests;
    EXPECT_EQ(digests.substr(newline + 1), digests.substr(0, newline + 1));
    EXPECT_EQ(mode_bits(p), 0640u);
    EXPECT_EQ(listing(lib.root()), std::string("a.") + c.ext);
  }
}

// A file named like a cut-off tag write's temporary proves nothing by its name: the next write of its
// file, the scan and the next open leave every one of them, whoever's pid it names. Only a temporary
// that a killed write named in its command's note goes at the next open, and only while it is the very
// file that was made, beside a file the note names, and no live writer holds it.
TEST(TagWriteAtomic, OnlyATemporaryNamedInTheNoteOfAKilledCommandGoes) {
  EditLibrary lib;
  const auto p = lib.clip("flac", "a.flac");
  lib.clip("flac", "sub/b.flac");
  ASSERT_TRUE(scan::scan_library(lib.root().native(), nullptr));
  const std::string dead = std::to_string(dead_pid()), self = std::to_string(::getpid());
  // Named by a process that is gone, by this one, by pid 1, and names no writer gives.
  for (const auto& name : {"a.flac.audiary.tmp." + dead, "a.flac.audiary.tmp." + dead + ".3", std::string("a.flac.audiary.tmp.1"),
                           "a.flac.audiary.tmp." + self, "sub/b.flac.audiary.tmp." + dead, std::string("a.flac.audiary.tmp.x"),
                           std::string("a.flac.audiary.tmp.")})
    stdfs::copy_file(p, lib / name);
  const std::string kept = listing(lib.root()), kept_sub = listing(lib / "sub");
  ASSERT_TRUE(write_title(p, "Fits"));  // in place
  EXPECT_EQ(listing(lib.root()), kept);

  // An edit of a.flac, in a process of its own, killed once its new file is written beside it.
  const stdfs::path out = lib.base() / "child.out", err = lib.base() / "child.err";
  const pid_t pid = test_support::spawn_child(
      {KILL_CHILD_PATH, lib.root().native(), "tag.before_replace", "0", "edit", p.native(), long_title(20'000, 'y')},
      out, err);
  ASSERT_GT(pid, 0);
  const int status = test_support::wait_for_child(pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status << ": " << slurp(err);
  ASSERT_NE(listing(lib.root()), kept) << "the killed write left nothing beside the file";
  settle_pending_changes(lib.root());  // as the next open does
  EXPECT_EQ(listing(lib.root()), kept);

  ASSERT_TRUE(write_title(p, long_title(300'000, 'x')));  // outgrowing: a new file beside it first
  EXPECT_EQ(listing(lib.root()), kept);
  EXPECT_EQ(scan::collect_audio_files(lib.root()).files.size(), 2u);
  EXPECT_EQ(listing(lib.root()), kept);
  EXPECT_EQ(listing(lib / "sub"), kept_sub);

  // Notes as a hostile data folder may hold them: a lookalike goes only where every proof holds.
  const std::string name = "a.flac.audiary.tmp." + dead;
  struct stat st {};
  ASSERT_EQ(::stat((lib / name).c_str(), &st), 0);
  const fs::UniqueFd folder(::open(lib.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto held = fs::create_held_file(folder.get(), "a.flac.audiary.tmp." + self + ".2", 0600);
  ASSERT_TRUE(held);
  struct stat held_st {};
  ASSERT_EQ(::fstat(held->get(), &held_st), 0);
  auto line = [](const std::string& rel, const struct stat& id, std::uint64_t ino_offset = 0) {
    return "\n[\"" + rel + "\"," + std::to_string(id.st_dev) + "," + std::to_string(id.st_ino + ino_offset) + "]";
  };
  const std::string names_a = R"([["a.flac",false,null,null]])";
  const struct {
    const char* what;
    std::string note;
    bool goes;
  } notes[] = {
      {"beside no file the note names", R"([["sub/b.flac",false,null,null]])" + line(name, st), false},
      {"another file than the one made", names_a + line(name, st, 1), false},
      {"held by a live writer", names_a + line("a.flac.audiary.tmp." + self + ".2", held_st), false},
      {"a line cut short", names_a + line(name, st).substr(0, 20), false},
      {"the very file made, beside its file", names_a + line(name, st), true},
  };
  for (const auto& n : notes) {
    SCOPED_TRACE(n.what);
    const std::string before = listing(lib.root());
    lib.write(lib / "_data/pending-1-1.json", n.note);
    settle_pending_changes(lib.root());
    EXPECT_FALSE(stdfs::exists(lib / "_data/pending-1-1.json"));
    EXPECT_EQ(stdfs::exists(lib / name), !n.goes);
    EXPECT_EQ(listing(lib.root()).size(), before.size() - (n.goes ? name.size() + 1 : 0));
  }

  EXPECT_TRUE(scan::is_tag_write_temp("x.mp3.audiary.tmp.12"));
  EXPECT_TRUE(scan::is_tag_write_temp("x.mp3.audiary.tmp.12.50"));
  EXPECT_FALSE(scan::is_tag_write_temp("x.audiary.tmp.12.mp3"));
  EXPECT_FALSE(scan::is_tag_write_temp(".audiary.tmp.12"));
}

// A child process writes a tag that outgrows its padding into a large FLAC file and is killed at a
// random moment of the write. Every time the audio frames are those of the original, byte for byte,
// and the tag is the old one or the new one.
TEST(TagWriteAtomic, KilledAtRandomMomentsOfAnOutgrowingWriteTheAudioIsIntact) {
  NotedFolder dir;
  const auto p = dir / "big.flac";
  const std::string made = run("ffmpeg -hide_banner -v error -y -f lavfi -i anoisesrc=d=300:c=white:r=44100:a=0.5 "
                               "-ac 2 -c:a flac -compression_level 0 -map_metadata -1 '" + p.native() + "' 2>&1");
  ASSERT_TRUE(stdfs::exists(p)) << made;
  ASSERT_GT(stdfs::file_size(p), 30'000'000u);
  ASSERT_TRUE(write_title(p, "Old"));
  TempDir keep;
  const auto original = keep / "original.flac";
  stdfs::copy_file(p, original);

  // Each write is longer than the last by more than any padding, so each one outgrows.
  int length = 100'000;
  auto run_write = [&](const std::string& title, std::chrono::microseconds kill_after, int* status) {
    return run_child(
        [&](const std::function<void()>& ready) { return dir.noted_write(p, title, ready).has_value(); },
        kill_after, status);
  };

  // One whole write tells how long it takes here; the kills are spread over it.
  int status = 0;
  std::string current = long_title(static_cast<std::size_t>(length), 'a');
  const auto whole = run_write(current, std::chrono::microseconds(-1), &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(scan::read_track_tags(p).title, current);

  std::mt19937 gen(20261216);
  std::uniform_real_distribution<double> when(0.0, 1.5);
  int old_kept = 0, new_written = 0;
  for (int trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    length += 10'000;
    const std::string next = long_title(static_cast<std::size_t>(length), static_cast<char>('b' + trial % 20));
    const auto delay = std::chrono::microseconds(static_cast<long>(static_cast<double>(whole.count()) * when(gen)));
    run_write(next, delay, &status);

    ASSERT_TRUE(same_frames(p, original)) << "the audio frames changed";
    const auto title = scan::read_track_tags(p).title;
    ASSERT_TRUE(title == current || title == next) << "title of " << (title ? title->size() : 0) << " characters";
    (title == next ? new_written : old_kept) += 1;
    current = *title;
    // The next open removed what the killed write left.
    EXPECT_EQ(dir.left_beside("big.flac"), "");
  }
  RecordProperty("outcomes", std::to_string(old_kept) + " old, " + std::to_string(new_written) + " new");
  ASSERT_TRUE(write_title(p, "Done"));
  EXPECT_EQ(dir.left_beside("big.flac"), "");
  EXPECT_TRUE(same_frames(p, original));
}

// A child process removes the zero run of a large MP3 file and is killed at a random moment of the
// repair. Every time the file is there under its own name, whole, as it was or repaired; what the kill
// left beside it is no track, and a backup left as a second name of the file goes at its next repair.
TEST(TagWriteAtomic, KilledAtRandomMomentsOfTheZeroGapRepairTheFileKeepsItsName) {
  NotedFolder dir;
  const auto p = dir / "big.mp3";
  std::string head("ID3\x04\x00\x00\x00\x00\x00\x1E", 10);
  head += std::string(30, 'T');
  std::string frames;
  std::mt19937_64 gen(20261216);
  constexpr std::size_t kFrame = 417, kFrames = 80'000;  // about 33 MB of 128 kbit/s frames
  frames.resize(kFrame * kFrames);
  for (std::size_t at = 0; at + 8 <= frames.size(); at += 8) {
    const std::uint64_t r = gen();
    std::memcpy(frames.data() + at, &r, 8);
  }
  for (std::size_t at = 0; at < frames.size(); at += kFrame) std::memcpy(frames.data() + at, "\xFF\xFB\x90\x64", 4);
  const std::string original = head + std::string(4096, '\0') + frames;
  const std::string repaired = head + frames;
  auto restore = [&] { std::ofstream(p, std::ios::binary | std::ios::trunc) << original; };
  restore();

  // Killed `kill_after` into the repair, or by itself right before step `kill_at`.
  auto run_repair = [&](std::chrono::microseconds kill_after, int* status,
                        std::optional<tag_write_testing::RepairStep> kill_at = std::nullopt) {
    return run_child(
        [&](const std::function<void()>& ready) {
          if (kill_at) {
            tag_write_testing::fail_step = [&](tag_write_testing::RepairStep s) {
              if (s == *kill_at) ::raise(SIGKILL);
              return false;
            };
          }
          auto pending = PendingChange::note(dir.root, {{"big.mp3", true, std::nullopt, std::nullopt}});
          if (!pending) return false;
          ready();
          strip_id3_zero_gap(p, [&](const stdfs::path& temp, const struct stat& made) { return pending->name_temp(temp, made); });
          pending->finish();
          return true;
        },
        kill_after, status);
  };
  int status = 0;
  const auto whole = run_repair(std::chrono::microseconds(-1), &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(slurp(p), repaired);
  ASSERT_EQ(listing(dir.root), "_data|big.mp3");

  std::uniform_real_distribution<double> when(0.0, 1.3);
  int old_kept = 0, repairs = 0;
  std::string now = repaired;
  for (int trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    if (now == repaired) restore();  // the gap back, for the next repair to remove
    if (trial % 3 == 2) {
      // Every third kill lands right before a step, where a kill at a random moment rarely falls.
      using enum tag_write_testing::RepairStep;
      constexpr tag_write_testing::RepairStep steps[] = {create_temp,  copy_tail, sync_temp,   rename_to_backup,
                                                         link_backup, replace,   sync_folder, delete_backup};
      run_repair(std::chrono::microseconds(-1), &status, steps[trial / 3]);
    } else {
      const auto delay = std::chrono::microseconds(static_cast<long>(static_cast<double>(whole.count()) * when(gen)));
      run_repair(delay, &status);
    }

    now = slurp(p);
    ASSERT_TRUE(stdfs::exists(p)) << "no file under the track's name";
    ASSERT_TRUE(now == original || now == repaired) << "big.mp3 holds " << now.size() << " bytes";
    (now == repaired ? repairs : old_kept) += 1;
    // Of backups that are the file itself, only the one this kill left may remain.
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_LE(st.st_nlink, 2u);
    // What the kill left beside the file is no track, and its temporary goes at the next open.
    ASSERT_EQ(scan::collect_audio_files(dir.root).files.size(), 1u);
    const std::string left = dir.left_beside("big.mp3");
    EXPECT_EQ(left.find(".audiary.tmp."), std::string::npos) << left;
  }
  RecordProperty("outcomes", std::to_string(old_kept) + " as it was, " + std::to_string(repairs) + " repaired");
  RecordProperty("whole_repair_us", std::to_string(whole.count()));

  if (now == repaired) restore();
  run_repair(std::chrono::microseconds(-1), &status);
  EXPECT_EQ(slurp(p), repaired);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  // What may stay: backups of the original that a kill left after the copy took its place, and (as
  // left_beside allows) an empty temporary a kill made in the instant before its note named it.
  for (const auto& e : stdfs::directory_iterator(dir.root)) {
    const std::string name = e.path().filename().native();
    if (e.path() == p || name == "_data" || (scan::is_tag_write_temp(name) && stdfs::file_size(e.path()) == 0))
      continue;
    EXPECT_TRUE(e.path().filename().native().starts_with("big.mp3.bak")) << e.path();
    EXPECT_EQ(slurp(e.path()), original) << e.path();
  }
}

}  // namespace
}  // namespace audiary::library_edit
