// A test host with a table of two fake commands, for the test of the host as a process.
#include <cstdio>
#include <string>

#include "host/gtk/bridge_protocol.hpp"
#include "host/testing/test_host.hpp"

int main() {
  using namespace audiary;
  host::AppBuilder builder;
  // Diagnostics of the setup (the media server prints some) must not come before the base URL.
  builder.setup([](host::AppHandle) -> std::expected<void, std::string> {
    std::printf("setup ran\n");
    std::fflush(stdout);
    return {};
  });
  builder.invoke_handler([](host::AppHandle, host::Invocation inv) {
    if (inv.command == "echo")
      inv.reply->resolve(host::bridge::canonical_json(inv.args_json).value_or("null"));
    else if (inv.command == "fail")
      inv.reply->reject(R"("fake failure")");
    else
      inv.reply->reject(host::bridge::json_string("command " + inv.command + " not found"));
  });
  host::testing::TestHostOptions options;
  options.assets = [](std::string_view path) -> std::optional<host::Asset> {
    if (path == "/index.html")
      return host::Asset{"<!doctype html><html><head></head><body></body></html>",
                         "text/html; charset=utf-8"};
    return std::nullopt;
  };
  return host::testing::run_test_host(builder, host::AppConfig{}, options);
}
