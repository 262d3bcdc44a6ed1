#pragma once
// The library-root check as the media server and the `music` scheme do it: they answer with status
// codes, so a poisoned root lock simply counts as no root.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/app_state.hpp"

namespace audiary::media {

// A copy of the stored root, the lock released at once; none when unset or poisoned.
std::optional<std::filesystem::path> copy_library_root(main::AppState& state);
// The same without waiting: the outer none while a command holds the lock (it may for a whole run).
std::optional<std::optional<std::filesystem::path>> try_copy_library_root(main::AppState& state);

// The canonical form of a path from a request, or the system's error text (a path holding U+0000 is
// refused as fs::canonicalize does).
std::expected<std::filesystem::path, std::string> canonicalize_request_path(std::string_view path);

// ASCII case-insensitive comparison, for header names.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace audiary::media
