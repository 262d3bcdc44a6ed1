#pragma once
// The journal's lines: "<16 hex digits: FNV-1a of the rest> <kind><payload>\n". Kinds: 'H' the SHA-256
// of the library.json the journal applies to; 'P' ["relPath",{entry},dev,ino]: the first entry of that
// relPath becomes the entry; 'D' "relPath": every entry of that relPath goes; 'X' and a checksum: the
// record of that checksum is void (its file operation failed).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "library_records/track.hpp"

namespace audiary::library_store {

// The longest line a journal holds, its line break not counted: far above any record written (an
// entry's names, paths and tags), so that a replay stops at a longer one without reading it whole,
// and no change that needs a longer one is recorded.
inline constexpr std::size_t kMaxLineBytes = 16u << 20;

// A whole line (its checksum, the body, the line break) for `body`.
std::string line_of(std::string_view body);

std::string header_line(const std::string& digest);
// `dev` and `ino` name the file the entry is for, to check a record that a kill may have cut from
// its file operation. Error: the writer's text of a relPath or entry that is not UTF-8.
std::expected<std::string, std::string> put_line(const std::string& rel_path, const records::TrackV2& entry,
                                                 std::uint64_t dev, std::uint64_t ino);
std::expected<std::string, std::string> drop_line(const std::string& rel_path);
// Voids the record whose checksum is `id`.
std::string cancel_line(std::string_view id);

// The checksum that names a line's record: its first 16 characters.
inline std::string_view record_id_of_line(std::string_view line) { return line.substr(0, 16); }

struct Record {
  enum class Kind : char { header = 'H', put = 'P', drop = 'D', cancel = 'X' };
  Kind kind = Kind::header;
  std::string digest;              // header: SHA-256 of the library.json the journal applies to
  std::string rel_path;            // put, drop: the relPath the record changes
  records::TrackV2 entry;          // put: the new entry
  std::uint64_t dev = 0, ino = 0;  // put: the file the entry is for
  std::string cancelled_id;        // cancel: the checksum of the record it voids
  std::string id;                  // the line's checksum, by which a cancel names a record
};

// One line without its line break; none when it is damaged in any way.
std::optional<Record> parse_line(std::string_view line);

// True for a relPath that a record may name: names under the root joined by "/", none empty, "." or
// ".." and none holding U+0000, the first not the library's own data folder "_data". Any other one
// names no file of the library (or one outside it), and its record is not used.
bool is_library_rel_path(std::string_view rel_path);

}  // namespace audiary::library_store
