// The desktop window as a user runs it (the embedded page and every command), with the benchmark's
// probe script added to each load. The probe's `bench_report` is written to <out> and ends the run;
// everything else is the program's own.
//   page_window_bench <out.json> <probe.js> <data_dir>
// The settings (library root) are read from $XDG_CONFIG_HOME, which the caller prepares.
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
#include "main/commands.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <out.json> <probe.js> <data_dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::ifstream probe_file(argv[2], std::ios::binary);
  if (!probe_file) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  std::ostringstream probe;
  probe << probe_file.rdbuf();
  audiary::host::test_seam::add_user_script(probe.str());

  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto& startup = audiary::app::build_startup();
  startup.builder.invoke_handler([&startup, out](audiary::host::AppHandle app, audiary::host::Invocation inv) {
    if (inv.command == "bench_blob") {
      // A JSON array of ASCII strings of about the given size: below the streamed size it travels as
      // a message reply, above it through the page's scheme, so the two channels can be set side by side.
      auto args = audiary::json::parse_value(inv.args_json);
      const std::size_t bytes = args ? args->value("bytes", std::size_t{0}) : 0;
      std::string out = "[";
      for (std::size_t i = 0; out.size() < bytes; ++i) {
        if (i != 0) out += ',';
        out += "\"\\u66f2\\u76ee " + std::to_string(i) + " Track\"";
      }
      out += ']';
      inv.reply->resolve(std::move(out));
      return;
    }
    if (inv.command == "bench_report") {
      std::ofstream(out) << inv.args_json;
      inv.reply->resolve("null");
      return;
    }
    audiary::main::dispatch_invoke(*startup.table, *startup.state, app, std::move(inv));
  });
  audiary::host::RunOptions options;
  options.data_dir = argv[3];
  std::string failure = audiary::host::run_app(startup.builder, audiary::host::AppConfig{}, options);
  std::fprintf(stderr, "run_app failed: %s\n", failure.c_str());
  return 2;
}
