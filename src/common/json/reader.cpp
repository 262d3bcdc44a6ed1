/*
 * A pull-style JSON reader: the caller asks for the value it expects next (null, boolean, string,
 * bounded integer, number, or an object or array read member by member), and each call skips
 * whitespace, checks the next byte and consumes exactly that value. On failure it returns an Error
 * that carries line and column. Input is either a whole text in memory or a Source read in 64 KiB
 * chunks into one reused buffer. Positions are therefore an absolute base offset plus newline
 * counts of the chunks already dropped. Reader::Impl holds the byte window, the stack of
 * containers opened by begin_object/begin_array, scratch buffers, and skip()'s own stack. After
 * begin_object, next_key is called until it gives none, and one value is read or skipped after
 * each key; begin_array and next_element work the same way. finish() then rejects trailing bytes.
 */
#include "common/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/text.hpp"

namespace audiary::json {

std::string Error::text() const {
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

namespace {

// The streaming window never holds more than one chunk, so memory stays bounded however large the
// input is.
constexpr std::size_t kChunk = 64 * 1024;

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";

// Only these four bytes count as whitespace; a form feed or vertical tab reaches the value checks
// and fails there as "expected value".
inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a non-hex byte; hex4 turns that into "invalid escape".
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in 1 to 4 bytes, for example U+00E9 as 0xC3 0xA9. scan_escape rejects
// lone surrogates before calling this, and a combined pair is at most 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A float as the messages show it: the shortest round-trip digits written out without an exponent,
// with ".0" when there is no fraction (so 1e3 reads back in a message as `1000.0`).
std::string float_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  // Scientific output always holds an 'e'. The digits before it, with the dot removed, are the
  // significand, and the number after it places the decimal point.
  const auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // Examples: 1e3 gives digits "1" and exp 3, so int_len is 4 and the result is "1000.0". 1.25
  // gives "125" and exp 0, so "1.25". 0.05 gives "5" and exp -2, so "0." + one zero + "5".
  if (exp >= 0) {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// A text as the messages quote it: in double quotes, with quotes, backslashes and control
// characters escaped so that the message stays on one line.
std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  auto hex_escape = [&out](unsigned cp) {
    char hex[8];
    auto r = std::to_chars(hex, hex + sizeof hex, cp, 16);
    out += "\\u{";
    out.append(hex, r.ptr);
    out += '}';
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          hex_escape(c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
          hex_escape(static_cast<unsigned char>(s[++i]));  // C1 control, U+0080..U+009F
        } else {
          out += s[i];
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// All parser state lives here. The public Reader methods are thin wrappers that work on one Impl
// through impl_.
struct Reader::Impl {
  // The window of input bytes: [begin, end), `p` the next unread byte.
  const char* begin = nullptr;
  const char* p = nullptr;
  const char* end = nullptr;
  // Absolute offset of `begin`; newline bookkeeping for the bytes before it (streaming only).
  std::uint64_t base = 0;
  // lines_before counts the newlines before `base`. line_start_before is the absolute offset just
  // after the last of them. Only fill() and resume_at() change these two fields.
  std::uint64_t lines_before = 0;
  std::uint64_t line_start_before = 0;

  // Null for a text reader. fill() then always fails, so the window is the whole text and `base`
  // stays 0.
  Source* source = nullptr;
  std::unique_ptr<char[]> chunk;
  // Set once a read returns 0 or fails. fill() keeps answering false from then on, until resume_at
  // clears it.
  bool source_done = false;
  // A failed read's text. eof() and finish() report it in place of their own message, so a broken
  // source never looks like a short file.
  std::string source_error;

  // Open containers of the pull interface: bit 0 object, bit 1 no member read yet.
  std::vector<std::uint8_t> open;
  // Holds '{' or '[' for each container skip() is inside. It is kept apart from `open` so that
  // skipping a value leaves the pull state untouched.
  std::vector<std::uint8_t> skip_stack;
  // The last key read by next_member. The view from next_key_view points here and stays valid
  // until the next key is read.
  std::string key_buf;
  // The number's text as scanned. from_chars and decimal_magnitude work on it; it is filled only
  // when scan_number is given an output.
  std::string num_buf;

  static constexpr std::uint8_t kObject = 1;
  static constexpr std::uint8_t kFirst = 2;

  // Replaces the window with the next chunk of the source; false at the end of the input.
  bool fill() {
    // Callers only call this with p == end, so dropping the window never loses an unread byte.
    if (!source || source_done) return false;
    // memchr rather than a byte loop: a compact file has almost no line breaks, and this runs over
    // every byte of a streamed library file.
    for (const char* q = begin; q < end; ++q) {
      // Before the window is dropped, its newlines are counted, so line numbers stay right after
      // the bytes are gone. Each found newline also moves the start of the current line.
      q = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(end - q)));
      if (q == nullptr) break;
      ++lines_before;
      line_start_before = base + static_cast<std::uint64_t>(q - begin) + 1;
    }
    base += static_cast<std::uint64_t>(end - begin);
    // The window is emptied before the read, so a failed or empty read leaves p == end and more()
    // answers false.
    begin = p = end = chunk.get();
    auto n = source->read(chunk.get(), kChunk);
    if (!n) {
      source_done = true;
      source_error = n.error();
      return false;
    }
    if (*n == 0) {
      source_done = true;
      return false;
    }
    // The min keeps a source that reports more bytes than were asked for from moving `end` past
    // the buffer.
    end = begin + std::min(*n, kChunk);
    return true;
  }

  // True with `p` at a byte, false at the end of the input.
  bool more() { return p < end || fill(); }

  bool skip_ws() {
    for (;;) {
      while (p < end) {
        if (!is_ws(static_cast<unsigned char>(*p))) return true;
        ++p;
      }
      if (!fill()) return false;
    }
  }

  // The absolute offset of the next unread byte, counted over all chunks read so far.
  std::uint64_t offset() const { return base + static_cast<std::uint64_t>(p - begin); }

  // Line and column in the manner of the messages: `i` bytes examined, the column counts the
  // examined bytes of the last line.
  Error error_at(std::string message, std::uint64_t i) const {
    std::uint64_t lines = lines_before;
    std::uint64_t start = line_start_before;
    const auto upto = static_cast<std::size_t>(i - base);
    for (std::size_t k = 0; k < upto && begin + k < end; ++k) {
      if (begin[k] == '\n') {
        ++lines;
        start = base + k + 1;
      }
    }
    return Error{std::move(message), static_cast<std::size_t>(lines + 1), static_cast<std::size_t>(i - start)};
  }
  // Error after the bytes read so far.
  Error here(std::string message) const { return error_at(std::move(message), offset()); }
  // Error at the byte under `p` (counted as examined).
  Error at_byte(std::string message) const { return error_at(std::move(message), offset() + (p < end ? 1 : 0)); }
  // The input ended (or the source failed) where more was needed.
  Error eof(const char* message) const {
    // A failed source is reported with its own text, so a broken source is never described as an
    // input that merely ended.
    if (!source_error.empty()) return here(source_error);
    return here(message);
  }

  // Matches the rest of a literal after its first byte.
  Status literal(const char* rest) {
    // The caller has already matched the first byte. Input "nul" then the end gives "EOF while
    // parsing a value"; input "nulx" gives "expected ident" counted at the x.
    ++p;
    for (const char* q = rest; *q; ++q) {
      if (!more()) return std::unexpected(eof(kEofValue));
      if (*p != *q) return std::unexpected(at_byte("expected ident"));
      ++p;
    }
    return {};
  }

  // Scans one number at `p` (a '-' or a digit). With `out` null only the grammar is checked.
  Status scan_number(Number* out) {
    // Digits are checked in every case. The magnitude and num_buf are built only when `out` is
    // given, so skip() pays for the grammar check alone.
    if (out) num_buf.clear();
    bool negative = false;
    if (*p == '-') {
      negative = true;
      if (out) num_buf += '-';
      ++p;
      if (!more()) return std::unexpected(eof(kEofValue));
    }
    std::uint64_t mag = 0;
    bool overflow = false;
    auto c = static_cast<unsigned char>(*p);
    // A leading zero may not be followed by another digit: "01" fails as "invalid number" at the
    // 1. "0.5" and "0e1" pass.
    if (c == '0') {
      if (out) num_buf += '0';
      ++p;
      if (more() && is_digit(static_cast<unsigned char>(*p))) return std::unexpected(at_byte("invalid number"));
    } else if (is_digit(c)) {
      for (;;) {
        c = static_cast<unsigned char>(*p);
        if (!is_digit(c)) break;
        if (out) {
          num_buf += static_cast<char>(c);
          const unsigned d = c - '0';
          // Tests whether mag*10+d would pass 2^64-1 without computing it. At mag
          // 1844674407370955161, the digit 5 still fits (it gives the maximum) and the digit 6
          // sets overflow. An overflowed integer then takes the float path.
          if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            overflow = true;
          } else {
            mag = mag * 10 + d;
          }
        }
        ++p;
        // An input that ends right after the digits ends the number. A top-level number is
        // therefore complete at the end of the text.
        if (!more()) break;
      }
    } else {
      return std::unexpected(at_byte("invalid number"));
    }
    bool is_float = false;
    if (more() && *p == '.') {
      is_float = true;
      if (out) num_buf += '.';
      ++p;
      if (!more()) return std::unexpected(eof(kEofValue));
      if (!is_digit(static_cast<unsigned char>(*p))) return std::unexpected(at_byte("invalid number"));
      do {
        if (out) num_buf += *p;
        ++p;
      } while (more() && is_digit(static_cast<unsigned char>(*p)));
    }
    if (more() && (*p == 'e' || *p == 'E')) {
      is_float = true;
      if (out) num_buf += 'e';
      ++p;
      if (!more()) return std::unexpected(eof(kEofValue));
      if (*p == '+' || *p == '-') {
        if (out) num_buf += *p;
        ++p;
        if (!more()) return std::unexpected(eof(kEofValue));
      }
      if (!is_digit(static_cast<unsigned char>(*p))) return std::unexpected(at_byte("invalid number"));
      do {
        if (out) num_buf += *p;
        ++p;
      } while (more() && is_digit(static_cast<unsigned char>(*p)));
    }
    if (!out) return {};
    if (!is_float && !overflow) {
      // A zero, "-0" included, is Unsigned. Any Signed result is thus strictly negative, which
      // bounded() relies on.
      if (!negative || mag == 0) {
        *out = Number{Number::Type::Unsigned, mag, 0, static_cast<double>(mag)};
        return {};
      }
      // Magnitudes up to 2^63 fit. Unsigned negation wraps, and the conversion back is modular, so
      // 2^63 becomes INT64_MIN.
      if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        const auto i = static_cast<std::int64_t>(0 - mag);
        *out = Number{Number::Type::Signed, 0, i, static_cast<double>(i)};
        return {};
      }
    }
    // Fractions, exponents and integers too large for 64 bits end here. For example,
    // 18446744073709551616 becomes a Float.
    double d = 0;
    const char* first = num_buf.data();
    const char* last = first + num_buf.size();
    auto r = std::from_chars(first, last, d);
    // from_chars reports overflow and underflow alike. The decimal magnitude tells them apart:
    // 1e400 has magnitude 401 and fails, while 1e-400 has magnitude -399 and becomes a signed
    // zero.
    if (r.ec == std::errc::result_out_of_range) {
      if (decimal_magnitude() > 0) return std::unexpected(here("number out of range"));
      d = negative ? -0.0 : 0.0;  // below the smallest subnormal: the nearest double is zero
    } else if (r.ec != std::errc() || r.ptr != last) {
      return std::unexpected(here("invalid number"));
    }
    *out = Number{Number::Type::Float, 0, 0, d};
    return {};
  }

  // Rough decimal exponent of the number in num_buf, only to tell overflow from underflow.
  long decimal_magnitude() const {
    std::string_view s = num_buf;
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    const auto e = s.find('e');
    long exp = 0;
    if (e != std::string_view::npos) {
      std::string_view es = s.substr(e + 1);
      if (!es.empty() && es[0] == '+') es.remove_prefix(1);
      // Saturate: an absurd exponent only needs its sign, and adding the digit counts below must not
      // overflow (an exponent near the end of 64 bits would wrap and turn overflow into underflow).
      constexpr long kLimit = std::numeric_limits<long>::max() / 2;
      if (std::from_chars(es.data(), es.data() + es.size(), exp).ec != std::errc()) exp = es[0] == '-' ? -kLimit : kLimit;
      exp = std::clamp(exp, -kLimit, kLimit);
      s = s.substr(0, e);
    }
    const auto dot = s.find('.');
    std::string_view ip = s.substr(0, dot);
    std::string_view fp = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    while (!ip.empty() && ip[0] == '0') ip.remove_prefix(1);
    if (!ip.empty()) return exp + static_cast<long>(ip.size());
    std::size_t zeros = 0;
    while (zeros < fp.size() && fp[zeros] == '0') ++zeros;
    return exp - static_cast<long>(zeros);
  }

  // Reads one UTF-8 sequence whose lead byte is at `p`; appends it to `out` when not null.
  Status scan_utf8(std::string* out) {
    // The lead byte gives the number of continuation bytes and the allowed range of the first one;
    // later continuation bytes must lie in 0x80 to 0xBF.
    const auto lead = static_cast<unsigned char>(*p);
    const auto shape = text::utf8_lead(lead);
    if (!shape) return std::unexpected(at_byte("invalid UTF-8"));
    const int len = shape->continuations;
    unsigned char lo = shape->lo, hi = shape->hi;
    // Taken when the lead and all its continuation bytes are already in the window. Otherwise the
    // bytes are checked one at a time, because more() may replace the window in the middle of the
    // sequence.
    if (p + len < end) {
      // Whole sequence in the window: check and copy it in one go.
      for (int k = 1; k <= len; ++k) {
        const auto c = static_cast<unsigned char>(p[k]);
        if (c < lo || c > hi) {
          // Moves p onto the bad byte so that at_byte counts it in the column.
          p += k;
          return std::unexpected(at_byte("invalid UTF-8"));
        }
        lo = 0x80;
        hi = 0xBF;
      }
      if (out) out->append(p, static_cast<std::size_t>(len) + 1);
      p += len + 1;
      return {};
    }
    // The lead byte is copied before the window can be refilled, because fill() drops the bytes it
    // points to.
    if (out) *out += static_cast<char>(lead);
    ++p;
    for (int k = 1; k <= len; ++k) {
      if (!more()) return std::unexpected(eof(kEofString));
      const auto c = static_cast<unsigned char>(*p);
      if (c < lo || c > hi) return std::unexpected(at_byte("invalid UTF-8"));
      if (out) *out += static_cast<char>(c);
      ++p;
      lo = 0x80;
      hi = 0xBF;
    }
    return {};
  }

  // Reads exactly four hex digits into a value. p moves past a bad digit before the error, so
  // `here` counts that digit.
  Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (!more()) return std::unexpected(eof(kEofString));
      const int h = hex_value(static_cast<unsigned char>(*p));
      ++p;
      if (h < 0) return std::unexpected(here("invalid escape"));
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  }

  Status scan_escape(std::string* out) {
    if (!more()) return std::unexpected(eof(kEofString));
    const char c = *p++;
    char plain;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        auto n1 = hex4();
        if (!n1) return std::unexpected(n1.error());
        std::uint32_t cp = *n1;
        // A low surrogate with no high surrogate before it is refused outright.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(here("invalid unicode code point"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (!more()) return std::unexpected(eof(kEofString));
          if (*p != '\\') return std::unexpected(at_byte("lone leading surrogate in hex escape"));
          ++p;
          if (!more()) return std::unexpected(eof(kEofString));
          if (*p != 'u') return std::unexpected(at_byte("lone leading surrogate in hex escape"));
          ++p;
          auto n2 = hex4();
          if (!n2) return std::unexpected(n2.error());
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(here("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        return {};
      }
      default:
        return std::unexpected(here("invalid escape"));
    }
    if (out) *out += plain;
    return {};
  }

  // Reads a string whose opening quote is at `p`; appends the decoded text to `out` when not null.
  Status scan_string(std::string* out) {
    ++p;
    for (;;) {
      const char* run = p;
      while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        // The loop stops only at bytes that need handling; plain ASCII runs are copied in one
        // append.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p;
      }
      // The run is appended before any refill, because fill() replaces the window the run points
      // into.
      if (out && p != run) out->append(run, static_cast<std::size_t>(p - run));
      if (p == end) {
        if (!fill()) return std::unexpected(eof(kEofString));
        continue;
      }
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return {};
      }
      if (c == '\\') {
        ++p;
        if (auto s = scan_escape(out); !s) return s;
      } else if (c < 0x20) {
        ++p;
        // p moves past the control byte first, so the reported column includes it.
        return std::unexpected(here(kControlChar));
      } else if (auto s = scan_utf8(out); !s) {
        return s;
      }
    }
  }

  // Whitespace is allowed before the colon; whitespace after it is skipped by whoever reads the
  // value.
  Status colon() {
    if (!skip_ws()) return std::unexpected(eof(kEofObject));
    if (*p != ':') return std::unexpected(at_byte("expected `:`"));
    ++p;
    return {};
  }

  // Describes the value at `p` for a type error, consuming scalars; a malformed value gives its
  // own syntax error instead.
  Error describe_mismatch(std::string_view expected) {
    if (!skip_ws()) return eof(kEofValue);
    std::string found;
    switch (*p) {
      case 'n':
        if (auto s = literal("ull"); !s) return s.error();
        found = "null";
        break;
      case 't':
        if (auto s = literal("rue"); !s) return s.error();
        found = "boolean `true`";
        break;
      case 'f':
        if (auto s = literal("alse"); !s) return s.error();
        found = "boolean `false`";
        break;
      case '"': {
        std::string text;
        if (auto s = scan_string(&text); !s) return s.error();
        found = "string " + quoted_text(text);
        break;
      }
      // Containers are not consumed: the error points at their opening bracket.
      case '[':
        return at_byte("invalid type: sequence, expected " + std::string(expected));
      case '{':
        return at_byte("invalid type: map, expected " + std::string(expected));
      default: {
        const auto c = static_cast<unsigned char>(*p);
        if (c != '-' && !is_digit(c)) return at_byte(kExpectedValue);
        Number n;
        if (auto s = scan_number(&n); !s) return s.error();
        found = number_text(n);
      }
    }
    return here("invalid type: " + found + ", expected " + std::string(expected));
  }

  static std::string number_text(const Number& n) {
    switch (n.type) {
      case Number::Type::Unsigned: return "integer `" + std::to_string(n.u) + "`";
      case Number::Type::Signed: return "integer `" + std::to_string(n.i) + "`";
      case Number::Type::Float: break;
    }
    return "floating point `" + float_text(n.f) + "`";
  }

  // Reads a number where an integer is expected: floats are a type error, out-of-range integers
  // a value error.
  Result<Number> integer(std::string_view expected) {
    if (!skip_ws()) return std::unexpected(eof(kEofValue));
    const auto c = static_cast<unsigned char>(*p);
    if (c != '-' && !is_digit(c)) return std::unexpected(describe_mismatch(expected));
    Number n;
    if (auto s = scan_number(&n); !s) return std::unexpected(s.error());
    if (n.type == Number::Type::Float) {
      return std::unexpected(here("invalid type: " + number_text(n) + ", expected " + std::string(expected)));
    }
    return n;
  }

  Error out_of_range(const Number& n, std::string_view expected) const {
    return here("invalid value: " + number_text(n) + ", expected " + std::string(expected));
  }

  // Example: 4294967296 for u32 gives "invalid value: integer `4294967296`, expected u32". Every
  // Signed result is negative, so for an unsigned T it is always out of range.
  template <class T>
  Result<T> bounded(std::string_view expected) {
    auto n = integer(expected);
    if (!n) return std::unexpected(n.error());
    if (n->type == Number::Type::Unsigned) {
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::unexpected(out_of_range(*n, expected));
      return static_cast<T>(n->u);
    }
    if constexpr (std::is_unsigned_v<T>) {
      return std::unexpected(out_of_range(*n, expected));
    } else {
      if (n->i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return std::unexpected(out_of_range(*n, expected));
      return static_cast<T>(n->i);
    }
  }

  // Scans a key whose opening quote is at `p`, then the colon.
  Status key(std::string& out) {
    out.clear();
    if (auto s = scan_string(&out); !s) return s;
    return colon();
  }

  // The next member of the innermost open object: true with the key in key_buf, false at '}'.
  Result<bool> next_member() {
    if (open.empty() || !(open.back() & kObject)) return std::unexpected(here("no object is open"));
    if (!skip_ws()) return std::unexpected(eof(kEofObject));
    char c = *p;
    if (c == '}') {
      ++p;
      open.pop_back();
      return false;
    }
    if (open.back() & kFirst) {
      open.back() &= static_cast<std::uint8_t>(~kFirst);
    } else {
      // Example: {"a":1 "b":2} fails here at the second quote.
      if (c != ',') return std::unexpected(at_byte("expected `,` or `}`"));
      ++p;
      if (!skip_ws()) return std::unexpected(eof(kEofValue));
      c = *p;
      if (c == '}') return std::unexpected(at_byte("trailing comma"));
    }
    if (c != '"') return std::unexpected(at_byte("key must be a string"));
    if (auto s = key(key_buf); !s) return std::unexpected(s.error());
    return true;
  }

  // Mirrors next_member for arrays. On true, p is at the element, which the caller must read or
  // skip before calling again.
  Result<bool> next_element() {
    if (open.empty() || (open.back() & kObject)) return std::unexpected(here("no array is open"));
    if (!skip_ws()) return std::unexpected(eof(kEofList));
    char c = *p;
    if (c == ']') {
      ++p;
      open.pop_back();
      return false;
    }
    if (open.back() & kFirst) {
      open.back() &= static_cast<std::uint8_t>(~kFirst);
      return true;
    }
    if (c != ',') return std::unexpected(at_byte("expected `,` or `]`"));
    ++p;
    if (!skip_ws()) return std::unexpected(eof(kEofValue));
    // "[1,]" fails here. A closing bracket is accepted only straight after begin_array or after an
    // element.
    if (*p == ']') return std::unexpected(at_byte("trailing comma"));
    return true;
  }

  // One whole value of any depth; the open containers are kept on skip_stack, not the call stack.
  Status skip() {
    skip_stack.clear();
    for (;;) {
      // A value starts here.
      if (!skip_ws()) return std::unexpected(eof(kEofValue));
      bool opened = false;
      switch (*p) {
        case '{':
          ++p;
          if (!skip_ws()) return std::unexpected(eof(kEofObject));
          if (*p == '}') {
            ++p;
            break;
          }
          if (*p != '"') return std::unexpected(at_byte("key must be a string"));
          if (auto s = scan_string(nullptr); !s) return s;
          if (auto s = colon(); !s) return s;
          // The key and colon are consumed, so the loop restarts at the member's value.
          skip_stack.push_back('{');
          opened = true;
          break;
        case '[':
          ++p;
          if (!skip_ws()) return std::unexpected(eof(kEofList));
          if (*p == ']') {
            ++p;
            break;
          }
          // For arrays nothing more is consumed: the first element starts at p.
          skip_stack.push_back('[');
          opened = true;
          break;
        case '"':
          if (auto s = scan_string(nullptr); !s) return s;
          break;
        case 't':
          if (auto s = literal("rue"); !s) return s;
          break;
        case 'f':
          if (auto s = literal("alse"); !s) return s;
          break;
        case 'n':
          if (auto s = literal("ull"); !s) return s;
          break;
        default: {
          const auto c = static_cast<unsigned char>(*p);
          if (c != '-' && !is_digit(c)) return std::unexpected(at_byte(kExpectedValue));
          if (auto s = scan_number(nullptr); !s) return s;
        }
      }
      if (opened) continue;
      // After a value: close containers until one has a further member or element.
      for (;;) {
        if (skip_stack.empty()) return {};
        const bool object = skip_stack.back() == '{';
        if (!skip_ws()) return std::unexpected(eof(object ? kEofObject : kEofList));
        const char c = *p;
        if (c == (object ? '}' : ']')) {
          ++p;
          skip_stack.pop_back();
          continue;
        }
        if (c != ',') return std::unexpected(at_byte(object ? "expected `,` or `}`" : "expected `,` or `]`"));
        ++p;
        if (!skip_ws()) return std::unexpected(eof(kEofValue));
        if (*p == (object ? '}' : ']')) return std::unexpected(at_byte("trailing comma"));
        if (object) {
          if (*p != '"') return std::unexpected(at_byte("key must be a string"));
          if (auto s = scan_string(nullptr); !s) return s;
          if (auto s = colon(); !s) return s;
        }
        break;
      }
    }
  }
};

// Keeps pointers into `text` without copying it, so the text must outlive the Reader. There is no
// source, so the window is final.
Reader::Reader(std::string_view text) : impl_(std::make_unique<Impl>()) {
  impl_->begin = impl_->p = text.data();
  impl_->end = text.data() + text.size();
  impl_->open.reserve(16);
}

// Starts with an empty window, so the first byte needed triggers the first read.
Reader::Reader(Source& source) : impl_(std::make_unique<Impl>()) {
  impl_->source = &source;
  impl_->chunk = std::make_unique<char[]>(kChunk);
  impl_->begin = impl_->p = impl_->end = impl_->chunk.get();
  impl_->open.reserve(16);
}

Reader::~Reader() = default;

// Does not consume anything and looks only at the first byte. For example, "nope" is classed as
// Null and fails only when it is read.
Result<Kind> Reader::peek() {
  auto& m = *impl_;
  if (!m.skip_ws()) return std::unexpected(m.eof(kEofValue));
  switch (*m.p) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Boolean;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (*m.p == '-' || is_digit(static_cast<unsigned char>(*m.p))) return Kind::Number;
      return std::unexpected(m.at_byte(kExpectedValue));
  }
}

Status Reader::null() {
  auto& m = *impl_;
  if (!m.skip_ws()) return std::unexpected(m.eof(kEofValue));
  // Anything other than an n is described as a mismatch against "unit".
  if (*m.p != 'n') return std::unexpected(m.describe_mismatch("unit"));
  return m.literal("ull");
}

Result<bool> Reader::boolean() {
  auto& m = *impl_;
  if (!m.skip_ws()) return std::unexpected(m.eof(kEofValue));
  if (*m.p == 't') {
    if (auto s = m.literal("rue"); !s) return std::unexpected(s.error());
    return true;
  }
  if (*m.p == 'f') {
    if (auto s = m.literal("alse"); !s) return std::unexpected(s.error());
    return false;
  }
  return std::unexpected(m.describe_mismatch("a boolean"));
}

Result<std::string> Reader::string() {
  auto& m = *impl_;
  if (!m.skip_ws()) return std::unexpected(m.eof(kEofValue));
  if (*m.p != '"') return std::unexpected(m.describe_mismatch("a string"));
  std::string out;
  if (auto s = m.scan_string(&out); !s) return std::unexpected(s.error());
  return out;
}

// Each reader's type name is the `expected` text of its messages, for example "expected u32".
Result<std::uint64_t> Reader::u64() { return impl_->bounded<std::uint64_t>("u64"); }
Result<std::uint32_t> Reader::u32() { return impl_->bounded<std::uint32_t>("u32"); }
Result<std::int64_t> Reader::i64() { return impl_->bounded<std::int64_t>("i64"); }
Result<std::int32_t> Reader::i32() { return impl_->bounded<std::int32_t>("i32"); }

// Integers are accepted too, as the double that scan_number stored in f.
Result<double> Reader::f64() {
  auto n = number();
  if (!n) return std::unexpected(n.error());
  return n->f;
}

Result<Number> Reader::number() {
  auto& m = *impl_;
  if (!m.skip_ws()) return std::unexpected(m.eof(kEofValue));
  const auto c = static_cast<unsigned char>(*m.p);
  // Only a leading '-' or digit starts a number. For anything else the message says "f64", even
  // when number() is called directly.
  if (c != '-' && !is_digit(c)) return std::unexpected(m.describe_mismatch("f64"));
  Number n;
  if (auto s = m.scan_number(&n); !s) return std::unexpected(s.error());
  return n;
}

Status Reader::begin_object() {
  auto& m = *impl_;
  if (!m.skip_ws()) return std::unexpected(m.eof(kEofValue));
  if (*m.p != '{') return std::unexpected(m.describe_mismatch("a map"));
  ++m.p;
  m.open.push_back(Impl::kObject | Impl::kFirst);
  return {};
}

// Copies the key. next_key_view below returns a view of key_buf instead.
Result<std::optional<std::string>> Reader::next_key() {
  auto more = impl_->next_member();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::nullopt;
  return std::optional<std::string>(impl_->key_buf);
}

Result<std::optional<std::string_view>> Reader::next_key_view() {
  auto more = impl_->next_member();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::nullopt;
  return std::optional<std::string_view>(impl_->key_buf);
}

Status Reader::begin_array() {
  auto& m = *impl_;
  if (!m.skip_ws()) return std::unexpected(m.eof(kEofValue));
  if (*m.p != '[') return std::unexpected(m.describe_mismatch("a sequence"));
  ++m.p;
  m.open.push_back(Impl::kFirst);
  return {};
}

Result<bool> Reader::next_element() { return impl_->next_element(); }

Status Reader::skip() { return impl_->skip(); }

// Call this after the top value. Any non-whitespace byte left gives "trailing characters". A read
// failure that ended the input is reported rather than passed as success.
Status Reader::finish() {
  auto& m = *impl_;
  if (m.skip_ws()) return std::unexpected(m.at_byte("trailing characters"));
  if (!m.source_error.empty()) return std::unexpected(m.here(m.source_error));
  return {};
}

Error Reader::error(std::string message) const { return impl_->here(std::move(message)); }

// Does nothing for a text reader. For a streaming reader, the next bytes taken from the source are
// counted from `offset` at the given 1-based line and column; the source itself is not moved, and
// `open` is kept as it is.
void Reader::resume_at(std::uint64_t offset, std::size_t line, std::size_t column) {
  auto& m = *impl_;
  if (m.source == nullptr) return;
  m.base = offset;
  m.lines_before = line > 0 ? line - 1 : 0;
  m.line_start_before = offset - std::min<std::uint64_t>(column, offset);
  m.begin = m.p = m.end = m.chunk.get();
  m.source_done = false;
}

std::uint64_t Reader::offset() const { return impl_->offset(); }

Error Reader::error_at(std::uint64_t offset, std::string message) const {
  return impl_->error_at(std::move(message), offset);
}

// Scalars are consumed, as in describe_mismatch; containers are left in place.
Error Reader::type_error(std::string_view expected) { return impl_->describe_mismatch(expected); }

}  // namespace audiary::json
