#pragma once
// The WHATWG gb18030 decoder. Its "gbk" decoder is the same decoder, so this one serves both names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace audiary::scan {

struct DecodedText {
  std::string text;        // UTF-8; every decoding error became one U+FFFD
  bool malformed = false;  // at least one decoding error was met
};

// Decodes the whole input (no byte-order mark handling; see decode_legacy_text).
DecodedText decode_gb18030(std::string_view bytes);

// The index lookups behind the decoder, for tests: a two-byte pointer (0..23939) and a four-byte
// pointer. None where the index has no code point.
std::optional<char32_t> gb18030_two_byte_code_point(std::uint32_t pointer);
std::optional<char32_t> gb18030_four_byte_code_point(std::uint32_t pointer);

}  // namespace audiary::scan
