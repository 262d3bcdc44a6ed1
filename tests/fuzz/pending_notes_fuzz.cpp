// The notes that commands leave in `_data` (pending-<pid>-<n>.json), on any bytes, settled as the next
// open of the library settles them, in a library of real files with a library.json (its entries out of
// date, some of them for files that are gone, some reached through links) and user tags.
// The input: one byte of flags, then either the notes' bytes, each after the first following a line
// "#note", or (with bit 7) the choices from which notes of [relPath, reread, tagsFrom, tagsTo] rows
// are written. Bit 0: the first note is held by a command still running.
// Settling may drop the entry of a note's path when no regular file is there, read an entry again
// from its file, hand a dropped entry's user tags on, and remove what a note names as its command's
// temporary. Nothing else: no file outside the library opened, no other user file touched, no tag
// taken from a track that stays, no entry of a file that is there dropped, a held note left alone,
// and library.json still loads.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "fuzz_check.hpp"
#include "journal_model.hpp"
#include "library_edit/pending_change.hpp"
#include "library_edit/tag_state.hpp"
#include "library_fixture.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"

namespace {

using namespace audiary;
using Kind = library_store::LibraryFileView::Kind;
namespace stdfs = std::filesystem;

constexpr std::string_view kNoteMark = "\n#note\n";
constexpr const char* kTagStateName = "audiary.tags.v1.json";
// The entries of library.json: files there, gone, and reached through links.
const std::vector<std::string> kListed = {"a.mp3",     "b.mp3",     "c.mp3",    "a0.mp3",         "a1.mp3",
                                          "My Song.mp3", "sub/d.mp3", "sub/e.mp3", "gone.mp3",
                                          "sub/gone.mp3", "lnk/victim.mp3", "flink.mp3"};

struct Library {
  std::string file;                     // library.json
  std::string tags;                     // the tag state file
  std::map<std::string, records::TrackV2> by_id;
  library_edit::LibraryStateV1 state;
};

const Library& library(const stdfs::path& root) {
  static const Library lib = [&] {
    Library l;
    records::LibraryCacheV2 cache;
    for (std::size_t i = 0; i < kListed.size(); ++i) {
      const std::string& rel = kListed[i];
      records::TrackV2 t;
      t.id = records::compute_track_id(rel);
      t.name = stdfs::path(rel).filename().native();
      t.rel_path = rel;
      t.abs_path = (root / rel).native();
      t.size = 1;  // out of date: a reread changes it
      t.last_modified = 2;
      t.file_hash = "old hash";
      t.title = "old title";
      t.source = "scanned";
      l.by_id[t.id] = t;
      cache.tracks.push_back(std::move(t));
    }
    FUZZ_CHECK(records::write_library_cache_json(cache, l.file).has_value());
    l.state.tagGroups.push_back({"g", "group", 0, "#ffffff", {{"t1", "g", "one", {}}, {"t2", "g", "two", {}}}});
    for (std::size_t i = 0; i < kListed.size(); ++i) {
      std::vector<std::string> tags;
      if (i % 2 == 0) tags.push_back("t1");
      if (i % 3 != 1) tags.push_back("t2");
      if (!tags.empty()) l.state.assignments[records::compute_track_id(kListed[i])] = tags;
    }
    auto text = library_edit::library_state_to_json(l.state);
    FUZZ_CHECK(text.has_value());
    l.tags = *text;
    return l;
  }();
  return lib;
}

// Every text in a note (strings and keys): what it can be said to name.
void collect_texts(const json::Value& v, std::set<std::string>& out) {
  if (v.is_string()) out.insert(v.get<std::string>());
  if (v.is_array())
    for (const auto& e : v) collect_texts(e, out);
  if (v.is_object())
    for (const auto& [k, e] : v.items()) {
      out.insert(k);
      collect_texts(e, out);
    }
}

// Notes of rows [relPath, reread, tagsFrom, tagsTo] from the fixture's paths and track ids.
std::vector<std::string> notes_from_choices(FuzzedDataProvider& in) {
  const auto& pool = fuzz::LibraryFixture::path_pool();
  auto id = [&]() -> std::optional<std::string> {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        return std::nullopt;
      case 1:
        return records::compute_track_id(
            kListed[in.ConsumeIntegralInRange<std::size_t>(0, kListed.size() - 1)]);
      case 2:
        return records::compute_track_id(pool[in.ConsumeIntegralInRange<std::size_t>(0, pool.size() - 1)]);
      default:
        return in.ConsumeRandomLengthString(8);
    }
  };
  std::vector<std::string> notes(in.ConsumeIntegralInRange(1, 3));
  for (auto& note : notes) {
    json::Writer w(note);
    w.begin_array();
    for (int rows = in.ConsumeIntegralInRange(0, 5); rows > 0; --rows) {
      w.begin_array();
      const std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, pool.size());
      w.string(k < pool.size() ? pool[k] : in.ConsumeRandomLengthString(16));
      w.boolean(in.ConsumeBool());
      w.optional_string(id());
      w.optional_string(id());
      w.end_array();
    }
    w.end_array();
    if (!w.ok()) note = "[]";
  }
  return notes;
}

bool is_temp_like(std::string_view name) { return name.find(".audiary.tmp.") != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& fx = fuzz::LibraryFixture::get();
  const stdfs::path& root = fx.root;
  const stdfs::path dir = root / "_data";
  const Library& lib = library(root);
  const std::uint8_t flags = data[0];

  std::vector<std::string> notes;
  if (flags & 0x80) {
    FuzzedDataProvider in(data + 1, size - 1);
    notes = notes_from_choices(in);
  } else {
    std::string_view rest = fuzz::as_text(data + 1, size - 1);
    for (;;) {
      const std::size_t mark = rest.find(kNoteMark);
      notes.emplace_back(rest.substr(0, mark));
      if (mark == std::string_view::npos || notes.size() == 4) break;
      rest.remove_prefix(mark + kNoteMark.size());
    }
  }

  fx.reset_data();
  fuzz::put_file(dir / "library.json", lib.file);
  fuzz::put_file(dir / kTagStateName, lib.tags);
  std::set<std::string> note_names, named;
  std::optional<fs::UniqueFd> held;
  std::string held_name;
  for (std::size_t k = 0; k < notes.size(); ++k) {
    // No process has this id: the notes' commands are gone, but the one held below.
    const std::string name = "pending-999999999-" + std::to_string(k) + ".json";
    note_names.insert(name);
    if (k == 0 && (flags & 1)) {
      auto folder = fs::open_folder_under(root, "_data", false);
      FUZZ_CHECK(folder.has_value());
      auto made = fs::create_held_file(folder->get(), name, 0644);
      FUZZ_CHECK(made.has_value());
      FUZZ_CHECK(fs::write_all(made->get(), notes[k]).has_value());
      held = std::move(*made);
      held_name = name;
      continue;
    }
    fuzz::put_file(dir / name, notes[k]);
    // A note is read a line at a time (its paths, then its temporaries): each line names on its own.
    for (std::string_view rest = notes[k];;) {
      const std::size_t at = rest.find('\n');
      if (auto v = json::parse_value(rest.substr(0, at))) collect_texts(*v, named);
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
  }
  auto is_named = [&](const std::string& rel) {
    return named.contains(rel) || named.contains(stdfs::path(rel).filename().native());
  };

  library_edit::settle_pending_changes(root);

  // Outside the library: untouched. Inside, outside _data: only a named temporary may go.
  fx.check_outside_untouched();
  {
    const fuzz::TreeState now = fuzz::tree_state(root, "_data");
    std::vector<std::string> removed;
    for (const auto& [rel, e] : fx.user_tree()) {
      auto it = now.find(rel);
      if (it != now.end()) {
        if (!(it->second == e)) std::fprintf(stderr, "user file changed: %s\n", rel.c_str());
        FUZZ_CHECK(it->second == e);
        continue;
      }
      std::fprintf(stderr, "gone: %s\n", rel.c_str());
      FUZZ_CHECK(is_temp_like(rel) && is_named(rel));
      removed.push_back(rel);
    }
    for (const auto& [rel, e] : now) {
      if (!fx.user_tree().contains(rel)) std::fprintf(stderr, "new file outside _data: %s\n", rel.c_str());
      FUZZ_CHECK(fx.user_tree().contains(rel));
    }
    for (const auto& rel : removed) fx.restore(rel);
  }
  if (held) {
    FUZZ_CHECK(fuzz::slurp(dir / held_name) == notes[0]);
    held.reset();
  }
  std::set<std::string> allowed = note_names;
  allowed.insert(kTagStateName);
  fuzz::check_data_names(root, allowed);

  // The library still loads; an entry goes only for a named path with no regular file there, and
  // changes only as read again from its file.
  const fuzz::Loaded after = fuzz::load_fresh(root);
  FUZZ_CHECK(after.kind == Kind::v2);
  std::set<std::string> kept_ids;
  for (const auto& t : after.cache.tracks) {
    auto it = lib.by_id.find(t.id);
    FUZZ_CHECK(it != lib.by_id.end());
    FUZZ_CHECK(kept_ids.insert(t.id).second);
    const records::TrackV2& was = it->second;
    FUZZ_CHECK(t.rel_path == was.rel_path && t.name == was.name);
    if (t == was) continue;
    records::TrackV2 same = t;
    same.size = was.size;
    same.last_modified = was.last_modified;
    same.file_hash = was.file_hash;
    same.title = was.title;
    same.artist = was.artist;
    same.album = was.album;
    FUZZ_CHECK(same == was);
    FUZZ_CHECK(named.contains(t.rel_path));
    // Read again from a file of the library, never through a link.
    FUZZ_CHECK(fuzz::plain_rel_path(root, t.rel_path));
    struct stat st {};
    FUZZ_CHECK(::lstat((root / t.rel_path).c_str(), &st) == 0 && S_ISREG(st.st_mode));
    FUZZ_CHECK(t.size == static_cast<std::uint64_t>(st.st_size));
    FUZZ_CHECK(t.file_hash == records::compute_file_hash(root / t.rel_path).value_or(""));
  }
  for (const auto& [id, was] : lib.by_id) {
    if (kept_ids.contains(id)) continue;
    if (!named.contains(was.rel_path)) std::fprintf(stderr, "dropped without a note: %s\n", was.rel_path.c_str());
    FUZZ_CHECK(named.contains(was.rel_path));
    struct stat st {};
    const bool there = fuzz::plain_rel_path(root, was.rel_path) &&
                       ::lstat((root / was.rel_path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (there) std::fprintf(stderr, "dropped while its file is there: %s\n", was.rel_path.c_str());
    FUZZ_CHECK(!there);
  }

  // User tags: a track that stays keeps every tag it had.
  auto state = library_edit::read_tag_state_file(root.native());
  FUZZ_CHECK(state.has_value() && state->has_value());
  FUZZ_CHECK((*state)->tagGroups == lib.state.tagGroups);
  for (const auto& [id, tags] : lib.state.assignments) {
    if (!kept_ids.contains(id)) continue;
    auto it = (*state)->assignments.find(id);
    for (const auto& tag : tags) {
      const bool still = it != (*state)->assignments.end() &&
                         std::find(it->second.begin(), it->second.end(), tag) != it->second.end();
      if (!still) std::fprintf(stderr, "tag %s taken from %s\n", tag.c_str(), lib.by_id.at(id).rel_path.c_str());
      FUZZ_CHECK(still);
    }
  }
  library_store::for_tests::forget_all();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  library_store::for_tests::set_quiet_ms(0);
  fuzz::LibraryFixture::get();
  return 0;
}
