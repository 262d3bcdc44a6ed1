#pragma once
// `get_cover_art`: the first picture embedded in a track's tags, with its MIME type.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "main/app_state.hpp"
#include "scan/tags/tag_formats.hpp"

namespace audiary::main {
class CommandTable;
}

namespace audiary::library_edit {

struct CoverArt {
  std::string bytes;
  std::string mime;  // "image/jpeg" when the tag stores none
};

// The first picture of the file, tags taken in this order, and within a tag the pictures in the order
// they are stored, whatever their picture type:
//   mp3, aac   the ID3v2 tag's APIC frames, then the APE tag's binary "Cover Art (...)" items (APE
//              keeps no order among its items: they come by key, so "Cover Art (Back)" comes first)
//   wav, aiff  the ID3v2 tag's APIC frames
//   flac       the FLAC picture blocks, then pictures inside the Vorbis comment, then an ID3v2 tag's
//   ogg, opus  the Vorbis comment's pictures (METADATA_BLOCK_PICTURE, then the older COVERART)
//   m4a        the `covr` item, its MIME type taken from the image format it records
std::optional<CoverArt> first_picture(scan::TaggedFile& file);

// None when the path does not canonicalise, the tags cannot be read or hold no picture. Errors:
// "state poisoned", "library root not set", "path not under library root".
std::expected<std::optional<CoverArt>, std::string> get_cover_art(main::AppState& state, std::string_view abs_path);

// The answer's JSON: [[bytes as integers 0..255], "mime"].
std::string cover_art_json(const CoverArt& art);

void register_cover_art_commands(main::CommandTable& table);

}  // namespace audiary::library_edit
