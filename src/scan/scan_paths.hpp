#pragma once
// Names derived from a file's native path for records, events and failures.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The file a tag write puts beside `name` before it takes that name: "<name>.audiary.tmp.<pid>", or a
// numbered variant "<name>.audiary.tmp.<pid>.<n>".
inline std::string tag_write_temp_name(std::string_view name, long pid) {
  return std::string(name) + ".audiary.tmp." + std::to_string(pid);
}

// Whether `name` is named like such a file. A name proves nothing (a user may name a file so): what a
// killed write left is known by the note of its command, which names the temporary as it is made.
inline bool is_tag_write_temp(std::string_view name) {
  const auto at = name.rfind(".audiary.tmp.");
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view rest = name.substr(at + 13);
  bool digit = false, dot = false;
  for (char c : rest) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && digit && !dot) {
      dot = true;
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

}  // namespace audiary::scan
