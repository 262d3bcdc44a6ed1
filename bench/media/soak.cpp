// A soak client for bench/media/compare_nginx.sh: many GETs on keep-alive connections, each timed from
// the first byte of the request to the last byte of the body, reported as p50, p99 and the maximum.
//
//   bench_media_soak URL SIZE [--requests N | --seconds S] [--connections C] [--span BYTES]
//                    [--idle N [--linger S]]
//
// With --span each request asks for a random range of that many bytes of a SIZE-byte file; without it,
// for the whole file. The requests are shared among C connections (one thread each), so --connections
// 1 sends them one after another. With --idle, N bare connections that never send a byte are opened
// first and held; after the requests (and S more seconds with --linger) the line also tells how many
// of them the server accepted and how many it has closed. A request with no progress for 30 s counts
// as an error. Prints one line:
//   requests=N errors=E p50_ms=.. p99_ms=.. max_ms=.. over_100ms=.. over_2s=.. mib_per_s=..
//   [idle_open=.. idle_closed=..]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStallLimitSeconds = 30;

struct Options {
  std::string authority;  // host:port
  std::string target;     // path and query
  std::uint16_t port = 0;
  std::uint64_t size = 0;
  std::uint64_t requests = 0;  // 0: run for `seconds`
  double seconds = 0;
  unsigned connections = 1;
  std::uint64_t span = 0;  // 0: whole file
  unsigned idle = 0;
  double linger = 0;
};

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A server that stops answering fails the request after this long instead of holding the run up.
  const timeval limit{kStallLimitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How many of the held sockets the server has closed (a read sees the end or a reset).
std::size_t count_closed(const std::vector<int>& fds) {
  std::size_t closed = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      char c;
      if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
  }
  return closed;
}

bool parse_url(const std::string& url, Options& o) {
  const std::string prefix = "http://";
  if (url.compare(0, prefix.size(), prefix) != 0) return false;
  const auto slash = url.find('/', prefix.size());
  o.authority = url.substr(prefix.size(), slash - prefix.size());
  o.target = slash == std::string::npos ? "/" : url.substr(slash);
  const auto colon = o.authority.rfind(':');
  if (colon == std::string::npos) return false;
  o.port = static_cast<std::uint16_t>(std::atoi(o.authority.c_str() + colon + 1));
  return o.port != 0;
}

class Connection {
 public:
  explicit Connection(std::uint16_t port) : port_(port) {}
  ~Connection() { close(); }

  // One request; the latency in seconds, or a negative value on failure (the connection is then
  // reopened for the next request).
  double exchange(const std::string& request, std::uint64_t expected_body) {
    if (fd_ < 0 && (fd_ = connect_loopback(port_)) < 0) return -1;
    const auto start = Clock::now();
    if (!send_all(request)) return fail();
    // Head.
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return fail();
    }
    const std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    std::uint64_t length = 0;
    bool have_length = false;
    for (std::size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
      if (strncasecmp(head.c_str() + pos + 2, "content-length:", 15) == 0) {
        length = std::strtoull(head.c_str() + pos + 17, nullptr, 10);
        have_length = true;
      }
    }
    if ((status != 200 && status != 206) || !have_length || length != expected_body) return fail();
    // Body: counted, not kept.
    std::uint64_t got = std::min<std::uint64_t>(buffer_.size(), length);
    buffer_.erase(0, got);
    while (got < length) {
      char buf[1 << 18];
      const ssize_t n = ::recv(fd_, buf, std::min<std::uint64_t>(sizeof buf, length - got), 0);
      if (n <= 0) return fail();
      got += static_cast<std::uint64_t>(n);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }
  double fail() {
    close();
    return -1;
  }
  bool send_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool fill() {
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 3 || !parse_url(argv[1], o)) {
    std::fprintf(stderr, "usage: %s URL SIZE [--requests N | --seconds S] [--connections C] [--span BYTES]\n",
                 argv[0]);
    return 2;
  }
  o.size = std::strtoull(argv[2], nullptr, 10);
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--requests")
      o.requests = std::strtoull(v, nullptr, 10);
    else if (k == "--seconds")
      o.seconds = std::atof(v);
    else if (k == "--connections")
      o.connections = static_cast<unsigned>(std::max(1, std::atoi(v)));
    else if (k == "--span")
      o.span = std::strtoull(v, nullptr, 10);
    else if (k == "--idle")
      o.idle = static_cast<unsigned>(std::atoi(v));
    else if (k == "--linger")
      o.linger = std::atof(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.size == 0 || o.span > o.size || (o.requests == 0 && o.seconds <= 0)) {
    std::fprintf(stderr, "need a size, a span within it, and --requests or --seconds\n");
    return 2;
  }

  std::vector<int> idle;
  if (o.idle > 0) {
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
      nofile.rlim_cur = nofile.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &nofile);
    }
    for (unsigned i = 0; i < o.idle; ++i) {
      const int fd = connect_loopback(o.port);
      if (fd >= 0) idle.push_back(fd);
    }
  }

  std::atomic<std::uint64_t> issued{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> bytes{0};
  std::mutex mutex;
  std::vector<double> latencies;
  const auto begin = Clock::now();
  const auto deadline =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));

  std::vector<std::thread> threads;
  for (unsigned c = 0; c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937_64 rng(0x5eed + c);
      Connection conn(o.port);
      std::vector<double> mine;
      for (;;) {
        if (o.requests > 0) {
          if (issued.fetch_add(1) >= o.requests) break;
        } else if (Clock::now() >= deadline) {
          break;
        }
        std::string request = "GET " + o.target + " HTTP/1.1\r\nHost: " + o.authority + "\r\n";
        std::uint64_t expected = o.size;
        if (o.span > 0) {
          const std::uint64_t start = std::uniform_int_distribution<std::uint64_t>(0, o.size - o.span)(rng);
          request +=
              "Range: bytes=" + std::to_string(start) + "-" + std::to_string(start + o.span - 1) + "\r\n";
          expected = o.span;
        }
        request += "\r\n";
        const double t = conn.exchange(request, expected);
        if (t < 0) {
          errors.fetch_add(1);
          continue;
        }
        bytes.fetch_add(expected);
        mine.push_back(t);
      }
      std::lock_guard<std::mutex> l(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  std::size_t idle_closed = 0;
  if (!idle.empty()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(o.linger));
    idle_closed = count_closed(idle);
  }

  std::sort(latencies.begin(), latencies.end());
  const auto over = [&](double s) {
    return static_cast<std::size_t>(latencies.end() -
                                    std::upper_bound(latencies.begin(), latencies.end(), s));
  };
  std::printf(
      "requests=%zu errors=%llu p50_ms=%.2f p99_ms=%.2f max_ms=%.2f over_100ms=%zu over_2s=%zu "
      "mib_per_s=%.0f",
      latencies.size(), static_cast<unsigned long long>(errors.load()), percentile(latencies, 0.5) * 1e3,
      percentile(latencies, 0.99) * 1e3, latencies.empty() ? 0.0 : latencies.back() * 1e3, over(0.1),
      over(2.0), static_cast<double>(bytes.load()) / elapsed / (1024.0 * 1024.0));
  if (o.idle > 0) std::printf(" idle_open=%zu idle_closed=%zu", idle.size(), idle_closed);
  std::printf("\n");
  return errors.load() == 0 ? 0 : 1;
}
