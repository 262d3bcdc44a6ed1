#pragma once
// Running a window check program (a real web view) from a window test, and reading what it found.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json/value.hpp"

extern char** environ;

namespace audiary::window_run {

namespace stdfs = std::filesystem;
using audiary::json::Value;

inline const stdfs::path kArtifacts = stdfs::path(AUDIARY_BINARY_DIR) / "test-artifacts";

// Runs a check program to its end (killed after a generous limit) and answers its exit status.
// `locale`, when given, is the run's LANG, with every other locale variable removed.
inline int run_check(const char* check, const std::vector<std::string>& args, const stdfs::path& log,
                     const char* locale = nullptr) {
  std::vector<std::string> argv;
  if (std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0') {
    argv = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1600x1000x24"};
  }
  argv.push_back(check);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  // Test environment only: under Xvfb the DMA-BUF renderer's frames never reach the X window (the
  // screenshot stays black), the shared-memory path does.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (locale && (entry.starts_with("LANG=") || entry.starts_with("LANGUAGE=") || entry.starts_with("LC_"))) continue;
    env.emplace_back(entry);
  }
  if (locale) env.emplace_back(std::string("LANG=") + locale);
  env.emplace_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // so that a hung run is killed whole
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;

  // A whole program run with a web view: on a loaded machine one took close to two minutes. Two runs
  // of a test still fit in CTest's ten.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

inline Value read_findings(const stdfs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto v = audiary::json::parse_value(text.str());
  return v ? *v : Value();
}

inline std::string slurp(const stdfs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The audio clips of the fixtures, copied into a library folder that is made if missing.
inline const stdfs::path kClips = stdfs::path(AUDIARY_SOURCE_DIR) / "tests" / "fixtures" / "audio";
inline void copy_clips(const stdfs::path& library, const std::vector<std::string>& clips) {
  stdfs::create_directories(library);
  for (const auto& c : clips) stdfs::copy_file(kClips / c, library / c);
}

// A check of the real program on a library: `check` runs with the artifacts folder, the run's name, a
// data folder of its own and the library (then `extra`); the answer holds its exit status, what it
// wrote in <artifacts>/<name>.json (none when it wrote nothing) and its log, for the failure messages.
struct LibraryRun {
  int rc = 0;
  Value findings;
  std::string log;
};
inline LibraryRun run_library_check(const char* check, const std::string& name, const stdfs::path& data,
                                    const stdfs::path& library, const std::vector<std::string>& extra = {}) {
  stdfs::create_directories(kArtifacts);
  const stdfs::path log = kArtifacts / (name + ".log");
  stdfs::remove(kArtifacts / (name + ".json"));
  std::vector<std::string> args{kArtifacts.string(), name, data.string(), library.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  LibraryRun run;
  run.rc = run_check(check, args, log);
  run.findings = read_findings(kArtifacts / (name + ".json"));
  run.log = slurp(log);
  return run;
}

}  // namespace audiary::window_run
