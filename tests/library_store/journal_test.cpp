// The library file's journal: what a kill at each point of a change or a fold leaves, as the next
// start reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"
#include "scan/cache_commands.hpp"
#include "support/temp_dir.hpp"

namespace audiary::library_store {
namespace {

using namespace audiary::records;
using namespace audiary::scan;

namespace stdfs = std::filesystem;
using TempDir = test_support::TempLibrary;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const stdfs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An entry whose title names the file it was made for, at `rel` (a file of that name lies there).
TrackV2 entry(const stdfs::path& root, const std::string& rel) {
  TrackV2 t;
  t.id = compute_track_id(rel);
  t.name = rel;
  t.rel_path = rel;
  t.abs_path = (root / rel).native();
  t.file_hash = "hash " + rel;
  t.acoust_id = "acoustic " + rel;
  t.title = rel;
  t.source = "scanned";
  put(root / rel, rel);
  return t;
}

// "relPath=title|..." in relPath order, or "none".
std::string summary(const std::optional<LibraryCacheV2>& cache) {
  if (!cache) return "none";
  std::vector<std::string> parts;
  for (const auto& t : cache->tracks) parts.push_back(t.rel_path + "=" + t.title.value_or("?"));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "|") + p;
  return out;
}

// A.mp3 renamed to B.mp3, C.mp3 then renamed to A.mp3, D.mp3 dropped: replayed twice, or from the
// wrong point, the second change would take the wrong entry.
void three_changes(const stdfs::path& root) {
  auto rename = [&](const std::string& from, const std::string& to) {
    auto u = update_library_entry(
        root, from, root / from,
        [&](TrackV2& e) {
          e.rel_path = to;
          e.abs_path = (root / to).native();
        },
        [&]() -> std::expected<void, std::string> {
          stdfs::rename(root / from, root / to);
          return {};
        });
    ASSERT_TRUE(u && u->index);
  };
  rename("A.mp3", "B.mp3");
  rename("C.mp3", "A.mp3");
  auto d = drop_library_entries(root, {"D.mp3"});
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 1u);
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { for_tests::set_quiet_ms(0); }
  void TearDown() override { for_tests::set_quiet_ms(-1); }
};

TEST_F(JournalTest, WhatAKillLeavesIsReadBackWhole) {
  constexpr const char* kAll = "A.mp3=C.mp3|B.mp3=A.mp3";
  constexpr const char* kNone = "A.mp3=A.mp3|C.mp3=C.mp3|D.mp3=D.mp3";
  struct Case {
    const char* what;
    // Changes the files as the kill left them; `journal` is the journal's path.
    std::function<void(const stdfs::path& root, const stdfs::path& journal)> after;
    std::string want;
  };
  auto cut = [](std::size_t n) {
    return [n](const stdfs::path&, const stdfs::path& j) { stdfs::resize_file(j, stdfs::file_size(j) - n); };
  };
  auto damage_line = [](int line) {
    return [line](const stdfs::path&, const stdfs::path& j) {
      std::string text = slurp(j);
      std::size_t at = 0;
      for (int i = 0; i < line; ++i) at = text.find('\n', at) + 1;
      text[at + 20] ^= 0x01;
      put(j, text);
    };
  };
  const Case cases[] = {
      {"killed before the fold", nullptr, kAll},
      {"killed during the last append (record cut short)", cut(5), "A.mp3=C.mp3|B.mp3=A.mp3|D.mp3=D.mp3"},
      {"last record without its line break", cut(1), "A.mp3=C.mp3|B.mp3=A.mp3|D.mp3=D.mp3"},
      {"a damaged record ends the journal there", damage_line(2), "B.mp3=A.mp3|C.mp3=C.mp3|D.mp3=D.mp3"},
      {"a damaged header: nothing applies", damage_line(0), kNone},
      {"killed during the creation of the journal",
       [](const stdfs::path&, const stdfs::path& j) { put(j, slurp(j).substr(0, 30)); }, kNone},
      {"half a line of garbage after the records",
       [](const stdfs::path&, const stdfs::path& j) {
         std::ofstream(j, std::ios::binary | std::ios::app) << "0123456789abcdef Pxx";
       },
       kAll},
      {"killed after the fold wrote the file, before the journal went",
       [](const stdfs::path& root, const stdfs::path& j) {
         const std::string journal = slurp(j);
         ASSERT_TRUE(flush_library_file(root));
         ASSERT_FALSE(stdfs::exists(j));
         put(j, journal);
         for_tests::forget_all();
       },
       kAll},
      {"killed between a change's record and its rename",
       [](const stdfs::path& root, const stdfs::path&) {
         // The last rename never happened: A.mp3 is still C's file and B.mp3 is A's.
         stdfs::rename(root / "A.mp3", root / "C.mp3");
       },
       "B.mp3=A.mp3|C.mp3=C.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const stdfs::path root = dir.path();
    const stdfs::path journal = root / "_data" / kLibraryJournalName;
    stdfs::create_directories(root / "_data");
    LibraryCacheV2 cache;
    cache.last_scan = 7;
    for (const char* rel : {"A.mp3", "C.mp3", "D.mp3"}) cache.tracks.push_back(entry(root, rel));
    ASSERT_TRUE(write_library_json(root, cache));
    three_changes(root);
    ASSERT_TRUE(stdfs::exists(journal));
    EXPECT_EQ(summary(*load_library_cache(root.native())), kAll) << "every reader sees the journal applied";

    for_tests::forget_all();  // the kill
    if (c.after) c.after(root, journal);
    auto loaded = load_library_cache(root.native());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(summary(*loaded), c.want);
    // The first load folded what it applied into the file and left no journal behind.
    EXPECT_FALSE(stdfs::exists(journal));
    auto on_disk = library_cache_v2_from_json(slurp(root / "_data/library.json"));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(summary(*on_disk), c.want);
    EXPECT_EQ(on_disk->last_scan, 7u);
  }
}

// A rename that failed after its record was written, then changes of the same entries: a replay
// takes neither the failed rename as done nor a retry of it as failed.
TEST_F(JournalTest, AFailedRenameIsVoidEvenWhenItsEntryChangesAgain) {
  TempDir dir;
  const stdfs::path root = dir.path();
  stdfs::create_directories(root / "_data");
  LibraryCacheV2 cache;
  for (const char* rel : {"a.mp3", "b.mp3", "c.mp3"}) cache.tracks.push_back(entry(root, rel));
  ASSERT_TRUE(write_library_json(root, cache));
  auto rename = [&](const std::string& from, const std::string& to, bool works) {
    return update_library_entry(
        root, from, root / from,
        [&](TrackV2& e) {
          e.rel_path = to;
          e.abs_path = (root / to).native();
        },
        [&]() -> std::expected<void, std::string> {
          if (!works) return std::unexpected(std::string("taken"));
          stdfs::rename(root / from, root / to);
          return {};
        });
  };
  // a.mp3 onto b.mp3 fails (b's entry then changes); c.mp3 to d.mp3 fails, and its retry works.
  EXPECT_EQ(rename("a.mp3", "b.mp3", false).error(), "taken");
  ASSERT_TRUE(rename("b.mp3", "e.mp3", true));
  EXPECT_FALSE(rename("c.mp3", "d.mp3", false));
  ASSERT_TRUE(rename("c.mp3", "d.mp3", true));
  const std::string live = summary(*load_library_cache(root.native()));
  EXPECT_EQ(live, "a.mp3=a.mp3|d.mp3=c.mp3|e.mp3=b.mp3");
  for_tests::forget_all();
  EXPECT_EQ(summary(*load_library_cache(root.native())), live);
}

TEST_F(JournalTest, DroppedEntriesRebuildTheAcousticIndexAndNothingIsCreatedWithoutAFile) {
  TempDir dir;
  const stdfs::path root = dir.path();
  stdfs::create_directories(root / "_data");
  LibraryCacheV2 cache;
  for (const char* rel : {"a.mp3", "b.mp3", "c.mp3"}) cache.tracks.push_back(entry(root, rel));
  cache.tracks[2].acoust_id = cache.tracks[0].acoust_id;
  cache.acoust_index = AcoustIndex{{"acoustic a.mp3", {0, 2}}, {"acoustic b.mp3", {1}}};
  ASSERT_TRUE(write_library_json(root, cache));
  ASSERT_EQ(drop_library_entries(root, {"b.mp3", "not there.mp3"}).value(), 1u);
  ASSERT_TRUE(flush_library_file(root));
  auto after = library_cache_v2_from_json(slurp(root / "_data/library.json"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->acoust_index, (AcoustIndex{{"acoustic a.mp3", {0, 1}}}));

  // No library.json: nothing to change and nothing made.
  TempDir bare;
  stdfs::create_directories(bare / "_data");
  put(bare / "x.mp3", "x");
  auto u = update_library_entry(bare.path(), "x.mp3", bare / "x.mp3", [](TrackV2&) {});
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->has_file || u->index);
  EXPECT_EQ(drop_library_entries(bare.path(), {"x.mp3"}).value(), 0u);
  EXPECT_EQ(bare.entries(), (std::set<std::string>{"_data", "x.mp3"}));
  EXPECT_TRUE(stdfs::is_empty(bare / "_data"));
}

// The journal's writes failing at the steps a case names, until the end of its scope.
struct JournalFault {
  explicit JournalFault(std::function<bool(std::string_view, std::string_view)> fail) {
    for_tests::set_journal_fault(std::move(fail));
  }
  ~JournalFault() { for_tests::set_journal_fault({}); }
  JournalFault(const JournalFault&) = delete;
  JournalFault& operator=(const JournalFault&) = delete;
};

// The kinds of the journal's records ("P", "X", ...), one letter each, in their order.
std::string record_kinds(const stdfs::path& journal) {
  std::ifstream in(journal, std::ios::binary);
  std::string kinds, line;
  for (bool header = true; std::getline(in, line); header = false)
    if (!header && line.size() > 17) kinds += line[17];
  return kinds;
}

// A write of the journal that fails (a full or failing disk) leaves no record that a replay would take
// for a change that was made: neither that of a change whose file operation failed and whose cancel
// could not be written, nor that of a change refused because its record could not be made durable.
TEST_F(JournalTest, AFailedJournalWriteLeavesNoRecordTakenForDone) {
  const std::string io_error = "write journal failed: Input/output error (os error 5)";
  struct Case {
    const char* what;
    std::set<std::string> failing;  // "put", "cancel" (their appends), "sync folder", "cut", "fold"
    bool act_fails;
    std::string answer;  // the failed change's
    bool refuses_next;   // the next change is refused while the disk still fails
  };
  const Case cases[] = {
      {"the cancel of a failed retitle cannot be written", {"cancel"}, true, "taken", false},
      {"nor can the journal be cut back", {"cancel", "cut"}, true, "taken", false},
      {"nor can the file be written", {"cancel", "cut", "fold"}, true, "taken", true},
      {"the new journal's name cannot be made durable", {"sync folder"}, false, io_error, false},
      {"the record cannot be written", {"put"}, false, io_error, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const stdfs::path root = dir.path();
    const stdfs::path journal = root / "_data" / kLibraryJournalName;
    stdfs::create_directories(root / "_data");
    LibraryCacheV2 cache;
    for (const char* rel : {"a.mp3", "b.mp3"}) cache.tracks.push_back(entry(root, rel));
    ASSERT_TRUE(write_library_json(root, cache));
    auto retitle = [&](const std::string& title, bool works, bool* ran = nullptr) {
      return update_library_entry(
          root, "a.mp3", root / "a.mp3", [&](TrackV2& e) { e.title = title; },
          [&]() -> std::expected<void, std::string> {
            if (ran != nullptr) *ran = true;
            if (!works) return std::unexpected(std::string("taken"));
            return {};
          });
    };
    {
      const JournalFault fault([&](std::string_view step, std::string_view bytes) {
        if (step == "append") {
          const std::size_t last = bytes.rfind('\n', bytes.size() - 2);
          const char kind = bytes[last == std::string_view::npos ? 17 : last + 18];
          return c.failing.contains(kind == 'X' ? "cancel" : kind == 'P' ? "put" : "other");
        }
        return c.failing.contains(std::string(step));
      });
      bool ran = false;
      auto u = retitle("failed", !c.act_fails, &ran);
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error(), c.answer);
      EXPECT_EQ(ran, c.act_fails) << "the file operation runs only once its change is recorded";
      if (c.refuses_next) {
        auto next = retitle("refused", true);
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error(),
                  "write journal failed: a failed change could not be taken back: write failed: Input/output "
                  "error (os error 5)");
      } else {
        EXPECT_EQ(record_kinds(journal).find('P'), std::string::npos)
            << "the journal holds a record of the failed change: " << record_kinds(journal);
        for_tests::forget_all();  // a new start
        EXPECT_EQ(summary(*load_library_cache(root.native())), "a.mp3=a.mp3|b.mp3=b.mp3");
      }
    }
    // The disk works again: a later change of the entry is made, and a new start sees only it.
    auto later = retitle("later", true);
    ASSERT_TRUE(later && later->index) << (later ? "no entry" : later.error());
    EXPECT_EQ(summary(*load_library_cache(root.native())), "a.mp3=later|b.mp3=b.mp3");
    for_tests::forget_all();
    EXPECT_EQ(summary(*load_library_cache(root.native())), "a.mp3=later|b.mp3=b.mp3");
    for_tests::forget_all();
  }
}

// The background fold's quiet period for one test, restored however the test ends.
struct QuietPeriod {
  explicit QuietPeriod(long ms) { for_tests::set_quiet_ms(ms); }
  ~QuietPeriod() { for_tests::set_quiet_ms(-1); }
  QuietPeriod(const QuietPeriod&) = delete;
  QuietPeriod& operator=(const QuietPeriod&) = delete;
};

// The background fold empties the journal rather than removing it: the next change appends to a name
// already on disk and needs no flush of the folder, while a flush (as at a close) leaves library.json
// alone.
TEST(JournalFold, ABurstIsFoldedOnceItEndsAndTheNextChangeFindsTheJournalThere) {
  const QuietPeriod quiet(20);
  TempDir dir;
  const stdfs::path root = dir.path();
  const stdfs::path journal = root / "_data" / kLibraryJournalName;
  stdfs::create_directories(root / "_data");
  LibraryCacheV2 cache;
  cache.tracks.push_back(entry(root, "a.mp3"));
  ASSERT_TRUE(write_library_json(root, cache));
  // Told from the fold's thread too.
  std::mutex steps_lock;
  std::vector<std::string> steps;
  const JournalFault seen([&](std::string_view step, std::string_view) {
    const std::lock_guard held(steps_lock);
    steps.emplace_back(step);
    return false;
  });
  const auto folder_syncs = [&] {
    const std::lock_guard held(steps_lock);
    return std::count(steps.begin(), steps.end(), "sync folder");
  };
  const auto title_on_disk = [&] {
    auto on_disk = library_cache_v2_from_json(slurp(root / "_data/library.json"));
    return on_disk ? on_disk->tracks.at(0).title.value_or("?") : "!" + on_disk.error().message;
  };
  const auto folded = [&] {
    // Waits for the background fold, not for a time: the test only fails by running into its limit.
    for (int i = 0; i < 2000 && stdfs::exists(journal) && stdfs::file_size(journal) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !stdfs::exists(journal) || stdfs::file_size(journal) == 0;
  };
  for (const char* title : {"new", "newer"}) {
    SCOPED_TRACE(title);
    {
      const std::lock_guard held(steps_lock);
      steps.clear();
    }
    auto u = update_library_entry(root, "a.mp3", root / "a.mp3", [&](TrackV2& e) { e.title = title; });
    ASSERT_TRUE(u && u->index);
    const bool synced_folder = folder_syncs() == 1;
    EXPECT_EQ(synced_folder, std::string(title) == "new") << "the folder is flushed only when the journal is made";
    ASSERT_TRUE(folded()) << "journal of " << stdfs::file_size(journal) << " bytes";
    EXPECT_TRUE(stdfs::exists(journal)) << "emptied, not removed";
    EXPECT_EQ(title_on_disk(), title);
  }
  ASSERT_TRUE(flush_library_file(root));
  EXPECT_FALSE(stdfs::exists(journal));
  for_tests::forget_all();
  EXPECT_EQ(title_on_disk(), "newer");
  auto loaded = load_library_cache(root.native());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->tracks.at(0).title, "newer");
}

}  // namespace
}  // namespace audiary::library_store
