#include "app/startup.hpp"

#include "acoustid/command.hpp"
#include "duplicates/commands.hpp"
#include "library_edit/commands.hpp"
#include "library_edit/pending_change.hpp"
#include "main/library_root.hpp"
#include "main/shell.hpp"
#include "media/commands.hpp"
#include "media/media_server.hpp"
#include "media/music_scheme.hpp"
#include "scan/scan.hpp"

namespace audiary::app {

void register_all_commands(main::CommandTable& table, const StartupOptions& options) {
  main::register_commands(table);
  acoustid::register_commands(table);
  scan::register_commands(table);
  library_edit::register_commands(table);
  duplicates::register_commands(table);
  media::register_commands(table, options.lyric_service);
}

namespace {

std::expected<void, std::string> setup_app(host::AppHandle app) {
  // The server reports its own failure on stderr; the run goes on without it and the page falls
  // back to the music scheme.
  (void)media::start_media_server(app);
  return {};
}

}  // namespace

Startup& build_startup(const StartupOptions& options) {
  auto* startup = new Startup{new main::AppState(), new main::CommandTable(), host::AppBuilder()};
  register_all_commands(*startup->table, options);
  // Before the page's first command reads a library, what a killed command of an earlier run left
  // noted there is settled.
  main::add_library_open_step(&library_edit::settle_pending_changes);
  auto& b = startup->builder;
  b.manage(*startup->state);
  b.setup(&setup_app);
  main::media_server_running.store(true);
  b.on_window_event(&main::handle_window_event);
  b.invoke_handler([state = startup->state, table = startup->table](host::AppHandle app, host::Invocation inv) {
    main::dispatch_invoke(*table, *state, app, std::move(inv));
  });
  b.register_uri_scheme("music", &media::handle_music_scheme_request);
  return *startup;
}

}  // namespace audiary::app
