// The desktop window as a user runs it (the embedded page and every command), with the benchmark's
// probe script added to each load. The probe's `bench_report` is written to <out> and ends the run;
// everything else is the program's own.
//   page_window_bench <out.json> <probe.js> <data_dir>
// The settings (library root) are read from $XDG_CONFIG_HOME, which the caller prepares. The report
// also gives the time of the last duplicate check in this window's own process, from its invocation
// to its reply value ("windowCheckMs"), the native time the rows on screen can be set against.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/startup.hpp"
#include "common/json/value.hpp"
#include "common/memory.hpp"
#include "host/gtk/run.hpp"
#include "host/gtk/test_seam.hpp"
#include "main/commands.hpp"

namespace {

// Passes the answer on and notes how long the command took to give it.
class TimedReply final : public audiary::host::Reply {
 public:
  TimedReply(std::shared_ptr<audiary::host::Reply> inner, std::atomic<double>& ms)
      : inner_(std::move(inner)), ms_(ms), start_(std::chrono::steady_clock::now()) {}
  void resolve(std::string value_json) override {
    note();
    inner_->resolve(std::move(value_json));
  }
  void reject(std::string value_json) override {
    note();
    inner_->reject(std::move(value_json));
  }

 private:
  void note() { ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count(); }
  std::shared_ptr<audiary::host::Reply> inner_;
  std::atomic<double>& ms_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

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

  audiary::memory::fix_heap_thresholds();  // as the program sets them at start
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto& startup = audiary::app::build_startup();
  static std::atomic<double> check_ms{-1};
  startup.builder.invoke_handler([&startup, out](audiary::host::AppHandle app, audiary::host::Invocation inv) {
    if (inv.command == "find_all_duplicates_with_progress") inv.reply = std::make_shared<TimedReply>(std::move(inv.reply), check_ms);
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
      // The probe's report is an object: the check's time goes in as its first member.
      std::string report = inv.args_json;
      if (check_ms >= 0 && report.size() > 1 && report.front() == '{')
        report.insert(1, "\"windowCheckMs\":" + std::to_string(check_ms.load()) + (report[1] == '}' ? "" : ","));
      std::ofstream(out) << report;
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
