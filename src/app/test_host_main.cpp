// The test host: the program's own state, commands and start-up behind an HTTP transport, for the
// page's end-to-end tests. Built with the tests only.
#include "host/testing/test_host.hpp"
#include "app/startup.hpp"

int main() {
  auto& startup = audiary::app::build_startup();
  audiary::host::AppConfig config;
  audiary::host::testing::TestHostOptions options;
  return audiary::host::testing::run_test_host(startup.builder, config, options);
}
