#pragma once
// Title, artist and album of an audio file, with Chinese text repaired that was stored as GBK but
// read one byte a character (U+0080..U+00FF); accented Latin is left as it is.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "scan/tags/tag_formats.hpp"

namespace audiary::scan {

struct TrackTags {
  std::optional<std::string> title, artist, album;
};

// Never fails: a file that cannot be read, an extension of no known type, content that does not
// parse or a file without its primary tag give three nones. Writes "[ENCODING] ..." lines to
// standard error for every text it tries to repair.
TrackTags read_track_tags(const std::filesystem::path& path);

// Every character U+0000..U+0008, U+000B, U+000C, U+000E..U+001F and U+007F..U+009F becomes a space;
// tab, line feed and carriage return stay. The number of characters never changes. Bytes that are
// not valid UTF-8 pass through untouched.
std::string replace_control_chars(std::string_view text);

// The steps of read_track_tags, for its callers and tests.

// True when ten times the number of characters U+00A1..U+00FF is at most the length in UTF-8 bytes.
bool text_looks_clean(std::string_view text);

// Appends two lower-case hexadecimal digits per byte, no separator.
void hex_dump_bytes(std::string_view bytes, std::string& out);

// The first item of `items` whose text is not empty after trimming white space, repaired (logging
// with `field` and `path`) and cleaned up; none when no item gives such a text.
std::optional<std::string> repair_tag_text(const PrimaryTag& tag, std::span<const TagItem> items,
                                           std::string_view field, const std::filesystem::path& path);

// The repair and clean-up of one trimmed, non-empty candidate text.
std::string repair_candidate_text(std::string_view candidate, std::string_view field,
                                  const std::filesystem::path& path);

}  // namespace audiary::scan
