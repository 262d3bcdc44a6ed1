#pragma once
// The application shell's own commands and hooks.
#include "host/app.hpp"
#include "main/commands.hpp"

namespace audiary::main {

// load_settings, save_settings, pick_library_dir.
void register_commands(CommandTable& table);

// The window-event hook: the destroyed event stops the media server's loop; nothing else is touched.
void handle_window_event(const host::WindowRef& window, const host::WindowEvent& event);

}  // namespace audiary::main
