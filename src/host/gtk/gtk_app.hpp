#pragma once
// The desktop shell's application object, shared by the files that each hold one of its concerns:
//   run.cpp                the window, its events and the run of the application
//   window_frame.cpp       the undecorated window's resize borders and moves from drag regions
//   script_messages.cpp    invocations from the page and everything sent back to it
//   uri_schemes.cpp        the page's own app:// scheme and the schemes other modules install
//   navigation_policy.cpp  what the web view may navigate to or open
// Internal to the shell; nothing outside src/host/gtk includes it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/app.hpp"
#include "host/gtk/bridge_protocol.hpp"
#include "host/gtk/run.hpp"

#ifndef AUDIARY_CONSOLE_TO_STDOUT
#define AUDIARY_CONSOLE_TO_STDOUT 0
#endif

namespace audiary::host::gtk {

inline constexpr const char* kOrigin = "app://localhost";
inline constexpr const char* kPageScheme = "app";

#ifdef AUDIARY_HOST_TEST_SEAM
std::function<std::optional<Asset>(std::string_view)>& seam_asset_source();
std::vector<std::string>& seam_scripts();
std::function<void(std::string_view)>& seam_window_control_observer();
#endif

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
  std::string text;            // Reply: the envelope, or the value when streamed; Script: the script
  bool streamed = false;       // Reply: the page fetches the value through the page's scheme
};

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

class GtkApp final : public App {
 public:
  GtkApp(const AppBuilder& builder, const AppConfig& config) : builder_(builder), config_(config) {}

  bool emit(std::string_view event, std::string payload_json) override;
  void* managed_state() override { return builder_.state(); }
  std::optional<std::string> pick_folder(std::string_view title,
                                         const std::filesystem::path& start_folder) override;
  std::string page_origin() const override { return kOrigin; }

  std::string build(const RunOptions& options);
  std::string run_setup();

  // Any thread.
  void post_reply(std::uint64_t id, std::string envelope) {
    push(Outbound{Outbound::Kind::Reply, {}, id, std::move(envelope)});
  }
  // A successful reply whose value (JSON text) is too large for a message reply.
  void post_streamed_reply(std::uint64_t id, std::string value_json) {
    push(Outbound{Outbound::Kind::Reply, {}, id, std::move(value_json), true});
  }
  void post_script(std::string script) { push(Outbound{Outbound::Kind::Script, {}, 0, std::move(script)}); }

 private:
  // --- script messages (script_messages.cpp) --------------------------------------------------
  // The page's three message handlers, registered on `content`.
  std::string register_script_messages(WebKitUserContentManager* content);
  void push(Outbound item);
  void schedule_drain_locked();
  static gboolean drain_cb(gpointer self);
  void drain();
  void evaluate(const std::string& script);
  static void evaluated_cb(GObject* source, GAsyncResult* result, gpointer data);
  void return_reply(std::uint64_t id, const std::string& envelope);
  void return_streamed_reply(std::uint64_t id, std::string value_json);
  static std::optional<std::string> message_text(JSCValue* value);
  std::uint64_t keep_reply(JSCValue* value, WebKitScriptMessageReply* reply);
  static void reply_now(JSCValue* value, WebKitScriptMessageReply* reply, const char* json);
  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data);
  static gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data);
  static gboolean on_window_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data);
  void deliver(Invocation invocation);

  // --- window and its events (run.cpp) --------------------------------------------------------
  void fire(WindowEventKind kind);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void before_close_answered(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean close_wait_over(gpointer data);
  void close_now();
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
  static void on_scale(GObject*, GParamSpec*, gpointer data);
  static void on_theme(GObject*, GParamSpec*, gpointer data);
  static bool carries_files(GdkDragContext* context);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data);

  // --- window frame (window_frame.cpp) --------------------------------------------------------
  // Connects the border and drag handling to the web view, ahead of the view's own handlers.
  void connect_window_frame();
  std::optional<GdkWindowEdge> edge_at(double x_root, double y_root) const;
  void start_move();
  static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer data);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer data);

  // --- navigation policy (navigation_policy.cpp) ----------------------------------------------
  void connect_navigation_policy();
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // --- URI schemes (uri_schemes.cpp) ----------------------------------------------------------
  // The page's scheme and every scheme of the builder, registered on `context`.
  std::string register_uri_schemes(WebKitWebContext* context);
  static void on_page_scheme(WebKitURISchemeRequest* request, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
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
  // Values of streamed replies the page has not fetched yet, by number (window thread only).
  std::unordered_map<std::uint64_t, std::string> streams_;
  std::uint64_t next_stream_ = 1;
  // The streamed reply whose fetch has not come yet (0: none). Nothing else is sent meanwhile: once
  // the page asks for it, it has taken the reply in and keeps what follows behind it.
  std::uint64_t awaited_stream_ = 0;
  void stop_awaiting_stream();
  static gboolean stream_wait_over(gpointer data);
  std::deque<Invocation> invocations_;
  bool dispatching_ = false;

  // A close request first asks the page to finish what it holds; the window goes once it has
  // answered or the wait is over (window thread only).
  enum class Closing { Open, Asking, Done } closing_ = Closing::Open;
  guint close_wait_ = 0;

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

}  // namespace audiary::host::gtk
