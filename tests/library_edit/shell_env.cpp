/*
 * Builds one throwaway desktop environment per test process for commands that open links, mail or
 * folders. It makes a temporary tree under the build directory, registers a shell script as the
 * only handler for http, https, mailto and directories, and points the XDG variables only there,
 * with display and session-bus variables removed. shell_env makes this once, removes the tree at
 * exit and can start a private D-Bus session bus. Each handler run leaves a file of NUL-separated
 * arguments in the calls folder, and handler_calls waits for these files and reads them back.
 */
#include "shell_env.hpp"

#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace audiary::library_edit::testing {
namespace {

namespace stdfs = std::filesystem;

// mkdtemp replaces the six X's in place with a unique suffix and creates the directory. A failure
// throws.
stdfs::path make_dir(const stdfs::path& parent, const std::string& prefix) {
  std::string tmpl = (parent / (prefix + "-XXXXXX")).native();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Creates any missing parent folders; binary mode writes the text byte for byte.
void write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

constexpr const char* kHandler = "audiary-test-handler.desktop";

ShellEnv make_env() {
  const stdfs::path top = make_dir(AUDIARY_BINARY_DIR, "shell-env");
  // home is the data folder, later set as XDG_DATA_HOME, so the handler's desktop entry is found
  // there.
  ShellEnv env{top / "data", top / "calls", top / "scratch"};
  for (const auto& d : {env.home, env.calls, env.scratch, top / "config", top / "dirs", top / "runtime"})
    stdfs::create_directories(d);
  ::chmod((top / "runtime").c_str(), 0700);

  // Records its arguments, NUL-separated, in a file of its own, renamed into place when complete.
  const stdfs::path script = top / "handler.sh";
  // $$ gives each run its own file. Writing to a .tmp name and then renaming means a reader that
  // skips .tmp names only ever sees complete records.
  write(script, "#!/bin/sh\nout=\"" + env.calls.native() + "/call-$$\"\n"
                "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\n");
  ::chmod(script.c_str(), 0755);
  // %u passes the opened URI or path to the script as one argument.
  write(env.home / "applications" / kHandler,
        "[Desktop Entry]\nType=Application\nName=Test handler\nNoDisplay=true\nExec=" + script.native() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;\n");
  // This list in XDG_CONFIG_HOME makes the test handler the default for each of the four types.
  write(top / "config" / "mimeapps.list",
        std::string("[Default Applications]\n") + "x-scheme-handler/http=" + kHandler + "\nx-scheme-handler/https=" +
            kHandler + "\nx-scheme-handler/mailto=" + kHandler + "\ninode/directory=" + kHandler + "\n");

  ::setenv("XDG_DATA_HOME", env.home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (top / "config").c_str(), 1);
  // No system-wide handler may answer: a real browser or file manager must never start.
  ::setenv("XDG_DATA_DIRS", (top / "dirs").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (top / "dirs").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (top / "runtime").c_str(), 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // The variables are set for the whole process, so every later GIO lookup and child process sees
  // only this environment.
  return env;
}

// The daemon is stopped when the process exits: one that ends at once (a listing of the tests) can
// outrun GLib's watcher, and the daemon would then live on, holding the output pipe that CTest's test
// discovery waits on. The process's own connection is not waited for.
void start_session_bus() {
  // A function-local static, so the bus comes up once per process, on the first call that asks for
  // it.
  static GTestDBus* bus = [] {
    GTestDBus* b = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(b);
    return b;
  }();
  // The static initializer registers the stop exactly once, however often a bus is requested.
  static const bool stop_at_exit = (std::atexit([] { g_test_dbus_stop(bus); }), true);
  (void)stop_at_exit;
}

// Set by the first shell_env call; handler_calls dereferences it, so shell_env must run first.
ShellEnv* current = nullptr;

}  // namespace

ShellEnv& shell_env(bool session_bus) {
  // Made on the first call; later calls return the same environment.
  static ShellEnv env = make_env();
  if (current == nullptr) {
    current = &env;
    std::atexit([] {
      std::error_code ec;
      // home's parent is the whole temporary tree. The error_code overload keeps a failed removal
      // from throwing at exit.
      stdfs::remove_all(current->home.parent_path(), ec);
    });
  }
  if (session_bus) start_session_bus();
  return env;
}

// Polls every 20 ms until at least n complete call files exist or 20 seconds have passed, then
// returns whatever is there, possibly fewer than n.
std::vector<std::vector<std::string>> handler_calls(std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<stdfs::path> files;
  for (;;) {
    files.clear();
    for (const auto& e : stdfs::directory_iterator(current->calls))
      if (!e.path().native().ends_with(".tmp")) files.push_back(e.path());
    if (files.size() >= n || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ordered by write time so the calls come back oldest first; std::sort leaves files with equal
  // times in no set order.
  std::sort(files.begin(), files.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return stdfs::last_write_time(a) < stdfs::last_write_time(b);
  });
  std::vector<std::vector<std::string>> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> args;
    std::size_t start = 0;
    // Each argument ends at a NUL, which the script writes after every argument; a run with no
    // arguments gives an empty list.
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\0') {
        args.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    out.push_back(std::move(args));
  }
  return out;
}

}  // namespace audiary::library_edit::testing
