#include "library_edit/tag_state.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/fs.hpp"
#include "common/json/record.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "main/commands.hpp"
#include "main/library_root.hpp"

namespace audiary::library_edit {

namespace {

using json::Field;
using json::Reader;
using json::Status;

// The file and the command argument differ only in how an array form with too many elements fails.
enum class Form { File, Arg };

// The array form of a record read from the file or from a command argument.
template <Form F, class R, std::size_t N>
Status read_form(Reader& r, R& out, std::string_view name, const std::array<Field<R>, N>& fields,
                 std::size_t min) {
  return json::read_record_of_length(r, out, name, fields, min,
                                     F == Form::File ? json::LongerArray::Trailing : json::LongerArray::Counted);
}

template <Form F>
json::Result<Tag> read_tag(Reader& r) {
  static const std::array<Field<Tag>, 4> fields{{
      {"id", true, &json::fields::text<Tag, &Tag::id>},
      {"groupId", true, &json::fields::text<Tag, &Tag::groupId>},
      {"name", true, &json::fields::text<Tag, &Tag::name>},
      {"color", false, &json::fields::optional_text<Tag, &Tag::color>},
  }};
  Tag tag;
  // Without its fourth element a tag has no colour of its own.
  if (auto s = read_form<F>(r, tag, "struct Tag", fields, 3); !s) return std::unexpected(std::move(s.error()));
  return tag;
}

template <Form F>
Status read_tags(Reader& r, TagGroup& out) {
  return json::read_list(r, out.tags, [](Reader& r) { return read_tag<F>(r); });
}

template <Form F>
json::Result<TagGroup> read_group(Reader& r) {
  static const std::array<Field<TagGroup>, 5> fields{{
      {"id", true, &json::fields::text<TagGroup, &TagGroup::id>},
      {"name", true, &json::fields::text<TagGroup, &TagGroup::name>},
      {"order", true, &json::fields::i64<TagGroup, &TagGroup::order>},
      {"color", true, &json::fields::text<TagGroup, &TagGroup::color>},
      {"tags", true, &read_tags<F>},
  }};
  TagGroup group;
  if (auto s = read_form<F>(r, group, "struct TagGroup", fields, 5); !s) return std::unexpected(std::move(s.error()));
  return group;
}

template <Form F>
Status read_groups(Reader& r, LibraryStateV1& out) {
  return json::read_list(r, out.tagGroups, [](Reader& r) { return read_group<F>(r); });
}

// A map, not a record: a track key given twice keeps the later list.
Status read_assignments(Reader& r, LibraryStateV1& out) {
  Assignments assignments;
  auto s = json::read_map(r, [&](std::string key, Reader& r) -> Status {
    std::vector<std::string> ids;
    if (auto s = json::read_list(r, ids, [](Reader& r) { return r.string(); }); !s) return s;
    assignments.insert_or_assign(std::move(key), std::move(ids));
    return {};
  });
  if (!s) return s;
  out.assignments = std::move(assignments);
  return {};
}

template <Form F>
json::Result<LibraryStateV1> read_state(Reader& r) {
  static const std::array<Field<LibraryStateV1>, 3> fields{{
      {"version", true, &json::fields::i64<LibraryStateV1, &LibraryStateV1::version>},
      {"tagGroups", true, &read_groups<F>},
      {"assignments", true, &read_assignments},
  }};
  LibraryStateV1 state;
  if (auto s = read_form<F>(r, state, "struct LibraryStateV1", fields, 3); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return state;
}

std::expected<std::string, std::string> write_state(const LibraryStateV1& state, int indent) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, indent);
  w.begin_object();
  w.key("version");
  w.i64(state.version);
  w.key("tagGroups");
  w.begin_array();
  for (const auto& g : state.tagGroups) {
    w.begin_object();
    w.key("id");
    w.string(g.id);
    w.key("name");
    w.string(g.name);
    w.key("order");
    w.i64(g.order);
    w.key("color");
    w.string(g.color);
    w.key("tags");
    w.begin_array();
    for (const auto& t : g.tags) {
      w.begin_object();
      w.key("id");
      w.string(t.id);
      w.key("groupId");
      w.string(t.groupId);
      w.key("name");
      w.string(t.name);
      w.key("color");
      w.optional_string(t.color);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("assignments");
  w.begin_object();
  for (const auto& [track, ids] : state.assignments) {
    w.key(track);
    w.begin_array();
    for (const auto& id : ids) w.string(id);
    w.end_array();
  }
  w.end_object();
  w.end_object();
  if (!w.ok()) return std::unexpected(w.error());
  return out;
}

// The outcome of one read, telling a file that is there but unusable from one that could not be read.
struct ReadOutcome {
  std::expected<std::optional<LibraryStateV1>, std::string> result;
  bool corrupt = false;  // the file's bytes are not a state (not UTF-8, or not by the reading rules)
};

ReadOutcome read_file_outcome(std::string_view library_root) {
  // A text holding NUL names no file: no state.
  if (fs::holds_nul(library_root)) return {std::optional<LibraryStateV1>{}, false};
  // Read as it is written, never through a link below the root.
  const std::filesystem::path root(library_root);
  auto bytes =
      fs::read_file_under(root, std::filesystem::path("_data") / tag_state_file(library_root).filename());
  if (!bytes) {
    // No metadata (no file, no data folder, no root, or a file where a folder would be): no state.
    if (bytes.error().err == ENOENT || bytes.error().err == ENOTDIR)
      return {std::optional<LibraryStateV1>{}, false};
    return {std::unexpected("read tag state failed: " + bytes.error().text), false};
  }
  if (!text::is_valid_utf8(*bytes)) {
    return {std::unexpected(std::string("read tag state failed: stream did not contain valid UTF-8")), true};
  }
  auto state = library_state_from_json(*bytes);
  if (!state) return {std::unexpected("parse tag state failed: " + state.error().text()), true};
  return {std::optional<LibraryStateV1>(std::move(*state)), false};
}

}  // namespace

json::Result<LibraryStateV1> read_library_state(json::Reader& r) { return read_state<Form::File>(r); }

json::Result<LibraryStateV1> read_library_state_arg(json::Reader& r) { return read_state<Form::Arg>(r); }

json::Result<LibraryStateV1> library_state_from_json(std::string_view text) {
  Reader r(text);
  auto state = read_library_state(r);
  if (!state) return state;
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return state;
}

std::expected<std::string, std::string> library_state_to_json(const LibraryStateV1& state) {
  return write_state(state, 2);
}

std::expected<std::string, std::string> library_state_to_compact_json(const LibraryStateV1& state) {
  return write_state(state, 0);
}

void carry_track_tags(Assignments& assignments, const std::string& from, const std::string& to, bool drop_from) {
  std::vector<std::string> merged;
  if (auto it = assignments.find(to); it != assignments.end()) merged = it->second;
  if (auto it = assignments.find(from); it != assignments.end()) {
    for (const auto& tag : it->second)
      if (std::find(merged.begin(), merged.end(), tag) == merged.end()) merged.push_back(tag);
  }
  if (merged.empty()) {
    assignments.erase(to);
  } else {
    assignments[to] = std::move(merged);
  }
  if (drop_from && from != to) assignments.erase(from);
}

std::filesystem::path tag_state_file(std::string_view library_root) {
  return std::filesystem::path(library_root) / "_data" / "audiary.tags.v1.json";
}

std::expected<std::optional<LibraryStateV1>, std::string> read_tag_state_file(std::string_view library_root) {
  return read_file_outcome(library_root).result;
}

std::expected<void, std::string> write_tag_state_file(std::string_view library_root, const LibraryStateV1& state,
                                                      const std::unique_lock<std::mutex>& held) {
  (void)held;
  if (fs::holds_nul(library_root)) return std::unexpected("create cache dir failed: " + fs::os_error_text(EINVAL));
  const auto path = tag_state_file(library_root);
  // Only `_data` is made, inside a root that must exist: recreating a missing root would plant a
  // stray folder where an unplugged disk was mounted.
  const std::filesystem::path root(library_root);
  if (auto made = fs::open_folder_under(root, "_data", true); !made)
    return std::unexpected("create cache dir failed: " + made.error());
  auto text = library_state_to_json(state);
  if (!text) return std::unexpected("serialize tag state failed: " + text.error());
  // Replaced whole through a sibling file: a failed or interrupted write keeps the earlier tags.
  if (auto w = fs::write_file_atomic_under(root, std::filesystem::path("_data") / path.filename(), *text); !w)
    return std::unexpected("write tag state failed: " + w.error());
  return {};
}

std::expected<void, std::string> write_tag_state_file(std::string_view library_root, const LibraryStateV1& state) {
  auto lock = fs::lock_path(tag_state_file(library_root));
  return write_tag_state_file(library_root, state, lock);
}

std::expected<std::optional<LibraryStateV1>, std::string> read_tag_state(std::string_view library_root) {
  const auto path = tag_state_file(library_root);
  auto lock = fs::lock_path(path);
  auto outcome = read_file_outcome(library_root);
  if (!outcome.corrupt) return std::move(outcome.result);
  // The page writes its own state back after every load; keep the unreadable file's bytes first.
  std::string error = std::move(outcome.result.error());
  if (auto aside = fs::move_aside_corrupt(path)) {
    error += " (the file was moved aside to " + text::lossy_utf8(aside->native()) + ")";
  } else {
    error += " (moving the file aside failed: " + aside.error() + ")";
  }
  return std::unexpected(std::move(error));
}

std::expected<void, std::string> write_tag_state(std::string_view library_root, const LibraryStateV1& state) {
  return write_tag_state_file(library_root, state);
}

void register_tag_state_commands(main::CommandTable& table) {
  table.add({"read_tag_state", main::Mode::Sync, [](main::CommandContext& ctx) -> main::CommandResult {
               auto arg = ctx.args.text("libraryRoot");
               if (!arg) return std::unexpected(arg.error());
               // The page names the root; only the stored one is read.
               auto root = main::require_stored_root(ctx.state, *arg);
               if (!root) return std::unexpected(root.error());
               auto state = read_tag_state(root->native());
               if (!state) return std::unexpected(state.error());
               if (!*state) return main::reply_null();
               auto text = library_state_to_compact_json(**state);
               if (!text) return std::unexpected("serialize tag state failed: " + text.error());
               return std::move(*text);
             }});
  table.add({"write_tag_state", main::Mode::Sync, [](main::CommandContext& ctx) -> main::CommandResult {
               auto arg = ctx.args.text("libraryRoot");
               if (!arg) return std::unexpected(arg.error());
               auto state = ctx.args.record<LibraryStateV1>("state", &read_library_state_arg);
               if (!state) return std::unexpected(state.error());
               // The page names the root; only the stored one is written.
               auto root = main::require_stored_root(ctx.state, *arg);
               if (!root) return std::unexpected(root.error());
               if (auto w = write_tag_state(root->native(), *state); !w) return std::unexpected(w.error());
               return main::reply_null();
             }});
}

}  // namespace audiary::library_edit
