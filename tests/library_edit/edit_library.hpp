#pragma once
// A library folder with its root stored in an AppState, the module's command table, and helpers to
// call a command the way the page does and to lay out files.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "host/testing/fake_app.hpp"
#include "library_records/track.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "support/temp_dir.hpp"

namespace audiary::library_edit::testing {

namespace stdfs = std::filesystem;

class EditLibrary {
 public:
  // The library lives in a fresh folder under `parent` (the system's temporary folder by default);
  // with `set_root` its canonical path is stored as the library root.
  explicit EditLibrary(bool set_root = true, const stdfs::path& parent = {});
  EditLibrary(const EditLibrary&) = delete;
  EditLibrary& operator=(const EditLibrary&) = delete;
  ~EditLibrary();

  const stdfs::path& base() const { return base_; }  // holds lib/ and outside/
  const stdfs::path& root() const { return root_; }  // canonical
  stdfs::path operator/(const stdfs::path& rel) const { return root_ / rel; }
  stdfs::path outside(const stdfs::path& rel) const { return base_ / "outside" / rel; }

  // Runs one command through the dispatcher: the answer's JSON text, or "!" and the error text.
  std::string call(std::string_view command, json::Value args);

  // A copy of the untagged clip of type `ext` (tests/fixtures/tags) at `rel` under the root.
  stdfs::path clip(std::string_view ext, const stdfs::path& rel) const;
  void write(const stdfs::path& path, std::string_view bytes) const;

  // A record for `rel` as a scan makes it, with made-up content hash and acoustic id.
  records::TrackV2 cache_entry(const std::string& rel) const;
  // <root>/_data/library.json holding `tracks`, written as the scan writes it.
  void write_cache(const std::vector<records::TrackV2>& tracks) const;
  // Scans the library and gives each track a user tag of its own, "tag <relPath>", so that a lost or
  // orphaned id shows; answers relPath -> id. Throws when the scan or the tag write fails.
  std::map<std::string, std::string> scan_and_tag_each_track() const;
  stdfs::path cache_file() const { return root_ / "_data" / "library.json"; }

  main::AppState state;

 private:
  stdfs::path base_, root_;
  main::CommandTable table_;
  host::testing::FakeApp app_;
};

std::string slurp(const stdfs::path& p);
// The names of the entries directly in a folder, sorted, joined by "|".
std::string listing(const stdfs::path& folder);
// The text of a command's JSON answer that is a string.
std::string json_text(const std::string& answer);

}  // namespace audiary::library_edit::testing
