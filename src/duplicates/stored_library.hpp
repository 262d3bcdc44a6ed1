#pragma once
// What the commands on the stored library share: the opening that copies the root and reads
// library.json, and the reply of a full check.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "duplicates/records.hpp"
#include "library_records/library_cache.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"

namespace audiary::duplicates {

struct StoredLibrary {
  std::filesystem::path root;
  // None when library.json cannot be read (missing, unreadable, not UTF-8): the commands then answer
  // their empty result.
  std::optional<records::LibraryCacheV2> cache;
};

// Copies the root ("state poisoned", "library root not set") and reads library.json under it; a file
// that reads but does not parse fails with "parse cache failed: {}".
std::expected<StoredLibrary, std::string> read_stored_library(main::AppState& state);
// The same under a root already copied.
std::expected<StoredLibrary, std::string> read_stored_library(std::filesystem::path root);

main::CommandResult check_reply(const DuplicateCheckResult& result);

}  // namespace audiary::duplicates
