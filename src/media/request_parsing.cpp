/*
 * Parses the pieces of a request: percent-decoding, query splitting, a single byte range and the
 * content type from a file's extension. Both percent_decode and parse_query_string return the raw
 * input whenever the decoded bytes would not be valid UTF-8. Range parsing trims the value, then
 * reads each position with parse_position, which rejects signs other than one "+", non-digits and
 * overflow.
 */
#include "media/request_parsing.hpp"

#include <array>
#include <utility>

#include "common/text.hpp"

namespace audiary::media {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trim(std::string_view v) {
  if (text::is_valid_utf8(v)) return text::trim_unicode_whitespace(v);
  // Not text: only ASCII white space can be recognised at the ends.
  while (!v.empty() && is_ascii_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_ascii_space(v.back())) v.remove_suffix(1);
  return std::string(v);
}

// Decimal digits with an optional single leading "+", within 64 bits.
std::optional<std::uint64_t> parse_position(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit that would overflow. For n = 1844674407370955161 and d = 6 the bound is
    // 1844674407370955160, so it fails, while d = 5 gives exactly UINT64_MAX.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

std::string percent_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // An escape needs two hex digits after it; a trailing "%4" or a "%zz" is copied literally.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int hi = hex_value(raw[i + 1]);
      const int lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  // Invalid UTF-8 after decoding returns the whole input undecoded, so "%FF" stays "%FF".
  if (!text::is_valid_utf8(out)) return std::string(raw);
  return out;
}

QueryMap parse_query_string(std::string_view target) {
  QueryMap map;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return map;
  std::string_view query = target.substr(q + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    // Pieces without '=' are skipped. A later duplicate key, after decoding, replaces the earlier
    // one.
    if (eq != std::string_view::npos) {
      map.insert_or_assign(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return map;
}

std::optional<ByteRange> parse_range_header(std::string_view value, std::uint64_t size) {
  const std::string trimmed = trim(value);
  std::string_view v = trimmed;
  constexpr std::string_view kUnit = "bytes=";
  if (!v.starts_with(kUnit)) return std::nullopt;
  v.remove_prefix(kUnit.size());
  const auto dash = v.find('-');
  // Only the first dash splits, so a list such as "0-1,5-6" leaves "1,5-6" as the end, which fails
  // to parse.
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = v.substr(0, dash);
  const std::string_view last = v.substr(dash + 1);

  if (!first.empty()) {
    const auto start = parse_position(first);
    if (!start) return std::nullopt;
    std::uint64_t end = 0;
    if (last.empty()) {
      // An open end, as in "bytes=500-", runs to the last byte.
      end = size == 0 ? 0 : size - 1;
    } else {
      const auto n = parse_position(last);
      if (!n) return std::nullopt;
      end = *n;
    }
    // Also rejects every range of an empty file, which keeps size - 1 from wrapping on the next
    // line. An end past the file is clamped: "bytes=900-5000" on 1000 bytes gives 900-999.
    if (*start >= size) return std::nullopt;
    if (end > size - 1) end = size - 1;
    if (end < *start) return std::nullopt;
    return ByteRange{*start, end};
  }

  // Suffix range: the last N bytes.
  const auto n = parse_position(last);
  if (!n || *n == 0 || size == 0) return std::nullopt;
  // "bytes=-200" on 1000 bytes gives 800-999, "bytes=-5000" gives 0-999, and "-0" or an empty file
  // gives none.
  return ByteRange{*n < size ? size - *n : 0, size - 1};
}

std::string_view content_type_for_extension(const std::filesystem::path& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTable{{
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"ogg", "audio/ogg"},
      {"flac", "audio/flac"},
      {"opus", "audio/opus"},
      {"lrc", "text/plain; charset=utf-8"},
  }};
  constexpr std::string_view kDefault = "application/octet-stream";

  const std::string& native = path.native();
  const auto slash = native.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(native) : std::string_view(native).substr(slash + 1);
  const auto dot = name.rfind('.');
  // No dot, or only the leading dot of a hidden name: no extension.
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  const std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return kDefault;
  const std::string lower = text::to_lower_ascii(ext);
  for (const auto& [e, mime] : kTable) {
    if (lower == e) return mime;
  }
  return kDefault;
}

}  // namespace audiary::media
