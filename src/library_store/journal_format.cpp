/*
 * Builds and parses the journal's lines. Each line carries a 16-hex-digit checksum of its body, so
 * parse_line rejects any line whose body was altered or cut. Put and drop payloads are written
 * with the compact JSON writer and read back with json::Reader. Header and cancel payloads are raw
 * text. is_library_rel_path decides whether a record's relPath may be used.
 */
#include "library_store/journal_format.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/json/reader.hpp"

namespace audiary::library_store {

namespace {

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string line_of(std::string_view body) {
  // Zero padding makes the checksum exactly 16 lowercase digits, which puts the space at index 16,
  // where parse_line looks for it.
  std::string out = fmt::format("{:016x} ", fnv1a(body));
  out += body;
  out += '\n';
  return out;
}

std::string header_line(const std::string& digest) { return line_of("H" + digest); }

std::expected<std::string, std::string> put_line(const std::string& rel_path, const records::TrackV2& entry,
                                                 std::uint64_t dev, std::uint64_t ino) {
  namespace compact = records::compact;
  std::string body = "P[";
  if (!compact::append_text(body, rel_path)) return std::unexpected(std::string(compact::kInvalidUtf8));
  body += ',';
  // The entry's JSON is appended directly onto body; its error text is passed on unchanged.
  if (auto w = records::write_track_v2_json(entry, body); !w) return std::unexpected(std::move(w.error()));
  body += ',';
  compact::append_u64(body, dev);
  body += ',';
  compact::append_u64(body, ino);
  body += ']';
  return line_of(body);
}

std::expected<std::string, std::string> drop_line(const std::string& rel_path) {
  namespace compact = records::compact;
  std::string body = "D";
  if (!compact::append_text(body, rel_path)) return std::unexpected(std::string(compact::kInvalidUtf8));
  return line_of(body);
}

// The id is written as given, with no check.
std::string cancel_line(std::string_view id) {
  std::string body = "X";
  body += id;
  return line_of(body);
}

std::optional<Record> parse_line(std::string_view line) {
  // 18 is 16 digits, the space and at least the kind character, so body[0] below always exists.
  if (line.size() < 18 || line[16] != ' ') return std::nullopt;
  const std::string_view body = line.substr(17);
  // The comparison is on text, so a checksum written in uppercase is rejected as well.
  if (fmt::format("{:016x}", fnv1a(body)) != line.substr(0, 16)) return std::nullopt;
  Record rec;
  const std::string_view payload = body.substr(1);
  rec.id = std::string(line.substr(0, 16));
  switch (body[0]) {
    case 'H':
      rec.kind = Record::Kind::header;
      rec.digest = std::string(payload);
      return rec;
    case 'X':
      rec.kind = Record::Kind::cancel;
      rec.cancelled_id = std::string(payload);
      return rec;
    case 'D': {
      rec.kind = Record::Kind::drop;
      json::Reader r(payload);
      auto s = r.string();
      // finish rejects any text after the string.
      if (!s || !r.finish()) return std::nullopt;
      rec.rel_path = std::move(*s);
      return rec;
    }
    case 'P':
      break;
    default:
      return std::nullopt;
  }
  rec.kind = Record::Kind::put;
  json::Reader r(payload);
  // The payload must be exactly a four-element array: a string, an entry, and two unsigned
  // numbers.
  if (!r.begin_array()) return std::nullopt;
  auto more = r.next_element();
  if (!more || !*more) return std::nullopt;
  auto rel = r.string();
  if (!rel) return std::nullopt;
  more = r.next_element();
  if (!more || !*more) return std::nullopt;
  auto entry = records::track_v2_from_json(r);
  if (!entry) return std::nullopt;
  // Fills dev, then ino, in that order.
  for (std::uint64_t* id : {&rec.dev, &rec.ino}) {
    more = r.next_element();
    if (!more || !*more) return std::nullopt;
    auto v = r.u64();
    if (!v) return std::nullopt;
    *id = *v;
  }
  more = r.next_element();
  // A fifth element, or anything after the closing bracket, rejects the line.
  if (!more || *more || !r.finish()) return std::nullopt;
  rec.rel_path = std::move(*rel);
  rec.entry = std::move(*entry);
  return rec;
}

bool is_library_rel_path(std::string_view rel_path) {
  if (rel_path.empty()) return false;
  bool first = true;
  for (std::size_t at = 0;;) {
    // When no '/' is left, find gives npos, and min turns it into the end of the text. For
    // example, "a//b" yields an empty second name and fails.
    const std::size_t end = std::min(rel_path.find('/', at), rel_path.size());
    const std::string_view name = rel_path.substr(at, end - at);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
      return false;
    // Only the first name is checked, so "x/_data" passes.
    if (first && name == "_data") return false;
    first = false;
    if (end == rel_path.size()) return true;
    at = end + 1;
  }
}

}  // namespace audiary::library_store
