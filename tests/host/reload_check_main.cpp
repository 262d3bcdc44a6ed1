// The real program's window over a library whose scan this check holds in its acoustic pass (at the
// first file's record, until the page asks to let it go). A script added to the page right-clicks
// where the web engine would show its own menu, and in a text field where it shows it; then reloads
// the page during the scan and tries an edit the page refuses while a scan runs; then lets the scan
// end. It reports to <out>/<name>.json, with the engine menus the web view asked to show.
//   reload_check <out> <name> <data_dir> <library_dir>   (see program_check.hpp)
#include <curl/curl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "app/startup.hpp"
#include "common/json/value.hpp"
#include "host/gtk/run.hpp"
#include "host/gtk/test_seam.hpp"
#include "main/commands.hpp"
#include "program_check.hpp"

namespace {

using audiary::json::Value;

// Runs on every load of the page; sessionStorage carries what the first load found over the reload.
const char* const kProbe = R"js(
(async () => {
  const h = window.__AUDIARY__;
  const { sleep, until } = __check_waits;
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const rows = () => document.querySelectorAll('[data-track-id]');
  const card = () => document.querySelector('[data-testid="scan-card"]');
  const toast = () => document.querySelector('[role="status"]')?.textContent ?? '';
  const editor = () => [...document.querySelectorAll('[role="dialog"]')].find((d) => d.textContent.includes('歌曲信息 / 元数据'));
  const info = () => document.querySelector('[aria-label="查看与编辑元数据"]');
  // The edit a running scan refuses: the toast says so and the editor stays closed.
  const try_edit = async () => {
    await until('an earlier toast gone', () => !toast(), 10000);
    info().click();
    await until('answer to the edit', () => toast() || editor());
    return { toast: toast(), editorOpened: !!editor() };
  };

  const stage = sessionStorage.getItem('stage');
  if (stage === null) {
    const scanning = () => card() || [...document.querySelectorAll('[role="dialog"]')].find((d) => d.textContent.includes('扫描曲库'));
    // The button asks for a root until the page has read the settings: pressed again until a scan runs.
    for (let i = 0; i < 30 && !scanning(); i += 1) {
      (await until('scan button', () => button('扫描文件夹'))).click();
      await until('scan', scanning, 1000).catch(() => null);
    }
    await until('scan held in its acoustic pass', () => h.invoke('scan_held'));
    await until('the card of the acoustic pass and its rows', () => card() && rows().length > 0);
    const before = await try_edit();

    // Right clicks where a user would make them, each seen by the page once it has run its course.
    const seen = [];
    addEventListener('contextmenu', (e) => seen.push(e.defaultPrevented));
    const place = (el) => {
      const r = el.getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    };
    const spots = [
      ['row', () => rows()[0].querySelector('.font-medium')],
      ['toolbar title', () => [...document.querySelectorAll('h1')].find((e) => e.textContent === '音乐列表')],
      ['sidebar', () => document.querySelector('[data-testid="sidebar"]')],
      ['scan card', () => card().querySelector('span')],
      ['page box', () => document.querySelector('[aria-label="Select all"]')],
      ['search field', () => document.querySelector('input[placeholder="搜索..."]')],
    ];
    const clicks = [];
    for (const [name, find] of spots) {
      const n = seen.length;
      await h.invoke('right_click', place(find()));
      await until(`the page's context menu event on the ${name}`, () => seen.length > n);
      const click = { name, prevented: seen[n] };
      if (name === 'row') {
        click.rowMenu = !!(await until('row menu', () => document.querySelector('[role="menu"]')));
        document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
        await until('row menu closed', () => !document.querySelector('[role="menu"]'));
      }
      clicks.push(click);
    }
    // The search field's menu is the one the engine shows: once it has been asked for, one asked for
    // by an earlier click would have come before it.
    const menus = await until('the engine menu of the search field', async () => {
      const m = await h.invoke('engine_menus');
      return m.length > 0 ? m : null;
    });
    sessionStorage.setItem('stage', JSON.stringify({ before, clicks, menus }));
    location.reload();
    return;
  }

  // What the first load found is reported also when this part fails.
  const r = JSON.parse(stage);
  try {
    await until('rows after the reload', () => rows().length > 0);
    r.cardAfterReload = !!(await until('the scan taken up after the reload', card).catch(() => false));
    r.afterReload = await try_edit();
    if (editor()) editor().dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));

    await h.invoke('release_scan');
    const result = await until('scan result', () => document.querySelector('[data-testid="scan-result"]'), 120000);
    r.scanResult = result.textContent;
    button('确定').click();
    await until('scan panel closed', () => !document.querySelector('[data-testid="scan-result"]'));
    r.afterScan = await try_edit();
  } catch (e) {
    r.error = `${e} ${(e && e.stack) || ''}`;
  }
  await h.invoke('report', r);
  await h.close();
})().catch((e) =>
  window.__AUDIARY__.invoke('report', { error: `${e} ${(e && e.stack) || ''}` }).then(() => window.__AUDIARY__.close()),
);
)js";

// The program's application as the commands see it, with the scan's first record of a file of its
// acoustic pass held back (and the scan with it) until released.
class HeldScanApp final : public audiary::host::App {
 public:
  void attach(audiary::host::AppHandle real) { real_ = real; }

  bool emit(std::string_view event, std::string payload_json) override {
    if (event == "scan_detail_progress") {
      auto payload = audiary::json::parse_value(payload_json);
      if (payload && payload->value("phase", std::string()) == "acoustid" && (*payload)["path"].is_string()) {
        std::unique_lock<std::mutex> l(mutex_);
        held_ = true;
        released_cv_.wait(l, [this] { return released_; });
      }
    }
    return real_.emit(event, std::move(payload_json));
  }
  void* managed_state() override { return real_.get()->managed_state(); }
  std::optional<std::string> pick_folder(std::string_view title,
                                         const std::filesystem::path& start) override {
    return real_.pick_folder(title, start);
  }
  std::string page_origin() const override { return real_.page_origin(); }

  bool held() {
    std::lock_guard<std::mutex> l(mutex_);
    return held_;
  }
  void release() {
    std::lock_guard<std::mutex> l(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  audiary::host::AppHandle real_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool held_ = false;
  bool released_ = false;
};

HeldScanApp held_app;

// The engine menus the web view asked to show (none is shown), window thread only.
Value engine_menus = Value::array();

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  Value menu = Value::object();
  menu["editable"] = static_cast<bool>(webkit_hit_test_result_context_is_editable(hit));
  engine_menus.push_back(std::move(menu));
  return TRUE;
}

using audiary::program_check::main_window;

// A right button press and release at (x, y) of the web view (which fills the window), handed to GTK
// as the pointer's events would be. Made here rather than through the X server, which the window
// tests that run beside this one share: its other windows may lie over this one.
std::string right_click(const Value& args) {
  GtkWindow* w = main_window();
  GtkWidget* view = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
  GdkWindow* target = view ? gtk_widget_get_window(view) : nullptr;
  GdkSeat* seat = target ? gdk_display_get_default_seat(gdk_window_get_display(target)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return R"("no web view to click")";
  int ox = 0, oy = 0;
  gdk_window_get_origin(target, &ox, &oy);
  const double x = args.value("x", 0), y = args.value("y", 0);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->button.window = GDK_WINDOW(g_object_ref(target));
    e->button.send_event = TRUE;
    e->button.time = GDK_CURRENT_TIME;
    e->button.x = x;
    e->button.y = y;
    e->button.x_root = ox + x;
    e->button.y_root = oy + y;
    e->button.button = 3;
    e->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON3_MASK : GdkModifierType(0);
    gdk_event_set_device(e, pointer);
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  return "null";
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = audiary::program_check::prepare(argc, argv);
  if (!args) return 2;
  const auto& [out, name, data_dir, library] = *args;

  audiary::host::test_seam::add_user_script(audiary::program_check::kProbeWaits);
  audiary::host::test_seam::add_user_script(kProbe);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto& startup = audiary::app::build_startup();
  auto setup = startup.builder.setup_hook();
  startup.builder.setup([setup](audiary::host::AppHandle app) -> std::expected<void, std::string> {
    held_app.attach(app);
    if (GtkWindow* w = main_window())
      if (GtkWidget* view = gtk_bin_get_child(GTK_BIN(w)); view && WEBKIT_IS_WEB_VIEW(view))
        g_signal_connect(view, "context-menu", G_CALLBACK(&on_context_menu), nullptr);
    return setup ? setup(app) : std::expected<void, std::string>();
  });
  startup.builder.invoke_handler(
      [&startup, out, name](audiary::host::AppHandle, audiary::host::Invocation inv) {
        const std::string& c = inv.command;
        if (c == "right_click") {
          inv.reply->resolve(right_click(audiary::json::parse_value(inv.args_json).value()));
        } else if (c == "engine_menus") {
          inv.reply->resolve(engine_menus.dump());
        } else if (c == "scan_held") {
          inv.reply->resolve(held_app.held() ? "true" : "false");
        } else if (c == "release_scan") {
          held_app.release();
          inv.reply->resolve("null");
        } else if (c == "report") {
          auto page = audiary::json::parse_value(inv.args_json);
          std::ofstream(out / (name + ".json")) << (page ? page->dump(2) : std::string("{}"));
          inv.reply->resolve("null");
        } else {
          audiary::main::dispatch_invoke(*startup.table, *startup.state, audiary::host::AppHandle(&held_app),
                                         std::move(inv));
        }
      });
  audiary::host::RunOptions options;
  options.data_dir = (data_dir / "app").string();
  std::string failure = audiary::host::run_app(startup.builder, audiary::host::AppConfig{}, options);
  std::fprintf(stderr, "run_app failed: %s\n", failure.c_str());
  return 2;
}
