#include "scan/tags/gb18030.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace audiary::scan {
namespace {

constexpr std::uint32_t two_byte_pointers = 126 * 190;  // lead 0x81..0xFE, 190 trail bytes each
constexpr std::uint32_t last_bmp_four_byte_pointer = 39419;
constexpr std::uint32_t first_supplementary_pointer = 189000;
constexpr std::uint32_t last_supplementary_pointer = 1237575;

// The tables are taken from ICU's "gb18030" converter, which implements GB18030-2005. The web's
// decoder differs from it in the two-byte table only:
// - A3 A0 gives U+3000, as it always did in deployed GBK content, not the private-use U+E5E5;
// - the 18 two-byte codes that GB18030-2022 moved out of the private use area give their new
//   standard characters (the four-byte codes of those characters decode as before).
struct TwoByteMend {
  std::uint8_t lead, trail;
  char16_t code_point;
};
constexpr std::array<TwoByteMend, 19> two_byte_mends{{
    {0xA3, 0xA0, 0x3000}, {0xA6, 0xD9, 0xFE10}, {0xA6, 0xDA, 0xFE12}, {0xA6, 0xDB, 0xFE11},
    {0xA6, 0xDC, 0xFE13}, {0xA6, 0xDD, 0xFE14}, {0xA6, 0xDE, 0xFE15}, {0xA6, 0xDF, 0xFE16},
    {0xA6, 0xEC, 0xFE17}, {0xA6, 0xED, 0xFE18}, {0xA6, 0xF3, 0xFE19}, {0xFE, 0x59, 0x9FB4},
    {0xFE, 0x61, 0x9FB5}, {0xFE, 0x66, 0x9FB6}, {0xFE, 0x67, 0x9FB7}, {0xFE, 0x6D, 0x9FB8},
    {0xFE, 0x7E, 0x9FB9}, {0xFE, 0x90, 0x9FBA}, {0xFE, 0xA0, 0x9FBB},
}};

std::uint32_t two_byte_pointer(std::uint8_t lead, std::uint8_t trail) {
  return (lead - 0x81u) * 190u + (trail - (trail < 0x7F ? 0x40u : 0x41u));
}

struct Range {
  std::uint32_t pointer;
  char32_t code_point;
};

struct Tables {
  std::array<char16_t, two_byte_pointers> two_byte{};  // 0: no code point
  std::vector<Range> ranges;                           // four-byte linear runs, sorted by pointer
};

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// One code point for a whole byte sequence, or none when ICU rejects it or yields anything else.
std::optional<char32_t> icu_decode_one(UConverter* conv, const char* bytes, int len) {
  UChar out[4];
  UErrorCode status = U_ZERO_ERROR;
  ucnv_reset(conv);
  const int n = ucnv_toUChars(conv, out, 4, bytes, len, &status);
  if (U_FAILURE(status) || n <= 0) return std::nullopt;
  int i = 0;
  UChar32 cp;
  U16_NEXT(out, i, n, cp);
  if (i != n || U_IS_SURROGATE(cp)) return std::nullopt;  // errors stop the conversion instead
  return static_cast<char32_t>(cp);
}

Tables build_tables() {
  Tables t;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open("gb18030", &status));
  if (U_FAILURE(status) || !conv) return t;  // every multi-byte sequence then decodes as an error
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);

  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      const char bytes[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      if (auto cp = icu_decode_one(conv.get(), bytes, 2); cp && *cp <= 0xFFFF)
        t.two_byte[two_byte_pointer(lead, trail)] = static_cast<char16_t>(*cp);
    }
  }
  for (const auto& m : two_byte_mends) t.two_byte[two_byte_pointer(m.lead, m.trail)] = m.code_point;

  // Four-byte codes up to pointer 39419 map into the BMP piecewise linearly; keep the start of
  // every run. Beyond that only the supplementary planes follow, as one run.
  std::optional<char32_t> previous;
  for (std::uint32_t p = 0; p <= last_bmp_four_byte_pointer; ++p) {
    const char bytes[4] = {static_cast<char>(0x81 + p / 12600), static_cast<char>(0x30 + p / 1260 % 10),
                           static_cast<char>(0x81 + p / 10 % 126), static_cast<char>(0x30 + p % 10)};
    const auto cp = icu_decode_one(conv.get(), bytes, 4);
    if (cp && !(previous && *cp == *previous + 1)) t.ranges.push_back({p, *cp});
    if (!cp && previous) t.ranges.push_back({p, 0});  // a gap: 0 marks "no code point"
    previous = cp;
  }
  t.ranges.push_back({first_supplementary_pointer, 0x10000});
  return t;
}

const Tables& tables() {
  static const Tables t = build_tables();
  return t;
}

}  // namespace

std::optional<char32_t> gb18030_two_byte_code_point(std::uint32_t pointer) {
  if (pointer >= two_byte_pointers) return std::nullopt;
  const char16_t cp = tables().two_byte[pointer];
  if (cp == 0) return std::nullopt;
  return cp;
}

std::optional<char32_t> gb18030_four_byte_code_point(std::uint32_t pointer) {
  if ((pointer > last_bmp_four_byte_pointer && pointer < first_supplementary_pointer) ||
      pointer > last_supplementary_pointer)
    return std::nullopt;
  const auto& ranges = tables().ranges;
  auto it = std::upper_bound(ranges.begin(), ranges.end(), pointer,
                             [](std::uint32_t p, const Range& r) { return p < r.pointer; });
  if (it == ranges.begin()) return std::nullopt;
  --it;
  if (it->code_point == 0) return std::nullopt;
  return it->code_point + (pointer - it->pointer);
}

DecodedText decode_gb18030(std::string_view in) {
  DecodedText result;
  std::string& out = result.text;
  out.reserve(in.size() + in.size() / 2);
  auto error = [&] {
    result.malformed = true;
    text::append_utf8(out, text::kReplacementChar);
  };
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(in[k]); };
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b1 = byte(i);
    if (b1 < 0x80) {
      out.push_back(static_cast<char>(b1));
      ++i;
      continue;
    }
    if (b1 == 0x80) {
      text::append_utf8(out, 0x20AC);
      ++i;
      continue;
    }
    if (b1 == 0xFF) {
      error();
      ++i;
      continue;
    }
    // A lead byte; an unfinished sequence at the end of the input is one error.
    if (i + 1 >= n) {
      error();
      break;
    }
    const std::uint8_t b2 = byte(i + 1);
    if (b2 >= 0x30 && b2 <= 0x39) {
      if (i + 2 >= n) {
        error();
        break;
      }
      const std::uint8_t b3 = byte(i + 2);
      if (b3 < 0x81 || b3 > 0xFE) {
        error();
        ++i;  // the second and third bytes are read again
        continue;
      }
      if (i + 3 >= n) {
        error();
        break;
      }
      const std::uint8_t b4 = byte(i + 3);
      if (b4 < 0x30 || b4 > 0x39) {
        error();
        ++i;  // the second, third and fourth bytes are read again
        continue;
      }
      const std::uint32_t pointer = (((b1 - 0x81u) * 10 + (b2 - 0x30u)) * 126 + (b3 - 0x81u)) * 10 + (b4 - 0x30u);
      if (auto cp = gb18030_four_byte_code_point(pointer))
        text::append_utf8(out, *cp);
      else
        error();
      i += 4;
      continue;
    }
    std::optional<char32_t> cp;
    if ((b2 >= 0x40 && b2 <= 0x7E) || (b2 >= 0x80 && b2 <= 0xFE))
      cp = gb18030_two_byte_code_point(two_byte_pointer(b1, b2));
    if (cp) {
      text::append_utf8(out, *cp);
      i += 2;
      continue;
    }
    error();
    i += b2 < 0x80 ? 1 : 2;  // an ASCII trail byte stands for itself
  }
  return result;
}

}  // namespace audiary::scan
