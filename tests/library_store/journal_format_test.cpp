// The journal's lines and the fold's timing by themselves, without an owner or a file: what a line
// must be to be read as a record, which relPaths a record may name, and when a journal is due to be
// folded.
#include "library_store/journal_format.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "log_entry.hpp"
#include "library_store/fold_schedule.hpp"

namespace audiary::library_store {
namespace {

using records::TrackV2;

using log_tests::log_entry;

// Strips one trailing line break, since parse_line is handed a line without it and refuses one
// that still carries it; a line with no break comes back unchanged.
std::string without_break(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// A line with one byte at `at` changed.
std::string flipped(std::string line, std::size_t at) {
  // Toggling the lowest bit always changes the byte, e.g. '3' (0x33) becomes '2' (0x32), and keeps
  // the line's length; `at` must lie inside the line, as operator[] does not check it.
  line[at] ^= 0x01;
  return line;
}

// What a parsed line says: "none", or its kind and what it carries.
std::string said(const std::optional<Record>& rec) {
  if (!rec) return "none";
  switch (rec->kind) {
    case Record::Kind::header:
      return "header " + rec->digest;
    case Record::Kind::put:
      // A put shows the key it was recorded under beside the entry's own relPath, so a move shows
      // both, then the title ("?" when it has none) and the file's device and inode.
      return "put " + rec->rel_path + " -> " + rec->entry.rel_path + " (" + rec->entry.title.value_or("?") + ") " +
             std::to_string(rec->dev) + "/" + std::to_string(rec->ino);
    case Record::Kind::drop:
      return "drop " + rec->rel_path;
    case Record::Kind::cancel:
      return "cancel " + rec->cancelled_id;
  }
  // Reached only by a kind outside the four enumerators.
  return "?";
}

TEST(JournalFormat, ALineIsARecordOnlyWhenWholeAndItsChecksumMatches) {
  const std::string digest(64, 'a');
  TrackV2 moved = log_entry("a.mp3", "Title");
  moved.rel_path = moved.name = "sub/b.mp3";
  // The put is recorded under "a.mp3" while its entry names "sub/b.mp3", so the summary below
  // shows both; value() throws if put_line refuses it.
  const std::string put = without_break(put_line("a.mp3", moved, 7, 9).value());
  const std::string drop = without_break(drop_line("dir/c.mp3").value());
  // The id a cancel names is taken from the put's own line, so the cancel case checks that such an
  // id reads back unchanged.
  const std::string cancel_id(record_id_of_line(put));
  struct Case {
    const char* what;
    std::string line;
    std::string want;
  };
  // Lines are a 16-character checksum, one space, then the body from offset 17; the damaged cases
  // cut and splice at those offsets, and the bad-JSON cases go through line_of, which gives a body
  // a matching checksum.
  const Case cases[] = {
      {"a header", without_break(header_line(digest)), "header " + digest},
      {"a put", put, "put a.mp3 -> sub/b.mp3 (Title) 7/9"},
      {"a drop", drop, "drop dir/c.mp3"},
      {"a cancel", without_break(cancel_line(cancel_id)), "cancel " + cancel_id},
      {"a relPath holding an escaped U+0000 is read (is_library_rel_path refuses it)",
       without_break(line_of("D\"a\\u0000b\"")), std::string("drop a") + '\0' + "b"},
      // Damaged.
      {"one byte of the body changed", flipped(put, 30), "none"},
      {"one digit of the checksum changed", flipped(put, 3), "none"},
      {"no space after the checksum", put.substr(0, 16) + put.substr(17), "none"},
      {"cut short", put.substr(0, put.size() - 1), "none"},
      {"the line break kept", put + "\n", "none"},
      {"only a checksum and a space", put.substr(0, 17), "none"},
      {"empty", "", "none"},
      {"a NUL byte in the body", without_break(line_of(std::string("D\"a\0b\"", 6))), "none"},
      {"an unknown kind", without_break(line_of("Qsomething")), "none"},
      // Bad JSON under a good checksum.
      {"a drop without a string", without_break(line_of("D42")), "none"},
      {"a drop with text after its string", without_break(line_of("D\"a.mp3\" x")), "none"},
      {"a drop with an unterminated string", without_break(line_of("D\"a.mp3")), "none"},
      {"a put that is no array", without_break(line_of("P{\"a\":1}")), "none"},
      {"a put of three elements", [&] {
         // Cuts at the last comma, dropping the inode, and closes the array again, leaving three
         // elements under a valid checksum.
         const std::string body = put.substr(17);
         return without_break(line_of(body.substr(0, body.rfind(',')) + "]"));
       }(), "none"},
      {"a put of five elements", [&] {
         std::string body = put.substr(17);
         // Inserts ",1" before the closing bracket, making a fifth element.
         body.insert(body.size() - 1, ",1");
         return without_break(line_of(body));
       }(), "none"},
      {"a put whose entry lacks a required member",
       without_break(line_of(R"(P["a.mp3",{"id":"x"},7,9])")), "none"},
      {"a put whose inode is negative", [&] {
         std::string body = put.substr(17);
         // Puts a minus sign right after the last comma, in front of the inode.
         body.insert(body.rfind(',') + 1, "-");
         return without_break(line_of(body));
       }(), "none"},
      {"a put whose relPath is no string", [&] {
         std::string body = put.substr(17);
         // Replaces everything before the first comma, "P[" and the quoted relPath, with "P[1".
         return without_break(line_of("P[1" + body.substr(body.find(','))));
       }(), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rec = parse_line(c.line);
    EXPECT_EQ(said(rec), c.want);
    if (rec) {
      // The 16 checksum characters are the record's id, the value a cancel record names.
      EXPECT_EQ(rec->id, c.line.substr(0, 16)) << "a record is named by its line's checksum";
    }
  }
  // A put carries its whole entry, not only what the summary shows.
  EXPECT_EQ(parse_line(put)->entry, moved);
}

TEST(JournalFormat, ARecordNamesOnlyPathsOfTheLibrary) {
  struct Case {
    std::string rel;
    bool ok;
  };
  const Case cases[] = {
      {"a.mp3", true},
      {"dir/sub/a.flac", true},
      {"sub/_data/a.mp3", true},  // only the root's own data folder is the library's
      {"_database/a.mp3", true},
      {"_data.mp3", true},
      {"_DATA/a.mp3", true},
      {"...", true},
      {".hidden", true},
      {"back\\slash.mp3", true},
      {"_data", false},
      {"_data/library.json", false},
      {"", false},
      {"/a.mp3", false},
      {"a.mp3/", false},
      {"dir//a.mp3", false},
      {".", false},
      {"..", false},
      {"./a.mp3", false},
      {"dir/./a.mp3", false},
      {"../a.mp3", false},
      {"dir/../../a.mp3", false},
      {std::string("a\0b.mp3", 7), false},
      {std::string("dir/\0", 5), false},
  };
  // Only a leading "_data" component is refused; the same name deeper down, with other case or as
  // a prefix of a longer name is an ordinary path.
  for (const auto& c : cases) EXPECT_EQ(is_library_rel_path(c.rel), c.ok) << '"' << c.rel << '"';
}

// The fold's quiet period restored at the end of the scope, however the test ends.
struct QuietPeriod {
  // Copying is deleted below so that only one destructor restores the default.
  explicit QuietPeriod(long ms) { set_quiet_ms(ms); }
  // -1 puts back the default quiet period.
  ~QuietPeriod() { set_quiet_ms(-1); }
  QuietPeriod(const QuietPeriod&) = delete;
  QuietPeriod& operator=(const QuietPeriod&) = delete;
};

TEST(FoldSchedule, AJournalIsFoldedWhenItsBurstEndsAndNeverLaterThanItsAgeOrSizeAllow) {
  const std::int64_t t0 = 1'000'000;  // the burst's first change
  struct Case {
    const char* what;
    long quiet;  // -1: the default
    std::int64_t now;
    std::size_t bytes;
    std::int64_t want;
  };
  // Worked through one case: with a quiet period of 50 and a change at t0+20 the fold is due at
  // t0+70; with the fold stopped (0) it is due one millisecond after now, at t0+21.
  const Case cases[] = {
      {"the first change of a burst", -1, t0, 100, t0 + kDefaultQuietMs},
      {"each change of a burst moves it on", -1, t0 + 1000, 100, t0 + 1000 + kDefaultQuietMs},
      {"a burst that goes on is folded at its age", -1, t0 + kMaxAgeMs - 1, 100, t0 + kMaxAgeMs},
      {"a change after that age asks for it at once", -1, t0 + kMaxAgeMs + 500, 100, t0 + kMaxAgeMs},
      {"a journal at the size limit still waits", -1, t0, kFoldAtBytes, t0 + kDefaultQuietMs},
      {"a journal past the size limit is due now", -1, t0 + 10, kFoldAtBytes + 1, t0 + 10},
      {"a quiet period set by a test", 50, t0 + 20, 100, t0 + 70},
      {"with the fold stopped a time is still given", 0, t0 + 20, 100, t0 + 21},
      {"a time is never 0, which says nothing is due", -1, 0, kFoldAtBytes + 1, 1},
  };
  for (const auto& c : cases) {
    // Made inside the loop so each case runs under its own quiet period and the default returns
    // before the next one.
    QuietPeriod quiet(c.quiet);
    EXPECT_EQ(fold_due_ms(c.now, t0, c.bytes), c.want) << c.what;
  }
}

}  // namespace
}  // namespace audiary::library_store
