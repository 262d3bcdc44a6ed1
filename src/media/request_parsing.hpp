#pragma once
// Pure helpers shared by the loopback media server and the `music` scheme: percent-decoding, the query
// map of a request target, the byte range of a Range header and the MIME type of a library file.
// They touch no file and never fail: bad input gives an empty map, no range or the default type.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace audiary::media {

// "%XX" (either letter case) becomes that byte; any other "%" and "+" pass through unchanged. When the
// decoded bytes are not valid UTF-8 the raw text is answered instead.
std::string percent_decode(std::string_view raw);

using QueryMap = std::map<std::string, std::string>;

// Everything after the first "?", split at "&"; pieces without "=" are skipped; key and value are
// decoded separately and a later duplicate key replaces the earlier value.
QueryMap parse_query_string(std::string_view target);

// Inclusive byte positions, start <= end < file size.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length() const { return end - start + 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// One "bytes=first-last" or "bytes=-suffix" range, clamped to the file; anything that does not parse or
// cannot be satisfied gives none, and the caller then sends the whole file.
std::optional<ByteRange> parse_range_header(std::string_view value, std::uint64_t size);

// By the lower-cased extension of the last component; "application/octet-stream" otherwise.
std::string_view content_type_for_extension(const std::filesystem::path& path);

}  // namespace audiary::media
