#pragma once
// library.json as the page loads it, and the page's commands for it. Above the file's owner
// (library_store), which they read through; the record and file forms are library_records'.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "library_records/library_cache.hpp"

namespace audiary::main {
class CommandTable;
}

namespace audiary::scan {

// The cache as the page loads it: none when the file (or a folder on its path) is missing; the
// version-2 form with its journal applied (library_store/library_store.hpp), else a version-1 form
// migrated in memory. Errors: "read library cache failed: {}" and "无法解析缓存文件格式".
std::expected<std::optional<records::LibraryCacheV2>, std::string> load_library_cache(
    std::string_view library_root);

// Registers `load_library_cache`, `load_library_first_page` and `save_library_cache` (all synchronous).
// Their `libraryRoot` must be the stored library root (main::require_stored_root); the file is reached
// through its canonical form.
void register_cache_commands(main::CommandTable& table);

}  // namespace audiary::scan
