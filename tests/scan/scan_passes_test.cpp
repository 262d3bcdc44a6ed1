// The two passes task by task, the track map's donor index, the progress payloads and the checkpoint.
#include <taglib/id3v2tag.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <clocale>
#include <map>
#include <set>

#include "acoustid/fingerprint.hpp"
#include "common/text.hpp"
#include "library_records/content_hash.hpp"
#include "scan/tags/read_tags.hpp"
#include "scan_support.hpp"

namespace audiary::scan::testing {

using records::clone_track;
using records::compute_file_hash;
using records::compute_track_id;
using records::LibraryCacheV2;
using records::TrackV2;
using records::write_library_cache_json;
namespace {

// Registered below as a global environment, so SetUp runs once before any test and fixes the
// process locale to "C"; anything the tests format or parse through the C locale then does not
// depend on the machine's settings.
class CLocale : public ::testing::Environment {
 public:
  void SetUp() override { std::setlocale(LC_ALL, "C"); }
};
// AddGlobalTestEnvironment takes ownership of the environment; the pointer is kept only so that
// the call runs during static initialisation, before the tests start.
const auto* const kCLocale = ::testing::AddGlobalTestEnvironment(new CLocale);

// Builds a minimal scanned record. Its id is compute_track_id of the relPath, so each path gets a
// distinct id, and abs_path lies under "/old/", so a test can tell when a pass has rewritten it to
// the real file.
TrackV2 record(std::string rel, std::string hash, std::string acoust_id) {
  TrackV2 t;
  t.id = compute_track_id(rel);
  t.name = stdfs::path(rel).filename().native();
  t.rel_path = rel;
  t.abs_path = "/old/" + rel;
  t.size = 1;
  t.last_modified = 2;
  t.file_hash = std::move(hash);
  t.acoust_id = std::move(acoust_id);
  t.source = "scanned";
  return t;
}

// Per these assertions, donor(hash) gives some record with that file_hash and a non-empty
// acoust_id, or null. The test checks that put, replace, update and erase each keep that index
// current.
TEST(TrackMap, DonorIndexFollowsEveryChange) {
  TrackMap m;
  m.put("a", record("a", "H", ""));
  EXPECT_EQ(m.donor("H"), nullptr);  // no acoustic id: no donor
  m.put("b", record("b", "H", "1111111111111111"));
  ASSERT_NE(m.donor("H"), nullptr);
  EXPECT_EQ(m.donor("H")->rel_path, "b");
  // Replacing b under the same key moves it from H's donors to G's, which leaves H with only a,
  // and a has no acoustic id.
  m.put("b", record("b", "G", "1111111111111111"));  // its content changed
  EXPECT_EQ(m.donor("H"), nullptr);
  EXPECT_EQ(m.donor("G")->rel_path, "b");
  // A change made through update must be reindexed as well: a gains an acoustic id here, so it
  // becomes H's donor.
  m.update("a", [](TrackV2& t) { t.acoust_id = "2222222222222222"; });
  EXPECT_EQ(m.donor("H")->rel_path, "a");
  m.update("b", [](TrackV2& t) { t.acoust_id.clear(); });
  EXPECT_EQ(m.donor("G"), nullptr);
  // erase reports whether a record was removed, so the second erase of "a" returns false.
  EXPECT_TRUE(m.erase("a"));
  EXPECT_EQ(m.donor("H"), nullptr);
  EXPECT_FALSE(m.erase("a"));
  EXPECT_EQ(m.size(), 1u);
}

// A loaded list keeps its order only while it still is the map's content in relPath order.
TEST(TrackMap, TakeAllSortedAfterLoadAndChanges) {
  struct Case {
    const char* what;
    std::vector<std::string> loaded;
    std::function<void(TrackMap&)> change;
    std::vector<std::string> expected;
  };
  // "b/c" sorts before "b0" because '/' compares below '0', so the first list counts as sorted. A
  // repeated relPath collapses to one record, and a relPath changed through update moves its
  // record to its new place in the sorted output.
  const std::vector<Case> cases{
      {"sorted, unchanged", {"a", "b/c", "b0"}, [](TrackMap&) {}, {"a", "b/c", "b0"}},
      {"not sorted", {"b0", "a", "b/c"}, [](TrackMap&) {}, {"a", "b/c", "b0"}},
      {"repeated relPath", {"a", "b", "a"}, [](TrackMap&) {}, {"a", "b"}},
      {"record added", {"a", "c"}, [](TrackMap& m) { m.put("b", record("b", "H", "")); }, {"a", "b", "c"}},
      {"record removed", {"a", "b", "c"}, [](TrackMap& m) { m.erase("b"); }, {"a", "c"}},
      {"removed and added", {"a", "b", "c"},
       [](TrackMap& m) {
         m.erase("a");
         m.put("d", record("d", "H", ""));
       },
       {"b", "c", "d"}},
      {"record replaced", {"a", "b"}, [](TrackMap& m) { m.put("a", record("a", "G", "")); }, {"a", "b"}},
      {"relPath changed in place", {"a", "b", "c"},
       [](TrackMap& m) { m.update("a", [](TrackV2& t) { t.rel_path = "z"; }); }, {"b", "c", "z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TrackV2> tracks;
    // Each record's hash is its index as text, so no two loaded records share content; none has an
    // acoustic id.
    for (std::size_t i = 0; i < c.loaded.size(); ++i) tracks.push_back(record(c.loaded[i], std::to_string(i), ""));
    TrackMap m;
    m.load(std::move(tracks));
    c.change(m);
    std::vector<std::string> rels;
    for (const auto& t : m.take_all_sorted()) rels.push_back(t.rel_path);
    EXPECT_EQ(rels, c.expected);
    // take_all_sorted hands every record over and leaves the map empty.
    EXPECT_TRUE(m.empty());
  }
  // Of two records with one relPath the later stays.
  std::vector<TrackV2> twice;
  twice.push_back(record("a", "1", "1111111111111111"));
  twice.push_back(record("a", "2", "2222222222222222"));
  TrackMap m;
  m.load(std::move(twice));
  ASSERT_EQ(m.size(), 1u);
  // The earlier record's hash "1" must be gone from the donor index too, and not just from the key
  // index.
  EXPECT_EQ(m.find("a")->file_hash, "2");
  EXPECT_EQ(m.donor("1"), nullptr);
  ASSERT_NE(m.donor("2"), nullptr);
}

// Every change a pass makes, at random over a loaded list and records put beside it, against a plain
// ordered map: the map's index of the loaded list (entries removed from the middle of a run of
// neighbours included) and its donor index must agree with the model after every step.
TEST(TrackMap, AgreesWithAPlainMapThroughRandomChanges) {
  // Twelve seeds are used. Even seeds load an already sorted list; odd seeds load a shuffled list
  // that may hold a relPath twice.
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::vector<std::string> keys;
    // There are 120 keys in seven artist folders, so keys sharing a folder sit next to each other
    // in sorted order.
    for (int i = 0; i < 120; ++i) keys.push_back("Artist " + std::to_string(i % 7) + "/" + std::to_string(i) + ".mp3");
    const std::vector<std::string> hashes{"H0", "H1", "H2", "H3"};
    auto make = [&](const std::string& rel) {
      // About one record in three has no acoustic id. Five acoustic ids and four hashes mean that
      // many records share a hash, so donor candidates often collide.
      return record(rel, hashes[pick(hashes.size())], pick(3) == 0 ? "" : "acoust" + std::to_string(pick(5)));
    };

    std::map<std::string, TrackV2> model;
    std::vector<TrackV2> loaded;
    const bool sorted = seed % 2 == 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // About a quarter of the keys are left out of the load, so later puts also reach keys that
      // were never loaded.
      if (pick(4) == 0) continue;
      loaded.push_back(make(keys[i]));
      if (!sorted && pick(10) == 0) loaded.push_back(make(keys[i]));  // a relPath twice: the later stays
    }
    if (!sorted) std::shuffle(loaded.begin(), loaded.end(), rng);
    // The model is filled in load order, so for a repeated relPath the later record overwrites the
    // earlier, the same rule load follows.
    for (const auto& t : loaded) model[t.rel_path] = clone_track(t);
    TrackMap m;
    m.load(std::move(loaded));

    // Each relPath change takes a fresh "moved/N.mp3", which is never one of the keys.
    int moved = 0;
    // Checks the size, that iteration lists each key once and matches the model, and that find
    // agrees on every key. When asked, it also checks that donor gives one of the model's
    // candidates for each hash; any candidate is accepted.
    auto check = [&](int step, bool donors_too) {
      SCOPED_TRACE("step " + std::to_string(step));
      ASSERT_EQ(m.size(), model.size());
      std::map<std::string, TrackV2> listed;
      for (const auto& [rel, t] : m) {
        EXPECT_TRUE(listed.emplace(rel, clone_track(t)).second) << rel;
      }
      ASSERT_EQ(listed, model);
      for (const auto& k : keys) {
        const TrackV2* t = m.find(k);
        auto it = model.find(k);
        ASSERT_EQ(t != nullptr, it != model.end()) << k;
        if (t != nullptr) {
          EXPECT_EQ(*t, it->second) << k;
        }
      }
      // When donors are not to be checked, the loop runs over an empty list.
      for (const auto& h : donors_too ? hashes : std::vector<std::string>{}) {
        std::set<std::string> donors;
        for (const auto& [rel, t] : model) {
          if (t.file_hash == h && !t.acoust_id.empty()) donors.insert(t.rel_path);
        }
        const TrackV2* d = m.donor(h);
        if (donors.empty()) {
          EXPECT_EQ(d, nullptr) << h;
        } else {
          ASSERT_NE(d, nullptr) << h;
          EXPECT_TRUE(donors.contains(d->rel_path)) << h << " gave " << d->rel_path;
        }
      }
    };
    // The donor index is first asked for midway, so that both its first build and its upkeep count.
    const int first_donor_step = static_cast<int>(pick(200));
    // There are 400 steps, each choosing one of five operations; cases 3 and 4 both fall to
    // update, so about two steps in five change a record in place.
    for (int step = 0; step < 400; ++step) {
      const std::string& k = keys[pick(keys.size())];
      switch (pick(5)) {
        case 0: {
          TrackV2 t = make(k);
          // put returns true when it replaces a record already under the key, which is what
          // contains reports before the model is assigned.
          EXPECT_EQ(m.put(k, clone_track(t)), model.contains(k));
          model[k] = std::move(t);
          break;
        }
        case 1:
          EXPECT_EQ(m.erase(k), model.erase(k) == 1);
          break;
        case 2: {
          // take removes the record and returns it, or returns an empty optional when the key is
          // absent.
          auto taken = m.take(k);
          auto it = model.find(k);
          ASSERT_EQ(taken.has_value(), it != model.end());
          if (taken) {
            EXPECT_EQ(*taken, it->second);
            model.erase(it);
          }
          break;
        }
        default: {
          // A new content, acoustic id or (rarely) relPath; the record stays under its key.
          const int what = static_cast<int>(pick(3));
          const std::string hash = hashes[pick(hashes.size())];
          const std::string rel = "moved/" + std::to_string(moved++) + ".mp3";
          // Only the relPath branch draws from rng inside the change. The hash and the new relPath
          // are drawn beforehand, so both sides get the same values.
          auto change = [&](TrackV2& t) {
            if (what == 0) t.file_hash = hash;
            if (what == 1) t.acoust_id = t.acoust_id.empty() ? "acoust9" : "";
            if (what == 2 && pick(4) == 0) t.rel_path = rel;
          };
          auto it = model.find(k);
          const bool had = it != model.end();
          // One draw of the change for both sides.
          std::mt19937 saved = rng;
          // Restoring the saved rng before the model's change makes the model repeat the exact
          // draw the map's callback made.
          EXPECT_EQ(m.update(k, change), had);
          if (had) {
            rng = saved;
            change(it->second);
          }
          break;
        }
      }
      // Before first_donor_step only every 50th step is checked, with donors skipped. From that
      // step on, every step is checked, donors included.
      if (step >= first_donor_step || step % 50 == 49) {
        check(step, step >= first_donor_step);
        // An ASSERT inside check returns only from the lambda, so a fatal failure is tested here
        // to end the whole test.
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    // The expected list is taken from the records' rel_path and not the model's keys, because
    // update may have changed a relPath in place.
    std::vector<std::string> expected;
    for (const auto& [rel, t] : model) expected.push_back(t.rel_path);
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> got;
    for (const auto& t : m.take_all_sorted()) got.push_back(t.rel_path);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(m.empty());
  }
}

// Members come out in the fixed order phase, current, total, path, message. A missing path or
// message becomes null, and timestamp is written only when given, even when it is 0.
TEST(ProgressPayload, MembersInOrderAndTimestampOnlyWhenGiven) {
  EXPECT_EQ(scan_progress_payload({ScanPhase::Listing, 3, 3, std::nullopt, "Found 3 audio files"}, 17),
            R"({"phase":"listing","current":3,"total":3,"path":null,"message":"Found 3 audio files","timestamp":17})");
  EXPECT_EQ(scan_progress_payload({ScanPhase::Fingerprint, 4, 12, "/m/Artist/Song.mp3", "计算指纹 4/12: Song.mp3"},
                                  std::nullopt),
            R"({"phase":"fingerprint","current":4,"total":12,"path":"/m/Artist/Song.mp3","message":"计算指纹 4/12: Song.mp3"})");
  EXPECT_EQ(scan_progress_payload({ScanPhase::Complete, 0, 0, std::nullopt, std::nullopt}, 0),
            R"({"phase":"complete","current":0,"total":0,"path":null,"message":null,"timestamp":0})");
}

// Each task carries the file path, the relPath, a fixed modification time of 1'700'000'000'000 and
// the file's size. The size is 0 when the file is missing, so a task for an absent file can still
// be built.
struct ContentFixture {
  TempDir dir;
  RecordingApp app;
  host::AppHandle handle = app.handle();

  FingerprintTask task(const std::string& rel) {
    const auto p = dir / rel;
    return {p, rel, 1'700'000'000'000, stdfs::exists(p) ? stdfs::file_size(p) : 0};
  }
};

// Ten tasks, the third of which fails: every task counts once, failed or not.
TEST(ContentPass, EveryTaskRaisesTheCounterOnceAndFailuresReportTheirPlace) {
  // Runs with and without a window handle. Without one, no events are recorded, but the counters
  // and failures must match.
  for (bool window : {true, false}) {
    SCOPED_TRACE(window ? "with window" : "without window");
    ContentFixture f;
    ContentPassContext ctx;
    ctx.window = window ? &f.handle : nullptr;
    ctx.total = 10;
    for (int i = 0; i < 10; ++i) {
      const std::string rel = "Artist/" + std::to_string(i) + ".wav";
      if (i != 2) put_wav(f.dir / rel, i);
      scan_fingerprint_worker(f.task(rel), ctx);
    }
    EXPECT_EQ(ctx.progress.load(), 10u);
    // Nine files exist, because i == 2 is never written. That task adds a failure instead of a
    // record, yet still raises progress.
    EXPECT_EQ(ctx.added.load(), 9u);
    EXPECT_EQ(ctx.modified.load(), 0u);
    EXPECT_EQ(ctx.map.size(), 9u);
    ASSERT_EQ(ctx.failures.size(), 1u);
    EXPECT_EQ(ctx.failures[0].path, (f.dir / "Artist/2.wav").native());
    EXPECT_EQ(ctx.failures[0].message, "fingerprint: open failed: No such file or directory (os error 2)");

    auto events = f.app.events();
    if (!window) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // There is one event per task, in task order, with current running from 1 to 10 and no
    // timestamp member. The failed task's message ends in "(失败)" and carries no file name.
    ASSERT_EQ(events.size(), 10u);
    for (int i = 0; i < 10; ++i) {
      const auto& p = events[i].payload;
      EXPECT_EQ(keys_of(p), (std::vector<std::string>{"phase", "current", "total", "path", "message"}));
      EXPECT_EQ(p["current"], i + 1);
      EXPECT_EQ(p["total"], 10);
      EXPECT_EQ(p["path"], (f.dir / ("Artist/" + std::to_string(i) + ".wav")).native());
      EXPECT_EQ(p["message"], i == 2 ? std::string("计算指纹 3/10 (失败)")
                                     : "计算指纹 " + std::to_string(i + 1) + "/10: " + std::to_string(i) + ".wav");
    }
  }
}

// What a task does with the record already under its key and with records of the same content.
TEST(ContentPass, CachedRecordIsKeptRefreshedOrReplaced) {
  // Each case gives the cached record's state (the same hash or not, and its acoustic id), whether
  // a donor exists, the expected added and modified counts, and the acoustic id the result must
  // hold.
  const struct {
    const char* name;
    bool cached_same_hash;
    std::string cached_acoust_id;
    bool donor;
    std::uint64_t added, modified;
    std::string acoust_id;  // of the result
  } cases[] = {
      {"same content with an acoustic id: kept", true, "aaaaaaaaaaaaaaaa", false, 0, 0, "aaaaaaaaaaaaaaaa"},
      {"same content without an acoustic id, donor", true, "", true, 0, 1, "dddddddddddddddd"},
      {"same content without an acoustic id, no donor", true, "", false, 0, 1, ""},
      {"other content, donor", false, "aaaaaaaaaaaaaaaa", true, 0, 1, "dddddddddddddddd"},
      {"no record, donor", false, "", true, 1, 0, "dddddddddddddddd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentFixture f;
    put_wav(f.dir / "a.wav", 1);
    const std::string hash = compute_file_hash(f.dir / "a.wav").value();
    ContentPassContext ctx;
    ctx.total = 1;
    // The case without a cached record is recognised by its name.
    const bool has_record = std::string_view(c.name).find("no record") == std::string_view::npos;
    if (has_record) {
      // The cached record gets a marked title, duration and fingerprint, so the test can tell a
      // record that was kept from one that was rebuilt.
      TrackV2 cached = record("a.wav", c.cached_same_hash ? hash : "other", c.cached_acoust_id);
      cached.title = "Cached title";
      cached.duration = 9.0;
      cached.fingerprint = std::vector<std::uint32_t>{9, 9};
      ctx.map.put("a.wav", std::move(cached));
    }
    if (c.donor) {
      // The donor lies under another key with the same content hash. When the record is rebuilt,
      // it supplies the acoustic id, duration, bitrate and fingerprint.
      TrackV2 d = record("donor.wav", hash, "dddddddddddddddd");
      d.duration = 3.5;
      d.bitrate = 128;
      d.fingerprint = std::vector<std::uint32_t>{1, 2, 3};
      ctx.map.put("donor.wav", std::move(d));
    }
    scan_fingerprint_worker(f.task("a.wav"), ctx);
    EXPECT_EQ(ctx.added.load(), c.added);
    EXPECT_EQ(ctx.modified.load(), c.modified);
    EXPECT_EQ(ctx.progress.load(), 1u);
    const TrackV2* t = ctx.map.find("a.wav");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->acoust_id, c.acoust_id);
    EXPECT_EQ(t->abs_path, (f.dir / "a.wav").native());
    EXPECT_EQ(t->size, stdfs::file_size(f.dir / "a.wav"));
    EXPECT_EQ(t->last_modified, 1'700'000'000'000u);
    EXPECT_EQ(t->file_hash, hash);
    // Zero added and zero modified is the "kept" case: only the path, size and time were
    // refreshed.
    if (c.added + c.modified == 0) {
      // Kept: everything but path, size and time stays, tags and codes included.
      EXPECT_EQ(t->title, "Cached title");
      EXPECT_EQ(t->duration, 9.0);
      EXPECT_EQ(t->fingerprint, (std::vector<std::uint32_t>{9, 9}));
      continue;
    }
    // A rebuilt record takes its tags from the file, which has none. Without a donor it has no
    // duration or fingerprint, because this pass computes no acoustic data.
    EXPECT_EQ(t->title, std::nullopt);  // read from the file, which has no tags
    EXPECT_EQ(t->format, "wav");
    EXPECT_EQ(t->source, "scanned");
    EXPECT_EQ(t->version, 2);
    if (c.donor) {
      EXPECT_EQ(t->duration, 3.5);
      EXPECT_EQ(t->bitrate, 128u);
      EXPECT_EQ(t->fingerprint, (std::vector<std::uint32_t>{1, 2, 3}));
    } else {
      EXPECT_EQ(t->duration, std::nullopt);
      EXPECT_EQ(t->fingerprint, std::nullopt);
    }
  }
}

// The block scope closes the TagLib file after save, so the ID3v2 title and artist are on disk
// before the worker reads them.
TEST(ContentPass, NewRecordTakesTheTagsOfTheFile) {
  ContentFixture f;
  const auto p = f.dir / "tagged.wav";
  put_wav(p, 1);
  {
    TagLib::RIFF::WAV::File file(p.c_str());
    ASSERT_TRUE(file.isValid());
    file.ID3v2Tag()->setTitle(TagLib::String("标题", TagLib::String::UTF8));
    file.ID3v2Tag()->setArtist("Artist");
    ASSERT_TRUE(file.save());
  }
  ContentPassContext ctx;
  ctx.total = 1;
  scan_fingerprint_worker(f.task("tagged.wav"), ctx);
  const TrackV2* t = ctx.map.find("tagged.wav");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->title, "标题");
  EXPECT_EQ(t->artist, "Artist");
  EXPECT_EQ(t->album, std::nullopt);
}

// The clock reads a static the test sets, so each task's end time is exact.
struct FakeClock {
  static inline std::int64_t now = 0;
  static std::int64_t read() { return now; }
};

// One acoustic task at a time, on the calling thread, with a clock the test moves.
struct AcousticFixture {
  TempDir dir;
  RecordingApp app;
  host::AppHandle handle = app.handle();
  AcousticPassContext ctx;

  // The real clock is saved when the fixture is built and restored by the destructor, so later
  // tests run on it again.
  std::int64_t (*const real_clock)() = scan_testing::monotonic_ms;

  // Swaps in the fake clock at time 0 and starts last_checkpoint_ms at 0, so checkpoint spacing is
  // measured from the start of the pass.
  AcousticFixture() {
    scan_testing::monotonic_ms = &FakeClock::read;
    FakeClock::now = 0;
    ctx.window = &handle;
    ctx.root = dir.text();
    ctx.last_checkpoint_ms = FakeClock::now;
  }
  ~AcousticFixture() { scan_testing::monotonic_ms = real_clock; }
};

TEST(AcousticPass, SuccessRebuildsTheRecordAndCountsFromTheBase) {
  AcousticFixture f;
  // With base 90, the first task reports current 91 and the second reports 92, out of a total of
  // 100.
  f.ctx.base = 90;
  f.ctx.total = 100;
  put_wav(f.dir / "a.wav", 1);
  TrackV2 old = record("a.wav", "v1-id", "");
  old.id = "stale";
  old.source = "从旧版本";
  old.version = 1;
  old.bitrate = 999;
  old.title = "T";
  old.format = "wav";
  f.ctx.map.put("a.wav", clone_track(old));

  StderrCapture capture;
  // The task's hash "H" becomes the record's file_hash, replacing the old "v1-id".
  scan_acoustid_worker({f.dir / "a.wav", "a.wav", "H"}, f.ctx);
  // A task whose record left the map stores nothing but still counts and reports.
  put_wav(f.dir / "gone.wav", 2);
  // gone.wav has no record in the map, so this task adds nothing, and the map keeps its size of 1.
  scan_acoustid_worker({f.dir / "gone.wav", "gone.wav", "G"}, f.ctx);
  capture.lines();

  // The fingerprint is computed independently to build the expected record. Old fields such as the
  // title "T" and the format must survive unchanged.
  auto fp = acoustid::compute_acoustic_fingerprint(f.dir / "a.wav").value();
  TrackV2 expected = clone_track(old);
  // The id stays: a renamed or moved track keeps the one its user tags live under.
  expected.id = "stale";
  expected.file_hash = "H";
  expected.acoust_id = fp.acoust_id;
  expected.duration = fp.duration;
  expected.bitrate = 128u;  // measured: 8 kHz mono 16-bit PCM, whatever the old record held
  expected.source = "scanned";
  expected.version = 2;
  expected.fingerprint = fp.fingerprint;
  EXPECT_EQ(*f.ctx.map.find("a.wav"), expected);
  EXPECT_EQ(f.ctx.map.size(), 1u);
  EXPECT_TRUE(f.ctx.failures.empty());

  auto events = f.app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(keys_of(events[0].payload),
            (std::vector<std::string>{"phase", "current", "total", "path", "message", "timestamp"}));
  EXPECT_EQ(events[0].payload["phase"], "acoustid");
  EXPECT_EQ(events[0].payload["current"], 91);
  EXPECT_EQ(events[0].payload["total"], 100);
  EXPECT_EQ(events[0].payload["path"], (f.dir / "a.wav").native());
  EXPECT_EQ(events[0].payload["message"], "计算声纹 91/100");
  EXPECT_EQ(events[1].payload["message"], "计算声纹 92/100");
}

// A file that does not decode adds one failure with an "acoustid: " prefix. It leaves its record
// without an acoustic id, logs the error once, and still sends an event with a timestamp.
TEST(AcousticPass, UndecodableFileIsAFailureAndKeepsItsRecord) {
  AcousticFixture f;
  f.ctx.total = 1;
  put_file(f.dir / "bad.mp3", "this is no audio at all");
  f.ctx.map.put("bad.mp3", record("bad.mp3", "H", ""));
  StderrCapture capture;
  scan_acoustid_worker({f.dir / "bad.mp3", "bad.mp3", "H"}, f.ctx);
  auto log = capture.lines();

  auto error = acoustid::compute_acoustic_fingerprint(f.dir / "bad.mp3").error();
  const std::string path = (f.dir / "bad.mp3").native();
  EXPECT_EQ(f.ctx.failures, (std::vector<ScanFailure>{{path, "acoustid: " + error}}));
  EXPECT_EQ(f.ctx.map.find("bad.mp3")->acoust_id, "");
  EXPECT_EQ(count_starting(log, "声纹计算失败 " + path + ": " + error), 1u);
  auto events = f.app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["message"], "计算声纹 1/1 (失败)");
  EXPECT_TRUE(events[0].payload.contains("timestamp"));
  EXPECT_EQ(count_starting(log, "[DEBUG] checkpoint saved"), 0u);  // only a success may write one
}

// At most one checkpoint per five seconds, each after a success.
TEST(AcousticPass, CheckpointFollowsTheFirstSuccessFiveSecondsAfterTheLast) {
  // Six good files are stored with hash "H"; bad.wav exists on disk but has no record.
  AcousticFixture f;
  for (int i = 0; i < 6; ++i) {
    const std::string rel = std::to_string(i) + ".wav";
    put_wav(f.dir / rel, i);
    f.ctx.map.put(rel, record(rel, "H", ""));
  }
  put_file(f.dir / "bad.wav", "no audio");
  // Seconds since the pass began at which each task ends; the failure at 10 s writes nothing.
  const std::vector<std::pair<std::string, std::int64_t>> steps = {
      {"0.wav", 1000}, {"1.wav", 4999}, {"2.wav", 5000}, {"bad.wav", 10500}, {"3.wav", 9999}, {"4.wav", 10000},
      {"5.wav", 10001}};
  std::vector<std::size_t> checkpoints_after;
  std::size_t total = 0;
  for (const auto& [rel, at] : steps) {
    FakeClock::now = at;
    StderrCapture capture;
    scan_acoustid_worker({f.dir / rel, rel, "H"}, f.ctx);
    const auto n = count_starting(capture.lines(), "[DEBUG] checkpoint saved: 6 tracks");
    total += n;
    checkpoints_after.push_back(n);
  }
  EXPECT_EQ(checkpoints_after, (std::vector<std::size_t>{0, 0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(total, 2u);
  // The checkpoint holds what the pass had stored until then.
  auto cache = read_cache(f.dir.cache_file());
  std::size_t with_id = 0;
  for (const auto& t : cache.tracks) with_id += t.acoust_id.empty() ? 0 : 1;
  EXPECT_EQ(with_id, 5u);
}

// Saving an empty map writes a version 2 cache with no tracks and no acoustic index. Its last_scan
// is a current time in milliseconds, above 1'600'000'000'000.
TEST(Checkpoint, EmptyMapCreatesTheDataFolderAndAnEmptyCache) {
  TempDir dir;
  TrackMap map;
  StderrCapture capture;
  save_scan_checkpoint(map, dir.text());
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[DEBUG] checkpoint saved: 0 tracks"}));
  auto cache = read_cache(dir.cache_file());
  EXPECT_EQ(cache.version, 2);
  EXPECT_TRUE(cache.tracks.empty());
  EXPECT_FALSE(cache.acoust_index.has_value());
  EXPECT_GT(cache.last_scan, 1'600'000'000'000u);
}

// The checkpoint writes the records where they lie; the file is what the cache writer makes of them.
TEST(Checkpoint, SameBytesAsTheCacheWriterAndNoCodes) {
  TempDir dir;
  TrackV2 t = record("a/b.mp3", "H", "0123456789abcdef");
  t.duration = 180.0;
  t.bitrate = 320;
  t.title = "标题";
  t.fingerprint = std::vector<std::uint32_t>{31415, 27182};
  TrackMap map;
  map.put(t.rel_path, clone_track(t));
  // write_scan_checkpoint returns a result, whereas save_scan_checkpoint logs the outcome to
  // stderr.
  ASSERT_TRUE(write_scan_checkpoint(map, dir.text()));
  const std::string text = get_file(dir.cache_file());

  LibraryCacheV2 expected;
  // last_scan is copied from the written file because it depends on the current time; every other
  // byte must equal the cache writer's output.
  expected.last_scan = read_cache(dir.cache_file()).last_scan;
  expected.tracks.push_back(clone_track(t));
  std::string bytes;
  ASSERT_TRUE(write_library_cache_json(expected, bytes));
  EXPECT_EQ(text, bytes);
  EXPECT_EQ(text.find("31415,27182"), std::string::npos);
}

TEST(Checkpoint, WriteFailuresAreReportedAndNothingIsCreatedOutsideTheRoot) {
  TempDir dir;
  TrackMap map;
  {
    // A missing root (an unplugged disk) is not recreated, nor its data folder.
    const auto root = dir / "unplugged" / "music";
    StderrCapture capture;
    // save_scan_checkpoint reports the failure as an [ERROR] line and must not create the missing
    // folders.
    save_scan_checkpoint(map, root.native());
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[ERROR] 缓存保存失败: write failed: No such file or directory (os error 2)"}));
    EXPECT_FALSE(stdfs::exists(dir / "unplugged"));
  }
  {
    // Creating directories at the cache file's path makes library.json a folder, so the write
    // fails with "Is a directory".
    stdfs::create_directories(dir.cache_file());  // library.json is a folder
    auto r = write_scan_checkpoint(map, dir.text());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "write failed: Is a directory (os error 21)");
  }
  {
    TempDir other;
    // A plain file named "_data" occupies that path, so nothing can be written beneath it; only
    // the message prefix is checked.
    put_file(other / "_data", "a file where the folder belongs");
    auto r = write_scan_checkpoint(map, other.text());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("write failed: ")) << r.error();
  }
}

}  // namespace
}  // namespace audiary::scan::testing
