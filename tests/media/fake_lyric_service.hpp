#pragma once
// A stand-in for the web lyric service on loopback: it records every request (target and headers)
// and answers each with the next scripted action. Answers close the connection, so every request of
// the client is a connection of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/app.hpp"

namespace audiary::media::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  host::Headers headers;
  std::chrono::steady_clock::time_point at;  // when the head had arrived

  std::string path() const { return target.substr(0, target.find('?')); }
  std::string query() const {
    const auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }
};

// Does what it likes with the connection; `stopped` tells a waiting action to give up.
class Peer {
 public:
  Peer(int fd, const std::function<bool()>& stopped) : fd_(fd), stopped_(stopped) {}
  void send(std::string_view bytes);
  // Waits until the client hangs up, the service stops, or `limit` passes.
  void wait_for_hang_up(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sleeps for `d` unless the service stops first.
  void pause(std::chrono::milliseconds d);

 private:
  int fd_;
  const std::function<bool()>& stopped_;
};
using Action = std::function<void(Peer&)>;

// A whole answer with Content-Length.
Action reply(int status, std::string body, host::Headers headers = {{"Content-Type", "application/json"}});
// A chunked 2xx answer of `total` bytes of JSON-looking filler, sent as fast as the client reads.
Action reply_chunked(std::size_t total);
// The head (and `body` after it) only after `delay`.
Action reply_after(std::chrono::milliseconds delay, std::string body);
// A head announcing `announced` bytes, then `sent` of them, then nothing until the client gives up.
Action stall_body(std::size_t announced, std::size_t sent);
// A redirect to `location` (an absolute URL or a path).
Action redirect(int status, std::string location);
// Closes the connection without a byte.
Action hang_up();

class FakeLyricService {
 public:
  FakeLyricService();
  ~FakeLyricService();
  FakeLyricService(const FakeLyricService&) = delete;
  FakeLyricService& operator=(const FakeLyricService&) = delete;

  // One action per request, in order; a request beyond the script gets 500.
  void script(std::vector<Action> actions);
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  std::vector<SeenRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  bool stopping_ = false;
  std::function<bool()> stopped_;
  mutable std::mutex mutex_;
  std::vector<Action> script_;
  std::size_t next_ = 0;
  std::vector<SeenRequest> seen_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// A port on which nothing listens: connecting is refused.
std::uint16_t refused_port();

// A listener whose accept queue is full and never drained: a new connection never completes.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> queued_;
  std::uint16_t port_ = 0;
};

}  // namespace audiary::media::testing
