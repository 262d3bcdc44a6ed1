#pragma once
// <root>/_data/library.json as bytes: its streaming read with the SHA-256 of what was read, and the
// one writer of the file. Every write of library.json (the journal's fold, the scan's checkpoint, the
// page's own cache) goes through write_library_json.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "library_records/library_cache.hpp"

namespace audiary::library_store {

inline constexpr const char* kLibraryJsonName = "library.json";

// library.json as the commands see it.
struct LibraryFileView {
  enum class Kind { missing, read_failed, not_v2, v2 };
  Kind kind = Kind::missing;
  // missing and read_failed: the system's text, as a whole-file read would give it.
  std::string read_error;
  // not_v2: the version-2 reader's error, and the version-1 form migrated when the file holds one.
  std::optional<json::Error> parse_error;
  std::optional<records::LibraryCacheV2> migrated;
  // v2: the file with its journal applied.
  records::LibraryCacheV2 cache;
};

struct LibraryJsonRead {
  // read_failed, not_v2 or v2 (without a journal applied).
  LibraryFileView view;
  std::string digest;  // v2: SHA-256 of the file's bytes
};

// Reads the open file `fd` from where it stands: streamed into the version-2 reader and a digest;
// a file that is not version 2 is read again whole for its version-1 form.
LibraryJsonRead read_library_json(int fd);

// Replaces <root>/_data/library.json by `text` at once (fs::write_file_atomic_under, under the
// in-process lock of the file): a kill leaves the old file or the new one. The data folder must exist
// and is never taken through a link. Error: the system's text.
std::expected<void, std::string> write_library_json(const std::filesystem::path& root, std::string_view text);
// The same for the compact form of `cache`; answers the SHA-256 of the bytes written. Errors:
// "serialize failed: {}", "write failed: {}".
std::expected<std::string, std::string> write_library_json(const std::filesystem::path& root,
                                                           const records::LibraryCacheV2& cache);

}  // namespace audiary::library_store
