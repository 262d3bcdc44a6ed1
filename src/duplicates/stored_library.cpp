/*
 * Opens the stored library for the duplicate commands: the state overload copies the root and
 * hands it to the path overload, which reads library.json through the library store's callback and
 * keeps any parsed cache. check_reply writes a full check result as the command's JSON reply.
 */
#include "duplicates/stored_library.hpp"

#include "common/fs.hpp"
#include "library_store/library_store.hpp"
#include "main/library_root.hpp"

namespace audiary::duplicates {

std::expected<StoredLibrary, std::string> read_stored_library(main::AppState& state) {
  auto root = main::library_root_copy(state);
  if (!root) return std::unexpected(std::move(root.error()));
  return read_stored_library(std::move(*root));
}

std::expected<StoredLibrary, std::string> read_stored_library(std::filesystem::path root) {
  StoredLibrary out{std::move(root), std::nullopt};
  std::optional<std::string> failure;
  // The callback only records the outcome, and a parse failure is returned once it has ended. A
  // view of neither kind leaves cache as none, and the read still succeeds.
  library_store::with_library_file(out.root, [&](const library_store::LibraryFileView& v) {
    using Kind = library_store::LibraryFileView::Kind;
    if (v.kind == Kind::v2) out.cache = v.cache;
    if (v.kind == Kind::not_v2) failure = records::cache_parse_error_text(*v.parse_error);
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

main::CommandResult check_reply(const DuplicateCheckResult& result) {
  std::string out;
  if (auto w = write_duplicate_check_result_json(result, out); !w) return std::unexpected(std::move(w.error()));
  return out;
}

}  // namespace audiary::duplicates
