// The media server over real loopback connections, with a raw-socket client so that odd targets and
// headers go out exactly as written. Nothing here measures time: a generous time-out only turns a
// hang into a failure.
#include "media/media_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "host/testing/fake_app.hpp"
#include "main/app_state.hpp"
#include "media/library_fixture.hpp"

namespace audiary::media {
namespace {

using testing::LibraryFixture;
using testing::percent_encode;

// Upper bound for every wait on a socket; reached only when the server hangs, and then the wait
// fails the test.
constexpr int kTimeoutMs = 20000;

// One parsed reply: the status code, the headers in received order with names as sent, and the
// body cut to Content-Length.
struct HttpReply {
  int status = 0;
  host::Headers headers;
  std::string body;

  // Returns the first header whose name matches with ASCII case ignored.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    }
    return std::nullopt;
  }
  // Counts headers by exact, case-sensitive name; the range test uses it to check that
  // Content-Length is sent once.
  int count(std::string_view name) const {
    int c = 0;
    for (const auto& h : headers) c += h.first == name;
    return c;
  }
  // The headers the program chose, without the ones the HTTP library adds by itself.
  host::Headers own_headers() const {
    // Drops Date, Connection and Content-Length by exact name and keeps the rest in order, since
    // tests compare the list exactly.
    host::Headers out;
    for (const auto& h : headers) {
      if (h.first != "Date" && h.first != "Connection" && h.first != "Content-Length") out.push_back(h);
    }
    return out;
  }
};

// Blocking loopback client on a raw socket; replies are parsed out of its own buffer, so several
// replies can be read in turn over one keep-alive connection.
class Client {
 public:
  // A small receive buffer keeps most of a large body on the server's side while the test does not read.
  explicit Client(int port, int receive_buffer = 0) {
    // The receive buffer is set before connect, so its size is in force from the start of the
    // connection.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is recorded, not asserted, so the stop test can tell a refused connection
    // from other errors through connect_errno.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    connect_errno_ = connected_ ? 0 : errno;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  int connect_errno() const { return connect_errno_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // Loops because send may take only part of the bytes; stops quietly on an error or a closed
      // peer, leaving that to show in the reply. MSG_NOSIGNAL keeps a closed peer from raising
      // SIGPIPE.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next reply on this connection; none when the connection closed first (or on time-out, which
  // also fails the test).
  std::optional<HttpReply> reply() {
    std::size_t end;
    // Reads until the blank line that ends the head; bytes past it stay in buffer_ for the body or
    // the next reply.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    HttpReply r;
    std::string_view head(buffer_.data(), end);
    const auto line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    // The status line starts with HTTP/1.1 and a space, so the three-digit code sits at offset 9:
    // HTTP/1.1 206 Partial Content gives 206.
    r.status = std::stoi(std::string(status_line.substr(9, 3)));
    // A head without CRLF is a status line alone, with no headers.
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
      const auto e = rest.find("\r\n");
      const std::string_view line = rest.substr(0, e);
      // Each header splits at its first colon; leading spaces of the value are dropped, trailing
      // ones kept.
      const auto colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
    buffer_.erase(0, end + 4);
    // A reply without Content-Length is read as having an empty body.
    const std::size_t length = std::stoull(r.header("Content-Length").value_or("0"));
    // Stops when the peer closes, so a reply cut short yields a body shorter than Content-Length
    // instead of hanging.
    while (buffer_.size() < length) {
      if (!fill()) break;
    }
    r.body = buffer_.substr(0, length);
    // Any bytes past the body stay for the next reply on the connection.
    buffer_.erase(0, std::min(length, buffer_.size()));
    return r;
  }

  // Reads at least n bytes of whatever comes.
  void read_some(std::size_t n) {
    while (buffer_.size() < n && fill()) {
    }
  }

  // True when the peer closed the connection without sending anything.
  bool closed_without_reply() { return !fill() && buffer_.empty() && !timed_out_; }
  bool timed_out() const { return timed_out_; }

 private:
  // Waits up to kTimeoutMs for data, then appends what one recv returns; false on time-out, which
  // also records a failure, and on end of stream or a receive error.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kTimeoutMs) <= 0) {
      timed_out_ = true;
      ADD_FAILURE() << "no answer from the server";
      return false;
    }
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  int connect_errno_ = 0;
  bool timed_out_ = false;
  std::string buffer_;
};

// One media server started from a fresh AppState and fake app; a given library root is stored
// before the start, and the returned base URL is parsed into port and token.
struct RunningServer {
  // Held on the heap so its address stays fixed while the fake app holds the raw pointer.
  std::unique_ptr<main::AppState> state = std::make_unique<main::AppState>();
  std::unique_ptr<host::testing::FakeApp> app;
  std::string url, token;
  int port = 0;

  explicit RunningServer(const std::optional<std::filesystem::path>& root, std::string origin = "app://localhost") {
    app = std::make_unique<host::testing::FakeApp>(state.get());
    app->set_origin(std::move(origin));
    if (root) **state->library_root.lock() = *root;
  }
  bool start(const MediaServerLimits& limits = {}) {
    // A failed start reports its error text as a test failure and returns false.
    auto started = start_media_server(app->handle(), limits);
    if (!started) {
      ADD_FAILURE() << started.error();
      return false;
    }
    url = *started;
    std::smatch m;
    // Accepts only the loopback address, a port and a 32-character lowercase hex token as the one
    // path segment with a trailing slash; a URL on port 4321 gives port 4321.
    const std::regex form(R"(^http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/$)");
    if (!std::regex_match(url, m, form)) {
      ADD_FAILURE() << "unexpected base URL " << url;
      return false;
    }
    port = std::stoi(m[1]);
    token = m[2];
    return true;
  }
  // The Host value the server accepts as its own.
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // Builds a raw HTTP/1.1 request with Host first; extra must be whole header lines ending in
  // CRLF, and the last CRLF ends the head.
  std::string request(std::string_view method, std::string_view target, std::string_view extra = "") const {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
           std::string(extra) + "\r\n";
  }
  // The target the page builds: base URL path, "music?path=", the encoded path.
  std::string music(std::string_view path) const { return "/" + token + "/music?path=" + percent_encode(path); }

  // Opens a new connection per call and reads one reply; nullopt when connect fails or the
  // connection closes before a full head.
  std::optional<HttpReply> exchange(const std::string& raw) const {
    Client c(port);
    if (!c.connected()) return std::nullopt;
    c.send(raw);
    return c.reply();
  }
  std::optional<HttpReply> get(std::string_view target, std::string_view extra = "") const {
    return exchange(request("GET", target, extra));
  }
};

// Origin given to the fake app of the shared server; error and media replies must echo it in
// Access-Control-Allow-Origin.
constexpr const char* kOrigin = "http://127.0.0.1:5173";

class MediaServerTest : public ::testing::Test {
 protected:
  // The running flag is set before the start, as MediaServerStop shows that clearing it stops the
  // server. The 20 MiB + 17 byte file stays mostly in flight behind a 64 KiB receive buffer.
  static void SetUpTestSuite() {
    main::media_server_running = true;
    lib_ = new LibraryFixture();
    lib_->write("big.flac", testing::patterned_bytes(20 * 1024 * 1024 + 17));
    server_ = new RunningServer(lib_->root(), kOrigin);
    ASSERT_TRUE(server_->start());
  }
  static void TearDownTestSuite() {
    delete lib_;  // the server itself stays for the rest of the process, as in the program
    lib_ = nullptr;
  }
  static LibraryFixture* lib_;
  static RunningServer* server_;
};
LibraryFixture* MediaServerTest::lib_ = nullptr;
RunningServer* MediaServerTest::server_ = nullptr;

TEST_F(MediaServerTest, StoresItsBaseUrl) {
  // The start stores the same URL it returns, and the lock must not be poisoned.
  auto stored = server_->state->media_url.lock();
  ASSERT_TRUE(stored);
  EXPECT_EQ(**stored, std::optional<std::string>(server_->url));
}

TEST_F(MediaServerTest, Statuses) {
  const auto& s = *server_;
  const LibraryFixture& lib = *lib_;
  // The token segment alone, onto which cases glue near-miss paths.
  const std::string tok = "/" + s.token;
  // Only GET is served; musicbox is served like music; with two path keys the later one decides.
  // Links, .. and double slashes resolving inside the root are served, those leading outside
  // answer 403.
  struct Case {
    std::string name;
    std::string raw;
    int status;
    bool bare;  // no header of the program's own
  } cases[] = {
      {"post", s.request("POST", s.music(lib.path("a.mp3")), "Content-Length: 3\r\n") + "abc", 404, true},
      {"head", s.request("HEAD", s.music(lib.path("a.mp3"))), 404, true},
      {"capital M", s.request("GET", tok + "/Music?path=x"), 404, true},
      {"no token", s.request("GET", "/music?path=" + percent_encode(lib.path("a.mp3"))), 404, true},
      {"wrong token", s.request("GET", "/0123456789abcdef0123456789abcdef/music?path=x"), 404, true},
      {"token glued", s.request("GET", tok + "music?path=x"), 404, true},
      {"root", s.request("GET", "/"), 404, true},
      {"foreign host", "GET " + s.music(lib.path("a.mp3")) + " HTTP/1.1\r\nHost: rebound.example:" +
                           std::to_string(s.port) + "\r\n\r\n",
       404, true},
      {"no host", "GET " + s.music(lib.path("a.mp3")) + " HTTP/1.0\r\n\r\n", 404, true},
      {"no query", s.request("GET", tok + "/music"), 400, false},
      {"other key", s.request("GET", tok + "/music?file=x"), 400, false},
      {"empty path", s.request("GET", tok + "/music?path="), 404, false},
      {"missing", s.request("GET", s.music(lib.path("missing.mp3"))), 404, false},
      {"folder", s.request("GET", s.music(lib.path("Album"))), 404, false},
      {"fifo", s.request("GET", s.music(lib.path("pipe.mp3"))), 404, false},
      {"nul", s.request("GET", s.music(lib.path("a.mp3")) + "%00"), 404, false},
      {"outside", s.request("GET", s.music(lib.outside("secret.mp3"))), 403, false},
      {"neighbour folder", s.request("GET", s.music((lib.base() / "Music2" / "a.mp3").string())), 403, false},
      {"link out", s.request("GET", s.music(lib.path("link.mp3"))), 403, false},
      {"dot-dot out", s.request("GET", s.music(lib.path("../outside/secret.mp3"))), 403, false},
      {"served", s.request("GET", s.music(lib.path("a.mp3"))), 200, false},
      {"musicbox", s.request("GET", tok + "/musicbox?path=" + percent_encode(lib.path("a.mp3"))), 200, false},
      {"dot-dot in", s.request("GET", s.music(lib.path("Album/../a.mp3"))), 200, false},
      {"double slash", s.request("GET", s.music(lib.root().string() + "//a.mp3")), 200, false},
      {"link in", s.request("GET", s.music(lib.path("Album/inner-link.mp3"))), 200, false},
      {"space and comma", s.request("GET", s.music(lib.path("Album/b c.flac"))), 200, false},
      {"chinese", s.request("GET", s.music(lib.path("你好.ogg"))), 200, false},
      {"later path wins",
       s.request("GET", s.music(lib.path("missing.mp3")) + "&path=" + percent_encode(lib.path("a.mp3"))), 200,
       false},
  };
  // Each case uses its own connection. Bare replies have no program headers and no body; other
  // failures have exactly Content-Type text/plain and the origin; successes need only the origin.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.exchange(c.raw);
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->status, c.status);
    if (c.bare) {
      EXPECT_EQ(r->own_headers(), host::Headers{});
      EXPECT_EQ(r->body, "");
    } else if (c.status >= 400) {
      EXPECT_EQ(r->own_headers(),
                (host::Headers{{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", kOrigin}}));
      EXPECT_EQ(r->body, "");
    } else {
      EXPECT_EQ(r->header("Access-Control-Allow-Origin"), kOrigin);
    }
  }
}

TEST_F(MediaServerTest, RangesAreServedByteForByte) {
  const std::string song = lib_->content("a.mp3");
  // Expected status and the slice of the 1000-byte file the body must equal.
  struct Case {
    std::string range_header;  // whole header lines
    int status;
    std::size_t start, length;
  } cases[] = {
      {"", 200, 0, 1000},
      {"Range: bytes=0-\r\n", 206, 0, 1000},
      {"Range: bytes=100-199\r\n", 206, 100, 100},
      {"range: bytes=100-199\r\n", 206, 100, 100},  // header names ignore case
      {"RANGE:   bytes=999-   \r\n", 206, 999, 1},
      {"Range: bytes=-100\r\n", 206, 900, 100},
      {"Range: bytes=990-5000\r\n", 206, 990, 10},
      {"Range: bytes=2000-\r\n", 200, 0, 1000},
      {"Range: bytes=0-1,5-6\r\n", 200, 0, 1000},
      {"Range: bytes=0-9\r\nRange: bytes=10-19\r\n", 206, 0, 10},  // only the first counts
      {"Range: bytes=abc\r\nRange: bytes=10-19\r\n", 200, 0, 1000},
  };
  // bytes=-100 gives the last 100 bytes, 900 to 999; an end past the file is cut to 999, so
  // 990-5000 gives 10 bytes; a start at or past 1000, a list of ranges or an unreadable value all
  // fall back to the whole file with 200; with two Range headers only the first is read, even when
  // unreadable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range_header);
    auto r = server_->get(server_->music(lib_->path("a.mp3")), c.range_header);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Exactly one Content-Length on both 200 and 206 replies.
    EXPECT_EQ(r->count("Content-Length"), 1);
    EXPECT_EQ(r->header("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(r->body, song.substr(c.start, c.length));
    if (c.status == 206) {
      // The end in Content-Range is inclusive: start + length - 1, so 990 + 10 - 1 = 999.
      EXPECT_EQ(r->header("Content-Range"),
                "bytes " + std::to_string(c.start) + "-" + std::to_string(c.start + c.length - 1) + "/1000");
    } else {
      EXPECT_EQ(r->header("Content-Range"), std::nullopt);
    }
  }
}

TEST_F(MediaServerTest, HeadersComeInTheirOrder) {
  auto partial = server_->get(server_->music(lib_->path("a.mp3")), "Range: bytes=0-99\r\n");
  ASSERT_TRUE(partial);
  const host::Headers media{
      {"Access-Control-Allow-Origin", kOrigin},
      {"Access-Control-Expose-Headers", "Content-Range,Accept-Ranges,Content-Length"},
      {"Accept-Ranges", "bytes"},
      {"Content-Type", "audio/mpeg"},
  };
  // Content-Range leads on the partial reply; the four media headers follow in the same order on
  // both replies.
  host::Headers expected{{"Content-Range", "bytes 0-99/1000"}};
  expected.insert(expected.end(), media.begin(), media.end());
  EXPECT_EQ(partial->own_headers(), expected);

  auto whole = server_->get(server_->music(lib_->path("a.mp3")));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->own_headers(), media);
}

TEST_F(MediaServerTest, EmptyFileAndLyrics) {
  // An empty file answers 200 with length 0 even for bytes=0-, as with any start at or past the
  // end of the file.
  for (const char* range : {"", "Range: bytes=0-\r\n"}) {
    auto r = server_->get(server_->music(lib_->path("empty.wav")), range);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Length"), "0");
    EXPECT_EQ(r->header("Content-Type"), "audio/wav");
  }
  auto lrc = server_->get(server_->music(lib_->path("song.lrc")));
  ASSERT_TRUE(lrc);
  EXPECT_EQ(lrc->status, 200);
  EXPECT_EQ(lrc->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(lrc->body, lib_->content("song.lrc"));
}

TEST_F(MediaServerTest, NoRootMeansForbidden) {
  **server_->state->library_root.lock() = std::nullopt;
  auto r = server_->get(server_->music(lib_->path("a.mp3")));
  **server_->state->library_root.lock() = lib_->root();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

TEST_F(MediaServerTest, PoisonedRootMeansForbidden) {
  // A separate server, so the poisoned lock touches only this server's state.
  RunningServer s(lib_->root());
  ASSERT_TRUE(s.start());
  s.state->library_root.poison_for_test();
  auto r = s.get(s.music(lib_->path("a.mp3")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

TEST_F(MediaServerTest, ALongStreamDoesNotHoldUpASeek) {
  const std::string big = lib_->content("big.flac");
  // With a 64 KiB receive buffer most of the whole-file reply stays queued on the server while the
  // test does not read.
  Client stream(server_->port, 64 * 1024);
  ASSERT_TRUE(stream.connected());
  stream.send(server_->request("GET", server_->music(lib_->path("big.flac"))));
  stream.read_some(1);  // the whole-file reply has begun and stays in flight while we do not read

  // An idle keep-alive connection must not hold anything up either.
  Client idle(server_->port);
  // Once answered, this connection sits idle on keep-alive while the seek is made.
  idle.send(server_->request("GET", server_->music(lib_->path("song.lrc"))));
  ASSERT_TRUE(idle.reply());

  // A seek on a third connection must be answered while both others stay open; offset 10000000
  // lies inside the 20971537-byte file.
  auto seek = server_->get(server_->music(lib_->path("big.flac")), "Range: bytes=10000000-10000099\r\n");
  ASSERT_TRUE(seek);
  EXPECT_EQ(seek->status, 206);
  EXPECT_EQ(seek->body, big.substr(10000000, 100));

  // Reading the stream now drains the rest of the whole reply.
  auto whole = stream.reply();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), big.size());
  // Compared as a bool, so a mismatch does not print two 20 MiB strings.
  EXPECT_TRUE(whole->body == big);

  // Both connections stay usable.
  stream.send(server_->request("GET", server_->music(lib_->path("a.mp3")), "Range: bytes=1-2\r\n"));
  auto again = stream.reply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, lib_->content("a.mp3").substr(1, 2));
  idle.send(server_->request("GET", server_->music(lib_->path("song.lrc"))));
  ASSERT_TRUE(idle.reply());
}

// A command may hold the library root for its whole run: a request then waits for it, and the streams
// already running go on meanwhile.
TEST_F(MediaServerTest, RequestWaitsForTheRootWhileStreamsGoOn) {
  const std::string big = lib_->content("big.flac");
  Client stream(server_->port, 64 * 1024);
  stream.send(server_->request("GET", server_->music(lib_->path("big.flac"))));
  stream.read_some(1);

  std::atomic<bool> answered{false};
  std::optional<HttpReply> reply;
  std::thread asker;
  {
    // While this scope holds the root's lock, the asker's request cannot be decided.
    auto held = server_->state->library_root.lock();
    ASSERT_TRUE(held);
    asker = std::thread([&] {
      // reply and answered are written on the asker thread; the main thread reads reply only after
      // join.
      reply = server_->get(server_->music(lib_->path("a.mp3")), "Range: bytes=0-9\r\n");
      answered = true;
    });
    // 4 MiB of the stream must arrive while the root is held, so the running stream does not need
    // the root.
    stream.read_some(4 * 1024 * 1024);
    EXPECT_FALSE(answered.load());  // it cannot be decided without the root
  }
  // The lock was released at the end of the scope, so the asker can be answered and joined.
  asker.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 206);
  EXPECT_EQ(reply->body, lib_->content("a.mp3").substr(0, 10));
  auto whole = stream.reply();
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->body == big);
}

// A file cut short while it is sent must not look complete: the connection ends before the length
// that was announced.
TEST_F(MediaServerTest, FileThatShrinksWhileSentEndsTheConnection) {
  // 32 MiB, far more than the socket buffers hold, so most of the file is still unsent when it is
  // cut to 1000 bytes.
  constexpr std::size_t kSize = 32 * 1024 * 1024;
  lib_->write("shrinks.wav", testing::patterned_bytes(kSize));
  Client c(server_->port, 64 * 1024);
  c.send(server_->request("GET", server_->music(lib_->path("shrinks.wav"))));
  c.read_some(1);
  // Cuts the file once the reply has begun; the announced Content-Length already holds the full
  // size.
  std::filesystem::resize_file(lib_->root() / "shrinks.wav", 1000);
  auto r = c.reply();
  ASSERT_TRUE(r);
  // The reply ends because the connection closed, not through the time-out.
  EXPECT_FALSE(c.timed_out());
  EXPECT_EQ(r->header("Content-Length"), std::to_string(kSize));
  EXPECT_LT(r->body.size(), kSize);
}

// A bare connection that never sends a byte, as any local process can open.
int connect_bare(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returns the descriptor only when connected; a socket whose connect fails is closed and -1
  // returned.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// True once the server has closed the connection (a read sees the end or a reset).
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero time-out never waits; no readable event counts as still open.
  if (::poll(&p, 1, 0) != 1) return false;
  char c;
  // MSG_DONTWAIT keeps the read from blocking; 0 is end of stream and -1 a reset or error, both
  // counted as closed, while a received byte counts as open.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Many idle connections neither lock the player out nor stay open past the idle time-out, while a
// reply that the client has stopped reading (a paused player) is never idle.
TEST(MediaServerLimits, IdleConnectionsNeitherLockOutNorStay) {
  main::media_server_running = true;
  LibraryFixture lib;
  const std::string big = testing::patterned_bytes(8 * 1024 * 1024);
  lib.write("big.flac", big);
  RunningServer s(lib.root());
  ASSERT_TRUE(s.start(MediaServerLimits{std::chrono::seconds(1)}));  // also raises the descriptor limit
  // Each of the 1500 bare connections needs a descriptor on both sides, plus a margin of 200, so
  // the test skips below 2 * 1500 + 200 = 3200 descriptors.
  constexpr int kIdle = 1500;
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur != RLIM_INFINITY && nofile.rlim_cur < 2 * kIdle + 200) {
    GTEST_SKIP() << "only " << nofile.rlim_cur << " descriptors for client and server sides";
  }

  Client stream(s.port, 64 * 1024);
  stream.send(s.request("GET", s.music(lib.path("big.flac"))));
  stream.read_some(1);
  Client kept(s.port);  // keep-alive: idle once its reply is done
  kept.send(s.request("GET", s.music(lib.path("song.lrc"))));
  ASSERT_TRUE(kept.reply());

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    // Opened after the stream and the kept connection are in place, so the seek below must get
    // through with all 1500 of them open.
    const int fd = connect_bare(s.port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // 5000000 lies inside the 8 MiB file; the seek is answered while all idle connections are still
  // open.
  auto seek = s.get(s.music(lib.path("big.flac")), "Range: bytes=5000000-5000099\r\n");
  ASSERT_TRUE(seek);
  EXPECT_EQ(seek->status, 206);
  EXPECT_EQ(seek->body, big.substr(5000000, 100));

  // Generous: the time-out is 1 s, the check only turns a connection left open into a failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t closed = 0;
  // Recounts from zero each round until every idle descriptor reads as closed or 30 s have passed.
  while (std::chrono::steady_clock::now() < deadline) {
    closed = 0;
    for (int fd : idle) closed += closed_by_server(fd) ? 1 : 0;
    if (closed == idle.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(closed, idle.size());
  for (int fd : idle) ::close(fd);
  // The keep-alive connection was idle past the time-out as well, so the server closed it without
  // sending more.
  EXPECT_TRUE(kept.closed_without_reply());

  // The stream waited through all of that and still arrives whole.
  auto whole = stream.reply();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == big);
}

// Diagnostic lines must not hold anything up when nobody reads standard error (a full pipe): every
// request here writes two lines, far more than a pipe holds.
TEST(MediaServerLog, UnreadStderrHoldsUpNoRequest) {
  main::media_server_running = true;
  LibraryFixture lib;
  RunningServer s(lib.root());
  ASSERT_TRUE(s.start());
  int unread[2];
  ASSERT_EQ(::pipe(unread), 0);
  // Saves the real standard error and points descriptor 2 at a pipe that is never read; 1000
  // requests at two lines each far exceed what a pipe holds.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(unread[1], STDERR_FILENO);
  Client c(s.port);
  int answered = 0;
  // One keep-alive connection, each request the one-byte range bytes=0-0; stops at the first
  // absent or non-206 reply, so answered counts how far it got.
  for (int i = 0; i < 1000; ++i) {
    c.send(s.request("GET", s.music(lib.path("a.mp3")), "Range: bytes=0-0\r\n"));
    auto r = c.reply();
    if (!r || r->status != 206) break;
    ++answered;
  }
  ::dup2(saved, STDERR_FILENO);
  EXPECT_EQ(answered, 1000);
}

TEST(MediaServerStart, TwoServersHaveTheirOwnTokens) {
  main::media_server_running = true;
  LibraryFixture lib;
  // Two servers in one process, each started from its own state.
  RunningServer a(lib.root()), b(lib.root());
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  EXPECT_NE(a.token, b.token);
  // Server a's port with server b's token must answer 404.
  auto r = a.get("/" + b.token + "/music?path=" + percent_encode(lib.path("a.mp3")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST(MediaServerStart, PoisonedUrlFailsTheStart) {
  RunningServer s(std::nullopt);
  s.state->media_url.poison_for_test();
  // Called directly rather than through RunningServer::start, which would record the expected
  // failure as a test failure.
  auto started = start_media_server(s.app->handle());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "state poisoned");
}

TEST(MediaServerStop, RequestAfterTheFlagClearsGetsNoReplyAndTheServerCloses) {
  main::media_server_running = true;
  LibraryFixture lib;
  RunningServer s(lib.root());
  ASSERT_TRUE(s.start());
  Client kept(s.port);  // connected before the stop
  // One request is served normally before the stop, on a separate connection.
  ASSERT_TRUE(s.get(s.music(lib.path("a.mp3"))));

  // After the flag clears, the next request is closed without a reply.
  main::media_server_running = false;
  {
    Client c(s.port);
    ASSERT_TRUE(c.connected());
    c.send(s.request("GET", s.music(lib.path("a.mp3"))));
    EXPECT_TRUE(c.closed_without_reply());
  }
  main::media_server_running = true;  // the loop has ended; it never reads the flag again

  // The listening socket goes away once the loop has ended.
  bool refused = false;
  // Tries up to 2000 times, 10 ms apart, about 20 s in all, until a connect is refused with
  // ECONNREFUSED; any other outcome keeps trying.
  for (int i = 0; i < 2000 && !refused; ++i) {
    Client probe(s.port);
    refused = !probe.connected() && probe.connect_errno() == ECONNREFUSED;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);

  // A connection accepted before the stop gets no reply either.
  kept.send(s.request("GET", s.music(lib.path("a.mp3"))));
  EXPECT_TRUE(kept.closed_without_reply());
}

}  // namespace
}  // namespace audiary::media
