// The notes that killed commands leave in a library's data folder, settled as the next open does,
// against the floor of the same work: reading the notes, looking at each path once, one journal
// append of the same records and removing the notes. Our side and the floor interleaved round by
// round; wall-clock milliseconds (median, min, max). Scratch files go only under <work>.
//
//   bench_pending_notes stale <work> [notes] [tracks] [rounds]
//       `notes` notes (1,000) of one file each that is gone, in a library of `tracks` (100,000)
//   bench_pending_notes gone <work> [paths] [tracks] [rounds]
//       one note of a batch deletion of `paths` files (2,000) that are gone
//   bench_pending_notes huge <work> [paths] [rounds]
//       one note of `paths` (2,000,000) paths, larger than any command writes, in a library of 10
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "library_edit/pending_change.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_json.hpp"
#include "library_store/library_store.hpp"
#include "support/measure.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace audiary;

struct Series {
  std::string name;
  std::vector<double> ms;
};

void report(const std::vector<const Series*>& all) {
  for (const Series* s : all) {
    const auto st = bench::stats(s->ms);
    std::printf("  %-52s median %10.2f  min %10.2f  max %10.2f  (n=%zu)\n", s->name.c_str(), st.median, st.min,
                st.max, s->ms.size());
  }
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string rel_of(std::size_t i) { return fmt::format("d{:03}/t{:06}.mp3", i % 500, i); }

// A fresh library under `work`: library.json of `tracks` entries, none of whose files exist.
stdfs::path make_library(const stdfs::path& work, std::size_t tracks) {
  const stdfs::path root = work / "library";
  std::error_code ec;
  stdfs::remove_all(root, ec);
  stdfs::create_directories(root / "_data");
  records::LibraryCacheV2 cache;
  cache.last_scan = 1;
  cache.tracks.reserve(tracks);
  for (std::size_t i = 0; i < tracks; ++i) {
    records::TrackV2 t;
    t.rel_path = rel_of(i);
    t.id = records::compute_track_id(t.rel_path);
    t.name = stdfs::path(t.rel_path).filename().native();
    t.abs_path = (root / t.rel_path).native();
    t.file_hash = t.id;
    t.title = "title";
    t.source = "scanned";
    t.version = 2;
    cache.tracks.push_back(std::move(t));
  }
  if (!library_store::write_library_json(root, cache)) fail("cannot write library.json");
  library_store::for_tests::forget_all();
  return root;
}

void write_text(const stdfs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) fail("cannot write " + p.native());
}

std::string note_entry(std::size_t i) { return fmt::format(R"(["{}",false,null,null])", rel_of(i)); }

// Notes as killed commands leave them: note n names the paths [first[n], first[n + 1]).
void write_notes(const stdfs::path& root, const std::vector<std::size_t>& first) {
  for (std::size_t n = 0; n + 1 < first.size(); ++n) {
    std::string text = "[";
    for (std::size_t i = first[n]; i < first[n + 1]; ++i) text += (i == first[n] ? "" : ",") + note_entry(i);
    write_text(root / "_data" / fmt::format("pending-1-{}.json", n), text + "]");
  }
}

// The library as loaded before the open steps run: both sides start from it.
void load(const stdfs::path& root) {
  library_store::for_tests::forget_all();
  library_store::with_library_file(root, [](const library_store::LibraryFileView& v) {
    if (v.kind != library_store::LibraryFileView::Kind::v2) fail("library.json did not load");
  });
}

// The same work done by hand: every note read, every path looked at, one append, the notes removed.
void floor_settle(const stdfs::path& root, std::size_t expected_paths) {
  auto folder = fs::open_folder_under(root, "_data", false);
  auto names = folder ? fs::list_folder(folder->get()) : std::unexpected(std::string("no _data"));
  if (!names) fail("list failed");
  std::vector<std::string> gone;
  std::vector<std::string> notes;
  for (const auto& name : *names) {
    if (!name.starts_with("pending-")) continue;
    auto text = fs::read_file_under(root, stdfs::path("_data") / name);
    if (!text) fail("read failed");
    // The paths as the note names them: between the quotes of each entry.
    for (std::size_t at = text->find("[\""); at != std::string::npos; at = text->find("[\"", at + 1)) {
      const std::size_t end = text->find('"', at + 2);
      std::string rel = text->substr(at + 2, end - at - 2);
      if (!fs::status_under(root, rel)) gone.push_back(std::move(rel));
    }
    notes.push_back(name);
  }
  if (gone.size() != expected_paths) fail(fmt::format("floor found {} paths", gone.size()));
  if (auto d = library_store::drop_library_entries(root, gone); !d || *d != expected_paths) fail("floor drop failed");
  for (const auto& n : notes) (void)fs::remove_at(folder->get(), n);
}

std::size_t listed(const stdfs::path& root) {
  std::size_t n = 0;
  library_store::with_library_file(root, [&](const library_store::LibraryFileView& v) { n = v.cache.tracks.size(); });
  return n;
}

// Rounds of our settle and the floor's, each from the same fresh library and notes.
void compare(const stdfs::path& work, std::size_t tracks, const std::vector<std::size_t>& first, int rounds,
             const std::string& what) {
  const std::size_t paths = first.back() - first.front();
  Series ours{"settle_pending_changes: " + what, {}}, floor{"floor: read, look, one append, remove", {}};
  for (int r = 0; r < rounds; ++r) {
    for (Series* s : {&ours, &floor}) {
      const stdfs::path root = make_library(work, tracks);
      write_notes(root, first);
      load(root);
      const auto t0 = bench::Clock::now();
      if (s == &ours) {
        library_edit::settle_pending_changes(root);
      } else {
        floor_settle(root, paths);
      }
      s->ms.push_back(bench::ms_since(t0));
      if (listed(root) != tracks - paths) fail(s->name + ": entries left " + std::to_string(listed(root)));
    }
  }
  report({&ours, &floor});
  std::printf("  ours / floor (medians): %.2f x\n", bench::stats(ours.ms).median / bench::stats(floor.ms).median);
}

int stale(const stdfs::path& work, std::size_t notes, std::size_t tracks, int rounds) {
  std::printf("%zu notes of one gone file each, library of %zu tracks\n", notes, tracks);
  std::vector<std::size_t> first;
  for (std::size_t n = 0; n <= notes; ++n) first.push_back(n);
  compare(work, tracks, first, rounds, fmt::format("{} notes", notes));
  return 0;
}

int gone(const stdfs::path& work, std::size_t paths, std::size_t tracks, int rounds) {
  std::printf("one note of %zu gone files, library of %zu tracks\n", paths, tracks);
  compare(work, tracks, {0, paths}, rounds, fmt::format("one note of {} files", paths));
  return 0;
}

int huge(const stdfs::path& work, std::size_t paths, int rounds) {
  Series ours{"settle_pending_changes: the huge note", {}};
  std::size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    const stdfs::path root = make_library(work, 10);
    std::string text = "[";
    // Short names, so that the note stays within the size a note may have and only its paths are many.
    for (std::size_t i = 0; i < paths; ++i) text += fmt::format(R"({}["x{}.mp3",false,null,null])", i == 0 ? "" : ",", i);
    bytes = text.size() + 1;
    write_text(root / "_data/pending-1-0.json", text + "]");
    text = std::string();
    load(root);
    const auto t0 = bench::Clock::now();
    library_edit::settle_pending_changes(root);
    ours.ms.push_back(bench::ms_since(t0));
  }
  std::printf("one note of %zu paths (%.1f MiB)\n", paths, static_cast<double>(bytes) / (1 << 20));
  report({&ours});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: bench_pending_notes stale|gone|huge <work> [...]");
  const std::string what = argv[1];
  const stdfs::path work = stdfs::absolute(argv[2]) / "pending_notes";
  stdfs::create_directories(work);
  auto arg = [&](int i, std::size_t fallback) { return argc > i ? std::strtoul(argv[i], nullptr, 10) : fallback; };
  // The fold would otherwise run beside the next round's setup.
  library_store::for_tests::set_quiet_ms(0);
  int rc = 1;
  if (what == "stale") rc = stale(work, arg(3, 1000), arg(4, 100'000), static_cast<int>(arg(5, 5)));
  if (what == "gone") rc = gone(work, arg(3, 2000), arg(4, 100'000), static_cast<int>(arg(5, 5)));
  if (what == "huge") rc = huge(work, arg(3, 2'000'000), static_cast<int>(arg(4, 1)));
  std::error_code ec;
  stdfs::remove_all(work, ec);
  std::fflush(stdout);
  std::_Exit(rc);
}
