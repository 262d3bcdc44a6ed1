// The scan driver end to end: classification against library.json, both passes, removal, final
// checkpoint, sorting and the phase events.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <set>
#include <stdexcept>

#include "acoustid/fingerprint.hpp"
#include "common/text.hpp"
#include "library_records/content_hash.hpp"
#include "scan_support.hpp"

namespace audiary::scan::testing {

using records::AcoustIndex;
using records::compute_file_hash;
using records::compute_track_id;
using records::LibraryCacheV2;
using records::TrackV2;
namespace {

// Pins the whole test program to the C locale through a global gtest environment, whose SetUp runs
// once before any test. Locale-dependent text, such as the system error wording compared below
// ("No such file or directory"), then comes out in one fixed form.
class CLocale : public ::testing::Environment {
 public:
  void SetUp() override { std::setlocale(LC_ALL, "C"); }
};
// Registering at namespace scope makes the environment exist before main runs the tests; gtest
// takes ownership of the object, and the pointer is kept only so the call can sit in an
// initializer.
const auto* const kCLocale = ::testing::AddGlobalTestEnvironment(new CLocale);

// Returns the modification time in whole milliseconds, with sub-millisecond nanoseconds truncated.
// For example, 1600000000 s and 123456789 ns give 1600000000123. It throws if stat fails, so a
// missing file stops the test rather than yielding zero.
std::uint64_t mtime_ms(const stdfs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat failed");
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Sets both access and modification time to the same instant; flag 0 follows symlinks. The
// nanosecond part lets tests check that the scan stores truncated milliseconds.
void set_mtime(const stdfs::path& p, std::int64_t seconds, long nanos = 0) {
  timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

// Keeps the outcome's order, so comparing the result checks the scan's sorting as well as the set
// of paths.
std::vector<std::string> rel_paths(const std::vector<TrackV2>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.rel_path);
  return out;
}

// Every kind of non-folder root must be rejected before the scan emits any event or touches the
// disk.
TEST(ScanLibrary, RootThatIsNoFolderFailsBeforeAnyEventOrWrite) {
  TempDir dir;
  put_file(dir / "file.mp3", "x");
  const struct {
    const char* name;
    std::string root;
  } cases[] = {
      {"a file", (dir / "file.mp3").native()},
      {"nothing", (dir / "missing").native()},
      {"empty text", ""},
      // Cut at the NUL, the system would see the folder itself.
      {"NUL inside", dir.text() + std::string("\0/x", 3)},
  };
  // Each case gets its own fresh run; SCOPED_TRACE names the failing case in gtest's output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_scan(c.root);
    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_EQ(run.outcome.error(), "library_root is not a directory");
    EXPECT_TRUE(run.events.empty());
  }
  // The NUL case shows that the root is not truncated at the NUL. Had it been, the scan would have
  // run on dir itself and created dir/_data. The "missing" check shows the scan never creates the
  // root.
  EXPECT_FALSE(stdfs::exists(dir / "_data"));
  EXPECT_FALSE(stdfs::exists(dir / "missing"));
}

// Even with nothing to scan, every phase still reports and exactly one checkpoint is written: a
// version-2 cache with no tracks and no acoustIndex.
TEST(ScanLibrary, EmptyFolderRunsThroughEveryPhaseAndWritesOneEmptyCheckpoint) {
  TempDir dir;
  auto run = run_scan(dir.text());
  const auto& o = run.ok();
  EXPECT_TRUE(o.tracks.empty());
  EXPECT_TRUE(o.failures.empty());
  EXPECT_EQ(std::tuple(o.total_found, o.added, o.modified, o.removed), std::tuple(0, 0, 0, 0));
  // The two numbers are the files expected in the content pass and in the acoustic pass; here both
  // passes run empty.
  check_event_grammar(run, 0, 0);
  EXPECT_EQ(run.checkpoints(), 1u);
  auto cache = read_cache(dir.cache_file());
  EXPECT_EQ(cache.version, 2);
  EXPECT_TRUE(cache.tracks.empty());
  EXPECT_FALSE(cache.acoust_index.has_value());
}

// A first scan builds every record from the file; the second finds nothing to do.
TEST(ScanLibrary, FirstScanBuildsRecordsAndSecondScanChangesNothing) {
  TempDir dir;
  put_wav(dir / "a.wav", 1);
  put_wav(dir / "Artist" / "Song.wav", 2);
  put_wav(dir / "Artist" / "Album" / "03.WAV", 3);
  // A non-audio extension is not counted at all, so total_found is 3. The upper-case ".WAV" counts
  // as audio.
  put_file(dir / "notes.txt", "not audio");

  auto first = run_scan(dir.text());
  const auto& o = first.ok();
  EXPECT_EQ(std::tuple(o.total_found, o.added, o.modified, o.removed), std::tuple(3, 3, 0, 0));
  EXPECT_TRUE(o.failures.empty());
  // Byte order puts "Artist/..." before "a.wav" because 'A' < 'a', and "Album" before "Song.wav"
  // because 'A' < 'S'.
  EXPECT_EQ(rel_paths(o.tracks), (std::vector<std::string>{"Artist/Album/03.WAV", "Artist/Song.wav", "a.wav"}));
  auto g = check_event_grammar(first, 3, 3);

  // Collects the absolute paths named by content-pass events, so each track can be matched to the
  // event that processed it.
  std::set<std::string> event_paths;
  for (const auto& e : g.fingerprint_files) {
    event_paths.insert(e.payload["path"].get<std::string>());
    const std::string path = e.payload["path"].get<std::string>();
    // Each content-pass row reads "计算指纹 current/total: file name". Acoustic-pass rows below carry
    // only the counter, with no name.
    EXPECT_EQ(e.payload["message"], "计算指纹 " + std::to_string(e.payload["current"].get<int>()) + "/3: " +
                                        stdfs::path(path).filename().native());
  }
  for (const auto& e : g.acoustid_files) {
    const auto c = e.payload["current"].get<int>();
    EXPECT_EQ(e.payload["message"], "计算声纹 " + std::to_string(c) + "/3");
  }

  for (const auto& t : o.tracks) {
    SCOPED_TRACE(t.rel_path);
    const stdfs::path p = dir / t.rel_path;
    EXPECT_TRUE(event_paths.contains(p.native()));
    // Each record field is recomputed independently from the file on disk, so the scan's stored
    // values must match a fresh computation.
    EXPECT_EQ(t.id, compute_track_id(t.rel_path));
    EXPECT_EQ(t.name, p.filename().native());
    EXPECT_EQ(t.abs_path, p.native());
    EXPECT_EQ(t.size, stdfs::file_size(p));
    EXPECT_EQ(t.last_modified, mtime_ms(p));
    EXPECT_EQ(t.file_hash, compute_file_hash(p).value());
    auto fp = acoustid::compute_acoustic_fingerprint(p).value();
    EXPECT_EQ(t.acoust_id, fp.acoust_id);
    EXPECT_EQ(t.fingerprint, fp.fingerprint);
    EXPECT_EQ(t.duration, fp.duration);
    EXPECT_EQ(t.format, "wav");
    // 8000 samples/s × 16 bits × 1 channel = 128000 bit/s, stored as 128.
    EXPECT_EQ(t.bitrate, 128u);  // 8 kHz mono 16-bit PCM
    EXPECT_EQ(t.title, std::nullopt);
    EXPECT_EQ(t.source, "scanned");
    EXPECT_EQ(t.version, 2);
  }
  // Two checkpoints: after the content pass and after the removal.
  EXPECT_EQ(first.checkpoints(), 2u);

  // An unchanged rescan adds nothing and runs neither pass. It writes only the final checkpoint.
  auto second = run_scan(dir.text());
  const auto& o2 = second.ok();
  EXPECT_EQ(std::tuple(o2.total_found, o2.added, o2.modified, o2.removed), std::tuple(3, 0, 0, 0));
  check_event_grammar(second, 0, 0);
  EXPECT_EQ(second.checkpoints(), 1u);
  EXPECT_EQ(o2.tracks, stored(o.tracks));
}

// Records are keyed by relative path, so moving the whole library keeps them unchanged except
// abs_path. The cache lives under the root's _data and moves with it.
TEST(ScanLibrary, MovedLibraryFolderKeepsItsRecordsWithTheNewPaths) {
  TempDir dir;
  put_wav(dir / "lib" / "a.wav", 1);
  put_wav(dir / "lib" / "sub" / "b.wav", 2);
  auto first = run_scan((dir / "lib").native()).ok();
  stdfs::rename(dir / "lib", dir / "moved");

  auto run = run_scan((dir / "moved").native());
  const auto& o = run.ok();
  EXPECT_EQ(std::tuple(o.added, o.modified, o.removed), std::tuple(0, 0, 0));
  check_event_grammar(run, 0, 0);
  ASSERT_EQ(o.tracks.size(), 2u);
  // Index pairing works because both outcomes are sorted by relative path ("a.wav" < "sub/b.wav").
  for (std::size_t i = 0; i < 2; ++i) {
    TrackV2 expected = stored(first.tracks[i]);
    expected.abs_path = (dir / "moved" / expected.rel_path).native();
    EXPECT_EQ(o.tracks[i], expected);
  }
  EXPECT_EQ(read_cache(dir / "moved" / "_data" / "library.json").tracks.size(), 2u);
}

// A version-1 cache is rejected with exactly one parse-error log line. Both files are then treated
// as new, and the cache is rewritten as version 2.
TEST(ScanLibrary, VersionOneCacheCountsAsNoCache) {
  TempDir dir;
  put_wav(dir / "a.wav", 1);
  put_wav(dir / "b.wav", 2);
  put_file(dir.cache_file(), R"({"version":1,"lastScan":5,"tracks":[{"id":"old","name":"a.wav","relPath":"a.wav",)"
                             R"("absPath":")" + (dir / "a.wav").native() + R"(","size":1,"lastModified":2,"source":"scanned"}]})");
  auto run = run_scan(dir.text());
  const auto& o = run.ok();
  EXPECT_EQ(count_starting(run.log, "[ERROR] 缓存解析失败"), 1u);
  EXPECT_EQ(o.added, 2u);
  EXPECT_EQ(o.modified, 0u);
  auto cache = read_cache(dir.cache_file());
  EXPECT_EQ(cache.version, 2);
  EXPECT_EQ(cache.tracks.size(), 2u);
}

// A file whose size or time changed goes through the content pass; only a change of content makes a
// new record with a new acoustic id.
TEST(ScanLibrary, ChangedFileGoesThroughTheContentPass) {
  // Both cases change the time, so the file always re-enters the content pass. Only changed
  // content counts as modified and costs an acoustic task.
  const struct {
    const char* name;
    bool new_content;
    std::uint64_t modified, acoustic_tasks;
  } cases[] = {
      {"time only", false, 0, 0},
      {"new content of the same size", true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put_wav(dir / "a.wav", 1);
    put_wav(dir / "b.wav", 2);
    auto before = run_scan(dir.text()).ok();
    // Seed 7 at the default length gives different bytes of the same size, so only the hash can
    // tell the change.
    if (c.new_content) put_wav(dir / "a.wav", 7);
    // The time is set after any rewrite, so both cases end with the same known mtime.
    set_mtime(dir / "a.wav", 1'600'000'000, 123'456'789);

    auto run = run_scan(dir.text());
    const auto& o = run.ok();
    EXPECT_EQ(std::tuple(o.added, o.modified, o.removed), std::tuple(0u, c.modified, 0u));
    auto g = check_event_grammar(run, 1, c.acoustic_tasks);
    ASSERT_EQ(g.fingerprint_files.size(), 1u);
    EXPECT_EQ(g.fingerprint_files[0].payload["message"], "计算指纹 1/1: a.wav");

    const TrackV2* old_a = find_track(before.tracks, "a.wav");
    const TrackV2* a = find_track(o.tracks, "a.wav");
    ASSERT_TRUE(a && old_a);
    // 1'600'000'000 s plus 123'456'789 ns truncates to 1'600'000'000'123 ms.
    EXPECT_EQ(a->last_modified, 1'600'000'000'123u);
    if (c.new_content) {
      EXPECT_NE(a->file_hash, old_a->file_hash);
      EXPECT_NE(a->acoust_id, old_a->acoust_id);
      EXPECT_EQ(a->acoust_id, acoustid::compute_acoustic_fingerprint(dir / "a.wav")->acoust_id);
    } else {
      // With content unchanged, the record must equal the old one except for its new time.
      TrackV2 expected = stored(*old_a);
      expected.last_modified = 1'600'000'000'123u;
      EXPECT_EQ(*a, expected);
    }
    // The untouched neighbour must come through byte-for-byte.
    EXPECT_EQ(*find_track(o.tracks, "b.wav"), stored(*find_track(before.tracks, "b.wav")));
  }
}

// Records of unchanged files without an acoustic id: a record with the same content lends its id
// (no task, no event), else the file gets exactly one task of the acoustic pass, which measures its
// bitrate. A record that has an acoustic id but no bitrate (an older cache) is not fingerprinted again
// for it.
TEST(ScanLibrary, UnchangedRecordWithoutAcousticIdTakesADonorOrOneTask) {
  for (bool with_donor : {true, false}) {
    SCOPED_TRACE(with_donor ? "donor" : "no donor");
    TempDir dir;
    put_wav(dir / "a.wav", 1);
    // With a donor, copy.wav has the same content as a.wav (seed 1). Without one, it differs (seed
    // 2).
    put_wav(dir / "copy.wav", with_donor ? 1 : 2);
    auto first = run_scan(dir.text()).ok();
    auto cache = read_cache(dir.cache_file());
    for (auto& t : cache.tracks) {
      // A donor bitrate of 320, unlike the file's real 128, proves the bitrate is taken from the
      // donor record rather than measured. In the no-donor case, a.wav keeps its acoustic id but
      // loses its bitrate.
      if (t.rel_path == "a.wav") t.bitrate = with_donor ? std::optional<std::uint32_t>(320) : std::nullopt;
      if (t.rel_path == "copy.wav") {
        // Strips copy.wav down to a record with no acoustic id, duration or bitrate, while size,
        // time and hash still match the file.
        t.acoust_id.clear();
        t.duration.reset();
        t.bitrate.reset();
      }
    }
    write_cache(dir.cache_file(), cache);

    auto run = run_scan(dir.text());
    const auto& o = run.ok();
    EXPECT_EQ(std::tuple(o.added, o.modified, o.removed), std::tuple(0, 0, 0));
    auto g = check_event_grammar(run, 0, with_donor ? 0 : 1);
    const TrackV2* copy = find_track(o.tracks, "copy.wav");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->acoust_id, find_track(first.tracks, "copy.wav")->acoust_id);
    EXPECT_EQ(copy->duration, find_track(first.tracks, "copy.wav")->duration);
    if (with_donor) {
      EXPECT_EQ(copy->bitrate, 320u);
    } else {
      ASSERT_EQ(g.acoustid_files.size(), 1u);
      // The acoustic counter starts from files that already have an id, so a.wav counts as 1 and
      // copy.wav's single task reports 2.
      EXPECT_EQ(g.acoustid_files[0].payload["current"], 2);
      EXPECT_EQ(copy->bitrate, 128u);
      // A record that has an id but no bitrate is not sent to the acoustic pass just to measure
      // the bitrate.
      EXPECT_EQ(find_track(o.tracks, "a.wav")->bitrate, std::nullopt);
    }
  }
}

// The copy is new, so it passes through the content pass (one file). Its hash matches a.wav's
// record, so it borrows that acoustic id and duration with no acoustic task.
TEST(ScanLibrary, NewCopyOfAKnownFileTakesItsAcousticIdWithoutFingerprinting) {
  TempDir dir;
  put_wav(dir / "a.wav", 1);
  auto first = run_scan(dir.text()).ok();
  stdfs::create_directories(dir / "sub");
  stdfs::copy_file(dir / "a.wav", dir / "sub" / "copy.wav");

  auto run = run_scan(dir.text());
  const auto& o = run.ok();
  EXPECT_EQ(std::tuple(o.added, o.modified), std::tuple(1, 0));
  check_event_grammar(run, 1, 0);
  const TrackV2* copy = find_track(o.tracks, "sub/copy.wav");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->acoust_id, first.tracks[0].acoust_id);
  EXPECT_EQ(copy->duration, first.tracks[0].duration);
  EXPECT_EQ(copy->name, "copy.wav");
}

// A record of a vanished file is removed without being fingerprinted in vain; the acoustic pass's
// base stays within the files found.
TEST(ScanLibrary, VanishedFileIsRemovedWithoutAFailure) {
  TempDir dir;
  put_wav(dir / "a.wav", 1);
  put_wav(dir / "gone.wav", 2);
  run_scan(dir.text()).ok();
  stdfs::remove(dir / "gone.wav");
  auto cache = read_cache(dir.cache_file());
  // With every id cleared, gone.wav's stale record would be an acoustic candidate. Only a.wav must
  // reach the acoustic pass.
  for (auto& t : cache.tracks) t.acoust_id.clear();
  write_cache(dir.cache_file(), cache);

  auto run = run_scan(dir.text());
  const auto& o = run.ok();
  EXPECT_EQ(o.removed, 1u);
  EXPECT_TRUE(o.failures.empty());
  EXPECT_EQ(rel_paths(o.tracks), std::vector<std::string>{"a.wav"});
  check_event_grammar(run, 0, 1);
  EXPECT_FALSE(o.tracks[0].acoust_id.empty());
}

// Files that disappear while the scan runs fail in the pass that meets them; the content pass's
// failures come first.
TEST(ScanLibrary, FilesDeletedDuringTheScanFailInTheirPass) {
  TempDir dir;
  put_wav(dir / "x.wav", 1);
  put_wav(dir / "y.wav", 2);
  put_wav(dir / "z.wav", 3);
  RecordingApp app;
  // The hook runs on each event. A pass's start message triggers deleting a file just before that
  // pass opens it.
  app.hook = [&](const Event& e) {
    // Right before each pass starts.
    const std::string message = e.payload.value("message", "");
    // x.wav vanishes before the content pass, so it never gets a record and its failure is listed
    // first.
    if (message.starts_with("需要计算指纹")) stdfs::remove(dir / "x.wav");
    // The trailing space matches only the acoustic pass's start message, not "需要计算指纹". y.wav keeps
    // the record built by the content pass, but its acoustic id stays empty.
    if (message.starts_with("需要计算 ")) stdfs::remove(dir / "y.wav");
  };
  auto run = run_scan(dir.text(), &app);
  const auto& o = run.ok();
  EXPECT_EQ(o.failures,
            (std::vector<ScanFailure>{
                {(dir / "x.wav").native(), "fingerprint: open failed: No such file or directory (os error 2)"},
                {(dir / "y.wav").native(), "acoustid: open file failed: No such file or directory (os error 2)"}}));
  EXPECT_EQ(rel_paths(o.tracks), (std::vector<std::string>{"y.wav", "z.wav"}));
  EXPECT_TRUE(find_track(o.tracks, "y.wav")->acoust_id.empty());
  EXPECT_EQ(std::tuple(o.total_found, o.added, o.removed), std::tuple(3, 2, 0));
  auto g = check_event_grammar(run, 3, 2);
  std::size_t failed_rows = 0;
  for (const auto& e : g.fingerprint_files) {
    if (e.payload["path"] != (dir / "x.wav").native()) continue;
    ++failed_rows;
    // A failed row replaces ": file name" with " (失败)".
    EXPECT_EQ(e.payload["message"], "计算指纹 " + std::to_string(e.payload["current"].get<int>()) + "/3 (失败)");
  }
  for (const auto& e : g.acoustid_files) {
    if (e.payload["path"] != (dir / "y.wav").native()) continue;
    ++failed_rows;
    EXPECT_EQ(e.payload["message"], "计算声纹 " + std::to_string(e.payload["current"].get<int>()) + "/3 (失败)");
  }
  EXPECT_EQ(failed_rows, 2u);
  // The acoustic failure is also logged exactly once.
  EXPECT_EQ(count_starting(run.log, "声纹计算失败 " + (dir / "y.wav").native() + ": open file failed:"), 1u);
}

// library.json as another program or an older run may have left it.
TEST(ScanLibrary, HandWrittenCacheKeepsTheLaterOfTwoRecordsAndLosesTheAcousticIndex) {
  // Two records share one relPath, both with real hashes. The later one must win, and the stored
  // acoustIndex must be dropped from both the result and the rewritten file.
  TempDir dir;
  put_wav(dir / "a.wav", 1);
  const auto p = dir / "a.wav";
  auto make = [&](std::string acoust_id) {
    TrackV2 t;
    t.id = compute_track_id("a.wav");
    t.name = "a.wav";
    t.rel_path = "a.wav";
    t.abs_path = p.native();
    t.size = stdfs::file_size(p);
    t.last_modified = mtime_ms(p);
    t.file_hash = compute_file_hash(p).value();
    t.acoust_id = std::move(acoust_id);
    t.source = "scanned";
    return t;
  };
  LibraryCacheV2 cache;
  cache.tracks.push_back(make("1111111111111111"));
  cache.tracks.push_back(make("2222222222222222"));
  cache.acoust_index = AcoustIndex{{"2222222222222222", {0, 1}}};
  write_cache(dir.cache_file(), cache);

  auto run = run_scan(dir.text());
  const auto& o = run.ok();
  ASSERT_EQ(o.tracks.size(), 1u);
  EXPECT_EQ(o.tracks[0].acoust_id, "2222222222222222");
  check_event_grammar(run, 0, 0);
  // The load log counts both raw records before the duplicate is resolved.
  EXPECT_NE(std::find(run.log.begin(), run.log.end(), "[DEBUG] 加载缓存: 2 个文件(2 有声纹, 0 无声纹)"), run.log.end());
  EXPECT_FALSE(read_cache(dir.cache_file()).acoust_index.has_value());
  EXPECT_EQ(get_file(dir.cache_file()).find("acoustIndex"), std::string::npos);
}

// Byte order: 'Z' (0x5A) < 'a' (0x61); "a.mp3" < "a/b.mp3" because '.' (0x2E) < '/' (0x2F);
// "a/x.mp3" < "ab.mp3" because '/' < 'b'.
TEST(ScanLibrary, TracksAreSortedByTheBytesOfTheirRelativePaths) {
  TempDir dir;
  for (const char* rel : {"ab.mp3", "a/x.mp3", "Z.mp3", "a/b.mp3", "a.mp3"}) put_file(dir / rel, rel);
  auto run = run_scan(dir.text());
  const auto& o = run.ok();
  EXPECT_EQ(rel_paths(o.tracks), (std::vector<std::string>{"Z.mp3", "a.mp3", "a/b.mp3", "a/x.mp3", "ab.mp3"}));
  EXPECT_EQ(o.failures.size(), 5u);  // not audio: every one fails its fingerprint
}

// A name that is not UTF-8 is shown lossily but its file is still read, in both passes.
TEST(ScanLibrary, FileNameThatIsNotUtf8IsReadByItsNativePath) {
  // The name's bytes are not valid UTF-8. The file must still be read through its native path in
  // both passes.
  TempDir dir;
  put_wav(dir / "\xff\xfe.wav", 1);
  auto run = run_scan(dir.text());
  const auto& o = run.ok();
  EXPECT_TRUE(o.failures.empty());
  ASSERT_EQ(o.tracks.size(), 1u);
  const TrackV2& t = o.tracks[0];
  EXPECT_EQ(t.name, "unknown");
  // Each invalid byte becomes the UTF-8 replacement character, three bytes each.
  EXPECT_EQ(t.rel_path, "\xef\xbf\xbd\xef\xbf\xbd.wav");
  EXPECT_EQ(t.abs_path, text::path_to_text(dir / "\xff\xfe.wav"));
  EXPECT_EQ(t.format, "wav");
  // A 16-character acoustic id shows the acoustic pass opened the file despite its name.
  EXPECT_EQ(t.acoust_id.size(), 16u);
  auto g = check_event_grammar(run, 1, 1);
  EXPECT_EQ(g.fingerprint_files.at(0).payload["message"], "计算指纹 1/1: unknown");
}

// Two names that differ only in bytes that are not UTF-8 give one relPath: the one whose native bytes
// sort first keeps the record, the other is listed as failed, and an unchanged rescan changes nothing.
TEST(ScanLibrary, NamesCollidingOnceInvalidBytesAreReplacedKeepOneRecord) {
  TempDir dir;
  // Different lengths (1.0 and 2.0) make the two colliding files differ in size and hash, so the
  // winner can be identified.
  put_wav(dir / "x" / "\xff.mp3", 1, 1.0);
  put_wav(dir / "x" / "\xfe.mp3", 2, 2.0);  // sorts first: 0xFE < 0xFF
  put_wav(dir / "ok.wav", 3);
  const std::string text = "x/\xef\xbf\xbd.mp3";
  // The file whose native name sorts later loses and is reported as a content-pass failure.
  const ScanFailure collision{text::path_to_text(dir / "x" / "\xff.mp3"),
                              "fingerprint: name collides with another file once invalid bytes are replaced"};

  auto first = run_scan(dir.text());
  const auto& o = first.ok();
  EXPECT_EQ(std::tuple(o.total_found, o.added, o.modified, o.removed), std::tuple(3, 2, 0, 0));
  EXPECT_EQ(o.failures, std::vector<ScanFailure>{collision});
  ASSERT_EQ(rel_paths(o.tracks), (std::vector<std::string>{"ok.wav", text}));
  const TrackV2& kept = o.tracks[1];
  const stdfs::path winner = dir / "x" / "\xfe.mp3";
  EXPECT_EQ(kept.size, stdfs::file_size(winner));
  EXPECT_EQ(kept.file_hash, compute_file_hash(winner).value());
  EXPECT_EQ(kept.acoust_id, acoustid::compute_acoustic_fingerprint(winner).value().acoust_id);

  // Two rescans show the collision is reported the same way each time, and the winner's record
  // never churns.
  for (int i = 0; i < 2; ++i) {
    auto again = run_scan(dir.text());
    const auto& o2 = again.ok();
    EXPECT_EQ(std::tuple(o2.total_found, o2.added, o2.modified, o2.removed), std::tuple(3, 0, 0, 0));
    EXPECT_EQ(o2.failures, std::vector<ScanFailure>{collision});
    EXPECT_EQ(o2.tracks, stored(o.tracks));
  }
}

// The walk skips a folder it cannot open and goes on; what that folder held keeps its records.
TEST(ScanLibrary, FolderRenamedAwayDuringTheWalkKeepsItsRecords) {
  TempDir dir;
  put_wav(dir / "lib" / "a" / "1.wav", 1);
  put_wav(dir / "lib" / "b" / "2.wav", 2);
  put_wav(dir / "lib" / "c" / "3.wav", 3);
  const std::string root = (dir / "lib").native();
  auto first = run_scan(root).ok();
  put_wav(dir / "lib" / "c" / "4.wav", 4);

  // Renames folder b just before the walk opens it, so opening fails mid-walk while a and c are
  // still read.
  walk_testing::before_open_folder = [&](const stdfs::path& p) {
    if (p.filename() == "b") stdfs::rename(p, dir / "b-elsewhere");
  };
  auto run = run_scan(root);
  // Cleared right away so later scans in this test walk normally.
  walk_testing::before_open_folder = nullptr;
  const auto& o = run.ok();
  EXPECT_EQ(o.removed, 0u);
  EXPECT_EQ(o.added, 1u);  // c/4.wav: the walk went on after b
  EXPECT_EQ(rel_paths(o.tracks), (std::vector<std::string>{"a/1.wav", "b/2.wav", "c/3.wav", "c/4.wav"}));
  // Unread files count as unseen, not removed, so b/2.wav's record survives unchanged.
  EXPECT_EQ(*find_track(o.tracks, "b/2.wav"), stored(*find_track(first.tracks, "b/2.wav")));
  EXPECT_EQ(count_starting(run.log, "[ERROR] cannot read " + root + "/b: No such file or directory"), 1u);

  // Once the folder is really gone, the next scan drops its records.
  auto later = run_scan(root).ok();
  // b/2.wav is now really missing from a readable walk, so it is removed.
  EXPECT_EQ(later.removed, 1u);
}

// The same library gives the same outcome on one thread and on eight.
TEST(ScanLibrary, OneAndEightThreadsGiveTheSameOutcome) {
  TempDir dir;
  for (std::uint32_t i = 0; i < 24; ++i) {
    // Seeds i % 20 repeat content for i = 20..23, so some files can borrow acoustic ids from
    // others.
    put_wav(dir / ("d" + std::to_string(i % 3)) / ("t" + std::to_string(i) + ".wav"), i % 20);
  }
  put_file(dir / "broken.mp3", "not audio");
  put_file(dir / "d1" / "broken.flac", "neither");

  // Deleting _data makes both runs start with no cache. The pool is reset to 0 after each run so
  // later tests are unaffected.
  auto scan_with = [&](std::size_t threads) {
    scan_testing::set_pool_threads(threads);
    stdfs::remove_all(dir / "_data");
    auto run = run_scan(dir.text());
    scan_testing::set_pool_threads(0);
    return run;
  };
  auto one = scan_with(1);
  auto eight = scan_with(8);
  const auto& a = one.ok();
  const auto& b = eight.ok();
  EXPECT_EQ(a.tracks, b.tracks);
  EXPECT_EQ(std::tuple(a.total_found, a.added, a.modified, a.removed),
            std::tuple(b.total_found, b.added, b.modified, b.removed));
  EXPECT_EQ(a.total_found, 26u);
  // Failures are compared after sorting by path, so only their content has to match across thread
  // counts.
  auto sorted = [](std::vector<ScanFailure> f) {
    std::sort(f.begin(), f.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
    return f;
  };
  EXPECT_EQ(sorted(a.failures), sorted(b.failures));
  EXPECT_EQ(a.failures.size(), 2u);
  // Event 3 is the content pass's start message, which reports the thread count in use.
  EXPECT_EQ(one.events.at(3).payload["message"], "需要计算指纹 26 文件(使用 1 线程)");
  EXPECT_EQ(eight.events.at(3).payload["message"], "需要计算指纹 26 文件(使用 8 线程)");
}

// An exception inside one task costs that file only; the rest of the pass still runs.
TEST(ScanLibrary, ExceptionInOneTaskFailsOnlyThatFile) {
  TempDir dir;
  for (std::uint32_t i = 0; i < 16; ++i) put_wav(dir / ("t" + std::to_string(i) + ".wav"), i);
  // Length 1.5 gives this file a size no other file has, which is what the hook keys on.
  put_wav(dir / "odd.wav", 99, 1.5);  // the only file of its size
  const auto odd_size = stdfs::file_size(dir / "odd.wav");
  // The hook lambda captures nothing, so the size it matches is read from a static.
  static std::uintmax_t target;
  target = odd_size;
  // Throws only while hashing odd.wav, after its metadata has been read.
  records::content_hash_testing::after_metadata = [](int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) == target)
      throw std::runtime_error("boom");
  };
  // Eight threads make the exception arise on a pool worker rather than the caller.
  scan_testing::set_pool_threads(8);
  auto run = run_scan(dir.text());
  scan_testing::set_pool_threads(0);
  records::content_hash_testing::after_metadata = nullptr;

  const auto& o = run.ok();
  // The failure text is "fingerprint: " followed by the exception's message.
  EXPECT_EQ(o.failures, (std::vector<ScanFailure>{{(dir / "odd.wav").native(), "fingerprint: boom"}}));
  EXPECT_EQ(o.tracks.size(), 16u);
  for (const auto& t : o.tracks) EXPECT_EQ(t.acoust_id.size(), 16u) << t.rel_path;
  // Seventeen files enter the content pass. odd.wav gets no record, so sixteen reach the acoustic
  // pass.
  check_event_grammar(run, 17, 16);
}

}  // namespace
}  // namespace audiary::scan::testing
