#pragma once
// Names derived from a file's native path for records, events and failures.
#include <filesystem>
#include <optional>
#include <string>

#include "common/text.hpp"

namespace audiary::scan {

// The file name when it is valid UTF-8, else "unknown".
inline std::string display_name(const std::filesystem::path& p) {
  std::string name = p.filename().native();
  return text::is_valid_utf8(name) ? name : std::string("unknown");
}

// The text after the last dot of the file name, ASCII letters lowered; none without a dot, when the
// only dot is the first character, or when the text is not valid UTF-8.
inline std::optional<std::string> lower_extension(const std::filesystem::path& p) {
  const std::string name = p.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return text::to_lower_ascii(ext);
}

}  // namespace audiary::scan
