#pragma once
// Groups the user chose to ignore: <libraryRoot>/_data/ignored_duplicates.json, its strict reader,
// its compact layout, and the three commands of the duplicate review window.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/json/reader.hpp"
#include "duplicates/records.hpp"
#include "main/app_state.hpp"

namespace audiary::main {
class CommandTable;
}

namespace audiary::duplicates {

struct IgnoredDuplicate {
  std::string group_id;
  DuplicateReason reason = DuplicateReason::FileHash;
  std::vector<std::string> file_paths;  // as the page sent them; shown, never matched
  std::uint64_t ignored_at = 0;         // ms since the Unix epoch

  bool operator==(const IgnoredDuplicate&) const = default;
};

struct IgnoredDuplicatesList {
  std::int32_t version = 1;  // kept as read, never checked
  std::vector<IgnoredDuplicate> items;

  bool operator==(const IgnoredDuplicatesList&) const = default;
};

// <root>/_data/ignored_duplicates.json
std::filesystem::path ignored_duplicates_file(const std::filesystem::path& library_root);

// One whole text: object or array form (exactly 2 and 4 elements), nothing but white space around it.
json::Result<IgnoredDuplicatesList> ignored_duplicates_from_json(std::string_view text);
// The file's compact form. Fails with the writer's message (a text that is not valid UTF-8).
std::expected<std::string, std::string> ignored_duplicates_to_json(const IgnoredDuplicatesList& list);

// What reading the file gave.
struct IgnoredFileMissing {};
struct IgnoredFileUnreadable {
  std::string error;  // the system's text
};
struct IgnoredFileUnparsable {
  std::string error;  // the reader's text with its position
};
using IgnoredFileRead =
    std::variant<IgnoredFileMissing, IgnoredFileUnreadable, IgnoredFileUnparsable, IgnoredDuplicatesList>;
IgnoredFileRead read_ignored_duplicates_file(const std::filesystem::path& library_root);

// The ids of the groups to leave out of a check: none when the file is missing, unreadable or
// unparsable.
std::unordered_set<std::string> collect_ignored_group_ids(const std::filesystem::path& library_root);

// The commands; each fails with "state poisoned" or "library root not set" first.
std::expected<std::string, std::string> get_ignored_duplicates(main::AppState& state);
std::expected<void, std::string> ignore_duplicate_group(main::AppState& state, std::string_view group_id,
                                                        DuplicateReason reason, std::vector<std::string> file_paths);
std::expected<void, std::string> unignore_duplicate_group(main::AppState& state, std::string_view group_id);

void register_ignored_commands(main::CommandTable& table);

}  // namespace audiary::duplicates
