#pragma once
// Text building blocks: UTF-8 validation and lossy conversion, Unicode trimming, code points.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace audiary::text {

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF); NUL is valid.
bool is_valid_utf8(std::string_view s);
// Every maximal invalid subsequence becomes U+FFFD (the WHATWG decoder's replacement rule).
std::string lossy_utf8(std::string_view bytes);
// What a lead byte says of a strict UTF-8 sequence: how many continuation bytes follow, and the range
// the first of them must lie in (later ones lie in 0x80..0xBF). None when the byte cannot lead one.
struct Utf8Lead {
  int continuations;
  unsigned char lo, hi;
};
inline constexpr std::optional<Utf8Lead> utf8_lead(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return Utf8Lead{1, 0x80, 0xBF};
  if (lead >= 0xE0 && lead <= 0xEF)
    return Utf8Lead{2, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
                    static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  if (lead >= 0xF0 && lead <= 0xF4)
    return Utf8Lead{3, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
                    static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  return std::nullopt;
}
// A native path as text: its bytes, lossily converted to UTF-8.
std::string path_to_text(const std::filesystem::path& p);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string trim_unicode_whitespace(std::string_view s);
// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);
// Full Unicode lower-casing in the root locale: one character may become several (U+0130 becomes
// "i" and U+0307), and a final capital sigma becomes U+03C2. Invalid bytes become U+FFFD.
std::string to_lower_unicode(std::string_view s);

// Decodes valid UTF-8 into code points; invalid input yields U+FFFD per maximal subpart.
std::u32string to_code_points(std::string_view s);
std::string from_code_points(std::u32string_view cps);
void append_utf8(std::string& out, char32_t cp);
inline constexpr char32_t kReplacementChar = 0xFFFD;
// Decodes the code point at s[i] (i < s.size()) and advances past it; each maximal invalid subpart
// yields one U+FFFD, so every byte is consumed exactly once.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Control characters: C0 (U+0000..U+001F), DEL and C1 (U+007F..U+009F).
inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
bool contains_control(std::string_view utf8);
// Text from outside (request targets, paths, tag values, service replies) made safe for one
// diagnostic line: invalid UTF-8 becomes U+FFFD and every control character is written as an escape
// (\t, \n, \r, else \u00XX), so no input can end a line or steer a terminal.
std::string escape_control_chars(std::string_view bytes);

std::string to_lower_ascii(std::string_view s);

}  // namespace audiary::text
