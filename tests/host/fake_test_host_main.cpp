// A test host with a table of two fake commands, for the test of the host as a process.
#include <string>

#include "host/gtk/bridge_protocol.hpp"
#include "host/testing/test_host.hpp"

int main() {
  using namespace audiary;
  host::AppBuilder builder;
  builder.invoke_handler([](host::AppHandle, host::Invocation inv) {
    if (inv.command == "echo")
      inv.reply->resolve(json::to_compact(inv.args).value_or("null"));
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
