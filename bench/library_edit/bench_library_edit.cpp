// Track editing measured in one process, our side and the peer's side interleaved round by round;
// every figure is wall-clock milliseconds (median, min, max). Scratch files go only under <work>.
//
//   bench_library_edit metadata <work> <audio file> [rounds]
//       update_track_metadata with a title that fits the tag's padding, and with one that outgrows
//       it (the file is rewritten), against TagLib alone doing the same save in place and a plain
//       copy of the file (copy_file_range, the fastest copy there is) with the flushes and the rename
//       a safe rewrite needs
//   bench_library_edit move <work> [rounds]
//       move_track_to_directory of a 10 MB and a 1 GB file without a cache against rename(2), and
//       with a library.json of 10,000 tracks against reading, parsing and writing that file alone
//   bench_library_edit batch <work> [rounds] [tracks]
//       100 tracks of a 10,000-track library (or `tracks`) moved one command at a time, as the page's
//       batch move sends them, with the fold of their journal into library.json, against 100 renames
//       and one rewrite of library.json
//   bench_library_edit cover <work> [rounds]
//       get_cover_art of a 500 KB picture, answer JSON included, against TagLib reading the picture
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/flacfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "library_edit/cover_art.hpp"
#include "library_edit/metadata_edit.hpp"
#include "library_edit/move_track.hpp"
#include "library_edit/track_files.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"
#include "main/app_state.hpp"
#include "main/library_root.hpp"
#include "scan/cache_commands.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace audiary;

struct Series {
  std::string name;
  std::vector<double> ms;
};

double time_ms(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const std::vector<Series>& all) {
  for (const auto& s : all) {
    std::vector<double> v = s.ms;
    std::sort(v.begin(), v.end());
    std::printf("  %-44s median %9.3f  min %9.3f  max %9.3f  (n=%zu)\n", s.name.c_str(), v[v.size() / 2], v.front(),
                v.back(), v.size());
  }
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void copy_whole(const stdfs::path& from, const stdfs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) fail("copy: open failed");
  struct stat st;
  ::fstat(in, &st);
  off_t left = st.st_size;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n <= 0) fail("copy_file_range failed");
    left -= n;
  }
  ::close(in);
  ::close(out);
}

// What a safe rewrite of the file costs at the least: a copy beside it, flushed, renamed over it, and
// the folder flushed.
void copy_replace_flushed(const stdfs::path& from, const stdfs::path& to) {
  const stdfs::path temp = to.native() + ".copy-tmp";
  copy_whole(from, temp);
  const int out = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0 || ::fsync(out) != 0) fail("copy: fsync failed");
  ::close(out);
  if (::rename(temp.c_str(), to.c_str()) != 0) fail("copy: rename failed");
  const int dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) fail("copy: folder fsync failed");
  ::close(dir);
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string title_of_length(std::size_t n, int round) {
  std::string t = "Title " + std::to_string(round) + " ";
  t.resize(n, 'x');
  return t;
}

// TagLib alone: the same primary tag save our writer does, on its own copy of the file.
void taglib_save(const stdfs::path& p, const std::string& title) {
  const auto ext = p.extension();
  if (ext == ".mp3") {
    TagLib::MPEG::File f(p.c_str());
    f.ID3v2Tag(true)->setTitle(TagLib::String(title, TagLib::String::UTF8));
    if (!f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate))
      fail("TagLib save failed");
  } else {
    TagLib::FLAC::File f(p.c_str());
    f.xiphComment(true)->setTitle(TagLib::String(title, TagLib::String::UTF8));
    if (!f.save()) fail("TagLib save failed");
  }
}

int metadata(const stdfs::path& work, const stdfs::path& input, int rounds) {
  const stdfs::path lib = work / "metadata-lib";
  stdfs::remove_all(lib);
  stdfs::create_directories(lib);
  const stdfs::path ours = lib / ("ours" + input.extension().string());
  const stdfs::path peer = lib / ("peer" + input.extension().string());
  const stdfs::path copy = lib / "copy.bin";
  auto* state = new main::AppState();
  if (!main::set_library_root(*state, lib.native())) fail("set root failed");
  std::printf("%s: %.1f MB\n", input.filename().c_str(), static_cast<double>(stdfs::file_size(input)) / 1e6);

  auto edit = [&](const std::string& title) {
    library_edit::MetadataEdit e;
    e.abs_path = ours.native();
    e.tags.title = title;
    auto t = library_edit::update_track_metadata(*state, e);
    if (!t) fail("update_track_metadata failed: " + t.error());
    if (!library_edit::track_reply(*t)) fail("reply failed");
  };
  Series first_ours{"first tag: update_track_metadata", {}}, first_peer{"first tag: TagLib alone", {}};
  Series fit_ours{"title within padding: update_track_metadata", {}}, fit_peer{"title within padding: TagLib alone", {}};
  Series grow_ours{"title outgrowing padding: update_track_metadata", {}},
      grow_peer{"title outgrowing padding: TagLib alone", {}};
  Series plain{"plain copy of the file, flushed and renamed", {}};
  // Every step starts with nothing dirty in the page cache (not timed), so a step's flushes write its
  // own bytes and no one else's.
  auto timed = [](const std::function<void()>& f) {
    ::sync();
    return time_ms(f);
  };
  for (int r = 0; r < rounds; ++r) {
    // Fresh untagged files each round (not timed), so every first tag and every growth is real.
    copy_whole(input, ours);
    copy_whole(input, peer);
    first_ours.ms.push_back(timed([&] { edit(title_of_length(40, r)); }));
    first_peer.ms.push_back(timed([&] { taglib_save(peer, title_of_length(40, r)); }));
    fit_ours.ms.push_back(timed([&] { edit(title_of_length(60, r)); }));
    fit_peer.ms.push_back(timed([&] { taglib_save(peer, title_of_length(60, r)); }));
    grow_ours.ms.push_back(timed([&] { edit(title_of_length(20000 + 100 * static_cast<std::size_t>(r), r)); }));
    grow_peer.ms.push_back(timed([&] { taglib_save(peer, title_of_length(20000 + 100 * static_cast<std::size_t>(r), r)); }));
    // Like the edit, the copy replaces a file of that size, whose blocks are freed on the way.
    copy_whole(input, copy);
    plain.ms.push_back(timed([&] { copy_replace_flushed(input, copy); }));
  }
  report({first_ours, first_peer, fit_ours, fit_peer, grow_ours, grow_peer, plain});
  std::printf("  outgrowing / plain copy (medians): update_track_metadata %.2f x, TagLib alone %.2f x\n",
              median_of(grow_ours.ms) / median_of(plain.ms), median_of(grow_peer.ms) / median_of(plain.ms));
  stdfs::remove_all(lib);
  return 0;
}

void make_sized(const stdfs::path& p, std::uint64_t size) {
  // A valid MPEG stream head, then a sparse body: the move reads only the head and tail.
  std::string head;
  for (int i = 0; i < 64; ++i) head += std::string("\xFF\xFB\x90\x64", 4) + std::string(413, '\0');
  std::ofstream(p, std::ios::binary).write(head.data(), static_cast<std::streamsize>(head.size()));
  stdfs::resize_file(p, size);
}

// The floor's write of a copy of library.json, as the fold writes the file: the whole text, then one
// atomic replacement.
bool write_floor(const stdfs::path& path, const records::LibraryCacheV2& cache) {
  std::string text;
  return records::write_library_cache_json(cache, text) && fs::write_file_atomic(path, text);
}

// n records, of which those at evenly spread places are the files `real` names, listed as a scan
// lists them: their size, time and content hash as they lie (a move reads again a file whose entry
// does not match it). `hashes` gets each real file's content hash, which its entry keeps when it
// moves.
records::LibraryCacheV2 synthetic_cache(const stdfs::path& root, std::size_t n,
                                        const std::vector<std::string>& real,
                                        std::map<std::string, std::string>* hashes = nullptr) {
  records::LibraryCacheV2 c;
  c.last_scan = 1'700'000'000'000;
  std::mt19937 rng(7);
  const std::size_t spread = n / (real.size() + 1);
  for (std::size_t i = 0; i < n; ++i) {
    records::TrackV2 t;
    const std::size_t k = i / spread;
    const bool is_real = i % spread == 0 && k >= 1 && k <= real.size();
    t.rel_path = is_real ? real[k - 1] : "艺术家 " + std::to_string(i % 300) + "/专辑/" + std::to_string(i) + " 歌曲.mp3";
    t.name = stdfs::path(t.rel_path).filename().native();
    t.abs_path = (root / t.rel_path).native();
    t.id = records::compute_track_id(t.rel_path);
    t.size = 5'000'000 + rng() % 5'000'000;
    t.last_modified = 1'600'000'000'000 + rng();
    t.file_hash = std::string(64, 'a');
    if (is_real) {
      auto facts = library_edit::file_facts(root / t.rel_path);
      auto hash = records::compute_file_hash(root / t.rel_path);
      if (!facts || !hash) fail("cannot read " + t.rel_path);
      t.size = facts->size;
      t.last_modified = library_edit::file_time_to_epoch_ms(facts->modified);
      t.file_hash = *hash;
      if (hashes) (*hashes)[t.rel_path] = *hash;
    }
    t.acoust_id = std::string(16, 'b');
    t.duration = 180.5;
    t.format = "mp3";
    t.bitrate = 320;
    t.title = "标题 " + std::to_string(i);
    t.artist = "艺术家";
    t.album = "专辑";
    t.source = "scanned";
    c.tracks.push_back(std::move(t));
  }
  if (hashes && hashes->size() != real.size()) fail("a file named twice among the listed ones");
  return c;
}

// A move's answer made from the track's entry: its acoustic id (a file with no entry has none) and the
// content hash the entry holds.
bool from_entry(const records::TrackV2& moved, const std::string& hash) {
  return moved.acoust_id == std::string(16, 'b') && moved.file_hash == hash;
}

int move(const stdfs::path& work, int rounds) {
  const stdfs::path lib = work / "move-lib";
  stdfs::remove_all(lib);
  stdfs::create_directories(lib / "A");
  stdfs::create_directories(lib / "B");
  auto* state = new main::AppState();
  if (!main::set_library_root(*state, lib.native())) fail("set root failed");
  make_sized(lib / "A/ten.mp3", 10'000'000);
  make_sized(lib / "A/giga.mp3", 1'000'000'000);
  make_sized(lib / "A/bare.mp3", 10'000'000);

  auto run = [&](const char* name, int r) {
    const char* from = r % 2 == 0 ? "A" : "B";
    const char* to = r % 2 == 0 ? "B" : "A";
    auto t = library_edit::move_track_to_directory(*state, (lib / from / name).native(), (lib / to).native());
    if (!t) fail(std::string("move failed: ") + t.error());
  };
  Series ten{"10 MB file, no cache: move_track_to_directory", {}}, giga{"1 GB file, no cache: move_track_to_directory", {}};
  Series bare{"rename(2) alone", {}};
  for (int r = 0; r < rounds; ++r) {
    ten.ms.push_back(time_ms([&] { run("ten.mp3", r); }));
    giga.ms.push_back(time_ms([&] { run("giga.mp3", r); }));
    bare.ms.push_back(time_ms([&] {
      const char* from = r % 2 == 0 ? "A" : "B";
      const char* to = r % 2 == 0 ? "B" : "A";
      if (::rename((lib / from / "bare.mp3").c_str(), (lib / to / "bare.mp3").c_str()) != 0) fail("rename failed");
    }));
  }

  // The cache rewrite: 10,000 tracks, the moved one among them.
  stdfs::create_directories(lib / "_data");
  const std::string folder = rounds % 2 == 0 ? "A" : "B";
  // Single: the first command after the background fold, which emptied the journal; after a flush (as
  // at a close), which removed it, so that the command makes it anew and flushes its folder too.
  // In a burst: the next ones, appending to the journal that is there. Each one flush but the second.
  Series cached{"10,000-track cache: move_track_to_directory, single", {}},
      fresh{"10,000-track cache: move_track_to_directory, first after a flush", {}},
      burst{"10,000-track cache: move_track_to_directory, in a burst", {}},
      one_flush{"rename(2) + one flushed journal line", {}}, floor{"read + parse + write library.json alone", {}};
  std::map<std::string, std::string> listed;
  const auto cache_path = lib / "_data/library.json";
  const auto floor_path = work / "move-floor.json";
  const auto line_path = work / "move-floor.journal";
  const std::string line(600, 'x');
  for (int r = 0; r < rounds; ++r) {
    const std::string from = (r + rounds) % 2 == 0 ? "A" : "B";
    const std::string to = from == "A" ? "B" : "A";
    if (r == 0 && !library_store::write_library_json(lib, synthetic_cache(lib, 10'000, {from + "/ten.mp3"}, &listed)))
      fail("cache write failed");
    const auto move_ten = [&](const std::string& a, const std::string& b) {
      auto t = library_edit::move_track_to_directory(*state, (lib / a / "ten.mp3").native(), (lib / b).native());
      if (!t) fail("move failed: " + t.error());
      if (!from_entry(*t, listed.begin()->second)) fail("the cache entry was not found");
    };
    if (!library_store::flush_library_file(lib)) fail("fold failed");
    // The background fold comes 20 ms after the last change rather than after the page's pause.
    library_store::for_tests::set_quiet_ms(20);
    fresh.ms.push_back(time_ms([&] { move_ten(from, to); }));
    burst.ms.push_back(time_ms([&] { move_ten(to, from); }));
    const auto journal = lib / "_data" / library_store::kLibraryJournalName;
    for (int i = 0; i < 4000 && stdfs::exists(journal) && stdfs::file_size(journal) > 0; ++i) ::usleep(500);
    cached.ms.push_back(time_ms([&] { move_ten(from, to); }));
    burst.ms.back() += time_ms([&] { move_ten(to, from); });
    burst.ms.back() /= 2;
    move_ten(from, to);
    one_flush.ms.push_back(time_ms([&] {
      if (::rename((lib / from / "bare.mp3").c_str(), (lib / to / "bare.mp3").c_str()) != 0) fail("rename failed");
      const int fd = ::open(line_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0)
        fail("journal line failed");
      ::close(fd);
    }));
    // On a copy of the file: a rewrite of the library's own file would make the next move read it anew.
    if (r == 0) stdfs::copy_file(cache_path, floor_path, stdfs::copy_options::overwrite_existing);
    floor.ms.push_back(time_ms([&] {
      auto text = fs::read_text_file(floor_path);
      auto cache = records::library_cache_v2_from_json(*text);
      if (!cache || !write_floor(floor_path, *cache)) fail("floor failed");
    }));
  }
  std::printf("library.json: %.1f MB\n", static_cast<double>(stdfs::file_size(cache_path)) / 1e6);
  report({ten, giga, bare, cached, fresh, burst, one_flush, floor});
  stdfs::remove_all(lib);
  stdfs::remove(floor_path);
  stdfs::remove(line_path);
  return 0;
}

// A batch move as the page sends it: 100 tracks of a library of `tracks` tracks, one command each,
// and the one rewrite of library.json that folds their journal records in; beside 100 renames with a
// single read, parse and rewrite of the file, the least a batch can cost. A move's own cost (its
// journal record) must not grow with the library.
int batch(const stdfs::path& work, int rounds, std::size_t tracks) {
  const stdfs::path lib = work / "batch-lib";
  stdfs::remove_all(lib);
  stdfs::create_directories(lib / "A");
  stdfs::create_directories(lib / "B");
  stdfs::create_directories(lib / "_data");
  auto* state = new main::AppState();
  if (!main::set_library_root(*state, lib.native())) fail("set root failed");
  const stdfs::path root = stdfs::canonical(lib);
  constexpr int kMoved = 100;
  std::vector<std::string> names;
  for (int i = 0; i < kMoved; ++i) names.push_back("batch " + std::to_string(i) + ".mp3");
  for (const auto& n : names) make_sized(lib / "A" / n, 5'000'000);
  for (const auto& n : names) make_sized(lib / "A" / ("bare " + n), 5'000'000);
  std::vector<std::string> real;
  for (const auto& n : names) real.push_back("A/" + n);
  const auto cache_path = lib / "_data/library.json";
  std::map<std::string, std::string> listed;
  if (!library_store::write_library_json(lib, synthetic_cache(lib, tracks, real, &listed))) fail("cache write failed");
  std::printf("library.json: %zu tracks, %.1f MB, %d tracks moved per round\n", tracks,
              static_cast<double>(stdfs::file_size(cache_path)) / 1e6, kMoved);
  // The library file is read once, as at the first command after a start. The floor rewrites a copy
  // of it: a rewrite of the library's own file would make the next move read it anew.
  if (!library_store::flush_library_file(root)) fail("first read failed");
  const auto floor_path = work / "batch-floor.json";
  stdfs::copy_file(cache_path, floor_path, stdfs::copy_options::overwrite_existing);
  Series ours{"100 x move_track_to_directory + fold", {}}, moves{"  the 100 moves alone", {}},
      per{"  per move", {}}, per_cpu{"  per move, CPU time of this thread", {}}, fold{"  the fold", {}},
      peer{"100 x rename(2) + one rewrite", {}};
  // The wall time of a move is mostly the flush of its journal record, which this shared disk makes
  // noisy; the CPU time shows what the move itself costs.
  auto thread_cpu_ms = [] {
    struct timespec ts;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  for (int r = 0; r < rounds; ++r) {
    const std::string from = r % 2 == 0 ? "A" : "B";
    const std::string to = from == "A" ? "B" : "A";
    const double cpu_start = thread_cpu_ms();
    const double m = time_ms([&] {
      for (const auto& n : names) {
        auto t = library_edit::move_track_to_directory(*state, (lib / from / n).native(), (lib / to).native());
        if (!t) fail("move failed: " + t.error());
        if (!from_entry(*t, listed.at("A/" + n))) fail("the cache entry was not found");
      }
    });
    per_cpu.ms.push_back((thread_cpu_ms() - cpu_start) / kMoved);
    const double f = time_ms([&] {
      if (auto s = library_store::flush_library_file(root); !s) fail("fold failed: " + s.error());
    });
    if (stdfs::exists(lib / "_data" / library_store::kLibraryJournalName)) fail("the journal was not folded");
    ours.ms.push_back(m + f);
    moves.ms.push_back(m);
    per.ms.push_back(m / kMoved);
    fold.ms.push_back(f);
    peer.ms.push_back(time_ms([&] {
      for (const auto& n : names) {
        if (::rename((lib / from / ("bare " + n)).c_str(), (lib / to / ("bare " + n)).c_str()) != 0) fail("rename failed");
      }
      auto text = fs::read_text_file(floor_path);
      auto cache = records::library_cache_v2_from_json(*text);
      if (!cache || !write_floor(floor_path, *cache)) fail("rewrite failed");
    }));
  }
  stdfs::remove(floor_path);
  // The moves are in the file: the last round's folder holds every moved entry.
  auto stored = scan::load_library_cache(root.native());
  std::size_t found = 0;
  const std::string last = rounds % 2 == 1 ? "B/" : "A/";
  if (stored && *stored) {
    for (const auto& t : (*stored)->tracks) found += t.rel_path.starts_with(last + "batch ") ? 1 : 0;
  }
  if (found != kMoved) fail("library.json does not hold the moves");
  report({ours, moves, per, per_cpu, fold, peer});
  stdfs::remove_all(lib);
  return 0;
}

int cover(const stdfs::path& work, int rounds) {
  const stdfs::path lib = work / "cover-lib";
  stdfs::remove_all(lib);
  stdfs::create_directories(lib);
  auto* state = new main::AppState();
  if (!main::set_library_root(*state, lib.native())) fail("set root failed");
  const stdfs::path song = lib / "cover.mp3";
  make_sized(song, 2'000'000);
  std::string picture(500'000, '\0');
  std::mt19937 rng(3);
  for (auto& c : picture) c = static_cast<char>(rng());
  {
    TagLib::MPEG::File f(song.c_str());
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setPicture(TagLib::ByteVector(picture.data(), static_cast<unsigned>(picture.size())));
    frame->setMimeType("image/jpeg");
    f.ID3v2Tag(true)->addFrame(frame);
    if (!f.save(TagLib::MPEG::File::ID3v2)) fail("picture save failed");
  }
  Series ours{"get_cover_art, answer JSON included", {}}, json_only{"  of which the answer JSON", {}},
      peer{"TagLib alone reading the picture", {}};
  std::size_t json_size = 0;
  for (int r = 0; r < rounds; ++r) {
    ours.ms.push_back(time_ms([&] {
      auto art = library_edit::get_cover_art(*state, song.native());
      if (!art || !*art) fail("no cover");
      json_size = library_edit::cover_art_json(**art).size();
    }));
    auto art = library_edit::get_cover_art(*state, song.native());
    json_only.ms.push_back(time_ms([&] { json_size = library_edit::cover_art_json(**art).size(); }));
    peer.ms.push_back(time_ms([&] {
      TagLib::MPEG::File f(song.c_str(), false);
      auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(f.ID3v2Tag()->frameListMap()["APIC"].front());
      if (pic->picture().size() != picture.size()) fail("peer read failed");
    }));
  }
  std::printf("picture 500 KB, answer %.2f MB of JSON\n", static_cast<double>(json_size) / 1e6);
  report({ours, json_only, peer});
  stdfs::remove_all(lib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_library_edit metadata <work> <audio file> [rounds] | move <work> [rounds] | "
                         "batch <work> [rounds] [tracks] | cover <work> [rounds]\n");
    return 2;
  }
  const std::string what = argv[1];
  const stdfs::path work = argv[2];
  stdfs::create_directories(work);
  if (what == "metadata" && argc >= 4) return metadata(work, argv[3], argc > 4 ? std::atoi(argv[4]) : 15);
  if (what == "move") return move(work, argc > 3 ? std::atoi(argv[3]) : 15);
  if (what == "batch") {
    return batch(work, argc > 3 ? std::atoi(argv[3]) : 7,
                 argc > 4 ? static_cast<std::size_t>(std::atoll(argv[4])) : 10'000);
  }
  if (what == "cover") return cover(work, argc > 3 ? std::atoi(argv[3]) : 15);
  std::fprintf(stderr, "unknown mode %s\n", what.c_str());
  return 2;
}
