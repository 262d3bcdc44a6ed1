// The journal's replay by itself: journals of a few records applied to the entries a.mp3, b.mp3 and
// c.mp3 (each titled by its path), with the files that a check of a last change finds named per case.
#include "library_store/journal_replay.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "library_records/content_hash.hpp"
#include "library_store/journal_format.hpp"
#include "support/temp_dir.hpp"

namespace audiary::library_store {
namespace {

namespace stdfs = std::filesystem;
using records::TrackV2;

// A fixed digest that every header here is made with and that replay_journal is given; a header
// made from another digest (64 'e') reads as a journal of another file, and nothing applies.
const std::string kDigest(64, 'd');

// Builds a track whose id comes from its path, so a record made for the same path finds it again
// after a rename.
TrackV2 entry(const std::string& rel, const std::string& title) {
  TrackV2 t;
  t.id = records::compute_track_id(rel);
  t.name = rel;
  t.rel_path = rel;
  // The abs_path lies outside the test root, so summary accepts it either left as made or rebuilt
  // from the root by the replay.
  t.abs_path = "/somewhere/else/" + rel;
  t.file_hash = "hash " + rel;
  t.title = title;
  t.source = "scanned";
  return t;
}

// The entry that lay at `from` (a, b or c: its id stays), now at `to` and titled `title`.
std::string put(const std::string& from, const std::string& to, const std::string& title) {
  // The entry keeps the id computed from `from`; only name and rel_path move to `to`, which is
  // what a rename record carries.
  TrackV2 e = entry(from, title);
  e.rel_path = e.name = to;
  // value() throws if the line could not be made, which fails the test instead of writing an empty
  // record.
  return put_line(from, e, 1, 2).value();
}
std::string drop(const std::string& rel) { return drop_line(rel).value(); }
// A cancel names a record by the id read back from its line, so identical lines share one id; the
// cases show each cancel voiding the latest record with that id still live.
std::string cancel(const std::string& line) { return cancel_line(record_id_of_line(line)); }
// The line with one byte of its body changed: its checksum no longer matches.
std::string damaged(std::string line) {
  // Flipping the low bit of byte 20 keeps the length and the line break, so only the checksum can
  // reveal the change; the line must be longer than 20 bytes.
  line[20] ^= 0x01;
  return line;
}

// "relPath=title|..." in the entries' order, with "@" where an absPath was not made from the root.
std::string summary(const std::vector<TrackV2>& tracks, const stdfs::path& root) {
  std::string out;
  for (const auto& t : tracks) {
    out += (out.empty() ? "" : "|") + t.rel_path + "=" + t.title.value_or("?");
    // An abs_path matching neither the root-based form nor the one entry made gets "@", flagging a
    // replay that wrote some other path.
    if (t.abs_path != (root / t.rel_path).native() && t.abs_path != "/somewhere/else/" + t.rel_path)
      out += "@";
  }
  return out;
}

TEST(JournalReplay, RecordsApplyAsTheirCommandsLeftThem) {
  const std::string retitle_a = put("a.mp3", "a.mp3", "x");
  const std::string retitle_a_again = put("a.mp3", "a.mp3", "y");
  const std::string header = header_line(kDigest);
  struct Case {
    const char* what;
    std::string journal;
    std::set<std::string> files;  // the paths where the check of a last change finds its file
    std::string want;
    // These defaults are never relied on: every case spells out its header and torn flags.
    bool header = true, torn = false;
    // Counts whole records read, cancels and left-out records included: the case with five records
    // applies only three of them.
    std::size_t records;
  };
  // The summary of the three entries as entry made them, expected whenever no record applies.
  const std::string untouched = "a.mp3=a.mp3|b.mp3=b.mp3|c.mp3=c.mp3";
  const Case cases[] = {
      {"a change applies to the first entry at its path",
       header + retitle_a,
       {"a.mp3"},
       "a.mp3=x|b.mp3=b.mp3|c.mp3=c.mp3",
       true,
       false,
       1},
      {"a last change whose file is not where it says is not applied",
       header + retitle_a,
       {},
       untouched,
       true,
       false,
       1},
      {"a rename applies where the file now is",
       header + put("a.mp3", "d.mp3", "a.mp3"),
       {"d.mp3"},
       "d.mp3=a.mp3|b.mp3=b.mp3|c.mp3=c.mp3",
       true,
       false,
       1},
      {"a rename whose file never got there is not applied",
       header + put("a.mp3", "d.mp3", "a.mp3"),
       {},
       untouched,
       true,
       false,
       1},
      {"a change followed by one from its new path was made",
       header + put("a.mp3", "d.mp3", "a.mp3") + put("d.mp3", "e.mp3", "a.mp3"),
       {},
       "d.mp3=a.mp3|b.mp3=b.mp3|c.mp3=c.mp3",
       true,
       false,
       2},
      {"both changes of a rename made twice",
       header + put("a.mp3", "d.mp3", "a.mp3") + put("d.mp3", "e.mp3", "a.mp3"),
       {"e.mp3"},
       "e.mp3=a.mp3|b.mp3=b.mp3|c.mp3=c.mp3",
       true,
       false,
       2},
      {"a change of another path does not make a change the last one's predecessor",
       header + put("a.mp3", "d.mp3", "a.mp3") + put("b.mp3", "b.mp3", "y"),
       {"b.mp3"},
       "a.mp3=a.mp3|b.mp3=y|c.mp3=c.mp3",
       true,
       false,
       2},
      {"a cancel voids its record",
       header + retitle_a + cancel(retitle_a),
       {"a.mp3"},
       untouched,
       true,
       false,
       2},
      {"a cancel voids the latest of repeated records",
       header + retitle_a + retitle_a_again + retitle_a + cancel(retitle_a),
       {"a.mp3"},
       "a.mp3=y|b.mp3=b.mp3|c.mp3=c.mp3",
       true,
       false,
       4},
      {"a cancel before its record voids nothing",
       header + cancel(retitle_a) + retitle_a,
       {"a.mp3"},
       "a.mp3=x|b.mp3=b.mp3|c.mp3=c.mp3",
       true,
       false,
       2},
      {"two cancels void two repeated records",
       header + retitle_a + retitle_a + cancel(retitle_a) + cancel(retitle_a),
       {"a.mp3"},
       untouched,
       true,
       false,
       4},
      {"a drop removes the entry, and a later change of its path finds none",
       header + drop("b.mp3") + put("b.mp3", "b.mp3", "y"),
       {"b.mp3"},
       "a.mp3=a.mp3|c.mp3=c.mp3",
       true,
       false,
       2},
      {"records naming no file of the library are left out, the ones around them apply",
       header + retitle_a + put("../out.mp3", "../out.mp3", "o") + put("b.mp3", "_data/library.json", "b") +
           drop("/c.mp3") + drop("c.mp3"),
       {"a.mp3", "../out.mp3", "_data/library.json"},
       "a.mp3=x|b.mp3=b.mp3",
       true,
       false,
       5},
      {"a record cut short ends the journal",
       header + retitle_a + put("b.mp3", "b.mp3", "y").substr(0, 40),
       {"a.mp3", "b.mp3"},
       "a.mp3=x|b.mp3=b.mp3|c.mp3=c.mp3",
       true,
       true,
       1},
      {"a damaged record ends the journal",
       header + retitle_a + damaged(put("b.mp3", "b.mp3", "y")) + drop("c.mp3"),
       {"a.mp3", "b.mp3"},
       "a.mp3=x|b.mp3=b.mp3|c.mp3=c.mp3",
       true,
       true,
       1},
      {"a second header ends the journal",
       header + retitle_a + header + drop("c.mp3"),
       {"a.mp3"},
       "a.mp3=x|b.mp3=b.mp3|c.mp3=c.mp3",
       true,
       true,
       1},
      {"a journal of another file changes nothing",
       header_line(std::string(64, 'e')) + retitle_a,
       {"a.mp3"},
       untouched,
       false,
       false,
       0},
      {"a damaged header changes nothing", damaged(header) + retitle_a, {"a.mp3"}, untouched, false, true, 0},
      {"a journal without a header changes nothing", retitle_a, {"a.mp3"}, untouched, false, true, 0},
      {"an empty journal", "", {}, untouched, false, false, 0},
      {"a header alone", header, {}, untouched, true, false, 0},
  };
  // One temporary root serves every case; the journal is truncated and rewritten at the start of
  // each.
  test_support::TempDir dir;
  const stdfs::path root = dir.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path journal = root / "journal";
    // Written in binary so the bytes on disk are exactly the case's journal, cut or damaged lines
    // included.
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << c.journal;
    const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The tracks are rebuilt for each case because replay_journal changes them in place.
    std::vector<TrackV2> tracks = {entry("a.mp3", "a.mp3"), entry("b.mp3", "b.mp3"), entry("c.mp3", "c.mp3")};
    // The callback answers the check of a last change from c.files, looked up by the rel_path of
    // the record's entry, so a rename counts only if its new path is listed.
    const ReplayOutcome out = replay_journal(
        fd, kDigest, root, tracks, [&](const Record& rec) { return c.files.contains(rec.entry.rel_path); });
    ::close(fd);
    EXPECT_EQ(summary(tracks, root), c.want);
    EXPECT_EQ(out.header, c.header);
    EXPECT_EQ(out.torn, c.torn);
    EXPECT_EQ(out.records, c.records);
    // Even a torn or damaged journal leaves read_error empty: a bad record ends the journal, it is
    // not a failure to read.
    EXPECT_EQ(out.read_error, "");
    if (c.header) {
      // The bytes of the whole records: what a journal that keeps them holds after its header.
      std::size_t end = header.size();
      // Skips past c.records line breaks after the header. In "a record cut short", records is 1,
      // so end stops just after retitle_a and record_bytes equals retitle_a.size(), leaving out
      // the 40 torn bytes.
      for (std::size_t k = 0; k < c.records; ++k) end = c.journal.find('\n', end) + 1;
      EXPECT_EQ(out.record_bytes, end - header.size());
    }
  }
}

}  // namespace
}  // namespace audiary::library_store
