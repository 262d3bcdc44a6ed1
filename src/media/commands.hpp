#pragma once
// The media subsystem's commands: `media_base_url`.
#include "main/commands.hpp"

namespace audiary::media {

void register_commands(main::CommandTable& table);

}  // namespace audiary::media
