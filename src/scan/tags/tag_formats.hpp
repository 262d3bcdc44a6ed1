#pragma once
// Which audio file types we read tags from, and which one tag of each counts. The tag reader and the
// tag writer both go through this table, so an edit is always read back from the tag it was written
// to. The type comes from the file-name extension alone; content sniffing (TagLib::FileRef) is never
// used.
#include <taglib/id3v2tag.h>
#include <taglib/mp4tag.h>
#include <taglib/tfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tstring.h>
#include <taglib/xiphcomment.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "scan/tags/deferred_stream.hpp"

namespace audiary::scan {

enum class AudioFileType { mpeg, aac, wav, aiff, flac, ogg_vorbis, opus, mp4 };
enum class TagFormat { id3v2, xiph_comment, mp4_items };

// The type named by the extension (ASCII letters compared without case): mp3, aac (ADTS), wav,
// aiff, flac, ogg (Vorbis), opus, m4a. None for any other extension or none at all.
std::optional<AudioFileType> audio_file_type_from_path(const std::filesystem::path& path);
TagFormat primary_tag_format(AudioFileType type);

// The file's tag of its type's primary format; monostate when the file has none.
using PrimaryTag = std::variant<std::monostate, TagLib::ID3v2::Tag*, TagLib::Ogg::XiphComment*, TagLib::MP4::Tag*>;

// What the tag reader says about a file whose type no extension names.
inline constexpr std::string_view unknown_format_text = "No format could be determined from the provided file";

// read_write: TagLib's saves go to memory (deferred_writes) and reach the file only by its commit.
enum class TagFileAccess { read_only, read_write };

// An audio file opened with the TagLib class of its type. Not copyable; the TagLib objects keep
// pointers into each other.
class TaggedFile {
 public:
  TaggedFile(AudioFileType type, std::unique_ptr<TagLib::IOStream> stream, std::unique_ptr<TagLib::File> file);
  TaggedFile(TaggedFile&&) noexcept;
  TaggedFile& operator=(TaggedFile&&) noexcept;
  ~TaggedFile();

  AudioFileType type() const { return type_; }
  TagLib::File& file() { return *file_; }
  // Of a file opened read-write: what a save changed, not yet in the file.
  DeferredWriteStream* deferred_writes() { return dynamic_cast<DeferredWriteStream*>(stream_.get()); }

  // With `create`, a file without a primary tag gets an empty one (to be filled and saved);
  // without it such a file gives monostate. Other tags in the file (ID3v1, APE, RIFF INFO) are
  // never looked at.
  PrimaryTag primary_tag(bool create = false);

 private:
  AudioFileType type_;
  std::unique_ptr<TagLib::IOStream> stream_;  // outlives file_, which reads through it
  std::unique_ptr<TagLib::File> file_;
};

// Opens and parses the file's tags with the type taken from its extension. Fails with
// unknown_format_text for an extension of no known type, with the system's message for a file that
// cannot be opened or is not a regular file (checked without blocking), and with a short text when
// the content does not parse as that type.
std::expected<TaggedFile, std::string> read_tagged_file(const std::filesystem::path& path,
                                                        TagFileAccess access = TagFileAccess::read_only,
                                                        bool read_audio_properties = false);

// The same, telling why it failed: the tag editor reports a file it could not open apart from one
// whose tags it could not read.
enum class TagFileFailure { unknown_format, open, parse };
struct TagFileError {
  TagFileFailure kind;
  std::string text;  // as read_tagged_file words it
};
std::expected<TaggedFile, TagFileError> open_tagged_file(const std::filesystem::path& path,
                                                         TagFileAccess access = TagFileAccess::read_only,
                                                         bool read_audio_properties = false);

// Whether TagLib's MPEG reader would find an ID3v2 tag in this file: one at its start, or one after
// leading bytes that come before the first valid MPEG frame. The same answer, found at the speed of
// memory: to TagLib an ADTS stream is a file of MPEG audio without a single valid frame, so it reads
// every byte of it, checking frame headers as it goes, before it concludes there is no tag. A file
// that cannot be opened answers true, leaving the failure to the tag reader.
bool mpeg_reader_finds_id3v2(const std::filesystem::path& path);

// Items by their generic meaning.
enum class TagItem {
  track_title,
  subtitle,
  content_group,
  track_artist,
  album_artist,
  performer,
  composer,
  writer,
  lyricist,
  original_artist,
  album_title,
  original_album_title,
};

// Where an item lives in each format; nullptr where the format has no such item. Vorbis comment
// field names are listed in order of preference.
struct TagItemKeys {
  const char* id3v2_frame;
  const char* xiph_fields[2];
  const char* mp4_atom;  // as TagLib names it: "\251nam", or "----:com.apple.iTunes:NAME" for freeform
};
const TagItemKeys& tag_item_keys(TagItem item);

// The text of the tag's first item of that meaning; nothing when the tag has no such item or that
// first item holds no text (a later item of the same meaning is not looked at). Of a multi-valued
// item only the first value counts; of several Vorbis field names only the first one present.
std::optional<std::string> tag_get_text(const PrimaryTag& tag, TagItem item);

// TagLib keeps text as UTF-16 code units: surrogate pairs are joined, a lone surrogate becomes
// U+FFFD, so no text is lost to one bad unit.
std::string taglib_string_to_utf8(const TagLib::String& s);

}  // namespace audiary::scan
