// The program's entry point: builds the application and runs it until the window is gone.
#include <curl/curl.h>

#include <cstdio>

#include "host/gtk/run.hpp"
#include "app/startup.hpp"
#include "common/memory.hpp"
#include "main/settings.hpp"

int main() {
  // Before any thread exists: libcurl's global set-up is not safe to race with.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The heap's thresholds are the whole process's, so they are set here, once: every reply body of
  // the media server has a 256 KiB buffer of its own, which fixed thresholds keep in the heap, and
  // the threads of a scan or a duplicate check no longer wait on one another to grow their heaps.
  audiary::memory::fix_heap_thresholds();
  auto& startup = audiary::app::build_startup();
  audiary::host::AppConfig config;
  audiary::host::RunOptions options;
  options.data_dir = audiary::main::resolve_app_data_dir().string();
  std::string failure = audiary::host::run_app(startup.builder, config, options);
  std::fprintf(stderr, "[ERROR] running the application failed: %s\n", failure.c_str());
  return 1;
}
