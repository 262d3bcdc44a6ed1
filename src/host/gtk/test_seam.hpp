#pragma once
// Test-only hooks of the desktop shell. They exist only in the audiary_host_seamed library, which
// tests link in place of audiary_host; the shipped program has none of them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"

namespace audiary::host::test_seam {

// Serves app://localhost from `source` instead of the embedded assets.
void set_asset_source(std::function<std::optional<Asset>(std::string_view path)> source);
// A script injected into the top frame at document end, after bridge.js (a check script).
void add_user_script(std::string source);
// Called with every window control the page asks for ("minimize", "startDragging", ...), on the
// window thread, before it is carried out.
void set_window_control_observer(std::function<void(std::string_view action)> observer);

}  // namespace audiary::host::test_seam
