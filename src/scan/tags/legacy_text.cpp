#include "scan/tags/legacy_text.hpp"

#include <algorithm>
#include <cstdint>

#include "common/text.hpp"

namespace audiary::scan {

DecodedText decode_utf8(std::string_view bytes) {
  DecodedText result;
  result.text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    const char32_t cp = text::next_code_point(bytes, i);
    if (cp == text::kReplacementChar &&
        !(i - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {  // a real U+FFFD is no error
      result.malformed = true;
    }
    text::append_utf8(result.text, cp);
  }
  return result;
}

DecodedText decode_utf16(std::string_view bytes, bool big_endian) {
  DecodedText result;
  result.text.reserve(bytes.size() * 3 / 2);
  auto error = [&] {
    result.malformed = true;
    text::append_utf8(result.text, text::kReplacementChar);
  };
  auto unit = [&](std::size_t k) -> char32_t {
    const auto a = static_cast<std::uint8_t>(bytes[k]);
    const auto b = static_cast<std::uint8_t>(bytes[k + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i + 1 < n) {
    const char32_t u = unit(i);
    i += 2;
    if (u < 0xD800 || u > 0xDFFF) {
      text::append_utf8(result.text, u);
    } else if (u >= 0xDC00) {
      error();  // a trail surrogate with no lead
    } else if (i + 1 < n && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
      text::append_utf8(result.text, 0x10000 + ((u - 0xD800) << 10) + (unit(i) - 0xDC00));
      i += 2;
    } else if (i + 1 < n) {
      error();  // a lead surrogate followed by something else, which is read again
    } else {
      error();  // a lead surrogate at the end, perhaps with one odd byte after it
      return result;
    }
  }
  if (i < n) error();  // one odd byte left
  return result;
}

bool gbk_reading_is_chinese(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
    return true;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  auto letter = [&](std::size_t k) { return k < n && ((byte(k) | 0x20) >= 'a' && (byte(k) | 0x20) <= 'z'); };
  std::size_t i = 0;
  while (i < n) {
    if (byte(i) <= 0x80) {  // ASCII, or the one-byte euro sign
      ++i;
      continue;
    }
    const bool letter_before = i > 0 && letter(i - 1);
    std::size_t characters = 0;
    bool made_with_ascii = false;
    while (i < n && byte(i) > 0x80) {
      // A lead byte followed by a digit starts a four-byte code, else a two-byte one.
      const bool four = i + 1 < n && byte(i + 1) >= 0x30 && byte(i + 1) <= 0x39;
      const std::size_t end = std::min(n, i + (four ? 4 : 2));
      for (std::size_t k = i + 1; k < end; ++k) made_with_ascii = made_with_ascii || byte(k) < 0x80;
      i = end;
      ++characters;
    }
    const bool letter_after = letter(i);
    if (letter_before && letter_after) return false;
    if (made_with_ascii && (characters == 1 || letter_before || letter_after)) return false;
  }
  return true;
}

DecodedText decode_legacy_text(std::string_view bytes, LegacyEncoding encoding) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  // The WHATWG gbk decoder is its gb18030 decoder, so both names decode alike.
  (void)encoding;
  return decode_gb18030(bytes);
}

}  // namespace audiary::scan
