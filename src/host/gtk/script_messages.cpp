// Invocations from the page (the invoke and raw message forms, window controls) and everything sent
// back to it: replies, callbacks and batched events, in the order they were produced.
#include <atomic>
#include <cstdio>
#include <memory>

#include "host/gtk/gtk_app.hpp"

namespace audiary::host::gtk {

namespace {

// Events handed to the page in one script, at most. The engine copies and converts a script on the
// window thread (600 KB of progress events took 7 ms on an idle machine, 68 ms on a loaded one), so
// one script stays small enough for a main-loop turn.
constexpr std::size_t kMaxEventsPerScript = 4096;
constexpr std::size_t kMaxEventBytesPerScript = 256 << 10;
// How long everything else waits, at most, for the page to ask for a streamed reply.
constexpr guint kStreamWaitMs = 5000;

struct StreamWait {
  GtkApp* app;
  std::uint64_t n;
};

// Answers a script message with its reply envelope; an invocation whose handler lets go of it
// without answering still gets a rejection, so no page promise waits forever.
class MessageReply final : public Reply {
 public:
  MessageReply(GtkApp* app, std::uint64_t id, std::string command)
      : app_(app), id_(id), command_(std::move(command)) {}
  ~MessageReply() override {
    if (!answered_.exchange(true))
      app_->post_reply(id_, bridge::reply_envelope(false, bridge::json_string("command " + command_ +
                                                                              " ended without a reply")));
  }
  // Runs on the command's thread: the envelope is built here, and a large value is moved on whole.
  void resolve(std::string value_json) override {
    if (answered_.exchange(true)) return;
    if (value_json.size() >= bridge::kStreamedReplyBytes)
      app_->post_streamed_reply(id_, std::move(value_json));
    else
      app_->post_reply(id_, bridge::into_reply_envelope(true, std::move(value_json)));
  }
  void reject(std::string value_json) override {
    if (!answered_.exchange(true)) app_->post_reply(id_, bridge::into_reply_envelope(false, std::move(value_json)));
  }

 private:
  GtkApp* app_;
  std::uint64_t id_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

// The raw message form: the answer calls one of the page's numbered window functions. The value is
// re-serialised first because it becomes part of a script.
class CallbackReply final : public Reply {
 public:
  CallbackReply(GtkApp* app, std::uint32_t callback, std::uint32_t error, std::string command)
      : app_(app), callback_(callback), error_(error), command_(std::move(command)) {}
  ~CallbackReply() override {
    if (!answered_.exchange(true))
      send(error_, bridge::json_string("command " + command_ + " ended without a reply"));
  }
  void resolve(std::string value_json) override {
    if (answered_.exchange(true)) return;
    auto value = bridge::canonical_json(value_json);
    if (value)
      send(callback_, *value);
    else
      send(error_, bridge::json_string(value.error()));
  }
  void reject(std::string value_json) override {
    if (answered_.exchange(true)) return;
    auto value = bridge::canonical_json(value_json);
    send(error_, value ? *value : bridge::json_string(value.error()));
  }

 private:
  void send(std::uint32_t id, const std::string& value) {
    app_->post_script(bridge::callback_script(id, value));
  }
  GtkApp* app_;
  std::uint32_t callback_, error_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

}  // namespace

std::string GtkApp::register_script_messages(WebKitUserContentManager* content) {
  struct Channel {
    const char* name;
    GCallback callback;
  };
  for (const Channel& c : {Channel{bridge::kInvokeHandler, G_CALLBACK(&GtkApp::on_invoke)},
                           Channel{bridge::kIpcHandler, G_CALLBACK(&GtkApp::on_ipc)},
                           Channel{bridge::kWindowHandler, G_CALLBACK(&GtkApp::on_window_call)}}) {
    std::string signal = std::string("script-message-with-reply-received::") + c.name;
    g_signal_connect(content, signal.c_str(), c.callback, this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, c.name, nullptr))
      return std::string("cannot register the script message handler ") + c.name;
  }
  return {};
}

bool GtkApp::emit(std::string_view event, std::string payload_json) {
  if (!bridge::valid_event_name(event)) return false;
  auto payload = bridge::canonical_json(payload_json);
  if (!payload) return false;
  Outbound item{Outbound::Kind::Event, {std::string(event), std::move(*payload)}, 0, {}};
  push(std::move(item));
  return true;
}

// --- outbound queue -----------------------------------------------------------------------------

void GtkApp::push(Outbound item) {
  std::lock_guard<std::mutex> l(out_mutex_);
  if (item.kind != Outbound::Kind::Event) ++queued_non_events_;
  outbound_.push_back(std::move(item));
  schedule_drain_locked();
}

void GtkApp::schedule_drain_locked() {
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain_cb, this, nullptr);
}

gboolean GtkApp::drain_cb(gpointer self) {
  static_cast<GtkApp*>(self)->drain();
  return G_SOURCE_REMOVE;
}

// Window thread. Events are held back while a script is still being evaluated, so that a burst
// of thousands coalesces into a few scripts; a reply or callback pushes out what precedes it without
// waiting. One turn sends one script or one reply at most and leaves the rest to the next turn, so
// that the loop never spends long on a backlog.
void GtkApp::drain() {
  std::vector<bridge::QueuedEvent> events;
  std::optional<Outbound> single;
  {
    std::lock_guard<std::mutex> l(out_mutex_);
    drain_scheduled_ = false;
    if (awaited_stream_ != 0) return;
    if (in_flight_ > 0 && queued_non_events_ == 0) return;
    std::size_t event_bytes = 0;
    while (!outbound_.empty()) {
      Outbound& front = outbound_.front();
      if (front.kind != Outbound::Kind::Event) {
        if (events.empty()) {
          single = std::move(front);
          outbound_.pop_front();
          --queued_non_events_;
        }
        break;
      }
      event_bytes += front.event.payload_json.size() + front.event.name.size();
      events.push_back(std::move(front.event));
      outbound_.pop_front();
      if (events.size() >= kMaxEventsPerScript || event_bytes >= kMaxEventBytesPerScript) break;
    }
    if (!outbound_.empty()) schedule_drain_locked();
  }
  if (!events.empty()) {
    evaluate(bridge::event_batch_script(events));
  } else if (single && single->kind == Outbound::Kind::Reply) {
    if (single->streamed)
      return_streamed_reply(single->reply_id, std::move(single->text));
    else
      return_reply(single->reply_id, single->text);
  } else if (single) {
    evaluate(single->text);
  }
}

void GtkApp::evaluate(const std::string& script) {
  if (view_ == nullptr) return;
  {
    std::lock_guard<std::mutex> l(out_mutex_);
    ++in_flight_;
  }
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, &GtkApp::evaluated_cb, this);
}

void GtkApp::evaluated_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    if (AUDIARY_CONSOLE_TO_STDOUT) std::fprintf(stderr, "[ERROR] page script failed: %s\n", error->message);
    g_error_free(error);
  }
  std::lock_guard<std::mutex> l(self->out_mutex_);
  --self->in_flight_;
  if (!self->outbound_.empty()) self->schedule_drain_locked();
}

void GtkApp::return_reply(std::uint64_t id, const std::string& envelope) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  PendingReply p = it->second;
  pending_.erase(it);
  // Given the length, the engine makes the string faster than from a C string (12 MB of a library
  // cache on the window thread: 80-150 ms against 140-300 ms, interleaved runs).
  GBytes* bytes = g_bytes_new_static(envelope.data(), envelope.size());
  JSCValue* value = jsc_value_new_string_from_bytes(p.context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(p.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

// The value waits under its number until the page fetches it (on_page_scheme); the message reply
// only names it.
void GtkApp::return_streamed_reply(std::uint64_t id, std::string value_json) {
  if (!pending_.contains(id)) return;
  const std::uint64_t n = next_stream_++;
  streams_.emplace(n, std::move(value_json));
  return_reply(id, bridge::streamed_reply_envelope(n));
  awaited_stream_ = n;
  // A page that never asks (one stuck or going away) must not hold everything else back for good.
  g_timeout_add_full(G_PRIORITY_DEFAULT, kStreamWaitMs, &GtkApp::stream_wait_over, new StreamWait{this, n},
                     [](gpointer w) { delete static_cast<StreamWait*>(w); });
}

gboolean GtkApp::stream_wait_over(gpointer data) {
  auto* wait = static_cast<StreamWait*>(data);
  if (wait->app->awaited_stream_ == wait->n) wait->app->stop_awaiting_stream();
  return G_SOURCE_REMOVE;
}

void GtkApp::stop_awaiting_stream() {
  awaited_stream_ = 0;
  std::lock_guard<std::mutex> l(out_mutex_);
  if (!outbound_.empty()) schedule_drain_locked();
}

// --- invocations --------------------------------------------------------------------------------

std::optional<std::string> GtkApp::message_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  char* s = jsc_value_to_string(value);
  std::string text(s ? s : "");
  g_free(s);
  return text;
}

std::uint64_t GtkApp::keep_reply(JSCValue* value, WebKitScriptMessageReply* reply) {
  std::uint64_t id = next_reply_id_++;
  pending_[id] = PendingReply{webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  return id;
}

void GtkApp::reply_now(JSCValue* value, WebKitScriptMessageReply* reply, const char* json) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), json);
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// Runs the command handler, one invocation at a time. An invocation that arrives while a handler
// runs (inside a modal dialog's nested main loop) waits until that handler has returned.
void GtkApp::deliver(Invocation invocation) {
  invocations_.push_back(std::move(invocation));
  if (dispatching_) return;
  dispatching_ = true;
  while (!invocations_.empty()) {
    Invocation next = std::move(invocations_.front());
    invocations_.pop_front();
    bridge::invoke_or_reject(builder_.invoke(), AppHandle(this), std::move(next));
  }
  dispatching_ = false;
}

gboolean GtkApp::on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  std::uint64_t id = self->keep_reply(value, reply);
  auto text = message_text(value);
  if (!text) {
    self->post_reply(id,
                     bridge::reply_envelope(false, bridge::json_string("invoke message is not JSON text")));
    return TRUE;
  }
  auto call = bridge::parse_call(*text);
  if (!call) {
    self->post_reply(id, bridge::reply_envelope(false, bridge::json_string(call.error())));
    return TRUE;
  }
  auto answer = std::make_shared<MessageReply>(self, id, call->command);
  self->deliver(Invocation{std::move(call->command), std::move(call->args_json),
                           WindowRef{self->config_.window_label}, std::move(answer)});
  return TRUE;
}

gboolean GtkApp::on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  reply_now(value, reply, "null");
  auto text = message_text(value);
  std::expected<bridge::Call, std::string> call =
      std::unexpected(std::string("ipc message is not JSON text"));
  if (text) call = bridge::parse_call(*text);
  if (!call || !call->raw()) {
    // Without valid callback numbers there is nobody to answer.
    std::fprintf(stderr, "[ERROR] ipc message dropped: %s\n",
                 call ? "no callback numbers" : call.error().c_str());
    return TRUE;
  }
  auto answer = std::make_shared<CallbackReply>(self, *call->callback, *call->error, call->command);
  self->deliver(Invocation{std::move(call->command), std::move(call->args_json),
                           WindowRef{self->config_.window_label}, std::move(answer)});
  return TRUE;
}

gboolean GtkApp::on_window_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  auto action = message_text(value).value_or("");
#ifdef AUDIARY_HOST_TEST_SEAM
  if (seam_window_control_observer()) seam_window_control_observer()(action);
#endif
  GtkWindow* window = self->window_ ? GTK_WINDOW(self->window_) : nullptr;
  if (window == nullptr) {
    reply_now(value, reply, "null");
    return TRUE;
  }
  const char* result = "null";
  if (action == "minimize") {
    gtk_window_iconify(window);
  } else if (action == "maximize") {
    gtk_window_maximize(window);
  } else if (action == "unmaximize") {
    gtk_window_unmaximize(window);
  } else if (action == "toggleMaximize") {
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
  } else if (action == "isMaximized") {
    result = gtk_window_is_maximized(window) ? "true" : "false";
  } else if (action == "close") {
    // Answered first: the close request goes through the event queue and may destroy the view.
    gtk_window_close(window);
  } else if (action == "startDragging") {
    self->start_move();
  } else {
    webkit_script_message_reply_return_error_message(reply, "unknown window action");
    return TRUE;
  }
  reply_now(value, reply, result);
  return TRUE;
}

}  // namespace audiary::host::gtk
