#pragma once
// Start-up shared by the program and the test host: the managed state, the hooks, the command table
// and the schemes, in the order the program installs them.
#include "host/app.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "media/lyric_search.hpp"

namespace audiary::app {

struct Startup {
  main::AppState* state;
  main::CommandTable* table;
  host::AppBuilder builder;
};

// What differs between the program and the test host: the program always runs with the defaults.
struct StartupOptions {
  media::LyricService lyric_service;
};

// Every subsystem's commands.
void register_all_commands(main::CommandTable& table, const StartupOptions& options = {});

// Steps 1 to 7 of the start-up; the state and the table live on the heap for the whole run and are
// never destroyed (other threads may still use them when the window is gone).
Startup& build_startup(const StartupOptions& options = {});

}  // namespace audiary::app
