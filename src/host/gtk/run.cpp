#include "host/gtk/run.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/text.hpp"
#include "host/gtk/bridge_protocol.hpp"
#include "host/gtk/range_stream.hpp"

#ifdef AUDIARY_HOST_TEST_SEAM
#include "host/gtk/test_seam.hpp"
#endif

#ifndef AUDIARY_CONSOLE_TO_STDOUT
#define AUDIARY_CONSOLE_TO_STDOUT 0
#endif

namespace audiary::host {

namespace {

constexpr const char* kOrigin = "app://localhost";
constexpr const char* kPageScheme = "app";
// Width of the invisible resize border of the undecorated window, and the length of its corners.
constexpr int kResizeBorder = 6;
constexpr int kResizeCorner = 16;
// Events handed to the page in one script, at most.
constexpr std::size_t kMaxEventsPerScript = 4096;
constexpr std::size_t kMaxEventBytesPerScript = 1 << 20;

#ifdef AUDIARY_HOST_TEST_SEAM
std::function<std::optional<Asset>(std::string_view)>& seam_asset_source() {
  static std::function<std::optional<Asset>(std::string_view)> source;
  return source;
}
std::vector<std::string>& seam_scripts() {
  static std::vector<std::string> scripts;
  return scripts;
}
std::function<void(std::string_view)>& seam_window_control_observer() {
  static std::function<void(std::string_view)> observer;
  return observer;
}
#endif

std::optional<Asset> page_asset(std::string_view path) {
#ifdef AUDIARY_HOST_TEST_SEAM
  if (seam_asset_source()) return seam_asset_source()(path);
#endif
#ifdef AUDIARY_HAVE_ASSETS
  return embedded_asset(path);
#else
  (void)path;
  return std::nullopt;
#endif
}

std::string_view icon_rgba() {
#ifdef AUDIARY_HAVE_ASSETS
  return window_icon_rgba();
#else
  return {};
#endif
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Answers a WebKit scheme request; the body is a memory block or a streamed file range.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (auto* bytes = std::get_if<std::string>(&response.body)) {
    length = static_cast<gint64>(bytes->size());
    GBytes* data = g_bytes_new(bytes->data(), bytes->size());
    stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
  } else {
    auto& range = std::get<FileRange>(response.body);
    length = static_cast<gint64>(range.length);
    stream = gtk::range_stream_new(range.fd.release(), range.offset, range.length);
  }
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, length);
  int status = response.status;
  if (status < 100 || status > 599) status = 500;
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(status),
                                        soup_status_get_phrase(static_cast<guint>(status)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The document loader reads the MIME type from here; fetch reads the header.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(reply, value.c_str());
  }
  // The response takes ownership of the headers.
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
}

SchemeResponse text_response(int status, std::string body) {
  SchemeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

class GtkApp;

struct SchemeEntry {
  GtkApp* app;
  const SchemeHandler* handler;
};

// What the window thread sends to the page, kept in one queue so that the page sees events and
// replies in the order they were produced.
struct Outbound {
  enum class Kind { Event, Reply, Script } kind;
  bridge::QueuedEvent event;   // Event
  std::uint64_t reply_id = 0;  // Reply
  std::string text;            // Reply: the envelope; Script: the script
};

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

class GtkApp final : public App {
 public:
  GtkApp(const AppBuilder& builder, const AppConfig& config) : builder_(builder), config_(config) {}

  bool emit(std::string_view event, std::string payload_json) override {
    if (!bridge::valid_event_name(event)) return false;
    auto payload = bridge::canonical_json(payload_json);
    if (!payload) return false;
    Outbound item{Outbound::Kind::Event, {std::string(event), std::move(*payload)}, 0, {}};
    push(std::move(item));
    return true;
  }

  void* managed_state() override { return builder_.state(); }

  std::optional<std::string> pick_folder(std::string_view title) override {
    if (std::this_thread::get_id() != main_thread_ || window_ == nullptr) return std::nullopt;
    std::string t(title);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        t.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Runs a nested main loop; invocations that arrive meanwhile wait in the queue (deliver()).
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
        if (char* path = g_file_get_path(file)) {
          chosen = text::path_to_text(std::filesystem::path(path));
          g_free(path);
        }
        g_object_unref(file);
      }
    }
    g_object_unref(dialog);
    return chosen;
  }

  std::string page_origin() const override { return kOrigin; }

  std::string build(const RunOptions& options);
  std::string run_setup();

  // Any thread.
  void post_reply(std::uint64_t id, std::string envelope) {
    push(Outbound{Outbound::Kind::Reply, {}, id, std::move(envelope)});
  }
  void post_script(std::string script) { push(Outbound{Outbound::Kind::Script, {}, 0, std::move(script)}); }

 private:
  // --- outbound queue -------------------------------------------------------------------------
  void push(Outbound item) {
    std::lock_guard<std::mutex> l(out_mutex_);
    if (item.kind != Outbound::Kind::Event) ++queued_non_events_;
    outbound_.push_back(std::move(item));
    schedule_drain_locked();
  }
  void schedule_drain_locked() {
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain_cb, this, nullptr);
  }
  static gboolean drain_cb(gpointer self) {
    static_cast<GtkApp*>(self)->drain();
    return G_SOURCE_REMOVE;
  }
  // Window thread. Events are held back while a script is still being evaluated, so that a burst
  // of thousands coalesces into a few scripts; a reply or callback flushes what precedes it.
  void drain() {
    std::deque<Outbound> items;
    {
      std::lock_guard<std::mutex> l(out_mutex_);
      drain_scheduled_ = false;
      if (in_flight_ > 0 && queued_non_events_ == 0) return;
      items.swap(outbound_);
      queued_non_events_ = 0;
    }
    std::vector<bridge::QueuedEvent> events;
    std::size_t event_bytes = 0;
    auto flush_events = [&] {
      if (events.empty()) return;
      evaluate(bridge::event_batch_script(events));
      events.clear();
      event_bytes = 0;
    };
    for (auto& item : items) {
      switch (item.kind) {
        case Outbound::Kind::Event:
          event_bytes += item.event.payload_json.size() + item.event.name.size();
          events.push_back(std::move(item.event));
          if (events.size() >= kMaxEventsPerScript || event_bytes >= kMaxEventBytesPerScript) flush_events();
          break;
        case Outbound::Kind::Reply:
          flush_events();
          return_reply(item.reply_id, item.text);
          break;
        case Outbound::Kind::Script:
          flush_events();
          evaluate(item.text);
          break;
      }
    }
    flush_events();
  }
  void evaluate(const std::string& script) {
    if (view_ == nullptr) return;
    {
      std::lock_guard<std::mutex> l(out_mutex_);
      ++in_flight_;
    }
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, &GtkApp::evaluated_cb, this);
  }
  static void evaluated_cb(GObject* source, GAsyncResult* result, gpointer data) {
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
  void return_reply(std::uint64_t id, const std::string& envelope) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    PendingReply p = it->second;
    pending_.erase(it);
    JSCValue* value = jsc_value_new_string(p.context, envelope.c_str());
    webkit_script_message_reply_return_value(p.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.context);
  }

  // --- invocations ----------------------------------------------------------------------------
  static std::optional<std::string> message_text(JSCValue* value) {
    if (!jsc_value_is_string(value)) return std::nullopt;
    char* s = jsc_value_to_string(value);
    std::string text(s ? s : "");
    g_free(s);
    return text;
  }
  std::uint64_t keep_reply(JSCValue* value, WebKitScriptMessageReply* reply) {
    std::uint64_t id = next_reply_id_++;
    pending_[id] = PendingReply{webkit_script_message_reply_ref(reply),
                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    return id;
  }
  static void reply_now(JSCValue* value, WebKitScriptMessageReply* reply, const char* json) {
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), json);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data);
  static gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data);
  static gboolean on_window_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data);

  // Runs the command handler, one invocation at a time. An invocation that arrives while a handler
  // runs (inside a modal dialog's nested main loop) waits until that handler has returned.
  void deliver(Invocation invocation) {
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

  // --- window ---------------------------------------------------------------------------------
  void fire(WindowEventKind kind) {
    WindowRef ref{config_.window_label};
    for (const auto& hook : builder_.window_event_hooks()) {
      try {
        hook(ref, WindowEvent{kind});
      } catch (...) {
        std::fprintf(stderr, "[ERROR] window event hook failed: %s\n",
                     bridge::exception_text(std::current_exception()).c_str());
      }
    }
  }
  std::optional<GdkWindowEdge> edge_at(double x_root, double y_root) const;
  void start_move();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkApp*>(data)->fire(WindowEventKind::CloseRequested);
    return FALSE;  // closing destroys the window
  }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    self->view_ = nullptr;
    self->window_ = nullptr;
    self->fire(WindowEventKind::Destroyed);
    gtk_main_quit();
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    bool moved = self->configured_ && (e->x != self->last_x_ || e->y != self->last_y_);
    bool resized = self->configured_ && (e->width != self->last_w_ || e->height != self->last_h_);
    self->configured_ = true;
    self->last_x_ = e->x;
    self->last_y_ = e->y;
    self->last_w_ = e->width;
    self->last_h_ = e->height;
    if (resized) self->fire(WindowEventKind::Resized);
    if (moved) self->fire(WindowEventKind::Moved);
    return FALSE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkApp*>(data)->fire(WindowEventKind::Focused);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkApp*>(data)->fire(WindowEventKind::Unfocused);
    return FALSE;
  }
  static void on_scale(GObject*, GParamSpec*, gpointer data) {
    static_cast<GtkApp*>(data)->fire(WindowEventKind::ScaleFactorChanged);
  }
  static void on_theme(GObject*, GParamSpec*, gpointer data) {
    static_cast<GtkApp*>(data)->fire(WindowEventKind::ThemeChanged);
  }
  static bool carries_files(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
      gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
      bool uris = g_strcmp0(name, "text/uri-list") == 0;
      g_free(name);
      if (uris) return true;
    }
    return false;
  }
  // The web view keeps handling the drag itself; these only report it.
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (!self->drag_hovering_ && carries_files(context)) {
      self->drag_hovering_ = true;
      self->fire(WindowEventKind::FileHovered);
    }
    return FALSE;
  }
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (self->drag_hovering_) {
      self->drag_hovering_ = false;
      self->fire(WindowEventKind::FileDropped);
    }
    return FALSE;
  }
  // GTK sends drag-leave before drag-drop too, so a leave counts as a cancel only when no drop
  // follows in the same turn.
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    g_idle_add(
        [](gpointer d) -> gboolean {
          auto* self = static_cast<GtkApp*>(d);
          if (self->drag_hovering_) {
            self->drag_hovering_ = false;
            self->fire(WindowEventKind::FileDropCancelled);
          }
          return G_SOURCE_REMOVE;
        },
        data);
  }
  static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer data);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_page_scheme(WebKitURISchemeRequest* request, gpointer data);
  static void on_custom_scheme(WebKitURISchemeRequest* request, gpointer data);

  AppBuilder builder_;
  AppConfig config_;
  std::thread::id main_thread_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::deque<SchemeEntry> scheme_entries_;

  std::mutex out_mutex_;
  std::deque<Outbound> outbound_;
  std::size_t queued_non_events_ = 0;
  bool drain_scheduled_ = false;
  int in_flight_ = 0;

  std::unordered_map<std::uint64_t, PendingReply> pending_;  // window thread only
  std::uint64_t next_reply_id_ = 1;
  std::deque<Invocation> invocations_;
  bool dispatching_ = false;

  bool configured_ = false;
  gint last_x_ = 0, last_y_ = 0, last_w_ = 0, last_h_ = 0;
  bool drag_hovering_ = false;
  struct Press {
    bool valid = false;
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  } last_press_;
  bool edge_cursor_ = false;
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
  void resolve(std::string value_json) override {
    if (!answered_.exchange(true)) app_->post_reply(id_, bridge::reply_envelope(true, value_json));
  }
  void reject(std::string value_json) override {
    if (!answered_.exchange(true)) app_->post_reply(id_, bridge::reply_envelope(false, value_json));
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

std::optional<GdkWindowEdge> GtkApp::edge_at(double x_root, double y_root) const {
  if (window_ == nullptr) return std::nullopt;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window == nullptr) return std::nullopt;
  GdkWindowState state = gdk_window_get_state(gdk_window);
  if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED))
    return std::nullopt;
  int ox = 0, oy = 0;
  gdk_window_get_origin(gdk_window, &ox, &oy);
  double x = x_root - ox, y = y_root - oy;
  int w = gtk_widget_get_allocated_width(window_), h = gtk_widget_get_allocated_height(window_);
  bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  if (!left && !right && !top && !bottom) return std::nullopt;
  bool near_left = x < kResizeCorner, near_right = x >= w - kResizeCorner;
  bool near_top = y < kResizeCorner, near_bottom = y >= h - kResizeCorner;
  if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  return GDK_WINDOW_EDGE_EAST;
}

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
  }
  return "default";
}

// A move started from a drag region uses the press that the page saw; if the button is no longer
// held the press is over and no move starts.
void GtkApp::start_move() {
  if (window_ == nullptr || !last_press_.valid || last_press_.button != 1) return;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (gdk_window && pointer) {
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return;
  }
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_.button),
                             static_cast<gint>(last_press_.x_root), static_cast<gint>(last_press_.y_root),
                             last_press_.time);
}

// Connected before the web view's own handler, so a press on the resize border never reaches the page.
gboolean GtkApp::on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  if (e->type != GDK_BUTTON_PRESS) return FALSE;
  self->last_press_ = Press{true, e->button, e->x_root, e->y_root, e->time};
  if (e->button == 1) {
    if (auto edge = self->edge_at(e->x_root, e->y_root)) {
      gtk_window_begin_resize_drag(GTK_WINDOW(self->window_), *edge, static_cast<gint>(e->button),
                                   static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean GtkApp::on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr) return FALSE;
  auto edge = (e->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK))
                  ? std::nullopt
                  : self->edge_at(e->x_root, e->y_root);
  if (edge) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(*edge));
    gdk_window_set_cursor(gdk_window, cursor);
    if (cursor) g_object_unref(cursor);
    self->edge_cursor_ = true;
    return TRUE;  // the page must not put its own cursor over the border's
  }
  if (self->edge_cursor_) {
    gdk_window_set_cursor(gdk_window, nullptr);
    self->edge_cursor_ = false;
  }
  return FALSE;
}

bool allowed_navigation(std::string_view uri) {
  return starts_with(uri, "app://localhost/") || uri == "app://localhost";
}

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && allowed_navigation(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void GtkApp::on_page_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  if (starts_with(uri, "app://localhost/") && path != nullptr) asset = page_asset(path);
  if (!asset) {
    finish_scheme_request(request, text_response(404, "not found"));
    return;
  }
  SchemeResponse r;
  r.headers.emplace_back("Content-Type", asset->mime);
  r.body = std::move(asset->bytes);
  finish_scheme_request(request, std::move(r));
}

void GtkApp::on_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  SchemeRequest in;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  in.method = method ? method : "GET";
  in.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<Headers*>(out)->emplace_back(name, value);
        },
        &in.headers);
  }
  SchemeResponse out;
  try {
    out = (*entry->handler)(AppHandle(entry->app), in);
  } catch (...) {
    out = text_response(500, bridge::exception_text(std::current_exception()));
  }
  finish_scheme_request(request, std::move(out));
}

std::string GtkApp::build(const RunOptions& options) {
  main_thread_ = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return "cannot initialise GTK (no display available)";

  WebKitWebContext* context;
  if (options.data_dir.empty()) {
    context = webkit_web_context_new();
  } else {
    std::string data = (std::filesystem::path(options.data_dir) / "webview").string();
    std::string cache = (std::filesystem::path(options.data_dir) / "webview" / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure origin: crypto.randomUUID and persistent local storage work there.
  webkit_web_context_register_uri_scheme(context, kPageScheme, &GtkApp::on_page_scheme, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  for (const auto& [name, handler] : builder_.schemes()) {
    if (name == kPageScheme) return "the URI scheme \"app\" is reserved for the page";
    scheme_entries_.push_back(SchemeEntry{this, &handler});
    webkit_web_context_register_uri_scheme(context, name.c_str(), &GtkApp::on_custom_scheme,
                                           &scheme_entries_.back(), nullptr);
    // The secure page may fetch from it (no mixed-content block), across origins.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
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
  std::string bridge_source(bridge::script());
  WebKitUserScript* script =
      webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
#ifdef AUDIARY_HOST_TEST_SEAM
  for (const auto& extra : seam_scripts()) {
    WebKitUserScript* s = webkit_user_script_new(extra.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  }
#endif

  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  // The context stays referenced for the whole run: the schemes' handlers live in it.

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              AUDIARY_CONSOLE_TO_STDOUT ? TRUE : FALSE);
  GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &transparent);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkApp::on_create), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkApp::on_button_press), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(&GtkApp::on_motion), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkApp::on_drag_motion), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkApp::on_drag_drop), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkApp::on_drag_leave), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config_.product_name.c_str());
  gtk_window_set_default_size(window, config_.width, config_.height);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, TRUE);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
    gtk_widget_set_visual(window_, rgba);
  gtk_widget_set_app_paintable(window_, TRUE);
  std::string_view icon = icon_rgba();
  if (icon.size() == 16 * 16 * 4) {
    GBytes* bytes = g_bytes_new_static(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkApp::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkApp::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkApp::on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkApp::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkApp::on_focus_out), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkApp::on_scale), this);
  if (GtkSettings* gtk_settings = gtk_settings_get_default()) {
    g_signal_connect(gtk_settings, "notify::gtk-theme-name", G_CALLBACK(&GtkApp::on_theme), this);
    g_signal_connect(gtk_settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(&GtkApp::on_theme),
                     this);
  }

  std::string page = std::string(kOrigin) + "/" + config_.page;
  webkit_web_view_load_uri(view_, page.c_str());
  gtk_widget_show_all(window_);
  return {};
}

std::string GtkApp::run_setup() {
  const auto& hook = builder_.setup_hook();
  if (!hook) return {};
  try {
    auto result = hook(AppHandle(this));
    if (!result) return result.error().empty() ? std::string("setup failed") : result.error();
  } catch (...) {
    return "setup failed: " + bridge::exception_text(std::current_exception());
  }
  return {};
}

}  // namespace

std::string run_app(const AppBuilder& builder, const AppConfig& config, const RunOptions& options) {
  // Never destroyed: handles, replies and other threads may still point at it when the process ends.
  auto* app = new GtkApp(builder, config);
  if (auto error = app->build(options); !error.empty()) return error;
  if (auto error = app->run_setup(); !error.empty()) return error;
  gtk_main();
  // Threads of commands in flight may still run; end without static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

#ifdef AUDIARY_HOST_TEST_SEAM
namespace test_seam {
void set_asset_source(std::function<std::optional<Asset>(std::string_view path)> source) {
  seam_asset_source() = std::move(source);
}
void add_user_script(std::string source) { seam_scripts().push_back(std::move(source)); }
void set_window_control_observer(std::function<void(std::string_view action)> observer) {
  seam_window_control_observer() = std::move(observer);
}
}  // namespace test_seam
#endif

}  // namespace audiary::host
