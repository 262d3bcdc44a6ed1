// Track ids across scans: a record the scan makes again keeps the id its track has (a renamed or moved
// track keeps its first one, and the user's tags live under it), whichever pass remakes it; a new file
// put where such a track once lay gets an id of its own, which later scans keep.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "library_records/content_hash.hpp"
#include "library_store/library_store.hpp"
#include "scan_support.hpp"

namespace audiary::scan::testing {

using records::compute_track_id;
using records::library_cache_file;
using records::LibraryCacheV2;
using records::TrackV2;
namespace {

void set_mtime(const stdfs::path& p, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

std::vector<TrackV2> scan_now(const TempDir& dir) {
  auto run = run_scan(dir.text());
  return std::move(const_cast<ScanOutcome&>(run.ok()).tracks);
}

// library.json as a scan left it, changed through `change`, with the owner's memory of it gone.
template <class F>
void edit_cache(const TempDir& dir, F change) {
  LibraryCacheV2 cache = read_cache(library_cache_file(dir.text()));
  change(cache);
  write_cache(library_cache_file(dir.text()), cache);
  library_store::for_tests::forget_all();
}

TrackV2* entry(LibraryCacheV2& cache, std::string_view rel) {
  for (auto& t : cache.tracks)
    if (t.rel_path == rel) return &t;
  throw std::runtime_error("no entry " + std::string(rel));
}

TEST(ScanIds, ARecordMadeAgainKeepsItsTracksIdInEitherPass) {
  // Each track was renamed into its place once (its id is the digest of another path); then its file
  // changes so that one pass or both make its record again.
  const struct {
    const char* what;
    void (*change)(const TempDir&, LibraryCacheV2&);
  } cases[] = {
      {"new audio: both passes",
       [](const TempDir& dir, LibraryCacheV2&) {
         put_wav(dir / "t.wav", 99);
         set_mtime(dir / "t.wav", 2'000'000'000);
       }},
      {"new audio a copy of another track's: the content pass, with that track's acoustic id",
       [](const TempDir& dir, LibraryCacheV2&) {
         put_file(dir / "t.wav", get_file(dir / "other.wav"));
         set_mtime(dir / "t.wav", 2'000'000'000);
       }},
      {"the same audio, touched",
       [](const TempDir& dir, LibraryCacheV2&) { set_mtime(dir / "t.wav", 2'000'000'000); }},
      {"no acoustic id yet: the acoustic pass",
       [](const TempDir&, LibraryCacheV2& cache) { entry(cache, "t.wav")->acoust_id.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    put_wav(dir / "t.wav", 1);
    put_wav(dir / "other.wav", 2);
    scan_now(dir);
    const std::string kept = compute_track_id("old name.wav");
    edit_cache(dir, [&](LibraryCacheV2& cache) {
      entry(cache, "t.wav")->id = kept;
      c.change(dir, cache);
    });

    const auto tracks = scan_now(dir);
    const TrackV2* t = find_track(tracks, "t.wav");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->id, kept);
    EXPECT_FALSE(t->acoust_id.empty());
    EXPECT_EQ(find_track(tracks, "other.wav")->id, compute_track_id("other.wav"));
    EXPECT_EQ(find_track(read_cache(library_cache_file(dir.text())).tracks, "t.wav")->id, kept);
  }
}

TEST(ScanIds, ANewFileWhereAKeptIdsTrackOnceLayGetsAnIdOfItsOwnThatLaterScansKeep) {
  TempDir dir;
  put_wav(dir / "a.wav", 1);
  put_wav(dir / "b.wav", 2);
  scan_now(dir);
  // a.wav was moved to moved.wav, keeping its first id (the digest of "a.wav"); then a new file
  // comes to a.wav.
  std::filesystem::rename(dir / "a.wav", dir / "moved.wav");
  edit_cache(dir, [&](LibraryCacheV2& cache) {
    TrackV2* t = entry(cache, "a.wav");
    t->rel_path = "moved.wav";
    t->name = "moved.wav";
    t->abs_path = (dir / "moved.wav").native();
    std::sort(cache.tracks.begin(), cache.tracks.end(),
              [](const TrackV2& x, const TrackV2& y) { return x.rel_path < y.rel_path; });
  });
  put_wav(dir / "a.wav", 3);

  const auto first = scan_now(dir);
  ASSERT_EQ(first.size(), 3u);
  const std::string taken = compute_track_id("a.wav");
  EXPECT_EQ(find_track(first, "moved.wav")->id, taken);
  const std::string own = find_track(first, "a.wav")->id;
  EXPECT_NE(own, taken);
  EXPECT_EQ(own.size(), 32u);
  std::set<std::string> ids;
  for (const auto& t : first) ids.insert(t.id);
  EXPECT_EQ(ids.size(), 3u) << "every track has an id of its own";

  // Later scans keep it: over the file as it was, once it is touched, and once its audio changes.
  EXPECT_EQ(find_track(scan_now(dir), "a.wav")->id, own);
  set_mtime(dir / "a.wav", 2'000'000'000);
  EXPECT_EQ(find_track(scan_now(dir), "a.wav")->id, own);
  put_wav(dir / "a.wav", 4);
  set_mtime(dir / "a.wav", 2'000'000'100);
  const auto last = scan_now(dir);
  EXPECT_EQ(find_track(last, "a.wav")->id, own);
  EXPECT_EQ(find_track(last, "moved.wav")->id, taken);
}

}  // namespace
}  // namespace audiary::scan::testing
