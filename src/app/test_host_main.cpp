// The test host: the program's own state, commands and start-up behind an HTTP transport, for the
// page's end-to-end tests. Built with the tests only.
//
//   audiary_test_host [--lyric-service=URL]
//
// --lyric-service points `search_lyrics` at another lyric service (a stand-in the test starts on
// loopback, e.g. http://127.0.0.1:PORT); the program itself always asks the real one.
#include <curl/curl.h>

#include <cstdio>
#include <string_view>

#include "app/startup.hpp"
#include "common/memory.hpp"
#include "host/testing/test_host.hpp"

int main(int argc, char** argv) {
  audiary::app::StartupOptions startup_options;
  constexpr std::string_view kLyricService = "--lyric-service=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kLyricService)) {
      startup_options.lyric_service.address = std::string(arg.substr(kLyricService.size()));
      if (auto ok = audiary::media::lyric_service_protocol(startup_options.lyric_service.address); !ok) {
        std::fprintf(stderr, "[ERROR] test host: %s\n", ok.error().c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--lyric-service=URL]\n", argv[0]);
      return 2;
    }
  }
  // Before any thread exists: libcurl's global set-up is not safe to race with.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // As the program sets them (app/main.cpp).
  audiary::memory::fix_heap_thresholds();
  auto& startup = audiary::app::build_startup(startup_options);
  audiary::host::AppConfig config;
  audiary::host::testing::TestHostOptions options;
  return audiary::host::testing::run_test_host(startup.builder, config, options);
}
