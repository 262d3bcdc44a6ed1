#pragma once
// Writing the title, artist and album into an audio file's own tag, and the repair of MP3 files whose
// ID3v2 tag is followed by a long run of zero bytes.
#include <taglib/tag.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "scan/tags/tag_formats.hpp"

namespace audiary::library_edit {

// New texts for the three items; none leaves that item as it is.
struct TagEdits {
  std::optional<std::string> title, artist, album;
};

enum class EditedItem { title, artist, album };

// None leaves the item alone. Otherwise the text is trimmed of Unicode white space, its control
// characters other than tab, line feed and carriage return become spaces (tag_text_as_written), and
// it replaces every value of the item; an empty text removes the item.
void apply_tag_text_field(TagLib::Tag& tag, EditedItem item, const std::optional<std::string>& text);
std::string tag_text_as_written(std::string_view text);

// Saves the edits into the primary tag of `file` (opened read-write from `path`), keeping every other
// tag of the file byte for byte. An MPEG file whose frames cannot be found gets the zero-gap repair and
// a second save on the file reopened from `path`. Every TagLib file is closed when this returns.
// A tag that fits the old one's space is written into the file; one that does not takes a whole new
// file, written beside it and renamed over it, so a kill at any moment leaves the old file or the new.
// Each temporary file beside it (this write's, the repair's) is told to `name_temp` as it is made,
// so that the command's note can name it. Error: "save tag failed: {}".
std::expected<void, std::string> write_track_tags(scan::TaggedFile file, const std::filesystem::path& path,
                                                  const TagEdits& edits, const scan::TempNamer& name_temp = {});

// The retry rule of write_track_tags on its own: `save(false)`, then, only for an MPEG file whose save
// failed with the unknown-format text, strip_id3_zero_gap (its temporary told to `name_temp`) and
// `save(true)`.
std::expected<void, std::string> save_with_mpeg_repair(
    scan::AudioFileType type, const std::filesystem::path& path,
    const std::function<std::expected<void, std::string>(bool second)>& save, const scan::TempNamer& name_temp = {});

// Removes a run of more than 1,024 zero bytes between the ID3v2 tag and the first MPEG frame sync
// (looked for within 256 KiB of the tag's end), through a temporary copy in the same folder that is
// renamed over the original; the copy is told to `name_temp` as soon as it exists. Until the folder
// is synced the original stays under a backup name too, a hard link, so the file never leaves its
// own name. Best effort: on any failure the file stays as it was, and nothing is reported. A backup
// that a killed repair left as a link of the file goes at the file's next repair.
void strip_id3_zero_gap(const std::filesystem::path& path, const scan::TempNamer& name_temp = {});

// The ID3v2 header at the start of a file: the end of the tag (header plus declared size), or none
// when the ten bytes are not an ID3v2 header.
std::optional<std::uint64_t> id3v2_tag_end(const unsigned char (&header)[10]);

namespace tag_write_testing {
enum class RepairStep {
  open,
  read_header,
  search,
  create_temp,
  copy_head,
  copy_tail,
  sync_temp,
  rename_to_backup,
  link_backup,  // answering true refuses the backup's hard link, as a file system without them does
  replace,
  sync_folder,
  delete_backup,
};
// Asked before each step of the repair; answering true makes the step fail as an I/O error would. Set
// it only while no repair runs.
extern std::function<bool(RepairStep)> fail_step;
}  // namespace tag_write_testing

}  // namespace audiary::library_edit
