#include "common/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/memory.hpp"

namespace audiary::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t len;
  // lo and hi bound only the first continuation byte; the loop then resets them to 0x80..0xBF. So
  // E0 A0 80 (U+0800) passes, while the overlong E0 9F BF fails on its second byte.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid: F0 with only two bytes after it returns
  // 0.
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
  }
  return len;
}

}  // namespace

bool append_json_string(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out += '"';
  // run is where the bytes not yet copied begin. Plain ASCII and valid sequences are copied in one
  // block, and only when an escape interrupts them or the text ends.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(s, i);
      if (len == 0) {
        // Going back to start also removes the opening quote, so on failure out is as it was.
        out.resize(start);
        return false;
      }
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits; plain decimal notation for decimal exponents -5..15 (100000.0, not
  // the 1e+05 that the shortest text would be), exponent notation outside that range.
  char buf[64];
  // Scientific notation is asked for first only to learn the decimal exponent of the shortest
  // digits. 100000.0 gives 1e+05, exponent 5, so the fixed branch writes 100000.0; 1e16 gives
  // exponent 16 and stays 1e+16.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  auto e = s.find('e');
  int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (exponent >= -5 && exponent < 16) {
    char fixed[64];
    auto r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
    std::string_view text(fixed, static_cast<std::size_t>(r.ptr - fixed));
    out += text;
    // Fixed notation drops the point of integral values (3.0 prints as 3), so .0 is added to keep
    // it visibly a double.
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  out += s;
}

Writer::Writer(std::string& out, int indent) : out_(out), indent_(indent < 0 ? 0 : indent) {}

// Right after a key, the value follows its colon with no comma. At top level nothing is written,
// so consecutive top-level values are joined with no separator.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (indent_ > 0) {
    out_ += '\n';
    out_.append(stack_.size() * static_cast<std::size_t>(indent_), ' ');
  }
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true, true});
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, true});
}

void Writer::end_object() { close('}'); }

void Writer::end_array() { close(']'); }

// The line break is indented by the depth after the pop, so the bracket lines up with the line
// that opened it. A call with the stack already empty is ignored.
void Writer::close(char bracket) {
  if (stack_.empty()) return;
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ > 0 && !empty) {
    out_ += '\n';
    out_.append(stack_.size() * static_cast<std::size_t>(indent_), ' ');
  }
  out_ += bracket;
}

void Writer::key(std::string_view k) {
  before_value();
  if (!append_json_string(out_, k) && error_.empty()) error_ = "invalid UTF-8 in string";
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  if (!append_json_string(out_, s) && error_.empty()) error_ = "invalid UTF-8 in string";
}

void Writer::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  before_value();
  append_json_double(out_, v);
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::optional_string(const std::optional<std::string>& s) {
  if (s) {
    string(*s);
  } else {
    null();
  }
}

void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

std::string ascii_json(std::string_view json) {
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  // Chinese text grows from 3 bytes to 6 per character. The text is written through a pointer into
  // a buffer sized ahead, grown when a run or an escape would not fit.
  std::string out;
  out.reserve(json.size() + json.size() / 4 + 16);
  // Advised before its first write, which faults it in.
  memory::advise_huge_pages(out.data(), out.capacity());
  // The size is kept at the capacity so that bytes can be written through data() at offset at. The
  // resize at the end cuts the string to what was written.
  out.resize(out.capacity());
  std::size_t at = 0;
  const auto room = [&](std::size_t bytes) {
    if (out.size() - at < bytes) out.resize(std::max(out.size() * 2, at + bytes));
  };
  const auto escape = [&](std::uint32_t unit) {
    char* e = out.data() + at;
    e[0] = '\\';
    e[1] = 'u';
    e[2] = kHex[(unit >> 12) & 15];
    e[3] = kHex[(unit >> 8) & 15];
    e[4] = kHex[(unit >> 4) & 15];
    e[5] = kHex[unit & 15];
    at += 6;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const std::size_t n = json.size();
  std::size_t i = 0;
  while (i < n) {
    // The ASCII run, eight bytes at a time.
    std::size_t run = i;
    // Whole eight-byte words are tested at once. Any byte with its high bit set stops this loop,
    // and the byte loop then finds the exact end of the run.
    for (std::uint64_t word; n - run >= 8; run += 8) {
      std::memcpy(&word, p + run, 8);
      if (word & kHighBits) break;
    }
    while (run < n && p[run] < 0x80) ++run;
    // Twelve spare bytes cover the two six-byte escapes of a surrogate pair that may follow the
    // run.
    room(run - i + 12);
    std::memcpy(out.data() + at, p + i, run - i);
    at += run - i;
    if (run == n) break;
    i = run;
    const unsigned char lead = p[i];
    // The input is taken as valid, so the lead byte alone gives the length and the continuation
    // bytes are not checked. The i + k < n guard stops reading at the end of the text.
    const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    std::uint32_t cp = lead & (length == 2 ? 0x1f : length == 3 ? 0x0f : 0x07);
    for (std::size_t k = 1; k < length && i + k < n; ++k) cp = (cp << 6) | (p[i + k] & 0x3f);
    i += length;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      escape(0xd800 + (cp >> 10));
      escape(0xdc00 + (cp & 0x3ff));
    } else {
      escape(cp);
    }
  }
  out.resize(at);
  return out;
}

}  // namespace audiary::json
