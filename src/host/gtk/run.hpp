#pragma once
// The desktop shell over GTK 3 and WebKitGTK: one undecorated window showing the embedded page at
// app://localhost, the script bridge, custom URI schemes and window events.
#include <string>

#include "host/app.hpp"

namespace audiary::host {

struct RunOptions {
  // The application data folder; the web view keeps its local storage and caches below it.
  std::string data_dir;
};

// Builds the application, opens its window, runs the setup hook, then runs the event loop. When the
// loop ends (the window is gone) the process exits at once without running static destructors.
// Returns only when building or setup fails, with the failure's text.
std::string run_app(const AppBuilder& builder, const AppConfig& config, const RunOptions& options);

}  // namespace audiary::host
