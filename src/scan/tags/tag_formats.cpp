#include "scan/tags/tag_formats.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/aifffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mpegheader.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "scan/tags/deferred_stream.hpp"

namespace audiary::scan {
namespace {

struct TypeEntry {
  std::string_view extension;
  AudioFileType type;
  TagFormat primary;
  std::string_view name;
};

constexpr std::array<TypeEntry, 8> type_table{{
    {"mp3", AudioFileType::mpeg, TagFormat::id3v2, "MPEG audio"},
    {"aac", AudioFileType::aac, TagFormat::id3v2, "ADTS AAC"},
    {"wav", AudioFileType::wav, TagFormat::id3v2, "RIFF WAVE"},
    {"aiff", AudioFileType::aiff, TagFormat::id3v2, "AIFF"},
    {"flac", AudioFileType::flac, TagFormat::xiph_comment, "FLAC"},
    {"ogg", AudioFileType::ogg_vorbis, TagFormat::xiph_comment, "Ogg Vorbis"},
    {"opus", AudioFileType::opus, TagFormat::xiph_comment, "Ogg Opus"},
    {"m4a", AudioFileType::mp4, TagFormat::mp4_items, "MP4"},
}};

const TypeEntry& entry_for(AudioFileType type) {
  for (const auto& e : type_table)
    if (e.type == type) return e;
  return type_table.front();  // unreachable: every enumerator has a row
}


std::unique_ptr<TagLib::File> make_file(AudioFileType type, TagLib::IOStream* stream, bool props) {
  switch (type) {
    case AudioFileType::mpeg:
    case AudioFileType::aac:  // TagLib's MPEG class reads the ID3v2 tag in front of ADTS frames
      return std::make_unique<TagLib::MPEG::File>(stream, TagLib::ID3v2::FrameFactory::instance(), props);
    case AudioFileType::wav:
      return std::make_unique<TagLib::RIFF::WAV::File>(stream, props);
    case AudioFileType::aiff:
      return std::make_unique<TagLib::RIFF::AIFF::File>(stream, props);
    case AudioFileType::flac:
      return std::make_unique<TagLib::FLAC::File>(stream, TagLib::ID3v2::FrameFactory::instance(), props);
    case AudioFileType::ogg_vorbis:
      return std::make_unique<TagLib::Ogg::Vorbis::File>(stream, props);
    case AudioFileType::opus:
      return std::make_unique<TagLib::Ogg::Opus::File>(stream, props);
    case AudioFileType::mp4:
      return std::make_unique<TagLib::MP4::File>(stream, props);
  }
  return nullptr;
}

// The ID3v2 frame ids are those of version 2.4; TagLib renames older frames on reading.
constexpr std::array<TagItemKeys, 12> item_table{{
    {"TIT2", {"TITLE", nullptr}, "\251nam"},                               // track_title
    {"TIT3", {"SUBTITLE", nullptr}, "----:com.apple.iTunes:SUBTITLE"},     // subtitle
    {"TIT1", {"GROUPING", nullptr}, "\251grp"},                            // content_group
    {"TPE1", {"ARTIST", nullptr}, "\251ART"},                              // track_artist
    {"TPE2", {"ALBUMARTIST", "ALBUM ARTIST"}, "aART"},                     // album_artist
    {nullptr, {"PERFORMER", nullptr}, nullptr},                            // performer
    {"TCOM", {"COMPOSER", nullptr}, "\251wrt"},                            // composer
    {nullptr, {"WRITER", "AUTHOR"}, nullptr},                              // writer
    {"TEXT", {"LYRICIST", nullptr}, "----:com.apple.iTunes:LYRICIST"},     // lyricist
    {"TOPE", {nullptr, nullptr}, nullptr},                                 // original_artist
    {"TALB", {"ALBUM", nullptr}, "\251alb"},                               // album_title
    {"TOAL", {nullptr, nullptr}, nullptr},                                 // original_album_title
}};

std::optional<std::string> id3v2_text(const TagLib::ID3v2::Tag& tag, const char* frame_id) {
  if (!frame_id) return std::nullopt;
  const auto& frames = tag.frameListMap();
  const auto it = frames.find(TagLib::ByteVector(frame_id));
  if (it == frames.end() || it->second.isEmpty()) return std::nullopt;
  const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(it->second.front());
  if (!text) return std::nullopt;
  const TagLib::StringList values = text->fieldList();
  if (values.isEmpty()) return std::nullopt;
  return taglib_string_to_utf8(values.front());
}

// A Vorbis comment whose value is not valid UTF-8 (raw GBK bytes, say) never gets here: TagLib's
// parser drops the whole field, so such text cannot be repaired.
std::optional<std::string> xiph_text(const TagLib::Ogg::XiphComment& tag, const char* const (&names)[2]) {
  const auto& fields = tag.fieldListMap();
  for (const char* name : names) {
    if (!name) break;
    const auto it = fields.find(name);
    if (it == fields.end() || it->second.isEmpty()) continue;
    return taglib_string_to_utf8(it->second.front());
  }
  return std::nullopt;
}

std::optional<std::string> mp4_text(const TagLib::MP4::Tag& tag, const char* atom) {
  if (!atom) return std::nullopt;
  const TagLib::String key(atom, TagLib::String::Latin1);
  if (!tag.contains(key)) return std::nullopt;
  const TagLib::StringList values = tag.item(key).toStringList();  // empty for non-text data
  if (values.isEmpty()) return std::nullopt;
  return taglib_string_to_utf8(values.front());
}

// A TagLib file with no format of its own: TagLib's MPEG frame-header check reads through it.
class PlainFile final : public TagLib::File {
 public:
  explicit PlainFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
  TagLib::Tag* tag() const override { return nullptr; }
  TagLib::AudioProperties* audioProperties() const override { return nullptr; }
  bool save() override { return false; }
};

// The byte tests that TagLib's frame header makes before it reads anything more: the sync bits, and
// no reserved version, layer, bitrate or sample-rate code. Only a header that passes them is handed
// to TagLib itself, which also checks that the next frame follows. ADTS headers (layer bits 00)
// never pass.
bool plausible_mpeg_header(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  if (b0 != 0xFF || (b1 & 0xE0) != 0xE0) return false;
  if (((b1 >> 3) & 0x03) == 1 || ((b1 >> 1) & 0x03) == 0) return false;
  const int bitrate = (b2 >> 4) & 0x0F;
  return bitrate != 0 && bitrate != 15 && ((b2 >> 2) & 0x03) != 3;
}

// The frame length TagLib gives a header that starts FF b1 b2, or 0 when it takes no frame to start
// so; nothing after those bytes changes it. Learned from TagLib once per process for each pair.
int taglib_frame_length(std::uint8_t b1, std::uint8_t b2) {
  static std::atomic<std::int32_t> known[65536];  // 0: not asked yet, else the length + 1
  std::atomic<std::int32_t>& slot = known[(b1 << 8) | b2];
  if (const std::int32_t v = slot.load(std::memory_order_relaxed); v != 0) return v - 1;
  const char bytes[4] = {'\xFF', static_cast<char>(b1), static_cast<char>(b2), 0};
  TagLib::ByteVectorStream stream(TagLib::ByteVector(bytes, 4));
  PlainFile header_only(&stream);
  const TagLib::MPEG::Header header(&header_only, 0, false);
  const int length = header.isValid() && header.frameLength() > 0 ? header.frameLength() : 0;
  slot.store(length + 1, std::memory_order_relaxed);
  return length;
}

}  // namespace

bool mpeg_reader_finds_id3v2(const std::filesystem::path& path) {
  auto file = fs::open_regular(path);
  if (!file) return true;
  const int fd = file->fd.get();

  // The file is read in blocks; the last two bytes of a block, not yet judged, lead the next one.
  constexpr std::size_t kBlock = 256 * 1024;
  std::vector<std::uint8_t> buf(kBlock + 2);
  std::size_t held = 0;       // bytes in buf
  std::uint64_t base = 0;     // file offset of buf[0]
  std::uint64_t next = 0;     // first file offset not yet judged as the start of a header or of "ID3"
  bool at_end = false;

  // TagLib judges a plausible header itself, reading the header and the start of the next frame. The
  // bytes it reads lie within kFrameWindow of the header (the longest MPEG frame is under 3 KB), and
  // they are handed to it from memory; a header too near the end of a block is judged on the file.
  constexpr std::size_t kFrameWindow = 4096;
  std::unique_ptr<TagLib::FileStream> stream;
  std::unique_ptr<PlainFile> plain;
  auto valid_frame_at = [&](std::size_t at) {
    if (held - at >= kFrameWindow || at_end) {
      TagLib::ByteVectorStream window(TagLib::ByteVector(reinterpret_cast<const char*>(buf.data() + at),
                                                         static_cast<unsigned>(std::min(held - at, kFrameWindow))));
      PlainFile in_memory(&window);
      return TagLib::MPEG::Header(&in_memory, 0, true).isValid();
    }
    if (!plain) {
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return false;
      stream = std::make_unique<TagLib::FileStream>(copy, true);
      plain = std::make_unique<PlainFile>(stream.get());
    }
    return TagLib::MPEG::Header(plain.get(), static_cast<long>(base + at), true).isValid();
  };

  for (;;) {
    ssize_t n;
    do {
      n = ::pread(fd, buf.data() + held, kBlock, static_cast<off_t>(base + held));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return true;  // a read error: left to the tag reader
    const bool end = n == 0;
    at_end = end;
    held += static_cast<std::size_t>(n);
    const std::uint8_t* b = buf.data();
    // Starts judged in this round: each needs the two bytes after it, except at the end of the file.
    const std::size_t limit = end ? held : (held >= 2 ? held - 2 : 0);
    // TagLib walks the bytes once, checking at each byte a frame sync that ends there (its start one
    // byte before) and then an "ID3" that ends there (its start two bytes before). The two never end
    // at one byte, so taking the starts in order of their end byte gives TagLib's order.
    std::size_t ff = static_cast<std::size_t>(next - base), id = ff;
    auto find = [&](std::size_t from, int c) -> std::size_t {
      if (from >= limit) return limit;
      const void* at = std::memchr(b + from, c, limit - from);
      return at ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - b) : limit;
    };
    ff = find(ff, 0xFF);
    id = find(id, 'I');
    while (ff < limit || id < limit) {
      if (ff < limit && (id >= limit || ff + 1 < id + 2)) {
        // A sync TagLib counts has no 0xFF as its second byte, and a header it takes for a frame has
        // the next frame's sync right after it: only then is TagLib asked.
        if (ff + 2 < held && b[ff + 1] != 0xFF && plausible_mpeg_header(b[ff], b[ff + 1], b[ff + 2])) {
          const std::size_t length = static_cast<std::size_t>(taglib_frame_length(b[ff + 1], b[ff + 2]));
          const std::size_t sync = ff + length;
          const bool followed =
              length > 0 && (sync + 1 >= held || (b[sync] == 0xFF && (b[sync + 1] & 0xE0) == 0xE0));
          if (followed && valid_frame_at(ff)) return false;
        }
        ff = find(ff + 1, 0xFF);
      } else {
        if (id + 2 < held && b[id + 1] == 'D' && b[id + 2] == '3') return true;
        id = find(id + 1, 'I');
      }
    }
    if (end) return false;
    // Keep the bytes from the first start not yet judged.
    next = base + limit;
    const std::size_t keep = held - limit;
    std::memmove(buf.data(), buf.data() + limit, keep);
    base += limit;
    held = keep;
  }
}

std::optional<AudioFileType> audio_file_type_from_path(const std::filesystem::path& path) {
  // The text after the last dot of the file name; a leading dot alone makes no extension.
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& e : type_table)
    if (e.extension == ext) return e.type;
  return std::nullopt;
}

TagFormat primary_tag_format(AudioFileType type) { return entry_for(type).primary; }

const TagItemKeys& tag_item_keys(TagItem item) { return item_table[static_cast<std::size_t>(item)]; }

TaggedFile::TaggedFile(AudioFileType type, std::unique_ptr<TagLib::IOStream> stream,
                       std::unique_ptr<TagLib::File> file)
    : type_(type), stream_(std::move(stream)), file_(std::move(file)) {}
TaggedFile::TaggedFile(TaggedFile&&) noexcept = default;
TaggedFile& TaggedFile::operator=(TaggedFile&&) noexcept = default;
TaggedFile::~TaggedFile() {
  file_.reset();  // before the stream it reads from
}

PrimaryTag TaggedFile::primary_tag(bool create) {
  switch (type_) {
    case AudioFileType::mpeg:
    case AudioFileType::aac: {
      auto& f = static_cast<TagLib::MPEG::File&>(*file_);
      if (auto* t = f.ID3v2Tag(create)) return t;
      return {};
    }
    case AudioFileType::wav: {
      // ID3v2Tag(), not tag(): tag() falls back to the RIFF INFO list.
      auto& f = static_cast<TagLib::RIFF::WAV::File&>(*file_);
      if (!create && !f.hasID3v2Tag()) return {};
      return f.ID3v2Tag();
    }
    case AudioFileType::aiff: {
      auto& f = static_cast<TagLib::RIFF::AIFF::File&>(*file_);
      if (!create && !f.hasID3v2Tag()) return {};
      return f.tag();
    }
    case AudioFileType::flac: {
      auto& f = static_cast<TagLib::FLAC::File&>(*file_);
      if (auto* t = f.xiphComment(create)) return t;
      return {};
    }
    case AudioFileType::ogg_vorbis: {
      auto& f = static_cast<TagLib::Ogg::Vorbis::File&>(*file_);
      if (auto* t = f.tag()) return t;
      return {};
    }
    case AudioFileType::opus: {
      auto& f = static_cast<TagLib::Ogg::Opus::File&>(*file_);
      if (auto* t = f.tag()) return t;
      return {};
    }
    case AudioFileType::mp4: {
      auto& f = static_cast<TagLib::MP4::File&>(*file_);
      if (!create && !f.hasMP4Tag()) return {};
      if (auto* t = f.tag()) return t;
      return {};
    }
  }
  return {};
}

std::expected<TaggedFile, TagFileError> open_tagged_file(const std::filesystem::path& path, TagFileAccess access,
                                                         bool read_audio_properties) {
  auto fail = [](TagFileFailure kind, std::string text) {
    return std::unexpected(TagFileError{kind, std::move(text)});
  };
  const auto type = audio_file_type_from_path(path);
  if (!type) return fail(TagFileFailure::unknown_format, std::string(unknown_format_text));

  // Opened without blocking, so a FIFO or device named like an audio file cannot hang the caller.
  // Never for writing: a save is held in memory until the tag writer commits it.
  const bool read_only = access == TagFileAccess::read_only;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(TagFileFailure::open, fs::os_error_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(TagFileFailure::open, fs::os_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(TagFileFailure::open, S_ISDIR(st.st_mode) ? fs::os_error_text(EISDIR) : std::string("not a regular file"));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // A file we may not write stays as it is, though a new file could be renamed over it.
  if (!read_only && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(TagFileFailure::open, fs::os_error_text(err));
  }

  // Owns fd once open.
  std::unique_ptr<TagLib::IOStream> stream;
  if (read_only) {
    stream = std::make_unique<TagLib::FileStream>(fd, true);
  } else {
    stream = std::make_unique<DeferredWriteStream>(fd, path, static_cast<std::uint64_t>(st.st_size));
  }
  if (!stream->isOpen()) {
    const int err = errno;
    ::close(fd);
    return fail(TagFileFailure::open, fs::os_error_text(err != 0 ? err : EIO));
  }
  std::unique_ptr<TagLib::File> file;
  try {
    file = make_file(*type, stream.get(), read_audio_properties);
  } catch (const std::exception&) {
    file.reset();  // TagLib reports by state; only an allocation failure throws
  }
  if (!file || !file->isValid())
    return fail(TagFileFailure::parse, "unable to parse the file as " + std::string(entry_for(*type).name));
  return TaggedFile(*type, std::move(stream), std::move(file));
}

std::expected<TaggedFile, std::string> read_tagged_file(const std::filesystem::path& path, TagFileAccess access,
                                                        bool read_audio_properties) {
  auto file = open_tagged_file(path, access, read_audio_properties);
  if (!file) return std::unexpected(std::move(file.error().text));
  return std::move(*file);
}

std::optional<std::string> tag_get_text(const PrimaryTag& tag, TagItem item) {
  const TagItemKeys& keys = tag_item_keys(item);
  if (const auto* t = std::get_if<TagLib::ID3v2::Tag*>(&tag)) return id3v2_text(**t, keys.id3v2_frame);
  if (const auto* t = std::get_if<TagLib::Ogg::XiphComment*>(&tag)) return xiph_text(**t, keys.xiph_fields);
  if (const auto* t = std::get_if<TagLib::MP4::Tag*>(&tag)) return mp4_text(**t, keys.mp4_atom);
  return std::nullopt;
}

std::string taglib_string_to_utf8(const TagLib::String& s) {
  std::string out;
  out.reserve(s.size());
  const auto end = s.end();
  for (auto it = s.begin(); it != end; ++it) {
    const auto u = static_cast<char32_t>(*it);
    if (u > 0x10FFFF) {
      text::append_utf8(out, text::kReplacementChar);
    } else if (u < 0xD800 || u > 0xDFFF) {
      text::append_utf8(out, u);
    } else if (u <= 0xDBFF && std::next(it) != end && static_cast<char32_t>(*std::next(it)) >= 0xDC00 &&
               static_cast<char32_t>(*std::next(it)) <= 0xDFFF) {
      const auto low = static_cast<char32_t>(*++it);
      text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
    } else {
      text::append_utf8(out, text::kReplacementChar);
    }
  }
  return out;
}

}  // namespace audiary::scan
