#pragma once
// What the checks that run the real program's window share: their arguments, the settings that point
// the program at the library, and the program's window.
//   <check> <out> <name> <data_dir> <library_dir>
// The settings file lies under <data_dir>/config (XDG_CONFIG_HOME, set before GLib starts).
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/json/value.hpp"

namespace audiary::program_check {

// Added before a check's own page script: the waits it shares. `__check_waits.until` ends as soon as
// `fn` answers something true and answers that; its limit is for a loaded machine, and hitting it fails
// the check with what the page shows.
inline constexpr const char* kProbeWaits = R"js(
globalThis.__check_waits = {
  sleep: (ms) => new Promise((res) => setTimeout(res, ms)),
  async until(what, fn, ms = 120000) {
    const end = Date.now() + ms;
    for (;;) {
      const v = await fn();
      if (v) return v;
      if (Date.now() > end) throw new Error(`no ${what}; the page shows: ${document.body.innerText.slice(0, 300)}`);
      await __check_waits.sleep(20);
    }
  },
};
)js";

struct Args {
  std::filesystem::path out;
  std::string name;
  std::filesystem::path data_dir;
  std::string library;
};

// Reads the arguments and writes the settings; call before the first GLib call, which caches the
// folder. None (after the usage line) when the arguments are short.
inline std::optional<Args> prepare(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <out> <name> <data_dir> <library_dir>\n", argv[0]);
    return std::nullopt;
  }
  Args a{argv[1], argv[2], argv[3], argv[4]};
  const std::filesystem::path config = a.data_dir / "config";
  std::filesystem::create_directories(config / "Audiary");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  json::Value settings = json::Value::object();
  settings["libraryRoot"] = a.library;
  std::ofstream(config / "Audiary" / "settings.json") << settings.dump();
  return a;
}

// The program's one window.
inline GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL &&
        gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WINDOW(l->data);
  g_list_free(all);
  return found;
}

}  // namespace audiary::program_check
