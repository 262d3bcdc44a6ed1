// The journal's writer by itself, on a library folder without a library file or an owner: what it
// leaves on disk after each append, and that the replay reads it back.
#include "library_store/journal_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "log_entry.hpp"
#include "library_store/journal_format.hpp"
#include "library_store/journal_replay.hpp"
#include "library_store/library_store.hpp"
#include "support/temp_dir.hpp"

namespace audiary::library_store {
namespace {

namespace stdfs = std::filesystem;
using records::TrackV2;

const std::string kDigest(64, 'd');
const std::string kIoError = "write journal failed: Input/output error (os error 5)";

using log_tests::log_entry;

std::string retitle(const std::string& rel, const std::string& title) {
  return put_line(rel, log_entry(rel, title), 1, 2).value();
}

std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const stdfs::path& p, const std::string& bytes, bool append = false) {
  std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << bytes;
}

// The journal's writes failing where `fail` says, until the end of the scope.
struct JournalFault {
  explicit JournalFault(std::function<bool(std::string_view, std::string_view)> fail) {
    for_tests::set_journal_fault(std::move(fail));
  }
  ~JournalFault() { for_tests::set_journal_fault({}); }
  JournalFault(const JournalFault&) = delete;
  JournalFault& operator=(const JournalFault&) = delete;
};

class JournalWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directory(lib / "_data"); }

  stdfs::path journal() const { return lib / kJournalRel; }

  // The entries a.mp3 and b.mp3, titled by their paths, with the journal replayed onto them as
  // "relPath=title|...", and what the replay found.
  std::string replayed(ReplayOutcome* outcome = nullptr) const {
    std::vector<TrackV2> tracks{log_entry("a.mp3", "a.mp3"), log_entry("b.mp3", "b.mp3")};
    const int fd = ::open(journal().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "no journal";
    const ReplayOutcome o = replay_journal(fd, kDigest, lib.path(), tracks, [](const Record&) { return true; });
    ::close(fd);
    if (outcome) *outcome = o;
    std::string out;
    for (const auto& t : tracks) out += (out.empty() ? "" : "|") + t.rel_path + "=" + t.title.value_or("?");
    return out;
  }

  test_support::TempLibrary lib;
};

TEST_F(JournalWriterTest, AJournalGetsItsHeaderOnceAndItsLinesReadBack) {
  const std::string header = header_line(kDigest);
  const std::string first = retitle("a.mp3", "x"), second = drop_line("b.mp3").value();
  struct Case {
    const char* what;
    std::function<void(const stdfs::path& journal)> before;
    bool set_aside;
  };
  const Case cases[] = {
      {"no journal", [](const stdfs::path&) {}, false},
      {"an empty journal", [](const stdfs::path& j) { write_all(j, ""); }, false},
      {"a journal left for another file, replaced whole",
       [&](const stdfs::path& j) { write_all(j, header_line(std::string(64, 'e')) + retitle("b.mp3", "old")); },
       false},
      {"a folder at the journal's name, set aside", [](const stdfs::path& j) { stdfs::create_directory(j); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(lib / "_data");
    stdfs::create_directory(lib / "_data");
    c.before(journal());
    JournalWriter w(lib.path());
    ASSERT_TRUE(w.append(kDigest, {first}).has_value());
    EXPECT_EQ(read_all(journal()), header + first);
    ASSERT_TRUE(w.append(kDigest, {second}).has_value());
    EXPECT_EQ(read_all(journal()), header + first + second) << "the second append follows the first";
    EXPECT_EQ(w.records(), 2u);
    EXPECT_EQ(w.bytes(), first.size() + second.size());
    ReplayOutcome o;
    EXPECT_EQ(replayed(&o), "a.mp3=x");
    EXPECT_TRUE(o.header);
    EXPECT_FALSE(o.torn);
    EXPECT_EQ(o.records, 2u);
    EXPECT_EQ(o.record_bytes, w.bytes());
    std::size_t aside = 0;
    for (const auto& e : stdfs::directory_iterator(lib / "_data"))
      aside += e.path().filename().native().starts_with("library.journal.corrupt-");
    EXPECT_EQ(aside, c.set_aside ? 1u : 0u);
  }
}

// A failed write may leave part of its lines behind (a full disk takes some bytes of a write): the
// writer cuts the journal back to the records before them, so that the replay takes none of them,
// and the next append follows those records.
TEST_F(JournalWriterTest, AFailedAppendIsTakenBack) {
  const std::string header = header_line(kDigest);
  const std::string kept = retitle("a.mp3", "kept"), failing = retitle("b.mp3", "failed");
  const std::string next = retitle("b.mp3", "next");
  struct Case {
    const char* what;
    bool first_fails;  // the append that makes the journal fails, not the one after it
    std::string step;  // "append" (half of its bytes written first) or "sync folder"
    bool cut_fails;
    std::string left;  // the journal after the failure
    std::string after;  // the replay after one more append of `next`
  };
  const Case cases[] = {
      {"a write cut short", false, "append", false, header + kept, "a.mp3=kept|b.mp3=next"},
      {"the creation's write cut short", true, "append", false, "", "a.mp3=a.mp3|b.mp3=next"},
      {"the folder not made durable after the creation", true, "sync folder", false, "",
       "a.mp3=a.mp3|b.mp3=next"},
      {"a write cut short that cannot be cut back", false, "append", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(journal());
    JournalWriter w(lib.path());
    if (!c.first_fails) {
      ASSERT_TRUE(w.append(kDigest, {kept}).has_value());
    }
    const std::size_t records = w.records(), bytes = w.bytes();
    const std::string before = read_all(journal());
    std::expected<void, AppendFailure> failed;
    {
      JournalFault fault([&](std::string_view step, std::string_view written) {
        if (step == "append" && c.step == "append") {
          write_all(journal(), std::string(written.substr(0, written.size() / 2)), true);
          return true;
        }
        return step == c.step || (step == "cut" && c.cut_fails);
      });
      failed = w.append(kDigest, {failing});
    }
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, kIoError);
    EXPECT_TRUE(failed.error().wrote);
    EXPECT_EQ(w.records(), records);
    EXPECT_EQ(w.bytes(), bytes);
    if (c.cut_fails) {
      // Its owner is told, and must make the journal void (it writes the file anew).
      ASSERT_TRUE(failed.error().cut_failed.has_value());
      EXPECT_EQ(*failed.error().cut_failed, "Input/output error (os error 5)");
      EXPECT_NE(read_all(journal()), before) << "what was written of it is still there";
      continue;
    }
    EXPECT_FALSE(failed.error().cut_failed.has_value());
    EXPECT_EQ(read_all(journal()), c.left);
    ASSERT_TRUE(w.append(kDigest, {next}).has_value());
    EXPECT_EQ(read_all(journal()), (c.first_fails ? header : header + kept) + next);
    EXPECT_EQ(replayed(), c.after);
  }
}

TEST_F(JournalWriterTest, ARecordTooLongForTheReplayIsRefusedBeforeAnythingIsWritten) {
  JournalWriter w(lib.path());
  const std::string longest = std::string(kMaxLineBytes, 'x') + "\n";
  const std::string too_long = std::string(kMaxLineBytes + 1, 'x') + "\n";
  auto refused = w.append(kDigest, {retitle("a.mp3", "x"), too_long});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "write journal failed: record too large");
  EXPECT_FALSE(refused.error().wrote);
  EXPECT_FALSE(stdfs::exists(journal())) << "no line of the refused append was written";
  EXPECT_TRUE(w.append(kDigest, {longest}).has_value()) << "a line of the longest length is kept";
}

// A journal that a replay could not fold keeps its records, and the writer's appends follow them;
// one that changed on disk since (another writer's) is not appended to.
TEST_F(JournalWriterTest, AKeptJournalIsAppendedToOnlyAsItWasRead) {
  const std::string header = header_line(kDigest);
  const std::string kept = retitle("a.mp3", "kept"), next = drop_line("b.mp3").value();
  write_all(journal(), header + kept);
  {
    JournalWriter w(lib.path());
    w.keep(1, kept.size());
    ASSERT_TRUE(w.append(kDigest, {next}).has_value());
    EXPECT_EQ(read_all(journal()), header + kept + next);
    EXPECT_EQ(w.records(), 2u);
    EXPECT_EQ(replayed(), "a.mp3=kept");
  }
  JournalWriter stale(lib.path());
  stale.keep(1, kept.size());
  auto refused = stale.append(kDigest, {retitle("b.mp3", "lost")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "write journal failed: the journal changed since it was read");
  EXPECT_FALSE(refused.error().wrote);
  EXPECT_EQ(read_all(journal()), header + kept + next);
}

}  // namespace
}  // namespace audiary::library_store
