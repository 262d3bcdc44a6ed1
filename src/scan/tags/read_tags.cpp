/*
 * Reads title, artist and album from an audio file's primary tag, taking for each field the first
 * item with non-blank text from a ranked list. Each candidate goes through repair_candidate_text:
 * text that passes text_looks_clean is only cleaned up. Otherwise its code points are turned back
 * into bytes, logged, and decoded as GBK and then GB18030 by try_decoding. A decoding is kept only
 * if it has no error or U+FFFD, looks clean and passes gbk_reading_is_chinese. Every result,
 * repaired or not, ends in clean_up, and each attempt logs a line to standard error.
 */
#include "scan/tags/read_tags.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cstdio>
#include <cstdint>

#include "scan/tags/legacy_text.hpp"
#include "common/text.hpp"

namespace audiary::scan {
namespace {

// Order is rank: a subtitle is used only when the track title is absent or blank after trimming.
constexpr std::array title_items{TagItem::track_title, TagItem::subtitle, TagItem::content_group};
constexpr std::array artist_items{TagItem::track_artist, TagItem::album_artist, TagItem::performer,
                                  TagItem::composer,     TagItem::writer,       TagItem::lyricist,
                                  TagItem::original_artist};
constexpr std::array album_items{TagItem::album_title, TagItem::original_album_title};

// ICU's White_Space property, which includes tab, line feed and carriage return, so these collapse
// too.
bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

// One write per line, so lines of concurrent calls interleave only line by line.
void print_stderr(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}


// Control characters become spaces, then runs of white space collapse to one space and the ends
// are trimmed.
std::string clean_up(std::string_view text) {
  // Replacing control characters first lets them join the runs of white space below.
  const std::string replaced = replace_control_chars(text);
  std::string out;
  out.reserve(replaced.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < replaced.size();) {
    const std::size_t start = i;
    const char32_t cp = text::next_code_point(replaced, i);
    if (is_white_space(cp)) {
      // A space is only held, never written, until a visible character follows, which trims both
      // ends: "  a \x01 b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    // The bytes the code point spanned are copied as they are, not encoded again.
    out.append(replaced, start, i - start);
  }
  return out;
}

std::optional<std::string> try_decoding(std::string_view bytes, LegacyEncoding encoding, std::string_view name,
                                        std::string_view field, std::string_view candidate) {
  const DecodedText decoded = decode_legacy_text(bytes, encoding);
  const std::string& text = decoded.text;
  // A real U+FFFD behind a UTF-8 byte-order mark does not set malformed, so the text search also
  // catches it.
  if (decoded.malformed || text.find("\xEF\xBF\xBD") != std::string::npos) {
    print_stderr("[ENCODING] " + std::string(name) + "解码失败");
    return std::nullopt;
  }
  // Accented Latin taken apart into Chinese characters counts as still garbled.
  if (text_looks_clean(text) && gbk_reading_is_chinese(bytes)) {
    print_stderr("[ENCODING] " + std::string(name) + "解码成功 [" + std::string(field) + "]: " +
                 text::escape_control_chars(candidate) + " -> " + text::escape_control_chars(text));
    return text;
  }
  print_stderr("[ENCODING] " + std::string(name) + "解码后仍包含乱码: " + text::escape_control_chars(text));
  return std::nullopt;
}

}  // namespace

std::string replace_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    // Tab, line feed and carriage return are below 0x20 but are kept.
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
      out.push_back(' ');
    } else if (b == 0x7F) {
      out.push_back(' ');
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<std::uint8_t>(text[i + 1]) >= 0x80 &&
               static_cast<std::uint8_t>(text[i + 1]) <= 0x9F) {
      out.push_back(' ');  // U+0080..U+009F: two bytes, one character
      ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

bool text_looks_clean(std::string_view text) {
  std::size_t counted = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = text::next_code_point(text, i);
    if (cp >= 0xA1 && cp <= 0xFF) ++counted;
  }
  // Each character U+00A1..U+00FF takes two UTF-8 bytes. For "Canção" (8 bytes, 2 counted), 20 >
  // 8, so it is not clean. Empty text gives 0 <= 0, which counts as clean.
  return counted * 10 <= text.size();
}

void hex_dump_bytes(std::string_view bytes, std::string& out) {
  static constexpr char digits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
}

std::string repair_candidate_text(std::string_view candidate, std::string_view field,
                                  const std::filesystem::path& path) {
  if (text_looks_clean(candidate)) return clean_up(candidate);

  print_stderr("[ENCODING] 检测到乱码 [" + std::string(field) + "] 文件: " + text::escape_control_chars(path.native()));
  print_stderr("[ENCODING] 原始文本 (len=" + std::to_string(candidate.size()) + "): " + text::escape_control_chars(candidate));

  // One byte per character: the low eight bits of its code point.
  std::string bytes;
  // For text in U+0000..U+00FF this gives back the original byte, for example U+00C3 gives 0xC3.
  // Higher code points keep only their low byte.
  for (std::size_t i = 0; i < candidate.size();)
    bytes.push_back(static_cast<char>(text::next_code_point(candidate, i) & 0xFF));
  std::string list = "[";
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (k) list += ", ";
    list += std::to_string(static_cast<std::uint8_t>(bytes[k]));
  }
  list += "]";
  print_stderr("[ENCODING] 字节序列 (len=" + std::to_string(bytes.size()) + "): " + list);
  std::string hex;
  hex_dump_bytes(bytes, hex);
  print_stderr("[ENCODING] 字节序列 (hex): " + hex);

  // GBK is tried first. Only the first decoding that passes is used and logged as a success.
  if (auto text = try_decoding(bytes, LegacyEncoding::gbk, "GBK", field, candidate)) return clean_up(*text);
  if (auto text = try_decoding(bytes, LegacyEncoding::gb18030, "GB18030", field, candidate)) return clean_up(*text);
  print_stderr("[ENCODING] 无法修复，返回原文本");
  // When neither decoding passes, the garbled text is still cleaned up and returned.
  return clean_up(candidate);
}

std::optional<std::string> repair_tag_text(const PrimaryTag& tag, std::span<const TagItem> items,
                                           std::string_view field, const std::filesystem::path& path) {
  for (const TagItem item : items) {
    const auto text = tag_get_text(tag, item);
    if (!text) continue;
    // Trimming comes before the emptiness check, so an item holding only white space falls through
    // to the next one.
    std::string candidate = text::trim_unicode_whitespace(*text);
    if (!candidate.empty()) return repair_candidate_text(candidate, field, path);
  }
  return std::nullopt;
}

TrackTags read_track_tags(const std::filesystem::path& path) {
  try {
    // Only an ID3v2 tag counts for ADTS, and without one TagLib would read the whole stream to find
    // that out: a file it would find none in has no tags, at the cost of a look at its bytes.
    if (audio_file_type_from_path(path) == AudioFileType::aac && !mpeg_reader_finds_id3v2(path)) return {};
    auto file = read_tagged_file(path);
    // The error text of read_tagged_file is dropped; any failure to open or parse gives three
    // nones.
    if (!file) return {};
    const PrimaryTag tag = file->primary_tag();
    // monostate means the file has no primary tag of its format.
    if (std::holds_alternative<std::monostate>(tag)) return {};
    TrackTags tags;
    tags.title = repair_tag_text(tag, title_items, "title", path);
    tags.artist = repair_tag_text(tag, artist_items, "artist", path);
    tags.album = repair_tag_text(tag, album_items, "album", path);
    return tags;
  } catch (...) {
    // TagLib reports failures by state, but nothing thrown beneath (allocation included) may leave here.
    return {};
  }
}

}  // namespace audiary::scan
