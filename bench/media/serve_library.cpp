// Runs the media server over one folder for the side-by-side benchmark: prints the URL of the given
// file, then serves until standard input closes or the time limit passes.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/memory.hpp"
#include "host/testing/fake_app.hpp"
#include "main/app_state.hpp"
#include "media/media_server.hpp"

namespace {

std::string encode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <library root> <file> [seconds]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 600;
  auto* state = new audiary::main::AppState();
  **state->library_root.lock() = std::filesystem::canonical(argv[1]);
  auto* app = new audiary::host::testing::FakeApp(state);
  audiary::main::media_server_running = true;
  audiary::memory::fix_heap_thresholds();  // as the program sets them at start
  auto url = audiary::media::start_media_server(app->handle());
  if (!url) return 1;
  const std::string file = std::filesystem::canonical(argv[2]).string();
  std::printf("%smusic?path=%s\n", url->c_str(), encode(file).c_str());
  std::fflush(stdout);
  // Serving lines for every request would measure the terminal, not the server.
  const int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull >= 0) ::dup2(devnull, STDERR_FILENO);
  std::thread([] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::_Exit(0);
}
