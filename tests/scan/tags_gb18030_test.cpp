// The gb18030/gbk decoder against a browser's decoder, and the byte-order-mark switch in front of it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scan/tags/gb18030.hpp"
#include "scan/tags/legacy_text.hpp"
#include "common/text.hpp"

namespace audiary::scan {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes unchanged into a std::string for the decoders.
std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// next_code_point advances i past each code point, so the loop ends at the end of the text.
std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) out.push_back(text::next_code_point(utf8, i));
  return out;
}

// Hashes the decoder's answers exactly as make_golden.mjs hashes TextDecoder's.
class GroupHash {
 public:
  // One SHA-256 context per group; hex() finalizes it, so call add only before hex and call hex
  // only once.
  GroupHash() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~GroupHash() { EVP_MD_CTX_free(ctx_); }
  // Each sequence adds its code-point count, with bit 31 set when malformed, and then each code
  // point. The count keeps sequence boundaries in the hash, so decoding "A" and then "B" differs
  // from decoding "AB" once.
  void add(const Bytes& seq) {
    const DecodedText d = decode_gb18030(as_string(seq));
    const std::u32string cps = code_points(d.text);
    put(static_cast<std::uint32_t>(cps.size()) | (d.malformed ? 0x80000000u : 0u));
    for (char32_t cp : cps) put(cp);
  }
  // Lowercase hex, two digits per digest byte: 64 characters for SHA-256.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 15]);
    }
    return out;
  }

 private:
  // Always little-endian, whatever the host's byte order, so the hashes agree across machines.
  void put(std::uint32_t v) {
    const unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                 static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    EVP_DigestUpdate(ctx_, le, 4);
  }
  EVP_MD_CTX* ctx_;
};

// Expects b < 256; gives two lowercase digits used in the group names.
std::string hex2(unsigned b) {
  static constexpr char digits[] = "0123456789abcdef";
  return {digits[b >> 4], digits[b & 15]};
}

// The same groups, in the same order, as make_golden.mjs.
std::vector<std::pair<std::string, std::function<void(GroupHash&)>>> golden_groups() {
  // Each name must equal its key in the golden file exactly, because the test looks groups up by
  // name.
  std::vector<std::pair<std::string, std::function<void(GroupHash&)>>> groups;
  groups.emplace_back("single", [](GroupHash& h) {
    for (unsigned b = 0; b < 256; ++b) h.add({static_cast<std::uint8_t>(b)});
  });
  // 256 groups, one per lead byte, each pairing that lead with all 256 trail bytes.
  for (unsigned lead = 0; lead < 256; ++lead) {
    groups.emplace_back("pair " + hex2(lead), [lead](GroupHash& h) {
      for (unsigned t = 0; t < 256; ++t) h.add({static_cast<std::uint8_t>(lead), static_cast<std::uint8_t>(t)});
    });
  }
  // Exhaustive for first bytes 0x81 to 0x84: 10 * 126 * 10 = 12600 sequences per group, 40 groups
  // in all.
  for (unsigned b1 = 0x81; b1 <= 0x84; ++b1) {
    for (unsigned b2 = 0x30; b2 <= 0x39; ++b2) {
      groups.emplace_back("four " + hex2(b1) + " " + hex2(b2), [b1, b2](GroupHash& h) {
        for (unsigned b3 = 0x81; b3 <= 0xFE; ++b3)
          for (unsigned b4 = 0x30; b4 <= 0x39; ++b4)
            h.add({static_cast<std::uint8_t>(b1), static_cast<std::uint8_t>(b2), static_cast<std::uint8_t>(b3),
                   static_cast<std::uint8_t>(b4)});
      });
    }
  }
  // Above 0x84 only the listed third bytes are tried: 10 * 8 * 10 = 800 sequences per group.
  for (unsigned b1 = 0x85; b1 <= 0xFE; ++b1) {
    groups.emplace_back("four-sample " + hex2(b1), [b1](GroupHash& h) {
      static constexpr std::uint8_t thirds[] = {0x81, 0x82, 0x9a, 0xa4, 0xa5, 0xc0, 0xfd, 0xfe};
      for (unsigned b2 = 0x30; b2 <= 0x39; ++b2)
        for (std::uint8_t b3 : thirds)
          for (unsigned b4 = 0x30; b4 <= 0x39; ++b4)
            h.add({static_cast<std::uint8_t>(b1), static_cast<std::uint8_t>(b2), b3, static_cast<std::uint8_t>(b4)});
    });
  }
  // These groups vary one byte of an otherwise fixed sequence across all 256 values, covering
  // every valid and invalid byte in that position.
  groups.emplace_back("three-any", [](GroupHash& h) {
    for (unsigned b = 0; b < 256; ++b) h.add({0x81, 0x30, static_cast<std::uint8_t>(b)});
  });
  groups.emplace_back("four-any-fourth", [](GroupHash& h) {
    for (unsigned b = 0; b < 256; ++b) h.add({0x81, 0x30, 0x81, static_cast<std::uint8_t>(b)});
  });
  groups.emplace_back("four-any-third", [](GroupHash& h) {
    for (unsigned b = 0; b < 256; ++b) h.add({0x81, 0x30, static_cast<std::uint8_t>(b), 0x30});
  });
  // Sequences that stop in the middle of a character.
  groups.emplace_back("unfinished", [](GroupHash& h) {
    for (const Bytes& s : {Bytes{0x81}, Bytes{0x81, 0x30}, Bytes{0x81, 0x30, 0x81}, Bytes{0x41, 0xfe},
                           Bytes{0x41, 0xfe, 0x39, 0xfe}})
      h.add(s);
  });
  return groups;
}

TEST(Gb18030Decoder, MatchesBrowserDecoderOnEveryGoldenGroup) {
  std::ifstream in(AUDIARY_SOURCE_DIR "/tests/fixtures/gb18030/golden.txt");
  ASSERT_TRUE(in) << "golden file missing";
  std::map<std::string, std::string> golden;
  for (std::string line; std::getline(in, line);) {
    // Splits at the last space because group names themselves contain spaces; lines without a
    // space are ignored.
    const auto sp = line.rfind(' ');
    if (sp != std::string::npos) golden[line.substr(0, sp)] = line.substr(sp + 1);
  }
  const auto groups = golden_groups();
  // Equal counts together with every name being found mean the golden file has no missing or extra
  // groups.
  ASSERT_EQ(golden.size(), groups.size());
  for (const auto& [name, fill] : groups) {
    GroupHash h;
    fill(h);
    ASSERT_TRUE(golden.contains(name)) << name;
    EXPECT_EQ(h.hex(), golden[name]) << "group " << name;
  }
}

struct DecodeCase {
  const char* name;
  Bytes input;
  std::u32string expected;
  bool malformed;
};

// Each case checks both the code points and the malformed flag, so an input that decodes to a
// replacement character is told apart from bad input.
TEST(Gb18030Decoder, MappingsAndErrorRecovery) {
  const DecodeCase cases[] = {
      {"ascii", {0x41, 0x7F}, U"A\x7F", false},
      {"single 80 is the euro sign", {0x80}, U"\u20AC", false},
      {"single FF", {0xFF}, U"\uFFFD", true},
      {"two-byte", {0xD6, 0xD0, 0xCE, 0xC4}, U"\u4E2D\u6587", false},
      {"A3A0 is the ideographic space", {0xA3, 0xA0}, U"\u3000", false},
      {"a code GB18030-2022 moved out of private use", {0xA6, 0xD9}, U"\uFE10", false},
      {"another one", {0xFE, 0x59}, U"\u9FB4", false},
      {"four-byte first pointer", {0x81, 0x30, 0x81, 0x30}, U"\u0080", false},
      {"four-byte 7457", {0x81, 0x35, 0xF4, 0x37}, U"\uE7C7", false},
      {"last BMP four-byte pointer", {0x84, 0x31, 0xA4, 0x39}, U"\uFFFF", false},
      {"past the BMP pointers", {0x84, 0x31, 0xA5, 0x30}, U"\uFFFD", true},
      {"first supplementary", {0x90, 0x30, 0x81, 0x30}, U"\U00010000", false},
      {"last supplementary", {0xE3, 0x32, 0x9A, 0x35}, U"\U0010FFFF", false},
      {"past the last", {0xE3, 0x32, 0x9A, 0x36}, U"\uFFFD", true},
      {"ASCII trail is read again", {0x81, 0x20, 0x41}, U"\uFFFD A", true},
      {"bad trail FF is swallowed", {0x81, 0xFF, 0x41}, U"\uFFFDA", true},
      {"bad third byte", {0x81, 0x30, 0x41}, U"\uFFFD0A", true},
      {"bad fourth byte re-reads three", {0x81, 0x30, 0x81, 0x41}, U"\uFFFD0\u4E04", true},
      {"lead at the end", {0x41, 0x81}, U"A\uFFFD", true},
      {"unfinished four-byte at the end is one error", {0x81, 0x30, 0x81}, U"\uFFFD", true},
      {"empty", {}, U"", false},
  };
  for (const auto& c : cases) {
    const DecodedText d = decode_gb18030(as_string(c.input));
    EXPECT_EQ(code_points(d.text), c.expected) << c.name;
    EXPECT_EQ(d.malformed, c.malformed) << c.name;
  }
}

// A complete byte-order mark selects UTF-8 or UTF-16 and is left out of the text; without a
// complete mark the bytes go to the legacy decoder.
TEST(LegacyText, ByteOrderMarkSwitchesDecoder) {
  const DecodeCase cases[] = {
      {"UTF-8 after EF BB BF", {0xEF, 0xBB, 0xBF, 0xE4, 0xB8, 0xAD}, U"\u4E2D", false},
      {"UTF-8 truncated", {0xEF, 0xBB, 0xBF, 0x41, 0xE4, 0xB8}, U"A\uFFFD", true},
      {"UTF-8 maximal subparts", {0xEF, 0xBB, 0xBF, 0xF0, 0x80, 0x41}, U"\uFFFD\uFFFDA", true},
      {"UTF-8 surrogate", {0xEF, 0xBB, 0xBF, 0xED, 0xA0, 0x80}, U"\uFFFD\uFFFD\uFFFD", true},
      {"UTF-8 real U+FFFD is no error", {0xEF, 0xBB, 0xBF, 0xEF, 0xBF, 0xBD}, U"\uFFFD", false},
      {"UTF-16LE", {0xFF, 0xFE, 0x2D, 0x4E, 0x87, 0x65}, U"\u4E2D\u6587", false},
      {"UTF-16BE", {0xFE, 0xFF, 0x4E, 0x2D}, U"\u4E2D", false},
      {"UTF-16LE pair", {0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}, U"\U0001F600", false},
      {"UTF-16LE lone lead then letter", {0xFF, 0xFE, 0x3D, 0xD8, 0x41, 0x00}, U"\uFFFDA", true},
      {"UTF-16BE lone trail", {0xFE, 0xFF, 0xDE, 0x00, 0x00, 0x41}, U"\uFFFDA", true},
      {"UTF-16LE odd byte", {0xFF, 0xFE, 0x41, 0x00, 0x42}, U"A\uFFFD", true},
      {"UTF-16LE lead and odd byte at the end", {0xFF, 0xFE, 0x3D, 0xD8, 0x42}, U"\uFFFD", true},
      {"marks only", {0xFF, 0xFE}, U"", false},
      {"no mark: gbk", {0xD6, 0xD0}, U"\u4E2D", false},
      {"half a mark is gbk", {0xEF, 0xBB, 0x41}, U"\u9518" "A", false},
  };
  for (const auto& c : cases) {
    // Both legacy encodings must give the same result for every case, so these inputs decode
    // identically under gbk and gb18030.
    for (const auto enc : {LegacyEncoding::gbk, LegacyEncoding::gb18030}) {
      const DecodedText d = decode_legacy_text(as_string(c.input), enc);
      EXPECT_EQ(code_points(d.text), c.expected) << c.name;
      EXPECT_EQ(d.malformed, c.malformed) << c.name;
    }
  }
}

}  // namespace
}  // namespace audiary::scan
