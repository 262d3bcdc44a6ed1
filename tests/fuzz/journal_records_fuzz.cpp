// The journal as its writer forms it: the input chooses a library.json over the fixture's real files and
// a run of whole records (puts naming a file's inode or another's, drops, cancels, repeated records,
// second headers, damaged, foreign and cut-off lines) built with the journal's public line format.
// A start must show what the journal's rules make of them (journal_model.hpp), and so must a restart;
// a drop or a change made through the store afterwards is kept across another restart.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/digest.hpp"
#include "fuzz_check.hpp"
#include "journal_model.hpp"
#include "library_fixture.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/journal_format.hpp"
#include "library_store/library_store.hpp"

namespace {

using namespace audiary;
using Kind = library_store::LibraryFileView::Kind;
using library_store::Record;
namespace stdfs = std::filesystem;

// The relPaths a library.json made here lists: plain ones, of files there and gone.
const std::vector<std::string> kListed = {"a.mp3", "b.mp3", "c.mp3", "My Song.mp3", "sub/d.mp3",
                                          "sub/e.mp3", "gone.mp3", "sub/gone.mp3"};

std::string pick_path(FuzzedDataProvider& in) {
  const auto& pool = fuzz::LibraryFixture::path_pool();
  const std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, pool.size());
  return k < pool.size() ? pool[k] : in.ConsumeRandomLengthString(24);
}

std::pair<std::uint64_t, std::uint64_t> inode_of(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {0, 0};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

records::TrackV2 entry_for(const stdfs::path& root, const std::string& rel, int n) {
  records::TrackV2 t;
  t.id = records::compute_track_id(rel + std::to_string(n));
  t.name = stdfs::path(rel).filename().native();
  t.rel_path = rel;
  t.abs_path = text::path_to_text(root / rel);
  t.size = static_cast<std::uint64_t>(n);
  t.file_hash = "hash " + std::to_string(n);
  t.title = "t" + std::to_string(n);
  t.source = "scanned";
  return t;
}

// The line read back is the record written.
void check_read_back(const std::string& line, const Record& want) {
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  auto got = library_store::parse_line(std::string_view(line).substr(0, line.size() - 1));
  FUZZ_CHECK(got.has_value());
  FUZZ_CHECK(got->kind == want.kind);
  FUZZ_CHECK(got->id == library_store::record_id_of_line(line));
  FUZZ_CHECK(got->rel_path == want.rel_path);
  FUZZ_CHECK(got->entry == want.entry);
  FUZZ_CHECK(got->dev == want.dev && got->ino == want.ino);
  FUZZ_CHECK(got->cancelled_id == want.cancelled_id);
  FUZZ_CHECK(got->digest == want.digest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  auto& fx = fuzz::LibraryFixture::get();
  const stdfs::path& root = fx.root;
  const stdfs::path dir = root / "_data";

  // library.json.
  records::LibraryCacheV2 cache;
  cache.last_scan = in.ConsumeIntegral<std::uint8_t>();
  const int entries = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < entries; ++i) {
    records::TrackV2 t =
        entry_for(root, kListed[in.ConsumeIntegralInRange<std::size_t>(0, kListed.size() - 1)], i);
    t.acoust_id = std::string(in.ConsumeIntegralInRange(0, 2), 'x');
    cache.tracks.push_back(std::move(t));
  }
  if (in.ConsumeBool()) {
    cache.acoust_index.emplace();
    for (std::size_t i = 0; i < cache.tracks.size(); ++i)
      if (!cache.tracks[i].acoust_id.empty()) (*cache.acoust_index)[cache.tracks[i].acoust_id].push_back(i);
  }
  std::string file;
  FUZZ_CHECK(records::write_library_cache_json(cache, file).has_value());
  const std::string digest = digest::sha256_hex(file);

  // The journal.
  enum Header { right, foreign, none, no_journal };
  const auto header = static_cast<Header>(in.ConsumeIntegralInRange(0, 3));
  std::vector<std::string> lines;
  if (header == right) lines.push_back(library_store::header_line(digest));
  if (header == foreign) lines.push_back(library_store::header_line(digest::sha256_hex(file + " ")));
  bool cut = false;
  for (int op = 0; op < 24 && !cut && in.remaining_bytes() > 0; ++op) {
    Record want;
    std::string line;
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0:
      case 1:
      case 2: {
        want.kind = Record::Kind::put;
        want.rel_path = pick_path(in);
        want.entry = entry_for(root, pick_path(in), 100 + op);
        if (!cache.tracks.empty() && in.ConsumeBool()) {
          // A change of a listed entry, as a command makes it: the same id, a new path or title.
          const auto& base = cache.tracks[in.ConsumeIntegralInRange<std::size_t>(0, cache.tracks.size() - 1)];
          want.entry.id = base.id;
          want.entry.acoust_id = base.acoust_id;
        }
        switch (in.ConsumeIntegralInRange(0, 2)) {
          case 0:  // the file the new path names
            std::tie(want.dev, want.ino) = inode_of(root / want.entry.rel_path);
            break;
          case 1:  // the file of another path
            std::tie(want.dev, want.ino) = inode_of(root / pick_path(in));
            break;
          default:
            want.dev = in.ConsumeIntegral<std::uint64_t>();
            want.ino = in.ConsumeIntegral<std::uint64_t>();
        }
        auto l = library_store::put_line(want.rel_path, want.entry, want.dev, want.ino);
        if (!l) continue;  // not UTF-8: the writer refuses it
        line = std::move(*l);
        break;
      }
      case 3: {
        want.kind = Record::Kind::drop;
        want.rel_path = pick_path(in);
        auto l = library_store::drop_line(want.rel_path);
        if (!l) continue;
        line = std::move(*l);
        break;
      }
      case 4: {
        want.kind = Record::Kind::cancel;
        if (!lines.empty() && in.ConsumeBool())
          want.cancelled_id = library_store::record_id_of_line(
              lines[in.ConsumeIntegralInRange<std::size_t>(0, lines.size() - 1)]);
        else
          want.cancelled_id = in.ConsumeBytesAsString(16);
        line = library_store::cancel_line(want.cancelled_id);
        break;
      }
      case 5:  // a record written again (a retry)
        if (lines.empty()) continue;
        lines.push_back(lines[in.ConsumeIntegralInRange<std::size_t>(0, lines.size() - 1)]);
        continue;
      case 6:  // another header
        want.kind = Record::Kind::header;
        want.digest = in.ConsumeBool() ? digest : std::string("0");
        line = library_store::header_line(want.digest);
        break;
      case 7:  // a line of anything
        lines.push_back(in.ConsumeRandomLengthString(40) + "\n");
        continue;
      case 8:  // a byte of a line changed
        if (lines.empty()) continue;
        {
          std::string& l = lines[in.ConsumeIntegralInRange<std::size_t>(0, lines.size() - 1)];
          l[in.ConsumeIntegralInRange<std::size_t>(0, l.size() - 1)] ^= in.ConsumeIntegralInRange(1, 255);
        }
        continue;
      default:  // a kill during the last append
        if (lines.empty()) continue;
        {
          std::string& l = lines.back();
          l.resize(in.ConsumeIntegralInRange<std::size_t>(0, l.size() - 1));
        }
        cut = true;
        continue;
    }
    check_read_back(line, want);
    lines.push_back(std::move(line));
  }
  std::string journal;
  for (const auto& l : lines) journal += l;

  fx.reset_data();
  fuzz::put_file(dir / "library.json", file);
  if (header == no_journal)
    journal.clear();
  else
    fuzz::put_file(dir / "library.journal", journal);

  records::LibraryCacheV2 want = fuzz::replay_model(root, cache, digest, journal);
  fuzz::Loaded first = fuzz::load_fresh(root);
  FUZZ_CHECK(first.kind == Kind::v2);
  fuzz::check_same_cache("the cache after a start", first.cache, want, journal);
  fx.check_rest_untouched();
  fuzz::check_data_names(root);
  fuzz::check_same_cache("the cache after a restart", fuzz::load_fresh(root).cache, want, journal);

  // Changes made through the store now are kept across a restart.
  for (int op = 0; op < 3 && in.remaining_bytes() > 0; ++op) {
    const std::string rel = kListed[in.ConsumeIntegralInRange<std::size_t>(0, kListed.size() - 1)];
    if (in.ConsumeBool()) {
      auto dropped = library_store::drop_library_entries(root, {rel});
      FUZZ_CHECK(dropped.has_value());
      const std::size_t before = want.tracks.size();
      std::erase_if(want.tracks, [&](const records::TrackV2& t) { return t.rel_path == rel; });
      FUZZ_CHECK(*dropped == before - want.tracks.size());
      if (*dropped > 0 && want.acoust_index) {
        records::AcoustIndex index;
        for (std::size_t i = 0; i < want.tracks.size(); ++i)
          if (!want.tracks[i].acoust_id.empty()) index[want.tracks[i].acoust_id].push_back(i);
        want.acoust_index = std::move(index);
      }
    } else {
      const std::string title = "changed " + std::to_string(op);
      auto changed = library_store::update_library_entry(root, rel, root / rel,
                                                         [&](records::TrackV2& t) { t.title = title; });
      records::TrackV2* target = nullptr;
      for (auto& t : want.tracks)
        if (!target && t.rel_path == rel) target = &t;
      struct stat st {};
      // Only a file that is there can be recorded.
      if (target && ::stat((root / rel).c_str(), &st) != 0) {
        FUZZ_CHECK(!changed.has_value());
      } else {
        FUZZ_CHECK(changed.has_value());
        FUZZ_CHECK(changed->index.has_value() == (target != nullptr));
        if (target) target->title = title;
      }
    }
    library_store::with_library_file(root, [&](const library_store::LibraryFileView& v) {
      FUZZ_CHECK(v.kind == Kind::v2);
      fuzz::check_same_cache("the cache after a change", v.cache, want);
    });
  }
  fuzz::check_same_cache("the cache after the changes and a restart", fuzz::load_fresh(root).cache, want);
  fx.check_rest_untouched();
  fuzz::check_data_names(root);
  library_store::for_tests::forget_all();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  library_store::for_tests::set_quiet_ms(0);
  fuzz::LibraryFixture::get();
  return 0;
}
