/*
 * Stores the groups the user chose to ignore as one JSON file under the library root. Reading goes
 * through strict field tables into IgnoredDuplicatesList, and writing produces the same keys in
 * compact form. The two changing commands run as a read-modify-write under a file lock and replace
 * the file whole. A check only collects the ids, and treats any failed read as "nothing ignored".
 */
#include "duplicates/ignored.hpp"

#include <array>
#include <cerrno>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json/record.hpp"
#include "common/json/writer.hpp"
#include "main/commands.hpp"
#include "main/library_root.hpp"

namespace audiary::duplicates {

namespace {

using json::Field;
using json::Reader;
using json::Status;

// Turns the reason text returned by main::read_duplicate_reason into the enum; a read error passes
// through with its message.
Status read_reason(Reader& r, IgnoredDuplicate& d) {
  auto text = main::read_duplicate_reason(r);
  if (!text) return std::unexpected(std::move(text.error()));
  d.reason = *duplicate_reason_from_text(*text);
  return {};
}

Status read_paths(Reader& r, IgnoredDuplicate& d) {
  return json::read_list(r, d.file_paths, [](Reader& r) { return r.string(); });
}

// One entry per key of an item: groupId and ignoredAt go straight into their members, while reason
// and filePaths go through the helpers above.
const std::array<Field<IgnoredDuplicate>, 4> kItemFields{{
    {"groupId", true, &json::fields::text<IgnoredDuplicate, &IgnoredDuplicate::group_id>},
    {"reason", true, &read_reason},
    {"filePaths", true, &read_paths},
    {"ignoredAt", true, &json::fields::u64<IgnoredDuplicate, &IgnoredDuplicate::ignored_at>},
}};

Status read_items(Reader& r, IgnoredDuplicatesList& l) {
  return json::read_list(r, l.items, [](Reader& r) -> json::Result<IgnoredDuplicate> {
    IgnoredDuplicate d;
    if (auto s = json::read_record(r, d, "struct IgnoredDuplicate", kItemFields); !s) {
      return std::unexpected(std::move(s.error()));
    }
    return d;
  });
}

// The top-level object: a version number and the items array.
const std::array<Field<IgnoredDuplicatesList>, 2> kListFields{{
    {"version", true, &json::fields::i32<IgnoredDuplicatesList, &IgnoredDuplicatesList::version>},
    {"items", true, &read_items},
}};

// A clock reading at or before the epoch is stored as 0, because ignored_at is unsigned.
std::uint64_t now_ms() {
  const std::int64_t ms = clock::now_epoch_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// A read-modify-write of the file under its lock: `change` gets the file's path and the list as read,
// none when there is no file. A file that exists but cannot be read or parsed fails instead, since
// starting anew would drop every group it holds.
template <class Change>
std::expected<void, std::string> update_list(main::AppState& state, Change&& change) {
  auto root = main::library_root_copy(state);
  if (!root) return std::unexpected(std::move(root.error()));
  const auto path = ignored_duplicates_file(*root);
  // The lock lives until update_list returns, so the read, the change and its write all happen
  // under it, and two concurrent ignore calls cannot drop each other's item.
  auto lock = fs::lock_path(path);
  auto read = read_ignored_duplicates_file(*root);
  if (auto* u = std::get_if<IgnoredFileUnreadable>(&read)) {
    return std::unexpected("read ignored duplicates failed: " + u->error);
  }
  if (auto* p = std::get_if<IgnoredFileUnparsable>(&read)) {
    return std::unexpected("parse ignored duplicates failed: " + p->error);
  }
  // A missing file reaches `change` as an empty optional; each command decides whether that means
  // a new list or nothing to do.
  std::optional<IgnoredDuplicatesList> list;
  if (auto* l = std::get_if<IgnoredDuplicatesList>(&read)) list = std::move(*l);
  return change(path, std::move(list));
}

std::expected<void, std::string> write_list(const std::filesystem::path& path, const IgnoredDuplicatesList& list) {
  auto text = ignored_duplicates_to_json(list);
  if (!text) return std::unexpected("serialize failed: " + text.error());
  // Replaced whole through a sibling file: a check reading meanwhile sees the old or the new list.
  // `path` is <root>/_data/<name>: neither the folder nor the file is taken through a link.
  const auto data = path.parent_path();
  // The write names the file relative to the root, as _data/ignored_duplicates.json, matching how
  // read_ignored_duplicates_file reads it.
  if (auto w = fs::write_file_atomic_under(data.parent_path(), data.filename() / path.filename(), *text); !w)
    return std::unexpected("write failed: " + w.error());
  return {};
}

}  // namespace

std::filesystem::path ignored_duplicates_file(const std::filesystem::path& library_root) {
  return library_root / "_data" / "ignored_duplicates.json";
}

// finish makes any text left after the top-level value an error, not just ignored.
json::Result<IgnoredDuplicatesList> ignored_duplicates_from_json(std::string_view text) {
  Reader r(text);
  IgnoredDuplicatesList list;
  if (auto s = json::read_record(r, list, "struct IgnoredDuplicatesList", kListFields); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return list;
}

namespace {

// Writes the same keys that kItemFields reads, with the reason as its text form, so a written file
// reads back into an equal list.
void write_items(json::Writer& w, const std::vector<IgnoredDuplicate>& items) {
  w.begin_array();
  for (const auto& item : items) {
    w.begin_object();
    w.key("groupId");
    w.string(item.group_id);
    w.key("reason");
    w.string(duplicate_reason_text(item.reason));
    w.key("filePaths");
    w.begin_array();
    for (const auto& p : item.file_paths) w.string(p);
    w.end_array();
    w.key("ignoredAt");
    w.u64(item.ignored_at);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::expected<std::string, std::string> ignored_duplicates_to_json(const IgnoredDuplicatesList& list) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("version");
  w.i64(list.version);
  w.key("items");
  write_items(w, list.items);
  w.end_object();
  // Writer failures are checked once, at the end; a failed write gives the writer's message
  // instead of partial text.
  if (!w.ok()) return std::unexpected(w.error());
  return out;
}

IgnoredFileRead read_ignored_duplicates_file(const std::filesystem::path& library_root) {
  // Read as it is written, never through a link below the root.
  auto text = fs::read_text_file_under(
      library_root, std::filesystem::path("_data") / ignored_duplicates_file(library_root).filename());
  if (!text) {
    // A file that is not there, or a path through something that is no folder: nothing to lose.
    if (text.error().err == ENOENT || text.error().err == ENOTDIR) return IgnoredFileMissing{};
    // Any other failure (permissions, for example) is kept apart from a missing file, so
    // update_list refuses to overwrite the file.
    return IgnoredFileUnreadable{std::move(text.error().text)};
  }
  auto list = ignored_duplicates_from_json(*text);
  // The returned text carries the reader's position of the error.
  if (!list) return IgnoredFileUnparsable{list.error().text()};
  return std::move(*list);
}

// Every result except a parsed list leaves the set empty, so a check then leaves out no group.
std::unordered_set<std::string> collect_ignored_group_ids(const std::filesystem::path& library_root) {
  std::unordered_set<std::string> ids;
  auto read = read_ignored_duplicates_file(library_root);
  if (auto* list = std::get_if<IgnoredDuplicatesList>(&read)) {
    for (auto& item : list->items) ids.insert(std::move(item.group_id));
  }
  return ids;
}

// The reply is only the items array, without the version. A missing, unreadable or unparsable file
// all answer "[]".
std::expected<std::string, std::string> get_ignored_duplicates(main::AppState& state) {
  auto root = main::library_root_copy(state);
  if (!root) return std::unexpected(std::move(root.error()));
  auto read = read_ignored_duplicates_file(*root);
  std::string out = "[]";
  if (auto* list = std::get_if<IgnoredDuplicatesList>(&read)) {
    out.clear();
    json::Writer w(out);
    write_items(w, list->items);
    if (!w.ok()) return std::unexpected("serialize failed: " + w.error());
  }
  return out;
}

std::expected<void, std::string> ignore_duplicate_group(main::AppState& state, std::string_view group_id,
                                                        DuplicateReason reason, std::vector<std::string> file_paths) {
  return update_list(state, [&](const std::filesystem::path& path,
                                std::optional<IgnoredDuplicatesList> read) -> std::expected<void, std::string> {
    // With no file yet, the list starts as a default IgnoredDuplicatesList with version 1.
    IgnoredDuplicatesList list = std::move(read).value_or(IgnoredDuplicatesList{});
    // An id that is already listed is a no-op: its first reason, paths and time stay, and the file
    // is not rewritten.
    for (const auto& item : list.items) {
      if (item.group_id == group_id) return {};
    }
    list.items.push_back({std::string(group_id), reason, std::move(file_paths), now_ms()});
    const auto data = path.parent_path();
    // Creates the _data folder under the root if needed before the write; failing here leaves the
    // file untouched.
    if (auto made = fs::open_folder_under(data.parent_path(), data.filename(), true); !made)
      return std::unexpected("create dir failed: " + made.error());
    return write_list(path, list);
  });
}

std::expected<void, std::string> unignore_duplicate_group(main::AppState& state, std::string_view group_id) {
  return update_list(state, [&](const std::filesystem::path& path,
                                std::optional<IgnoredDuplicatesList> list) -> std::expected<void, std::string> {
    // With no file there is nothing to remove, and no file is created.
    if (!list) return {};
    // Removes every item with that id. The file is rewritten even when no item matched.
    std::erase_if(list->items, [&](const IgnoredDuplicate& item) { return item.group_id == group_id; });
    return write_list(path, *list);
  });
}

void register_ignored_commands(main::CommandTable& table) {
  table.add({"get_ignored_duplicates", main::Mode::Sync, [](main::CommandContext& ctx) -> main::CommandResult {
               return get_ignored_duplicates(ctx.state);
             }});
  table.add({"ignore_duplicate_group", main::Mode::Sync, [](main::CommandContext& ctx) -> main::CommandResult {
               // Arguments are read in order, and the first missing or invalid one is the reply.
               auto group_id = ctx.args.text("groupId");
               if (!group_id) return std::unexpected(group_id.error());
               auto reason = ctx.args.duplicate_reason("reason");
               if (!reason) return std::unexpected(reason.error());
               auto paths = ctx.args.text_list("filePaths");
               if (!paths) return std::unexpected(paths.error());
               // The reason argument arrives as text and is converted to the enum here, as
               // read_reason does for the file.
               auto done = ignore_duplicate_group(ctx.state, *group_id, *duplicate_reason_from_text(*reason),
                                                  std::move(*paths));
               if (!done) return std::unexpected(done.error());
               // Success answers null; both a new ignore and a repeated one reply the same.
               return main::reply_null();
             }});
  table.add({"unignore_duplicate_group", main::Mode::Sync, [](main::CommandContext& ctx) -> main::CommandResult {
               auto group_id = ctx.args.text("groupId");
               if (!group_id) return std::unexpected(group_id.error());
               // Unignoring an id that is not listed, or when no file exists, also succeeds.
               auto done = unignore_duplicate_group(ctx.state, *group_id);
               if (!done) return std::unexpected(done.error());
               return main::reply_null();
             }});
}

}  // namespace audiary::duplicates
