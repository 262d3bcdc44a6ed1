#pragma once
// The user tags of one library: <libraryRoot>/_data/audiary.tags.v1.json, its strict readers, its
// indented file layout, the file operations (also used by batch deletion) and the two commands
// through which the page reads and replaces the whole state.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"

namespace audiary::main {
class CommandTable;
}

namespace audiary::library_edit {

struct Tag {
  std::string id;
  std::string groupId;
  std::string name;
  std::optional<std::string> color;  // none: the group's colour applies

  bool operator==(const Tag&) const = default;
};

struct TagGroup {
  std::string id;
  std::string name;
  std::int64_t order = 0;
  std::string color;
  std::vector<Tag> tags;

  bool operator==(const TagGroup&) const = default;
};

// Track id to the ids of the tags on that track, in stored order. Keys are unique; the members are
// written in key order (the page looks entries up by key and relies on no order).
using Assignments = std::map<std::string, std::vector<std::string>>;

struct LibraryStateV1 {
  std::int64_t version = 1;  // stored and returned as given, never checked
  std::vector<TagGroup> tagGroups;
  Assignments assignments;

  bool operator==(const LibraryStateV1&) const = default;
};

// Reads one LibraryStateV1 at the reader's position, object or array form, by the file's rules: an
// array form with too many elements fails with "trailing characters"; a key given twice in a record
// fails, a track key given twice in `assignments` keeps the later list.
json::Result<LibraryStateV1> read_library_state(json::Reader& r);
// The same rules for the `state` argument of write_tag_state, except that an array form with too many
// elements reads "invalid length {n}, expected fewer elements in array" (n: the elements given).
json::Result<LibraryStateV1> read_library_state_arg(json::Reader& r);
// A whole text: one state and nothing but white space around it.
json::Result<LibraryStateV1> library_state_from_json(std::string_view text);

// The file layout: indented by two spaces, a tag's `color` always written (null when none), no final
// line break. Fails with the writer's message (a text that is not valid UTF-8).
std::expected<std::string, std::string> library_state_to_json(const LibraryStateV1& state);
// The compact form of a command's answer, members in the same order.
std::expected<std::string, std::string> library_state_to_compact_json(const LibraryStateV1& state);

// Hands the tags of track `from` over to track `to` (a deleted duplicate's to the copy that stays):
// `to` keeps its own list and gains, in `from`'s order, those it lacks; an empty result leaves `to`
// without an entry. With `drop_from` (its file went) `from`'s list goes, unless it is `to`'s own.
void carry_track_tags(Assignments& assignments, const std::string& from, const std::string& to, bool drop_from);

// <libraryRoot>/_data/audiary.tags.v1.json, the root taken exactly as given.
std::filesystem::path tag_state_file(std::string_view library_root);

// None when the file's metadata cannot be read (no file, a missing folder on the way, a malformed
// path). Errors: "read tag state failed: {}", "parse tag state failed: {}". Changes nothing on disk.
std::expected<std::optional<LibraryStateV1>, std::string> read_tag_state_file(std::string_view library_root);

// Creates <libraryRoot>/_data inside a root that must exist and replaces the file atomically,
// so a failed or interrupted write keeps the earlier content. Errors: "create cache dir failed: {}",
// "serialize tag state failed: {}", "write tag state failed: {}". Takes the in-process lock of the
// file; the second form is for a caller that already holds fs::lock_path(tag_state_file(root)).
std::expected<void, std::string> write_tag_state_file(std::string_view library_root, const LibraryStateV1& state);
std::expected<void, std::string> write_tag_state_file(std::string_view library_root, const LibraryStateV1& state,
                                                      const std::unique_lock<std::mutex>& held);

// The command `read_tag_state`: read_tag_state_file, except that a file which exists but does not
// parse is first moved aside to "audiary.tags.v1.json.corrupt-<epoch ms>": the page writes its state
// back shortly after every load, which would otherwise overwrite what is left of the user's tags.
std::expected<std::optional<LibraryStateV1>, std::string> read_tag_state(std::string_view library_root);
// The command `write_tag_state`.
std::expected<void, std::string> write_tag_state(std::string_view library_root, const LibraryStateV1& state);

// Registers `read_tag_state` and `write_tag_state` (both synchronous). Their `libraryRoot` must be the
// stored library root (main::require_stored_root); the files are reached through its canonical form.
void register_tag_state_commands(main::CommandTable& table);

}  // namespace audiary::library_edit
