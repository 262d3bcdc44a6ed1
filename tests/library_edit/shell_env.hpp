#pragma once
// The desktop around the shell tests, made before the first GLib call of the test process (GLib
// caches the XDG folders and the session bus): XDG folders of its own in the build tree (so the trash
// is on the library's file system, never a tmpfs), a fake default handler for web links and folders
// that records how it was started, and optionally a private session bus.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace audiary::library_edit::testing {

struct ShellEnv {
  std::filesystem::path home;      // XDG_DATA_HOME; the trash is home/Trash
  std::filesystem::path calls;     // one file per start of the fake handler
  std::filesystem::path scratch;   // a folder on the same file system for libraries
};

// With `session_bus`, a private dbus-daemon answers on DBUS_SESSION_BUS_ADDRESS; without, there is
// no bus at all (no address, no display, no runtime folder socket).
ShellEnv& shell_env(bool session_bus);

// The argument lists of the fake handler's starts, once `n` of them have happened (waits up to 20 s,
// then answers what there is).
std::vector<std::vector<std::string>> handler_calls(std::size_t n);

}  // namespace audiary::library_edit::testing
