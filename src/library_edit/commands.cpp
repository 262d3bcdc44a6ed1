#include "library_edit/commands.hpp"

#include "library_edit/tag_state.hpp"

namespace audiary::library_edit {

void register_commands(main::CommandTable& table) { register_tag_state_commands(table); }

}  // namespace audiary::library_edit
