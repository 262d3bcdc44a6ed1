// The zero-gap repair of MP3 files, its faults, and when write_track_tags tries it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "edit_library.hpp"
#include "library_edit/tag_write.hpp"

namespace audiary::library_edit {
namespace {

using tag_write_testing::RepairStep;
using test_support::TempDir;
using namespace testing;

// ID3v2 sizes are syncsafe, seven bits per byte, so 30 fits in the last size byte alone: bytes 6
// to 9 read 0, 0, 0, 30, and the whole head is 10 + 30 = 40 bytes.
constexpr std::size_t kBody = 30;  // declared ID3v2 tag size

// Bytes 0 to 2 are "ID3", 3 the major version, 4 the revision, 5 the flags and 6 to 9 the size;
// the other tests below corrupt these bytes by index.
std::string id3_head() {
  std::string h("ID3\x04\x00\x00\x00\x00\x00", 9);
  h.push_back(static_cast<char>(kBody));
  h += std::string(kBody, 'T');
  return h;
}

// Four 417-byte chunks of 1,668 bytes in all, each opening with 0xFF 0xFB 0x90 0x64, so the first
// sync the repair looks for sits right after the gap.
std::string frames() {
  std::string f;
  for (int i = 0; i < 4; ++i) f += std::string("\xFF\xFB\x90\x64", 4) + std::string(413, '\0');
  return f;
}

void write(const stdfs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The cases pin the bounds: a run must exceed 1,024 zeros, and the sync's two bytes must both lie
// within 262,144 bytes after the tag. With 262,142 zeros, 0xFF and 0xFB sit at 262,142 and
// 262,143; with 262,143, the 0xFB falls outside.
TEST(StripId3ZeroGap, RemovesOnlyALongPureRunOfZerosBeforeTheFirstSync) {
  struct Case {
    const char* what;
    std::string gap;
    bool stripped;
  };
  std::string with_byte(2000, '\0');
  with_byte[700] = '\x01';
  std::string with_ff(2000, '\0');
  // 0xFF followed by 0x12 is no sync, yet it still breaks the pure run of zeros, so nothing is
  // removed.
  with_ff[900] = '\xFF';
  with_ff[901] = '\x12';
  const Case cases[] = {
      {"1,024 zeros", std::string(1024, '\0'), false},
      {"1,025 zeros", std::string(1025, '\0'), true},
      {"2,000 zeros", std::string(2000, '\0'), true},
      {"one non-zero byte", with_byte, false},
      {"0xFF 0x12 inside", with_ff, false},
      {"sync split across two reads", std::string(8191, '\0'), true},
      {"sync at the window's end", std::string(262'142, '\0'), true},
      {"sync byte past the window", std::string(262'143, '\0'), false},
      {"sync past the window", std::string(300'000, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto p = dir / "song.mp3";
    const std::string original = id3_head() + c.gap + frames();
    write(p, original);
    ::chmod(p.c_str(), 0640);
    strip_id3_zero_gap(p);
    EXPECT_EQ(slurp(p), c.stripped ? id3_head() + frames() : original);
    // A finished or declined repair leaves no temporary or backup beside the file.
    EXPECT_EQ(listing(dir.path()), "song.mp3");
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

TEST(StripId3ZeroGap, LeavesFilesWithoutAPlainHeaderAlone) {
  std::string big_size = id3_head();
  big_size[6] = '\x80';
  std::string past_end = id3_head();
  past_end[8] = '\x7F';  // declares a tag longer than the file
  // A changed magic, a size byte with its high bit set (not syncsafe), and a size of 0x7F << 7 +
  // 30 = 16,286 bytes against a 3,708-byte file.
  for (const std::string& head : {std::string("XD3") + id3_head().substr(3), big_size, past_end}) {
    TempDir dir;
    const auto p = dir / "song.mp3";
    const std::string original = head + std::string(2000, '\0') + frames();
    write(p, original);
    strip_id3_zero_gap(p);
    EXPECT_EQ(slurp(p), original);
  }
  TempDir dir;
  // Six bytes, shorter than the ten-byte header the repair must read.
  write(dir / "tiny.mp3", std::string("ID3\x04\0\0", 6));
  strip_id3_zero_gap(dir / "tiny.mp3");
  EXPECT_EQ(slurp(dir / "tiny.mp3"), std::string("ID3\x04\0\0", 6));
}

TEST(StripId3ZeroGap, TakenBackupNamesAreNeverReplaced) {
  TempDir dir;
  const auto p = dir / "song.mp3";
  write(p, id3_head() + std::string(2000, '\0') + frames());
  // With song.mp3.bak taken, the repair picks another backup name and removes it afterwards, so
  // only the two files remain.
  write(dir / "song.mp3.bak", "keep");
  strip_id3_zero_gap(p);
  EXPECT_EQ(slurp(p), id3_head() + frames());
  EXPECT_EQ(slurp(dir / "song.mp3.bak"), "keep");
  EXPECT_EQ(listing(dir.path()), "song.mp3|song.mp3.bak");

  // Every backup name taken: the repair gives up and leaves no temporary file.
  const std::string original = id3_head() + std::string(2000, '\0') + frames();
  write(p, original);
  // song.mp3.bak and song.mp3.bak.1 to .50 are all taken; 51 backups plus song.mp3 make the 52
  // entries checked below.
  for (int n = 1; n <= 50; ++n) write(dir / ("song.mp3.bak." + std::to_string(n)), "keep");
  strip_id3_zero_gap(p);
  EXPECT_EQ(slurp(p), original);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), {}), 52);
}

TEST(StripId3ZeroGap, EveryFailedStepKeepsTheAudio) {
  const std::string original = id3_head() + std::string(2000, '\0') + frames();
  const std::string repaired = id3_head() + frames();
  struct Case {
    std::vector<RepairStep> failing;
    bool repaired;
    const char* left;  // the folder afterwards
  };
  const Case cases[] = {
      {{RepairStep::open}, false, "song.mp3"},
      {{RepairStep::read_header}, false, "song.mp3"},
      {{RepairStep::search}, false, "song.mp3"},
      {{RepairStep::create_temp}, false, "song.mp3"},
      {{RepairStep::copy_head}, false, "song.mp3"},
      {{RepairStep::copy_tail}, false, "song.mp3"},
      {{RepairStep::sync_temp}, false, "song.mp3"},
      {{RepairStep::rename_to_backup}, false, "song.mp3"},
      {{RepairStep::replace}, false, "song.mp3"},
      // Once the copy stands in the file's place, the backup goes only after the folder is synced.
      {{RepairStep::sync_folder}, true, "song.mp3|song.mp3.bak"},
      {{RepairStep::delete_backup}, true, "song.mp3|song.mp3.bak"},
      // A file system without hard links: the synced copy replaces the file with no backup beside it.
      {{RepairStep::link_backup}, true, "song.mp3"},
      {{RepairStep::link_backup, RepairStep::sync_folder}, true, "song.mp3"},
      {{RepairStep::link_backup, RepairStep::replace}, false, "song.mp3"},
  };
  for (const auto& c : cases) {
    std::string failing;
    for (RepairStep s : c.failing) failing += std::to_string(static_cast<int>(s)) + " ";
    SCOPED_TRACE("failing steps " + failing);
    TempDir dir;
    const auto p = dir / "song.mp3";
    write(p, original);
    struct stat before;
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    // fail_step runs before each step; true makes that step fail. It also checks that at every
    // step the track's name holds a whole file.
    tag_write_testing::fail_step = [&](RepairStep s) {
      // A kill before any step finds the file whole under its own name.
      const std::string now = slurp(p);
      EXPECT_TRUE(now == original || now == repaired) << "before step " << static_cast<int>(s);
      return std::find(c.failing.begin(), c.failing.end(), s) != c.failing.end();
    };
    strip_id3_zero_gap(p);
    // fail_step is shared by every test, so it is cleared before the next case.
    tag_write_testing::fail_step = nullptr;
    EXPECT_EQ(slurp(p), c.repaired ? repaired : original);
    EXPECT_EQ(listing(dir.path()), c.left);
    struct stat after;
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    // The repaired file is a new inode and the backup keeps the old one, so the track's name never
    // shares its inode.
    EXPECT_EQ(after.st_nlink, 1u);
    // Only cases that fail after the replace leave song.mp3.bak, holding the original inode; the
    // inode check proves it was renamed or linked, not copied.
    if (std::string(c.left).ends_with(".bak")) {
      // The backup is the original file itself, no copy of it.
      struct stat backup;
      ASSERT_EQ(::stat((dir / "song.mp3.bak").c_str(), &backup), 0);
      EXPECT_EQ(backup.st_ino, before.st_ino);
      EXPECT_EQ(slurp(dir / "song.mp3.bak"), original);
    }
  }
}

// A kill between linking the backup and replacing the file leaves the backup as a second name of the
// file: that one goes at the next repair. A backup that is a file of its own is never deleted, even
// when it holds the same bytes.
TEST(StripId3ZeroGap, OnlyBackupsThatAreTheFileItselfGoAtTheNextRepair) {
  const std::string original = id3_head() + std::string(2000, '\0') + frames();
  TempDir dir;
  const auto p = dir / "song.mp3";
  write(p, original);
  // .bak and .bak.7 are second names of the track's inode and go; .bak.1 (same bytes, own inode),
  // .bak.2 and the symlink .bak.3 all stay.
  ASSERT_EQ(::link(p.c_str(), (dir / "song.mp3.bak").c_str()), 0);
  ASSERT_EQ(::link(p.c_str(), (dir / "song.mp3.bak.7").c_str()), 0);
  write(dir / "song.mp3.bak.1", original);
  write(dir / "song.mp3.bak.2", "keep");
  ASSERT_EQ(::symlink("song.mp3", (dir / "song.mp3.bak.3").c_str()), 0);
  strip_id3_zero_gap(p);
  EXPECT_EQ(slurp(p), id3_head() + frames());
  EXPECT_EQ(listing(dir.path()), "song.mp3|song.mp3.bak.1|song.mp3.bak.2|song.mp3.bak.3");
  EXPECT_EQ(slurp(dir / "song.mp3.bak.1"), original);
  EXPECT_EQ(slurp(dir / "song.mp3.bak.2"), "keep");
  EXPECT_TRUE(stdfs::is_symlink(dir / "song.mp3.bak.3"));

  // A file without a zero run to remove is no repair: its names stay as they are.
  const std::string plain = id3_head() + frames();
  write(dir / "other.mp3", plain);
  // other.mp3 has no gap, so the repair stops before it touches backups and the hard-linked name
  // survives.
  ASSERT_EQ(::link((dir / "other.mp3").c_str(), (dir / "other.mp3.bak").c_str()), 0);
  strip_id3_zero_gap(dir / "other.mp3");
  EXPECT_EQ(slurp(dir / "other.mp3.bak"), plain);
}

// The save callback runs once; only for an MPEG file whose error contains unknown_format_text,
// even inside a longer text, is the gap removed and the callback run again with second set. Any
// error left is returned prefixed with "save tag failed: ".
TEST(SaveWithMpegRepair, RetriesOnlyAnMpegFileWhoseFormatWasNotFound) {
  const std::string unknown(scan::unknown_format_text);
  struct Case {
    scan::AudioFileType type;
    std::string first, second;  // "" succeeds
    std::string want;           // "" succeeds
    int calls;
    bool stripped;
  };
  const Case cases[] = {
      {scan::AudioFileType::mpeg, "", "", "", 1, false},
      {scan::AudioFileType::mpeg, "x " + unknown, "", "", 2, true},
      {scan::AudioFileType::mpeg, unknown, "second " + unknown, "save tag failed: second " + unknown, 2, true},
      {scan::AudioFileType::mpeg, "disk full", "", "save tag failed: disk full", 1, false},
      {scan::AudioFileType::aac, unknown, "", "save tag failed: " + unknown, 1, false},
      {scan::AudioFileType::wav, unknown, "", "save tag failed: " + unknown, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    TempDir dir;
    const auto p = dir / "song.mp3";
    const std::string original = id3_head() + std::string(2000, '\0') + frames();
    write(p, original);
    int calls = 0;
    auto r = save_with_mpeg_repair(c.type, p, [&](bool second) -> std::expected<void, std::string> {
      // The flag is false on the first call and true only on the retry.
      EXPECT_EQ(second, calls == 1);
      ++calls;
      const std::string& e = second ? c.second : c.first;
      if (e.empty()) return {};
      return std::unexpected(e);
    });
    EXPECT_EQ(r ? std::string() : r.error(), c.want);
    EXPECT_EQ(calls, c.calls);
    // A retry always follows a removal, so the file on disk differs from the original exactly in
    // the cases that retried.
    EXPECT_EQ(slurp(p) == original, !c.stripped);
  }
}

}  // namespace
}  // namespace audiary::library_edit
