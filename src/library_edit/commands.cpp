/*
 * Gathers the library editing module's six command groups into one call, each group adding its own
 * commands to the same table in the order listed here.
 */
#include "library_edit/commands.hpp"

#include "library_edit/cover_art.hpp"
#include "library_edit/file_commands.hpp"
#include "library_edit/metadata_edit.hpp"
#include "library_edit/move_track.hpp"
#include "library_edit/playlist.hpp"
#include "library_edit/tag_state.hpp"

namespace audiary::library_edit {

void register_commands(main::CommandTable& table) {
  register_tag_state_commands(table);
  register_metadata_commands(table);
  register_move_commands(table);
  register_file_commands(table);
  register_cover_art_commands(table);
  register_playlist_commands(table);
}

}  // namespace audiary::library_edit
