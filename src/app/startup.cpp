#include "app/startup.hpp"

#include <cstdio>

#include "acoustid/command.hpp"
#include "duplicates/commands.hpp"
#include "library_edit/commands.hpp"
#include "library_edit/pending_change.hpp"
#include "library_store/library_store.hpp"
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

// The process ends as soon as the window is gone, without waiting for the background fold: the
// journal of the library in use is folded first, so that library.json alone is current after a
// clean exit (an earlier library's journal is folded at its next load).
void fold_library_on_close(main::AppState& state, const host::WindowEvent& event) {
  if (event.kind != host::WindowEventKind::Destroyed) return;
  auto root = main::library_root_copy(state);
  if (!root) return;
  if (auto folded = library_store::flush_library_file(*root); !folded)
    std::fprintf(stderr, "[ERROR] 缓存保存失败: %s\n", folded.error().c_str());
}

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
  b.on_window_event([state = startup->state](const host::WindowRef&, const host::WindowEvent& event) {
    fold_library_on_close(*state, event);
  });
  b.invoke_handler([state = startup->state, table = startup->table](host::AppHandle app, host::Invocation inv) {
    main::dispatch_invoke(*table, *state, app, std::move(inv));
  });
  b.register_uri_scheme("music", &media::handle_music_scheme_request);
  return *startup;
}

}  // namespace audiary::app
