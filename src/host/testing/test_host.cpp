#include "host/testing/test_host.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/text.hpp"
#include "host/gtk/bridge_protocol.hpp"

namespace audiary::host::testing {

namespace {

// Larger bodies are refused (a library cache of many thousands of tracks stays far below).
constexpr std::size_t kMaxBody = 256u << 20;
// An idle event stream sends a comment this often, so that a client that went away is noticed.
constexpr auto kKeepAlive = std::chrono::seconds(10);
// How long an invocation waits for one the page made before it that has not arrived.
constexpr auto kOrderWait = std::chrono::seconds(5);
// The header with which bridge.js numbers its invocations: "<page id> <n>", n from 0 per page load.
constexpr const char* kOrderHeader = "Audiary-Order";
// The media type of an invocation's reply (see invoke).
constexpr const char* kReplyType = "application/octet-stream";
// The reply header that tells the page how many events its stream was sent before the answer: the
// answer and the events travel on separate connections, and bridge.js holds the answer back until
// they have arrived, as the desktop window delivers them in the order they were produced.
constexpr const char* kEventsHeader = "Audiary-Events";

struct InvocationOrder {
  std::string page;
  std::uint64_t n = 0;
};

std::optional<InvocationOrder> parse_order(const char* header) {
  if (header == nullptr) return std::nullopt;
  std::string_view h(header);
  const auto space = h.rfind(' ');
  if (space == std::string_view::npos || space == 0 || space + 1 == h.size()) return std::nullopt;
  InvocationOrder order{std::string(h.substr(0, space)), 0};
  for (char c : h.substr(space + 1)) {
    if (c < '0' || c > '9' || order.n > (UINT64_MAX - 9) / 10) return std::nullopt;
    order.n = order.n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return order;
}

// The answer slot of one HTTP invocation; the connection thread waits on it.
struct Slot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::pair<bool, std::string>> answer;

  void set(bool ok, std::string json) {
    std::lock_guard<std::mutex> l(mutex);
    if (answer) return;
    answer.emplace(ok, std::move(json));
    cv.notify_all();
  }
};

// The handler's side of the slot. Letting go of it unanswered still answers, so the connection is
// never held forever by a handler that forgot its reply.
class HttpReply final : public Reply {
 public:
  HttpReply(std::shared_ptr<Slot> slot, std::string command)
      : slot_(std::move(slot)), command_(std::move(command)) {}
  ~HttpReply() override {
    slot_->set(false, bridge::json_string("command " + command_ + " ended without a reply"));
  }
  void resolve(std::string value_json) override { slot_->set(true, std::move(value_json)); }
  void reject(std::string value_json) override { slot_->set(false, std::move(value_json)); }

 private:
  std::shared_ptr<Slot> slot_;
  std::string command_;
};

struct Subscriber {
  std::mutex mutex;
  std::condition_variable cv;
  std::string buffer;
  bool closed = false;
  std::string page;  // the page load that opened the stream ("events?page=<id>"); empty: unnumbered
};

struct RequestState {
  std::string body;
  bool too_large = false;
};

struct HttpAnswer {
  HttpAnswer(unsigned s, std::string type, std::string b)
      : status(s), content_type(std::move(type)), body(std::move(b)) {}
  unsigned status;
  std::string content_type;
  std::string body;
  std::optional<std::uint64_t> events;  // the kEventsHeader value, for an invocation's answer
};

class HttpHost final : public App, public TestHost {
 public:
  HttpHost(const AppBuilder& builder, const AppConfig& config, const TestHostOptions& options)
      : builder_(builder), config_(config), assets_(options.assets) {}

  ~HttpHost() override { stop(); }

  std::expected<void, std::string> listen(std::uint16_t port) {
    window_thread_ = std::thread([this] { window_loop(); });

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    daemon_ = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, port, nullptr,
        nullptr, &HttpHost::on_request, this, MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&addr),
        MHD_OPTION_NOTIFY_COMPLETED, &HttpHost::on_completed, this, MHD_OPTION_END);
    if (daemon_ == nullptr) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port));
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    if (info == nullptr || info->port == 0) return std::unexpected(std::string("cannot read the bound port"));
    origin_ = "http://127.0.0.1:" + std::to_string(info->port);
    return {};
  }

  // Runs the setup hook once on the window thread; invocations that arrive meanwhile wait behind it.
  std::expected<void, std::string> run_setup() {
    std::promise<std::string> done;
    auto result = done.get_future();
    post([this, &done] {
      std::string error;
      if (const auto& hook = builder_.setup_hook()) {
        try {
          auto r = hook(AppHandle(this));
          if (!r) error = r.error().empty() ? std::string("setup failed") : r.error();
        } catch (...) {
          error = "setup failed: " + bridge::exception_text(std::current_exception());
        }
      }
      done.set_value(error);
    });
    if (auto error = result.get(); !error.empty()) return std::unexpected(error);
    return {};
  }

  // --- App ------------------------------------------------------------------------------------
  bool emit(std::string_view event, std::string payload_json) override {
    if (!bridge::valid_event_name(event)) return false;
    auto payload = bridge::canonical_json(payload_json);
    if (!payload) return false;
    const std::string message = bridge::event_stream_message({std::string(event), std::move(*payload)});
    std::lock_guard<std::mutex> l(subscribers_mutex_);
    // A page's streams number its events from 1 (the SSE id), once per event however many it has.
    std::unordered_map<std::string, std::string> numbered;
    for (auto& s : subscribers_) {
      std::lock_guard<std::mutex> sl(s->mutex);
      if (s->closed) continue;
      if (s->page.empty()) {
        s->buffer += message;
      } else {
        auto [it, fresh] = numbered.try_emplace(s->page);
        if (fresh) it->second = "id: " + std::to_string(++page_events_[s->page]) + "\n" + message;
        s->buffer += it->second;
      }
      s->cv.notify_all();
    }
    return true;
  }
  void* managed_state() override { return builder_.state(); }
  std::optional<std::string> pick_folder(std::string_view title,
                                         const std::filesystem::path& start_folder) override {
    std::lock_guard<std::mutex> l(calls_mutex_);
    calls_.push_back(R"({"call":"pick_folder","title":)" + bridge::json_string(title) + R"(,"startFolder":)" +
                     bridge::json_string(text::path_to_text(start_folder)) + "}");
    if (picker_answers_.empty()) return std::nullopt;
    auto answer = std::move(picker_answers_.front());
    picker_answers_.pop_front();
    return answer;
  }
  std::string page_origin() const override { return origin_; }

  // --- TestHost -------------------------------------------------------------------------------
  std::string base_url() const override { return origin_ + "/"; }
  AppHandle handle() override { return AppHandle(this); }

 private:
  // The desktop window's message channel hands invocations over in the order the page made them, and
  // the page relies on it (a root is saved before the commands that name it). Requests on separate
  // connections can overtake each other, so the page numbers them and each waits here until those
  // before it have been handed over; one that never arrives holds the rest up for kOrderWait only.
  void post_in_order(const std::optional<InvocationOrder>& order, std::function<void()> task) {
    if (!order) {
      post(std::move(task));
      return;
    }
    std::unique_lock<std::mutex> l(order_mutex_);
    std::uint64_t& next = next_invocation_[order->page];
    order_cv_.wait_for(l, kOrderWait, [&] { return next >= order->n || stopping_; });
    post(std::move(task));
    next = std::max(next, order->n + 1);
    order_cv_.notify_all();
  }

  // --- window thread --------------------------------------------------------------------------
  void post(std::function<void()> task) {
    std::lock_guard<std::mutex> l(tasks_mutex_);
    tasks_.push_back(std::move(task));
    tasks_cv_.notify_one();
  }
  void window_loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> l(tasks_mutex_);
        tasks_cv_.wait(l, [&] { return stop_tasks_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  void stop() {
    stopping_ = true;
    {
      std::lock_guard<std::mutex> l(order_mutex_);
      order_cv_.notify_all();
    }
    {
      std::lock_guard<std::mutex> l(subscribers_mutex_);
      for (auto& s : subscribers_) {
        std::lock_guard<std::mutex> sl(s->mutex);
        s->closed = true;
        s->cv.notify_all();
      }
    }
    if (daemon_) {
      MHD_stop_daemon(daemon_);
      daemon_ = nullptr;
    }
    {
      std::lock_guard<std::mutex> l(tasks_mutex_);
      stop_tasks_ = true;
      tasks_cv_.notify_one();
    }
    if (window_thread_.joinable()) window_thread_.join();
  }

  // --- HTTP -----------------------------------------------------------------------------------
  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                               const char*, const char* upload_data, size_t* upload_size, void** con_cls) {
    auto* self = static_cast<HttpHost*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    if (state == nullptr) {
      *con_cls = new RequestState();
      return MHD_YES;
    }
    if (*upload_size != 0) {
      if (state->body.size() + *upload_size > kMaxBody)
        state->too_large = true;
      else if (!state->too_large)
        state->body.append(upload_data, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    if (state->too_large)
      return send(connection, {413, "text/plain; charset=utf-8", "request body too large"});
    std::string_view m = method, path = url;
    if (m == "GET" && path == "/events") return self->open_event_stream(connection);
    const auto order = parse_order(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kOrderHeader));
    return send(connection, self->route(m, path, state->body, order));
  }

  static void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*con_cls);
    *con_cls = nullptr;
  }

  static MHD_Result send(MHD_Connection* connection, const HttpAnswer& answer) {
    MHD_Response* response = MHD_create_response_from_buffer(
        answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", answer.content_type.c_str());
    MHD_add_response_header(response, "Cache-Control", "no-store");
    if (answer.events) MHD_add_response_header(response, kEventsHeader, std::to_string(*answer.events).c_str());
    MHD_Result r = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return r;
  }

  std::optional<Asset> asset(std::string_view path) const {
    if (assets_) return assets_(path);
#ifdef AUDIARY_HAVE_ASSETS
    return embedded_asset(path);
#else
    return std::nullopt;
#endif
  }

  HttpAnswer route(std::string_view method, std::string_view path, const std::string& body,
                   const std::optional<InvocationOrder>& order) {
    if (method == "POST" && path == "/invoke") return invoke(body, order);
    if (method == "POST" && path == "/window") return window_call(body);
    if (method == "POST" && path == "/test/picker") return queue_picker_answer(body);
    if (method == "GET" && path == "/test/calls") {
      std::lock_guard<std::mutex> l(calls_mutex_);
      std::string out = "[";
      for (std::size_t i = 0; i < calls_.size(); ++i) out += (i ? "," : "") + calls_[i];
      out += "]";
      return {200, "application/json", out};
    }
    if (method == "GET" || method == "HEAD") {
      bool page = path == "/" || path == "/" + config_.page;
      auto found = asset(page ? "/" + config_.page : path);
      if (!found) return {404, "text/plain; charset=utf-8", "not found"};
      if (page) found->bytes = bridge::inject_into_page(found->bytes);
      return {200, found->mime, std::move(found->bytes)};
    }
    return {405, "text/plain; charset=utf-8", "method not allowed"};
  }

  HttpAnswer invoke(const std::string& body, const std::optional<InvocationOrder>& order) {
    auto call = bridge::parse_call(body);
    auto slot = std::make_shared<Slot>();
    if (call) {
      Invocation invocation{call->command, std::move(call->args_json), WindowRef{config_.window_label},
                            std::make_shared<HttpReply>(slot, call->command)};
      post_in_order(order, [this, invocation = std::move(invocation)]() mutable {
        bridge::invoke_or_reject(builder_.invoke(), AppHandle(this), std::move(invocation));
      });
    } else {
      // Still takes its turn, so that the invocations after it are not held up.
      post_in_order(order, [] {});
      slot->set(false, bridge::json_string(call.error()));
    }
    // Asynchronous commands answer from their own threads, possibly minutes later.
    std::unique_lock<std::mutex> l(slot->mutex);
    while (!slot->answer) {
      if (stopping_) return {503, "text/plain; charset=utf-8", "test host stopped"};
      slot->cv.wait_for(l, std::chrono::milliseconds(200));
    }
    // The envelope is JSON text all the same (the page decodes it as UTF-8), but it is not declared as
    // text: the browser's developer tools, through which the end-to-end runs drive the page, decode and
    // keep a copy of every text reply on the page's main thread, 0.3 to 0.8 s for a 10 MB library
    // cache, a stall the desktop window never has. Bytes of another type they keep undecoded.
    HttpAnswer answer{200, kReplyType, bridge::reply_envelope(slot->answer->first, slot->answer->second)};
    // Counted once the answer is there, so every event emitted before it is included.
    if (order) {
      std::lock_guard<std::mutex> sl(subscribers_mutex_);
      const auto it = page_events_.find(order->page);
      answer.events = it == page_events_.end() ? 0 : it->second;
    }
    return answer;
  }

  HttpAnswer window_call(std::string_view action) {
    static constexpr std::string_view known[] = {"minimize", "maximize",      "unmaximize", "toggleMaximize",
                                                 "close",    "startDragging", "isMaximized"};
    if (std::find(std::begin(known), std::end(known), action) == std::end(known))
      return {400, "text/plain; charset=utf-8", "unknown window action"};
    std::lock_guard<std::mutex> l(calls_mutex_);
    if (action == "isMaximized") return {200, "application/json", maximized_ ? "true" : "false"};
    if (action == "maximize") maximized_ = true;
    if (action == "unmaximize") maximized_ = false;
    if (action == "toggleMaximize") maximized_ = !maximized_;
    calls_.push_back(R"({"call":)" + bridge::json_string(action) + "}");
    return {200, "application/json", "null"};
  }

  HttpAnswer queue_picker_answer(const std::string& body) {
    auto value = json::parse_value(body);
    if (!value) return {400, "text/plain; charset=utf-8", value.error().text()};
    if (!value->is_string() && !value->is_null())
      return {400, "text/plain; charset=utf-8", "expected a string or null"};
    std::lock_guard<std::mutex> l(calls_mutex_);
    if (value->is_null())
      picker_answers_.emplace_back(std::nullopt);
    else
      picker_answers_.emplace_back(value->get<std::string>());
    return {200, "application/json", "null"};
  }

  // The subscription exists before the response headers go out, so an event emitted after the
  // client saw the stream open reaches it.
  MHD_Result open_event_stream(MHD_Connection* connection) {
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->buffer = ": connected\n\n";
    if (const char* page = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "page")) subscriber->page = page;
    {
      std::lock_guard<std::mutex> l(subscribers_mutex_);
      if (stopping_) return send(connection, {503, "text/plain; charset=utf-8", "test host stopped"});
      subscribers_.push_back(subscriber);
    }
    auto* context = new StreamContext{this, subscriber};
    MHD_Response* response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 64 * 1024, &HttpHost::read_stream, context, &HttpHost::free_stream);
    if (response == nullptr) {
      free_stream(context);
      return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_Result r = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return r;
  }

  struct StreamContext {
    HttpHost* host;
    std::shared_ptr<Subscriber> subscriber;
  };

  static ssize_t read_stream(void* cls, uint64_t, char* buf, size_t max) {
    auto& s = *static_cast<StreamContext*>(cls)->subscriber;
    std::unique_lock<std::mutex> l(s.mutex);
    s.cv.wait_for(l, kKeepAlive, [&] { return !s.buffer.empty() || s.closed; });
    if (s.closed) return MHD_CONTENT_READER_END_OF_STREAM;
    if (s.buffer.empty()) s.buffer = ":\n\n";
    std::size_t n = std::min(max, s.buffer.size());
    std::memcpy(buf, s.buffer.data(), n);
    s.buffer.erase(0, n);
    return static_cast<ssize_t>(n);
  }

  static void free_stream(void* cls) {
    auto* context = static_cast<StreamContext*>(cls);
    {
      std::lock_guard<std::mutex> l(context->host->subscribers_mutex_);
      auto& list = context->host->subscribers_;
      list.erase(std::remove(list.begin(), list.end(), context->subscriber), list.end());
    }
    {
      std::lock_guard<std::mutex> l(context->subscriber->mutex);
      context->subscriber->closed = true;
    }
    delete context;
  }

  AppBuilder builder_;
  AppConfig config_;
  std::function<std::optional<Asset>(std::string_view)> assets_;
  std::string origin_;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<bool> stopping_{false};

  std::mutex order_mutex_;
  std::condition_variable order_cv_;
  std::unordered_map<std::string, std::uint64_t> next_invocation_;  // page id -> next n to hand over

  std::thread window_thread_;
  std::mutex tasks_mutex_;
  std::condition_variable tasks_cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_tasks_ = false;

  std::mutex subscribers_mutex_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::unordered_map<std::string, std::uint64_t> page_events_;  // page id -> events its streams were sent

  std::mutex calls_mutex_;
  std::vector<std::string> calls_;
  std::deque<std::optional<std::string>> picker_answers_;
  bool maximized_ = false;
};

}  // namespace

std::expected<std::unique_ptr<TestHost>, std::string> TestHost::start(const AppBuilder& builder,
                                                                      const AppConfig& config,
                                                                      const TestHostOptions& options) {
  auto host = std::make_unique<HttpHost>(builder, config, options);
  if (auto r = host->listen(options.port); !r) return std::unexpected(r.error());
  if (auto r = host->run_setup(); !r) return std::unexpected(r.error());
  return std::unique_ptr<TestHost>(std::move(host));
}

int run_test_host(const AppBuilder& builder, const AppConfig& config, const TestHostOptions& options) {
  // Never torn down: it serves until the process is killed.
  auto* host = new HttpHost(builder, config, options);
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "[ERROR] test host: %s\n", why.c_str());
    std::fflush(stderr);
    return 1;
  };
  if (auto r = host->listen(options.port); !r) return fail(r.error());
  // The base URL is the first line, before anything the setup hook may print.
  std::printf("%s\n", host->base_url().c_str());
  std::fflush(stdout);
  if (auto r = host->run_setup(); !r) return fail(r.error());
  for (;;) pause();
}

}  // namespace audiary::host::testing
