// The desktop shell's application object as a whole: the window and its events, the folder picker,
// building everything the window shows, and the run of the event loop. The other concerns of the
// same object live beside this file (see gtk_app.hpp).
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "common/text.hpp"
#include "host/gtk/gtk_app.hpp"

#ifdef AUDIARY_HOST_TEST_SEAM
#include "host/gtk/test_seam.hpp"
#endif

namespace audiary::host {

namespace gtk {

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

namespace {

// Asked of the page before its window closes: its tasks (a tag write still waiting for its moment)
// run, and the answer comes once they have settled. A page without the host's object answers at once.
constexpr const char* kBeforeCloseScript =
    "const h = window.__AUDIARY__;"
    "return h && typeof h._beforeClose === 'function' ? h._beforeClose() : null;";
// How long the window waits for that answer at most: a hung page must not keep it open, while a
// page that is only slow (a write's fsync on a loaded disk) still gets to finish.
constexpr guint kCloseWaitMs = 10000;

std::string_view icon_rgba() {
#ifdef AUDIARY_HAVE_ASSETS
  return window_icon_rgba();
#else
  return {};
#endif
}

}  // namespace

std::optional<std::string> GtkApp::pick_folder(std::string_view title,
                                               const std::filesystem::path& start_folder) {
  if (std::this_thread::get_id() != main_thread_ || window_ == nullptr) return std::nullopt;
  std::string t(title);
  // Over the window, so that it stays in front of it; in a folder, since without one the chooser
  // opens on its list of recent files, where a typed path cannot be chosen.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      t.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (!start_folder.empty())
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_folder.c_str());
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

// --- window events ------------------------------------------------------------------------------

void GtkApp::fire(WindowEventKind kind) {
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

// A close request, from the title bar's button (the page's close window call) or from the window
// manager, lets the page save what it holds first: it is asked once, and the window is destroyed when
// it answers or after kCloseWaitMs. Requests made meanwhile change nothing.
gboolean GtkApp::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  if (self->closing_ == Closing::Done) return FALSE;  // closing destroys the window
  if (self->closing_ == Closing::Asking) return TRUE;
  self->fire(WindowEventKind::CloseRequested);
  if (self->view_ == nullptr) {
    self->closing_ = Closing::Done;
    return FALSE;
  }
  self->closing_ = Closing::Asking;
  self->close_wait_ = g_timeout_add(kCloseWaitMs, &GtkApp::close_wait_over, self);
  webkit_web_view_call_async_javascript_function(self->view_, kBeforeCloseScript, -1, nullptr, nullptr, nullptr,
                                                 nullptr, &GtkApp::before_close_answered, self);
  return TRUE;
}

// Whatever the answer, a failure included (a page that is being loaded again, a script error), the
// window goes.
void GtkApp::before_close_answered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    if (AUDIARY_CONSOLE_TO_STDOUT) std::fprintf(stderr, "[ERROR] page before close: %s\n", error->message);
    g_error_free(error);
  }
  static_cast<GtkApp*>(data)->close_now();
}

gboolean GtkApp::close_wait_over(gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  self->close_wait_ = 0;
  std::fprintf(stderr, "[ERROR] the page did not answer within %u ms before the window closed\n", kCloseWaitMs);
  self->close_now();
  return G_SOURCE_REMOVE;
}

void GtkApp::close_now() {
  if (closing_ == Closing::Done) return;
  closing_ = Closing::Done;
  if (close_wait_ != 0) {
    g_source_remove(close_wait_);
    close_wait_ = 0;
  }
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

void GtkApp::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  self->view_ = nullptr;
  self->window_ = nullptr;
  self->fire(WindowEventKind::Destroyed);
  gtk_main_quit();
}

gboolean GtkApp::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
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

gboolean GtkApp::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkApp*>(data)->fire(WindowEventKind::Focused);
  return FALSE;
}

gboolean GtkApp::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkApp*>(data)->fire(WindowEventKind::Unfocused);
  return FALSE;
}

void GtkApp::on_scale(GObject*, GParamSpec*, gpointer data) {
  static_cast<GtkApp*>(data)->fire(WindowEventKind::ScaleFactorChanged);
}

void GtkApp::on_theme(GObject*, GParamSpec*, gpointer data) {
  static_cast<GtkApp*>(data)->fire(WindowEventKind::ThemeChanged);
}

bool GtkApp::carries_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    bool uris = g_strcmp0(name, "text/uri-list") == 0;
    g_free(name);
    if (uris) return true;
  }
  return false;
}

// The web view keeps handling the drag itself; these only report it.
gboolean GtkApp::on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  if (!self->drag_hovering_ && carries_files(context)) {
    self->drag_hovering_ = true;
    self->fire(WindowEventKind::FileHovered);
  }
  return FALSE;
}

gboolean GtkApp::on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  if (self->drag_hovering_) {
    self->drag_hovering_ = false;
    self->fire(WindowEventKind::FileDropped);
  }
  return FALSE;
}

// GTK sends drag-leave before drag-drop too, so a leave counts as a cancel only when no drop
// follows in the same turn.
void GtkApp::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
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

// --- building and running -----------------------------------------------------------------------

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
  if (auto error = register_uri_schemes(context); !error.empty()) return error;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (auto error = register_script_messages(content); !error.empty()) return error;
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

  connect_navigation_policy();
  connect_window_frame();
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), this);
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

}  // namespace gtk

std::string run_app(const AppBuilder& builder, const AppConfig& config, const RunOptions& options) {
  // Never destroyed: handles, replies and other threads may still point at it when the process ends.
  auto* app = new gtk::GtkApp(builder, config);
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
  gtk::seam_asset_source() = std::move(source);
}
void add_user_script(std::string source) { gtk::seam_scripts().push_back(std::move(source)); }
void set_window_control_observer(std::function<void(std::string_view action)> observer) {
  gtk::seam_window_control_observer() = std::move(observer);
}
}  // namespace test_seam
#endif

}  // namespace audiary::host
