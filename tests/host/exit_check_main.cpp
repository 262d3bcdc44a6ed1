// The real program's window over a library, with the library file's background fold held back: a
// script added to the page scans the library and retitles a track through the page's bridge, so that
// the change lies in the journal only; it reports what library.json and the journal hold then to
// <out>/<name>.json and closes the window as the page's close button does. What the files hold once
// the program has ended is the window test's to read.
//   exit_check <out> <name> <data_dir> <library_dir>   (see program_check.hpp)
#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/startup.hpp"
#include "common/json/value.hpp"
#include "host/gtk/run.hpp"
#include "host/gtk/test_seam.hpp"
#include "library_store/library_store.hpp"
#include "main/commands.hpp"
#include "program_check.hpp"

namespace {

using audiary::json::Value;

const char* const kProbe = R"js(
(async () => {
  const h = window.__AUDIARY__;
  const r = {};
  try {
    const root = await h.invoke('library_dir');
    const scanned = await h.invoke('scan_library_v2_command', { libraryRoot: root });
    const track = scanned.tracks.find((t) => t.name === 'mp3_cbr.mp3');
    if (!track) throw new Error(`no mp3 track in ${JSON.stringify(scanned.tracks.map((t) => t.name))}`);
    const edited = await h.invoke('update_track_metadata', { absPath: track.absPath, title: 'Title Before Closing' });
    r.editedTitle = edited.title;
    r.beforeClose = await h.invoke('data_files');
  } catch (e) {
    r.error = `${e} ${(e && e.stack) || ''}`;
  }
  await h.invoke('report', r);
  await h.close();
})().catch((e) =>
  window.__AUDIARY__.invoke('report', { error: `${e} ${(e && e.stack) || ''}` }).then(() => window.__AUDIARY__.close()),
);
)js";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = audiary::program_check::prepare(argc, argv);
  if (!args) return 2;
  const auto& [out, name, data_dir, library] = *args;

  // Only the close folds the journal in this run.
  audiary::library_store::for_tests::set_quiet_ms(0);
  audiary::host::test_seam::add_user_script(kProbe);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto& startup = audiary::app::build_startup();
  const std::filesystem::path data = std::filesystem::path(library) / "_data";
  startup.builder.invoke_handler(
      [&startup, out, name, library, data](audiary::host::AppHandle app, audiary::host::Invocation inv) {
        const std::string& c = inv.command;
        if (c == "library_dir") {
          inv.reply->resolve(Value(library).dump());
        } else if (c == "data_files") {
          Value files = Value::object();
          files["library.json"] = slurp(data / "library.json");
          files["journal"] = std::filesystem::exists(data / "library.journal");
          inv.reply->resolve(files.dump());
        } else if (c == "report") {
          auto page = audiary::json::parse_value(inv.args_json);
          std::ofstream(out / (name + ".json")) << (page ? page->dump(2) : std::string("{}"));
          inv.reply->resolve("null");
        } else {
          audiary::main::dispatch_invoke(*startup.table, *startup.state, app, std::move(inv));
        }
      });
  audiary::host::RunOptions options;
  options.data_dir = (data_dir / "app").string();
  std::string failure = audiary::host::run_app(startup.builder, audiary::host::AppConfig{}, options);
  std::fprintf(stderr, "run_app failed: %s\n", failure.c_str());
  return 2;
}
