/*
 * Builds a throwaway library for command tests: a fresh temporary base folder holding the library
 * root "lib" and a sibling "outside" folder, with the command table registered. Tests run commands
 * through call, which answers as text the way the page would see it. The helpers copy fixture
 * clips, write raw files, make cache entries and library.json, and scan and tag the root. The
 * destructor removes the whole base folder.
 */
#include "edit_library.hpp"

#include <stdlib.h>

#include <fstream>
#include <set>
#include <stdexcept>

#include "library_edit/commands.hpp"
#include "library_edit/tag_state.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_json.hpp"
#include "main/library_root.hpp"
#include "scan/scan.hpp"

namespace audiary::library_edit::testing {

// mkdtemp rewrites the XXXXXX in place, so tmpl must be a writable buffer. canonical then resolves
// any link in the temporary path, so root_ and every path built from it hold no link.
EditLibrary::EditLibrary(bool set_root, const stdfs::path& parent) : app_(&state) {
  const stdfs::path where = parent.empty() ? stdfs::temp_directory_path() : parent;
  std::string tmpl = (where / "audiary-edit-XXXXXX").native();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = stdfs::canonical(tmpl);
  root_ = base_ / "lib";
  stdfs::create_directories(root_);
  stdfs::create_directories(base_ / "outside");
  if (set_root && !main::set_library_root(state, root_.native())) throw std::runtime_error("set root failed");
  register_commands(table_);
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
EditLibrary::~EditLibrary() {
  std::error_code ec;
  stdfs::remove_all(base_, ec);
}

// A success answer is returned as its JSON text. An error becomes "!" plus its text, e.g. JSON
// "boom" gives !boom. No reply at all gives !no answer.
std::string EditLibrary::call(std::string_view command, json::Value args) {
  auto reply = std::make_shared<host::testing::CapturedReply>();
  main::dispatch_invoke(table_, state, app_.handle(), host::Invocation{std::string(command), args.dump(), {}, reply});
  auto answer = reply->wait();
  if (!answer) return "!no answer";
  if (answer->ok) return answer->json;
  return "!" + json_text(answer->json);
}

stdfs::path EditLibrary::clip(std::string_view ext, const stdfs::path& rel) const {
  const stdfs::path to = root_ / rel;
  stdfs::create_directories(to.parent_path());
  stdfs::copy_file(stdfs::path(AUDIARY_SOURCE_DIR) / "tests/fixtures/tags" / ("clip." + std::string(ext)), to,
                   stdfs::copy_options::overwrite_existing);
  return to;
}

void EditLibrary::write(const stdfs::path& path, std::string_view bytes) const {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The id is computed from rel, so the same rel always gives the same id. All other fields are
// fixed values.
records::TrackV2 EditLibrary::cache_entry(const std::string& rel) const {
  records::TrackV2 t;
  t.id = records::compute_track_id(rel);
  t.rel_path = rel;
  t.name = stdfs::path(rel).filename().native();
  t.abs_path = (root_ / rel).native();
  t.size = 1;
  t.last_modified = 1;
  t.file_hash = "hash of " + rel;
  t.acoust_id = "acoustic " + rel;
  t.duration = 12.5;
  t.format = "mp3";
  t.bitrate = 128;
  t.title = "cached title";
  t.source = "scanned";
  return t;
}

// Gives every scanned track the single tag "tag <relPath>", writes that tag state and returns a
// map from relPath to id. It throws if the scan or the write fails.
std::map<std::string, std::string> EditLibrary::scan_and_tag_each_track() const {
  auto scanned = scan::scan_library(root_.native(), nullptr);
  if (!scanned) throw std::runtime_error(scanned.error());
  std::map<std::string, std::string> id_of;
  LibraryStateV1 tags;
  for (const auto& t : scanned->tracks) {
    id_of[t.rel_path] = t.id;
    tags.assignments[t.id] = {"tag " + t.rel_path};
  }
  if (!write_tag_state(root_.native(), tags)) throw std::runtime_error("tag state");
  return id_of;
}

// The folder of library.json is created before writing, and last_scan is fixed at 42.
void EditLibrary::write_cache(const std::vector<records::TrackV2>& tracks) const {
  records::LibraryCacheV2 cache;
  cache.last_scan = 42;
  for (const auto& t : tracks) cache.tracks.push_back(records::clone_track(t));
  stdfs::create_directories(cache_file().parent_path());
  if (!library_store::write_library_json(root(), cache)) throw std::runtime_error("write cache failed");
}

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The std::set sorts the names, so the joined result does not depend on directory order.
std::string listing(const stdfs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(folder)) names.insert(e.path().filename().native());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "|") + n;
  return out;
}

// Parses without throwing; a JSON string is unwrapped to its text, and anything else is returned
// unchanged.
std::string json_text(const std::string& answer) {
  auto v = json::Value::parse(answer, nullptr, false);
  return v.is_string() ? v.get<std::string>() : answer;
}

}  // namespace audiary::library_edit::testing
