#pragma once
// The desktop web-view application shell, as the rest of the program sees it. The GTK/WebKitGTK
// implementation lives in gtk/, an in-process fake for headless tests in testing/.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/fs.hpp"
#include "common/json/value.hpp"

namespace audiary::host {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct WindowRef {
  std::string label;  // "main"
};

enum class WindowEventKind {
  Resized,
  Moved,
  CloseRequested,
  Destroyed,
  Focused,
  Unfocused,
  ScaleFactorChanged,
  FileDropped,
  FileHovered,
  FileDropCancelled,
  ThemeChanged,
};

struct WindowEvent {
  WindowEventKind kind;
};

// The reply channel of one invocation. Exactly the first call of resolve or reject takes effect;
// both may be called from any thread. The texts are JSON values (an error text is a JSON string).
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(std::string value_json) = 0;
  virtual void reject(std::string value_json) = 0;
};

struct Invocation {
  std::string command;
  // The arguments object as JSON text, checked for syntax only ("{}" when the page sent anything
  // else); each member is read strictly when a parameter asks for it.
  std::string args_json = "{}";
  WindowRef window;
  std::shared_ptr<Reply> reply;
};

struct SchemeRequest {
  std::string method;
  std::string uri;
  Headers headers;
};

// A body read from an open file in bounded chunks, never whole.
struct FileRange {
  fs::UniqueFd fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct SchemeResponse {
  int status = 200;
  Headers headers;  // Content-Type travels here too
  std::variant<std::string, FileRange> body;
};

// The running application. One instance exists for the whole run and is never destroyed.
class App {
 public:
  virtual ~App() = default;
  // Queues a named event with its compact JSON payload for every window; callable from any thread.
  // False when the event could not be queued.
  virtual bool emit(std::string_view event, std::string payload_json) = 0;
  virtual void* managed_state() = 0;
  // Modal folder chooser over the window (window thread only), showing `start_folder` first (none
  // given: the chooser's own choice). nullopt when cancelled or when it cannot be shown.
  virtual std::optional<std::string> pick_folder(std::string_view title,
                                                 const std::filesystem::path& start_folder) = 0;
  // Origin of the page the window shows ("app://localhost" in the desktop window; the test host's
  // own http origin there). Servers that answer the page name it in their cross-origin headers.
  virtual std::string page_origin() const = 0;
};

// A copyable handle to the application, usable from any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(App* app) : app_(app) {}
  template <class T>
  T& state() const {
    return *static_cast<T*>(app_->managed_state());
  }
  bool emit(std::string_view event, std::string payload_json) const {
    return app_ != nullptr && app_->emit(event, std::move(payload_json));
  }
  std::optional<std::string> pick_folder(std::string_view title,
                                         const std::filesystem::path& start_folder) const {
    return app_ ? app_->pick_folder(title, start_folder) : std::nullopt;
  }
  std::string page_origin() const { return app_ ? app_->page_origin() : std::string(); }
  App* get() const { return app_; }

 private:
  App* app_ = nullptr;
};

using SetupHook = std::function<std::expected<void, std::string>(AppHandle)>;
using WindowEventHook = std::function<void(const WindowRef&, const WindowEvent&)>;
using InvokeHandler = std::function<void(AppHandle, Invocation)>;
using SchemeHandler = std::function<SchemeResponse(AppHandle, const SchemeRequest&)>;

// What the entry point installs before running.
class AppBuilder {
 public:
  template <class T>
  AppBuilder& manage(T& state) {
    state_ = &state;
    return *this;
  }
  AppBuilder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  AppBuilder& on_window_event(WindowEventHook hook) {
    window_events_.push_back(std::move(hook));
    return *this;
  }
  AppBuilder& invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
  }
  AppBuilder& register_uri_scheme(std::string scheme, SchemeHandler handler) {
    schemes_[std::move(scheme)] = std::move(handler);
    return *this;
  }

  void* state() const { return state_; }
  const SetupHook& setup_hook() const { return setup_; }
  const std::vector<WindowEventHook>& window_event_hooks() const { return window_events_; }
  const InvokeHandler& invoke() const { return invoke_; }
  const std::map<std::string, SchemeHandler>& schemes() const { return schemes_; }

 private:
  void* state_ = nullptr;
  SetupHook setup_;
  std::vector<WindowEventHook> window_events_;
  InvokeHandler invoke_;
  std::map<std::string, SchemeHandler> schemes_;
};

// The application context: package information and the one window.
struct AppConfig {
  std::string product_name = "Lumetra";
  std::string version = "0.3.6";
  std::string description = "Audiary - Windows local music library manager";
  std::string identifier = "com.local.audiary";
  std::string window_label = "main";
  std::string page = "index.html";
  int width = 1200;
  int height = 820;
};

// Embedded web assets (Brotli-compressed at build time), served decompressed by path ("/index.html").
struct Asset {
  std::string bytes;
  std::string mime;
};
std::optional<Asset> embedded_asset(std::string_view path);
// The 16 x 16 RGBA window icon (1,024 bytes).
std::string_view window_icon_rgba();

}  // namespace audiary::host
