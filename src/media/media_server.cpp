// The media server's transport: libmicrohttpd on a fixed pool of epoll threads, and the loop thread.
// A request is decided on its connection's thread when that can be done without waiting, otherwise on
// the loop while the request waits suspended, so no connection thread ever blocks on the library-root
// lock (a command may hold it for its whole run) and the streams it serves go on.
#include "media/media_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "common/fs.hpp"
#include "main/app_state.hpp"
#include "media/file_access.hpp"

namespace audiary::media {

namespace {

// One request, from its target to the end of its reply; owned by the connection.
struct RequestContext {
  MHD_Connection* connection = nullptr;
  std::string target;  // as received, before the library splits it
  bool headers_done = false;
  bool submitted = false;
  MediaRequest request;
  // Written by the loop before it resumes the connection; none means "close without a reply".
  std::optional<MediaReply> decision;
  bool streaming = false;  // a body is being sent: the connection is not idle meanwhile
};

}  // namespace

class MediaServer {
 public:
  MHD_Daemon* daemon = nullptr;
  // Our own listening socket: its accept thread hands every connection to the daemon, which spreads
  // them over its threads in turn (with the library's shared socket, all threads woke for each new
  // connection and the one that won it often already served another).
  int listen_fd = -1;
  ServerIdentity identity;
  unsigned idle_timeout_s = 30;
  main::AppState* state = nullptr;
  // Set once identity and state are written; until then only the loop (started later) decides.
  std::atomic<bool> ready{false};

  // The connection's own thread decides at once unless a command holds the library root, which spares
  // a seek two thread hand-overs; otherwise (none) the request goes to the loop, which may wait.
  // Deciding reads nothing but the request and a copy of the root, so the threads decide side by side.
  std::optional<MediaReply> decide_now(const MediaRequest& request) {
    if (!ready.load(std::memory_order_acquire)) return std::nullopt;
    // Once the window is gone the loop drops the request and stops the server; after that nothing
    // is answered any more.
    if (!main::media_server_running.load(std::memory_order_relaxed) || stopped_.load()) return std::nullopt;
    std::optional<std::optional<std::filesystem::path>> root;
    {
      // Taken in turn, so that the root's lock is found held only when a command holds it, never
      // because another connection thread is copying it at that moment.
      std::lock_guard<std::mutex> in_turn(copying_root_);
      root = try_copy_library_root(*state);
    }
    if (!root) return std::nullopt;
    return decide_with(request, *root);
  }

  // The loop's decision: waits for the library root.
  MediaReply decide_waiting(const MediaRequest& request) { return decide_with(request, copy_library_root(*state)); }

  // Called on a connection thread with the connection already suspended; false once stopped.
  bool submit(RequestContext* context) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      if (stopped_) return false;
      queue_.push_back(context);
    }
    wake_.notify_one();
    return true;
  }

  RequestContext* next() {
    std::unique_lock<std::mutex> l(mutex_);
    wake_.wait(l, [&] { return !queue_.empty(); });
    RequestContext* c = queue_.front();
    queue_.pop_front();
    return c;
  }

  // Hands the decision back to the connection's thread.
  static void hand_back(RequestContext* context, std::optional<MediaReply> reply) {
    context->decision = std::move(reply);
    MHD_resume_connection(context->connection);
  }

  // Refuses every waiting and later request, and closes the listening socket.
  void stop_listening() {
    std::deque<RequestContext*> waiting;
    {
      std::lock_guard<std::mutex> l(mutex_);
      stopped_ = true;
      waiting.swap(queue_);
    }
    for (RequestContext* c : waiting) hand_back(c, std::nullopt);
    // Wakes the accept thread, which then closes the socket; new connections are refused from here on.
    ::shutdown(listen_fd, SHUT_RDWR);
  }

 private:
  MediaReply decide_with(const MediaRequest& request, const std::optional<std::filesystem::path>& root) {
    try {
      return handle_media_request(request, root, identity);
    } catch (...) {
      return error_reply(500, identity);
    }
  }

  std::mutex copying_root_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<RequestContext*> queue_;
  std::atomic<bool> stopped_{false};  // written under mutex_, also read without it
};

namespace {

// The library's messages while the daemon starts become the failure text; later ones are dropped
// (a player that seeks aborts its previous stream, which the library would report every time).
thread_local std::string* start_messages = nullptr;

void capture_library_message(void*, const char* format, va_list args) {
  if (start_messages == nullptr) return;
  char buf[512];
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  if (n <= 0) return;
  std::string line(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  *start_messages = std::move(line);
}

void* remember_target(void*, const char* uri, MHD_Connection* connection) {
  auto* context = new RequestContext();
  context->connection = connection;
  context->target = uri ? uri : "";
  return context;
}

void forget_request(void* cls, MHD_Connection* connection, void** req_cls, MHD_RequestTerminationCode code) {
  auto* context = static_cast<RequestContext*>(*req_cls);
  // The reply went out whole and the connection may wait for the next request: idle from here on.
  if (context != nullptr && context->streaming && code == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                              static_cast<MediaServer*>(cls)->idle_timeout_s);
  }
  delete context;
  *req_cls = nullptr;
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<host::Headers*>(cls)->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

// A reply body read from the open file in bounded blocks. A read that fails or finds the file shorter
// than announced ends the connection, so a cut-off body is never taken for a whole one.
struct FileBody {
  fs::UniqueFd fd;
  std::uint64_t offset;
  std::uint64_t length;
};

constexpr std::size_t kBodyBlock = 256 * 1024;

ssize_t read_body(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
  auto* body = static_cast<FileBody*>(cls);
  if (pos >= body->length) return MHD_CONTENT_READER_END_OF_STREAM;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, body->length - pos));
  while (true) {
    const ssize_t n = ::pread(body->fd.get(), buf, want, static_cast<off_t>(body->offset + pos));
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
}

void free_body(void* cls) { delete static_cast<FileBody*>(cls); }

MHD_Result send_reply(MHD_Connection* connection, MediaReply& reply, bool& streaming) {
  MHD_Response* response = nullptr;
  streaming = reply.body && reply.body->length > 0;
  if (streaming) {
    auto* body = new FileBody{std::move(reply.body->fd), reply.body->offset, reply.body->length};
    response = MHD_create_response_from_callback(body->length, kBodyBlock, read_body, body, free_body);
    if (response == nullptr) delete body;
  } else {
    response = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
  }
  if (response == nullptr) return MHD_NO;
  for (const auto& [name, value] : reply.headers) {
    // The library writes Content-Length itself from the body it sends; a second one would be invalid.
    if (equals_ignore_ascii_case(name, "Content-Length")) continue;
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  // A player that stops reading for a while (paused, buffer full) keeps its stream.
  if (streaming) MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result answer_connection(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char*, const char*, size_t* upload_size, void** req_cls) {
  auto* server = static_cast<MediaServer*>(cls);
  auto* context = static_cast<RequestContext*>(*req_cls);
  if (context == nullptr) {
    context = static_cast<RequestContext*>(remember_target(nullptr, url, connection));
    *req_cls = context;
  }
  // Answering on the first call, before any body was read, would make the library close the connection.
  if (!context->headers_done) {
    context->headers_done = true;
    return MHD_YES;
  }
  if (*upload_size != 0) {  // a body is never used; take it and go on
    *upload_size = 0;
    return MHD_YES;
  }
  try {
    if (!context->submitted) {
      context->submitted = true;
      context->request = MediaRequest{method ? method : "", context->target, {}};
      MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &context->request.headers);
      if (auto reply = server->decide_now(context->request)) return send_reply(connection, *reply, context->streaming);
      // Suspended before the loop can see it, so its resume always finds the connection suspended.
      MHD_suspend_connection(connection);
      if (!server->submit(context)) MediaServer::hand_back(context, std::nullopt);
      return MHD_YES;
    }
    if (!context->decision) return MHD_NO;  // dropped: the connection closes without a reply
    return send_reply(connection, *context->decision, context->streaming);
  } catch (...) {
    return MHD_NO;
  }
}

// The soft descriptor limit raised to the hard one (bounded), and the connection limit derived from it.
unsigned connection_limit_for_descriptors() {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0) return 64;
  constexpr rlim_t kWanted = 16384;
  const rlim_t target = nofile.rlim_max == RLIM_INFINITY ? kWanted : std::min(nofile.rlim_max, kWanted);
  if (nofile.rlim_cur != RLIM_INFINITY && nofile.rlim_cur < target) {
    rlimit raised = nofile;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) nofile = raised;
  }
  const rlim_t soft = nofile.rlim_cur == RLIM_INFINITY ? kWanted : nofile.rlim_cur;
  return static_cast<unsigned>(std::clamp<rlim_t>(soft / 4, 64, 4096));
}

std::expected<std::string, std::string> random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fs::os_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

// Releases a server that no thread of ours uses yet.
void release(MediaServer* server) {
  if (server->daemon != nullptr) {
    server->stop_listening();
    MHD_stop_daemon(server->daemon);
  }
  if (server->listen_fd >= 0) ::close(server->listen_fd);
  delete server;
}

// 127.0.0.1 on a port the system chooses; the port, or the system's error text.
std::expected<unsigned, std::string> listen_on_loopback(MediaServer* server) {
  server->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listen_fd < 0) return std::unexpected("start server failed: " + fs::os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(0);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(server->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server->listen_fd, SOMAXCONN) != 0) {
    return std::unexpected("start server failed: " + fs::os_error_text(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(server->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ntohs(address.sin_port) == 0) {
    return std::unexpected(std::string("failed to determine media server port"));
  }
  return ntohs(address.sin_port);
}

// Runs until the listening socket is shut down.
void accept_connections(MediaServer* server) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(server->listen_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // Closes the socket itself when it cannot take it (the connection limit).
      MHD_add_connection(server->daemon, fd, reinterpret_cast<const sockaddr*>(&peer), length);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors for a moment: the time-out frees idle ones.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    break;  // shut down
  }
  ::close(server->listen_fd);
}

std::expected<std::string, std::string> start(host::AppHandle app, const MediaServerLimits& limits) {
  auto token = random_token();
  if (!token) return std::unexpected("start server failed: " + token.error());

  const unsigned connection_limit = connection_limit_for_descriptors();
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  auto* server = new MediaServer();
  server->idle_timeout_s = static_cast<unsigned>(std::max<std::chrono::seconds::rep>(limits.idle_timeout.count(), 1));
  const auto port = listen_on_loopback(server);
  if (!port) {
    release(server);
    return std::unexpected(port.error());
  }
  std::string messages;
  start_messages = &messages;
  errno = 0;
  server->daemon = MHD_start_daemon(
      MHD_USE_NO_LISTEN_SOCKET | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
          MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, answer_connection, server, MHD_OPTION_THREAD_POOL_SIZE, threads,
      MHD_OPTION_CONNECTION_LIMIT, connection_limit, MHD_OPTION_CONNECTION_TIMEOUT, server->idle_timeout_s,
      MHD_OPTION_URI_LOG_CALLBACK, remember_target, nullptr, MHD_OPTION_NOTIFY_COMPLETED, forget_request, server,
      MHD_OPTION_EXTERNAL_LOGGER, capture_library_message, nullptr, MHD_OPTION_END);
  const int start_errno = errno;
  start_messages = nullptr;
  if (server->daemon == nullptr) {
    release(server);
    if (messages.empty()) {
      messages = start_errno != 0 ? fs::os_error_text(start_errno) : std::string("the HTTP server did not start");
    }
    return std::unexpected("start server failed: " + messages);
  }

  const std::string authority = fmt::format("127.0.0.1:{}", *port);
  const std::string url = fmt::format("http://{}/{}/", authority, *token);
  // Written before any request is decided: the loop starts after this, connection threads wait for
  // `ready`.
  server->identity = ServerIdentity{*token, authority, app.page_origin()};
  server->state = &app.state<main::AppState>();

  auto& state = app.state<main::AppState>();
  {
    auto lock = state.media_url.lock();
    if (!lock) {
      release(server);
      return std::unexpected(lock.error());
    }
    **lock = url;
  }

  try {
    std::thread(serve_media_requests, std::ref(*server), app).detach();
    server->ready.store(true, std::memory_order_release);
  } catch (const std::exception& e) {
    // A URL nobody answers would keep the page from falling back to the music scheme.
    if (auto lock = state.media_url.lock()) (*lock)->reset();
    release(server);
    return std::unexpected(std::string("start server failed: ") + e.what());
  }
  try {
    std::thread(accept_connections, server).detach();
  } catch (const std::exception& e) {
    // The loop runs already and keeps the server for the run; nothing can reach it.
    if (auto lock = state.media_url.lock()) (*lock)->reset();
    server->stop_listening();
    return std::unexpected(std::string("start server failed: ") + e.what());
  }
  return url;
}

}  // namespace

std::expected<std::string, std::string> start_media_server(host::AppHandle app, const MediaServerLimits& limits) {
  auto url = start(app, limits);
  if (!url) log_to_stderr(fmt::format("[music-server] Failed to start media server: {}", url.error()));
  return url;
}

// The handle's state was handed to the server at the start; the clone only keeps the application alive.
void serve_media_requests(MediaServer& server, host::AppHandle) {
  while (true) {
    RequestContext* context = server.next();
    if (!main::media_server_running.load(std::memory_order_relaxed)) {
      MediaServer::hand_back(context, std::nullopt);
      server.stop_listening();
      return;
    }
    MediaServer::hand_back(context, server.decide_waiting(context->request));
  }
}

}  // namespace audiary::media
