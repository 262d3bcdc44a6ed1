// The media server's transport: libmicrohttpd with one thread per connection, and the loop thread that
// decides requests one at a time.
#include "media/media_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "common/fs.hpp"
#include "media/file_access.hpp"
#include "main/app_state.hpp"

namespace audiary::media {

namespace {

// One request waiting for the loop's decision; none means "drop it unanswered".
struct Pending {
  MediaRequest request;
  std::promise<std::optional<MediaReply>> decision;
};

// Per-request state kept by the connection: the target as received (before the library splits it).
struct RequestContext {
  std::string target;
  bool headers_done = false;
};

}  // namespace

class MediaServer {
 public:
  MHD_Daemon* daemon = nullptr;
  ServerIdentity identity;

  // Called on a connection thread; blocks until the loop has decided.
  std::optional<MediaReply> submit(MediaRequest request) {
    Pending pending{std::move(request), {}};
    auto decided = pending.decision.get_future();
    {
      std::lock_guard<std::mutex> l(mutex_);
      if (stopped_) return std::nullopt;
      queue_.push_back(&pending);
    }
    wake_.notify_one();
    return decided.get();
  }

  Pending* next() {
    std::unique_lock<std::mutex> l(mutex_);
    wake_.wait(l, [&] { return !queue_.empty(); });
    Pending* p = queue_.front();
    queue_.pop_front();
    return p;
  }

  // Refuses every waiting and later request, and closes the listening socket.
  void stop_listening() {
    std::deque<Pending*> waiting;
    {
      std::lock_guard<std::mutex> l(mutex_);
      stopped_ = true;
      waiting.swap(queue_);
    }
    for (Pending* p : waiting) p->decision.set_value(std::nullopt);
    const MHD_socket listen_fd = MHD_quiesce_daemon(daemon);
    if (listen_fd != MHD_INVALID_SOCKET) ::close(listen_fd);
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending*> queue_;
  bool stopped_ = false;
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

void* remember_target(void*, const char* uri, MHD_Connection*) { return new RequestContext{uri, false}; }

void forget_request(void*, MHD_Connection*, void** req_cls, MHD_RequestTerminationCode) {
  delete static_cast<RequestContext*>(*req_cls);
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

MHD_Result send_reply(MHD_Connection* connection, MediaReply& reply) {
  MHD_Response* response = nullptr;
  if (reply.body && reply.body->length > 0) {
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
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result answer_connection(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char*, const char*, size_t* upload_size, void** req_cls) {
  auto* server = static_cast<MediaServer*>(cls);
  auto* context = static_cast<RequestContext*>(*req_cls);
  if (context == nullptr) {
    context = new RequestContext{url ? url : "", false};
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
    MediaRequest request{method ? method : "", context->target, {}};
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &request.headers);
    auto reply = server->submit(std::move(request));
    if (!reply) return MHD_NO;  // dropped: the connection closes without a reply
    return send_reply(connection, *reply);
  } catch (...) {
    return MHD_NO;
  }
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
  server->stop_listening();
  MHD_stop_daemon(server->daemon);
  delete server;
}

std::expected<std::string, std::string> start(host::AppHandle app) {
  auto token = random_token();
  if (!token) return std::unexpected("start server failed: " + token.error());

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(0);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  auto* server = new MediaServer();
  std::string messages;
  start_messages = &messages;
  errno = 0;
  server->daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC |
          MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, answer_connection, server, MHD_OPTION_SOCK_ADDR, &address,
      MHD_OPTION_URI_LOG_CALLBACK, remember_target, nullptr, MHD_OPTION_NOTIFY_COMPLETED, forget_request,
      nullptr, MHD_OPTION_EXTERNAL_LOGGER, capture_library_message, nullptr, MHD_OPTION_END);
  const int start_errno = errno;
  start_messages = nullptr;
  if (server->daemon == nullptr) {
    delete server;
    if (messages.empty()) {
      messages = start_errno != 0 ? fs::os_error_text(start_errno) : std::string("the HTTP server did not start");
    }
    return std::unexpected("start server failed: " + messages);
  }

  const MHD_DaemonInfo* info = MHD_get_daemon_info(server->daemon, MHD_DAEMON_INFO_BIND_PORT);
  const unsigned port = info != nullptr ? info->port : 0;
  if (port == 0) {
    release(server);
    return std::unexpected("failed to determine media server port");
  }
  const std::string authority = fmt::format("127.0.0.1:{}", port);
  const std::string url = fmt::format("http://{}/{}/", authority, *token);
  // Written before the loop thread exists; only that thread reads it.
  server->identity = ServerIdentity{*token, authority, app.page_origin()};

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
  } catch (const std::exception& e) {
    // A URL nobody answers would keep the page from falling back to the music scheme.
    if (auto lock = state.media_url.lock()) (*lock)->reset();
    release(server);
    return std::unexpected(std::string("start server failed: ") + e.what());
  }
  return url;
}

}  // namespace

std::expected<std::string, std::string> start_media_server(host::AppHandle app) {
  auto url = start(app);
  if (!url) log_to_stderr(fmt::format("[music-server] Failed to start media server: {}", url.error()));
  return url;
}

void serve_media_requests(MediaServer& server, host::AppHandle app) {
  auto& state = app.state<main::AppState>();
  while (true) {
    Pending* pending = server.next();
    if (!main::media_server_running.load(std::memory_order_relaxed)) {
      pending->decision.set_value(std::nullopt);
      server.stop_listening();
      return;
    }
    std::optional<MediaReply> reply;
    try {
      reply = handle_media_request(pending->request, copy_library_root(state), server.identity);
    } catch (...) {
      reply = error_reply(500, server.identity);
    }
    pending->decision.set_value(std::move(reply));
  }
}

}  // namespace audiary::media
