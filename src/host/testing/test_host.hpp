#pragma once
// The HTTP test host: the same command handler, state and setup hook as the desktop window, with the
// bridge carried over plain HTTP on 127.0.0.1 so that a headless browser (or a test) can drive the
// page. Tests only; never part of the shipped program.
//
//   GET  / and /index.html   the embedded page, with bridge.js inlined as the first script of its head
//   GET  /<asset>            the other embedded assets
//   POST /invoke             {"cmd":...,"args":{...}} or the raw form {"cmd","callback","error",...};
//                            answers {"ok":true,"value":...} or {"ok":false,"error":...}
//   POST /window             a window control ("minimize", "maximize", ...): recorded, not performed
//   GET  /events             Server-Sent Events: one `data: {"event":name,"payload":...}` per event
//   POST /test/picker        queues the folder picker's next answer (a JSON string, or null)
//   GET  /test/calls         the window-level calls so far, as a JSON array of objects
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"

namespace audiary::host::testing {

struct TestHostOptions {
  std::uint16_t port = 0;  // 0: the system chooses
  // Where the page comes from; empty means the embedded assets.
  std::function<std::optional<Asset>(std::string_view path)> assets;
};

// A running test host. Tests may run it in their own process; run_test_host wraps it for a program.
class TestHost {
 public:
  // Binds, runs the setup hook once on the host's window thread, then serves. Fails with the text
  // of the bind or setup failure.
  static std::expected<std::unique_ptr<TestHost>, std::string> start(const AppBuilder& builder,
                                                                     const AppConfig& config,
                                                                     const TestHostOptions& options);
  virtual ~TestHost() = default;
  // "http://127.0.0.1:{port}/"
  virtual std::string base_url() const = 0;
  virtual AppHandle handle() = 0;
};

// Starts a test host, prints its base URL as the first line of stdout (before the setup hook runs, so
// that nothing the hook prints comes first) and serves until the process is killed. Returns (1) only
// when it cannot listen or setup fails, after printing the reason to stderr.
int run_test_host(const AppBuilder& builder, const AppConfig& config, const TestHostOptions& options);

}  // namespace audiary::host::testing
