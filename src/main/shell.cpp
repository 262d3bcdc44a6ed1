/*
 * Adds the settings and library-root commands to the command table, and stops the media server's
 * loop once the window is destroyed.
 */
#include "main/shell.hpp"

#include "main/library_root.hpp"
#include "main/settings.hpp"

namespace audiary::main {

void register_commands(CommandTable& table) {
  register_settings_commands(table);
  register_library_root_commands(table);
}

void handle_window_event(const host::WindowRef&, const host::WindowEvent& event) {
  if (event.kind == host::WindowEventKind::Destroyed) media_server_running.store(false);
}

}  // namespace audiary::main
