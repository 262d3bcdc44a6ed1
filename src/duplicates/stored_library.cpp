#include "duplicates/stored_library.hpp"

#include "common/fs.hpp"
#include "main/library_root.hpp"

namespace audiary::duplicates {

std::expected<StoredLibrary, std::string> read_stored_library(main::AppState& state) {
  auto root = main::library_root_copy(state);
  if (!root) return std::unexpected(std::move(root.error()));
  StoredLibrary out{std::move(*root), std::nullopt};
  auto text = fs::read_text_file(scan::library_cache_file(out.root.native()));
  if (!text) return out;
  auto cache = scan::library_cache_v2_from_json(*text);
  if (!cache) return std::unexpected(scan::cache_parse_error_text(std::move(cache.error())));
  out.cache = std::move(*cache);
  return out;
}

main::CommandResult check_reply(const DuplicateCheckResult& result) {
  std::string out;
  if (auto w = write_duplicate_check_result_json(result, out); !w) return std::unexpected(std::move(w.error()));
  return out;
}

}  // namespace audiary::duplicates
