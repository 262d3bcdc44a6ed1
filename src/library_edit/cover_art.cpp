/*
 * Finds the first picture embedded in an audio file's tags and answers it to the page as JSON. The
 * `get_cover_art` command takes the library root lock, resolves the path, checks that it lies
 * under the root and reads the tags. `first_picture` then chooses the tag readers by file type and
 * tries them in turn. Each reader returns a `CoverArt` with the raw image bytes and a MIME type
 * that falls back to image/jpeg. `cover_art_json` writes that result straight into the reply text.
 */
#include "library_edit/cover_art.hpp"

#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/mp4coverart.h>
#include <taglib/mpegfile.h>

#include <array>

#include "common/fs.hpp"
#include "common/json/writer.hpp"
#include "main/commands.hpp"
#include "main/library_root.hpp"

namespace audiary::library_edit {
namespace {

constexpr const char* kDefaultMime = "image/jpeg";

// Built from pointer and size, so bytes after a NUL are kept, which image data needs.
std::string bytes_of(const TagLib::ByteVector& v) { return std::string(v.data(), v.size()); }

std::string mime_or_default(const TagLib::String& mime) {
  // The UTF-8 form of the stored type, or image/jpeg when the tag leaves it empty.
  return mime.isEmpty() ? std::string(kDefaultMime) : mime.to8Bit(true);
}

std::optional<CoverArt> from_id3v2(const TagLib::ID3v2::Tag* tag) {
  if (tag == nullptr) return std::nullopt;
  const auto& frames = tag->frameListMap();
  const auto it = frames.find("APIC");
  if (it == frames.end()) return std::nullopt;
  // Frames under the APIC key that are not picture frames are skipped, and the first one that is
  // returns.
  for (const auto* frame : it->second) {
    if (const auto* pic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame))
      return CoverArt{bytes_of(pic->picture()), mime_or_default(pic->mimeType())};
  }
  return std::nullopt;
}

// An APE picture item holds a file name, a NUL, then the image.
std::optional<CoverArt> from_ape(const TagLib::APE::Tag* tag) {
  if (tag == nullptr) return std::nullopt;
  for (const auto& [key, item] : tag->itemListMap()) {
    // The key is upper-cased before the prefix test, so "Cover Art (Front)" matches as well as
    // "COVER ART (FRONT)"; text items are skipped.
    if (item.type() != TagLib::APE::Item::Binary || !key.upper().startsWith("COVER ART")) continue;
    const TagLib::ByteVector data = item.binaryData();
    const int nul = data.find('\0');
    // An item with no NUL is passed over. For data "a.jpg\0<image>" the NUL sits at 5, so the
    // image starts at offset 6.
    if (nul < 0) continue;
    return CoverArt{bytes_of(data.mid(static_cast<unsigned>(nul) + 1)), kDefaultMime};
  }
  return std::nullopt;
}

std::optional<CoverArt> from_flac_pictures(const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
  if (pictures.isEmpty()) return std::nullopt;
  const TagLib::FLAC::Picture* pic = pictures.front();
  return CoverArt{bytes_of(pic->data()), mime_or_default(pic->mimeType())};
}

std::optional<CoverArt> from_xiph(TagLib::Ogg::XiphComment* tag) {
  if (tag == nullptr) return std::nullopt;
  return from_flac_pictures(tag->pictureList());
}

std::optional<CoverArt> from_mp4(const TagLib::MP4::Tag* tag) {
  if (tag == nullptr || !tag->contains("covr")) return std::nullopt;
  const TagLib::MP4::CoverArtList covers = tag->item("covr").toCoverArtList();
  if (covers.isEmpty()) return std::nullopt;
  // Only the first cover counts; JPEG and unrecognised formats keep the default MIME type.
  const TagLib::MP4::CoverArt& cover = covers.front();
  const char* mime = kDefaultMime;
  switch (cover.format()) {
    case TagLib::MP4::CoverArt::PNG:
      mime = "image/png";
      break;
    case TagLib::MP4::CoverArt::BMP:
      mime = "image/bmp";
      break;
    case TagLib::MP4::CoverArt::GIF:
      mime = "image/gif";
      break;
    default:
      break;
  }
  return CoverArt{bytes_of(cover.data()), mime};
}

// The file's primary tag when it is one of type T.
template <class T>
T* primary_as(scan::TaggedFile& file) {
  const auto tag = file.primary_tag(false);
  // Null when the primary tag holds some other tag type.
  const auto* p = std::get_if<T*>(&tag);
  return p != nullptr ? *p : nullptr;
}

}  // namespace

std::optional<CoverArt> first_picture(scan::TaggedFile& file) {
  using T = scan::AudioFileType;
  TagLib::File& f = file.file();
  switch (file.type()) {
    case T::mpeg:
    case T::aac: {
      // The cast relies on mpeg and aac files being opened as TagLib::MPEG::File; the APE tag is
      // read only when ID3v2 gives no picture.
      auto& mpeg = static_cast<TagLib::MPEG::File&>(f);
      if (auto art = from_id3v2(mpeg.ID3v2Tag(false))) return art;
      return from_ape(mpeg.APETag(false));
    }
    case T::wav:
    case T::aiff:
      return from_id3v2(primary_as<TagLib::ID3v2::Tag>(file));
    case T::flac: {
      auto& flac = static_cast<TagLib::FLAC::File&>(f);
      // The FLAC picture blocks win over the Vorbis comment, and the Vorbis comment wins over an
      // ID3v2 tag.
      if (auto art = from_flac_pictures(flac.pictureList())) return art;
      if (auto art = from_xiph(flac.xiphComment(false))) return art;
      return from_id3v2(flac.ID3v2Tag(false));
    }
    case T::ogg_vorbis:
    case T::opus:
      return from_xiph(primary_as<TagLib::Ogg::XiphComment>(file));
    case T::mp4:
      return from_mp4(primary_as<TagLib::MP4::Tag>(file));
  }
  // Reached for a file type the switch does not handle.
  return std::nullopt;
}

std::expected<std::optional<CoverArt>, std::string> get_cover_art(main::AppState& state, std::string_view abs_path) {
  // The lock first: this command answers "library root not set" even for a path that does not exist.
  auto held = main::hold_library_root(state);
  if (!held) return std::unexpected(std::move(held.error()));
  auto canonical = fs::canonicalize(std::filesystem::path{std::string(abs_path)});
  // A path that does not resolve gives no picture rather than an error.
  if (!canonical) return std::optional<CoverArt>{};
  // The resolved path is checked, so a link is judged by where it leads.
  if (!main::path_under_root(*canonical, held->path())) return std::unexpected(std::string(main::kPathNotUnderRoot));
  auto file = scan::read_tagged_file(*canonical);
  if (!file) return std::optional<CoverArt>{};
  return first_picture(*file);
}

std::string cover_art_json(const CoverArt& art) {
  // Up to four characters a byte: written directly rather than through a DOM of half a million numbers.
  static const auto digits = [] {
    std::array<std::string, 256> t;
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = std::to_string(i);
    return t;
  }();
  std::string out;
  // At most three digits and a comma per byte, plus brackets, quotes and a comma. Bytes {0,255,10}
  // with image/png give [[0,255,10],"image/png"].
  out.reserve(art.bytes.size() * 4 + art.mime.size() + 8);
  out += "[[";
  for (std::size_t i = 0; i < art.bytes.size(); ++i) {
    if (i != 0) out += ',';
    out += digits[static_cast<unsigned char>(art.bytes[i])];
  }
  out += "],";
  // If the MIME text cannot be written as a JSON string, image/jpeg is written in its place.
  if (!json::append_json_string(out, art.mime)) json::append_json_string(out, kDefaultMime);
  out += ']';
  return out;
}

void register_cover_art_commands(main::CommandTable& table) {
  // A missing absPath argument and a locked-state or root error become errors, no picture becomes
  // null, and otherwise the prebuilt JSON text is the answer.
  table.add({"get_cover_art", main::Mode::Sync, [](main::CommandContext& ctx) -> main::CommandResult {
               auto path = ctx.args.text("absPath");
               if (!path) return std::unexpected(path.error());
               auto art = get_cover_art(ctx.state, *path);
               if (!art) return std::unexpected(art.error());
               if (!*art) return main::reply_null();
               return cover_art_json(**art);
             }});
}

}  // namespace audiary::library_edit
