#include "media/fake_lyric_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace audiary::media::testing {
namespace {

std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int loopback_listener(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  return fd;
}

std::string head(int status, const host::Headers& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out;
}

// Reads the request head; false when the client sent none.
bool read_head(int fd, SeenRequest& seen) {
  std::string buffer;
  while (buffer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer.append(buf, static_cast<std::size_t>(n));
  }
  seen.at = std::chrono::steady_clock::now();
  const std::string text = buffer.substr(0, buffer.find("\r\n\r\n"));
  const auto line_end = text.find("\r\n");
  const std::string line = text.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  seen.method = line.substr(0, sp1);
  seen.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end;
  while (pos != std::string::npos && pos < text.size()) {
    const auto next = text.find("\r\n", pos + 2);
    const std::string h = text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = h.find(':');
    if (colon != std::string::npos) {
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      seen.headers.emplace_back(h.substr(0, colon), value);
    }
    pos = next;
  }
  return true;
}

}  // namespace

void Peer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) {
      if (stopped_()) return;
      continue;
    }
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Peer::wait_for_hang_up(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!stopped_() && std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char c;
      if (::recv(fd_, &c, 1, 0) <= 0) return;
    }
  }
}

void Peer::pause(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!stopped_() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Action reply(int status, std::string body, host::Headers headers) {
  return [=](Peer& peer) {
    peer.send(head(status, headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
}

Action reply_chunked(std::size_t total) {
  return [=](Peer& peer) {
    peer.send(head(200, {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}) + "\r\n");
    const std::string chunk(64 * 1024, ' ');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) peer.send(size_line + chunk + "\r\n");
    peer.send("0\r\n\r\n");
  };
}

Action reply_after(std::chrono::milliseconds delay, std::string body) {
  return [=](Peer& peer) {
    peer.pause(delay);
    reply(200, body)(peer);
  };
}

Action stall_body(std::size_t announced, std::size_t sent) {
  return [=](Peer& peer) {
    peer.send(head(200, {{"Content-Type", "application/json"}}) + "Content-Length: " + std::to_string(announced) +
              "\r\n\r\n" + std::string(sent, '['));
    peer.wait_for_hang_up();
  };
}

Action redirect(int status, std::string location) {
  return [=](Peer& peer) { peer.send(head(status, {{"Location", location}}) + "Content-Length: 0\r\n\r\n"); };
}

Action hang_up() {
  return [](Peer&) {};
}

FakeLyricService::FakeLyricService() {
  listen_fd_ = loopback_listener(64);
  port_ = bound_port(listen_fd_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  stopped_ = [this] {
    std::lock_guard<std::mutex> l(mutex_);
    return stopping_;
  };
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeLyricService::~FakeLyricService() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    stopping_ = true;
  }
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FakeLyricService::script(std::vector<Action> actions) {
  std::lock_guard<std::mutex> l(mutex_);
  script_ = std::move(actions);
  next_ = 0;
}

std::vector<SeenRequest> FakeLyricService::requests() const {
  std::lock_guard<std::mutex> l(mutex_);
  return seen_;
}

void FakeLyricService::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeLyricService::serve(int fd) {
  SeenRequest seen;
  if (read_head(fd, seen)) {
    Action action;
    {
      std::lock_guard<std::mutex> l(mutex_);
      seen_.push_back(seen);
      if (next_ < script_.size()) action = script_[next_++];
    }
    if (!action) action = reply(500, "");
    Peer peer(fd, stopped_);
    action(peer);
  }
  ::close(fd);
}

std::uint16_t refused_port() {
  const int fd = loopback_listener(1);
  const std::uint16_t port = bound_port(fd);
  ::close(fd);
  return port;
}

FullBacklogListener::FullBacklogListener() {
  listen_fd_ = loopback_listener(0);
  port_ = bound_port(listen_fd_);
  // With a backlog of 0 one connection fills the queue; later handshakes are dropped, not refused.
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    queued_.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

FullBacklogListener::~FullBacklogListener() {
  for (int fd : queued_) ::close(fd);
  ::close(listen_fd_);
}

}  // namespace audiary::media::testing
