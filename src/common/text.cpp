/*
 * Handles UTF-8 text through one decoder, decode_one, which returns either a scalar value with its
 * length or, for invalid bytes, the length of the maximal subpart to replace. Validation, lossy
 * conversion, trimming, code point conversion and control escaping all loop over it. So each of
 * them treats a given invalid byte run the same way, as one U+FFFD. append_utf8 is the way back
 * and turns non-scalar values into U+FFFD. Lower-casing goes through ICU's root locale unless the
 * text is all ASCII.
 */
#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace audiary::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;      // kReplacement when !ok
  std::size_t len;  // bytes consumed; for an invalid sequence, its maximal subpart (at least 1)
  bool ok;
};

// Decodes one scalar value at s[i] (i < s.size()). An invalid sequence consumes the longest prefix
// that could still have begun a valid sequence, and at least one byte, so that every maximal
// subpart becomes exactly one replacement character.
Decoded decode_one(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;
  // lower and upper bound only the first continuation byte; after it the range is 0x80..0xBF.
  unsigned char lower = 0x80, upper = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lower = 0xA0;  // overlong
    if (b0 == 0xED) upper = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lower = 0x90;  // overlong
    if (b0 == 0xF4) upper = 0x8F;  // above U+10FFFF
  } else {
    // Bytes 0x80..0xC1 and 0xF5..0xFF cannot lead a sequence, so each one alone becomes one
    // replacement.
    return {kReplacement, 1, false};
  }

  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) return {kReplacement, j - i, false};
    const auto b = static_cast<unsigned char>(s[j]);
    // The failing byte is not consumed: for E2 28, len is 1 and the 0x28 is decoded next as '('.
    if (b < lower || b > upper) return {kReplacement, j - i, false};
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  // E2 82 AC accumulates 0x02, then 0x82, then 0x20AC, and returns U+20AC with length 3.
  return {cp, need + 1, true};
}

bool is_scalar(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const Decoded d = decode_one(s, i);
  i += d.len;
  return d.cp;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_one(s, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  // Valid input, the common case, is copied without being rebuilt.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode_one(bytes, i);
    if (d.ok)
      out.append(bytes.substr(i, d.len));
    else
      append_utf8(out, kReplacement);
    i += d.len;
  }
  return out;
}

std::string path_to_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string trim_unicode_whitespace(std::string_view s) {
  // One forward pass: skip leading white space, then remember where the last other character ends.
  // Invalid bytes are not white space and stay as they are.
  std::size_t i = 0;
  // If every character is white space, leading stays true and the result is empty; the same holds
  // for empty input.
  std::size_t begin = s.size(), end = s.size();
  bool leading = true;
  while (i < s.size()) {
    const Decoded d = decode_one(s, i);
    const bool ws = d.ok && is_unicode_whitespace(d.cp);
    if (!ws) {
      if (leading) {
        begin = i;
        leading = false;
      }
      // end moves past each non-space character, so trailing white space falls outside the slice.
      end = i + d.len;
    }
    i += d.len;
  }
  if (leading) return {};
  return std::string(s.substr(begin, end - begin));
}

bool is_unicode_whitespace(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

std::string to_lower_unicode(std::string_view s) {
  // ASCII needs no tables; titles and file names mostly are.
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return to_lower_ascii(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::u32string to_code_points(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so s.size() is an upper bound.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_one(s, i);
    out.push_back(d.cp);
    i += d.len;
  }
  return out;
}

std::string from_code_points(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form; the output must stay valid.
  if (!is_scalar(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool contains_control(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const Decoded d = decode_one(utf8, i);
    // Invalid bytes never count as controls, because they decode to U+FFFD.
    if (d.ok && is_control(d.cp)) return true;
    i += d.len;
  }
  return false;
}

std::string escape_control_chars(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode_one(bytes, i);
    if (!d.ok) {
      append_utf8(out, kReplacement);
    } else if (!is_control(d.cp)) {
      out.append(bytes.substr(i, d.len));
    } else if (d.cp == '\t') {
      out += "\\t";
    } else if (d.cp == '\n') {
      out += "\\n";
    } else if (d.cp == '\r') {
      out += "\\r";
    } else {
      out += "\\u00";
      out.push_back(kHex[d.cp >> 4]);
      out.push_back(kHex[d.cp & 15]);
    }
    i += d.len;
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  // Bytes of 0x80 and above are left as they are, so UTF-8 sequences pass through.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace audiary::text
