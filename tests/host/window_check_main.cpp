// Runs a check page in a real web view and writes what it found to <out>/<name>.json for the window
// test to read.
//   window_check desktop <out> <name> <data_dir>   the desktop shell (run_app) with the test page
//   window_check http <out> <name>                 a plain web view on the HTTP test host's page
//   window_check embedded <out> <name> <data_dir>  the desktop shell with the embedded page; an
//                                                  added script reports what loaded
//   window_check embedded-library <out> <name> <data_dir>
//                                                  the same over a small library: the list's order
//   window_check embedded-first-page <out> <name> <data_dir>
//                                                  the same, the library's first page drawn before it
//   window_check embedded-opening <out> <name> <data_dir>
//                                                  the same, every start-up reply held until the probe
//                                                  lets it go: what each frame of the opening shows
// The page reports its findings through the bridge; the native side adds what only it can see (the
// window's size and decorations, a screenshot, the window events) and ends the run.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/gtk/bridge_protocol.hpp"
#include "host/gtk/run.hpp"
#include "host/gtk/test_seam.hpp"
#include "host/testing/test_host.hpp"
#include "library_records/library_cache.hpp"
#include "scan/first_page.hpp"
#include "support/opening_titles.hpp"

namespace {

using namespace audiary;
using host::AppHandle;
using host::Invocation;

const char* const kPage = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>window check</title>
<style>
html, body { margin: 0; height: 100%; background: transparent; }
#box { position: absolute; inset: 0; border-radius: 12px; background: #3b82f6; color: #fff;
       font: 32px sans-serif; display: flex; align-items: center; justify-content: center; }
</style></head>
<body><div id="box" data-drag-region><span id="label">window check</span></div>
<script>
(async () => {
  const h = window.__AUDIARY__;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const desktop = !!(handlers && handlers.audiaryInvoke);
  const r = { desktop, href: location.href, origin: location.origin, secure: window.isSecureContext,
              innerWidth: window.innerWidth, innerHeight: window.innerHeight, hostFrozen: Object.isFrozen(h) };
  try { r.uuid = crypto.randomUUID(); } catch (e) { r.uuid = 'error: ' + e; }
  try { r.stored = localStorage.getItem('probe'); localStorage.setItem('probe', r.uuid); }
  catch (e) { r.stored = 'error: ' + e; }

  r.echo = await h.invoke('echo', { z: 1, a: [true, null, '\u00e9'] });
  try { await h.invoke('fail', {}); r.fail = 'resolved'; } catch (e) { r.failType = typeof e; r.fail = e; }
  try { await h.invoke('nope'); r.unknown = 'resolved'; } catch (e) { r.unknown = e; }

  const ticks = [];
  const others = [];
  const unlisten = await h.listen('tick', (e) => ticks.push(e.event === 'tick' ? e.payload.n : -1));
  const unlistenOther = await h.listen('other', (e) => others.push(e));
  r.workerReply = await h.invoke('emit_from_worker', { count: 3000 });
  r.ticksAtReply = ticks.length;
  const deadline = Date.now() + 60000;
  while (ticks.length < 3000 && Date.now() < deadline) await new Promise((res) => setTimeout(res, 50));
  r.ticks = ticks.length;
  r.ticksInOrder = ticks.every((v, i) => v === i);
  r.others = others;
  unlisten();
  unlistenOther();

  // A reply above the streamed size (16 MB), with events sent before and after it and a parked reply answered
  // right after it: the value arrives whole and exact, and nothing overtakes it.
  const seq = [];
  const unlistenSeq = await h.listen('seq', (e) => seq.push(e.payload.n));
  const order = [];
  const parked = h.invoke('park').then((v) => { order.push(['parked', seq.length, v]); });
  await new Promise((res) => setTimeout(res, 100));
  const large = await h.invoke('large', { count: 400000 });
  order.push(['large', seq.length]);
  const expected = Array.from({ length: 400000 }, (_, i) => `曲目 ${i} — é 🎵\u2028 "q" \\ <\/script>`);
  r.largeLength = large.length;
  r.largeExact = JSON.stringify(large) === JSON.stringify(expected);
  r.largeBytes = new TextEncoder().encode(JSON.stringify(large)).length;
  await parked;
  while (seq.length < 100 && Date.now() < deadline) await new Promise((res) => setTimeout(res, 50));
  r.largeOrder = order;
  r.seqInOrder = seq.length === 100 && seq.every((v, i) => v === i);
  unlistenSeq();
  try { await h.invoke('large', { count: 50000, fail: true }); r.largeError = 'resolved'; }
  catch (e) { r.largeError = typeof e === 'string' && e === expected.slice(0, 50000).join(''); }

  const raw = (message, ok, err) => new Promise((resolve) => {
    const done = (kind) => (v) => { delete window['_' + ok]; delete window['_' + err]; resolve([kind, v]); };
    Object.defineProperty(window, '_' + ok, { value: done('ok'), configurable: true });
    Object.defineProperty(window, '_' + err, { value: done('error'), configurable: true });
    h.ipc(Object.assign({}, message, { callback: ok, error: err }));
  });
  r.ipc = await raw({ cmd: 'echo', trackName: 'x', duration: 2 }, 4000000001, 4000000002);
  r.ipcError = await raw({ cmd: 'fail' }, 11, 12);

  if (desktop) {
    const resp = await fetch('music://localhost/clip');
    const bytes = new Uint8Array(await resp.arrayBuffer());
    r.scheme = { status: resp.status, type: resp.headers.get('content-type'), length: bytes.length,
                 first: bytes[0], last: bytes[bytes.length - 1] };
    const missing = await fetch('music://localhost/missing');
    r.schemeMissing = { status: missing.status, body: await missing.text() };
    r.popupRefused = window.open('https://example.com/') === null;

    // The folder picker is modal: a command sent while it is open waits until the picker's own
    // command has returned, while scheme requests are still served.
    const picked = h.invoke('pick', { answer: 'cancel' });
    const after = h.invoke('echo', { order: 'after pick' });
    for (;;) {
      const state = await (await fetch('music://localhost/during-dialog')).text();
      if (state === 'open') break;
      await new Promise((res) => setTimeout(res, 50));
    }
    r.pickCancel = await picked;
    r.afterPick = await after;
    r.pickAccept = await h.invoke('pick', { answer: 'accept' });
  }
  r.maximized = await h.isMaximized();
  if (desktop) {
    // Drag regions: only a left press on the marked element itself moves the window; a double
    // press maximises or restores it. Then the plain controls, in order.
    const box = document.getElementById('box');
    const press = (el, init) =>
      el.dispatchEvent(new MouseEvent('mousedown', Object.assign({ bubbles: true, button: 0, detail: 1 }, init)));
    press(document.getElementById('label'));
    press(box, { button: 2 });
    press(box);
    press(box, { detail: 2 });
    await h.minimize();
    await h.maximize();
    await h.unmaximize();
  }
  await h.invoke('report', r);
  if (desktop) {
    // Navigation away from the page must be refused: the page stays and can still call.
    location.href = 'https://example.invalid/elsewhere';
    await new Promise((res) => setTimeout(res, 1000));
    await h.invoke('still_here', { href: location.href });
    await h.close();
  }
})().catch((e) => window.__AUDIARY__.invoke('report', { error: String((e && e.stack) || e) }));
</script></body></html>
)html";

// The music scheme serves this range of a file the check writes: byte i of the file is i * 7 + 3.
constexpr std::uint64_t kClipSize = 300000, kClipOffset = 1000, kClipLength = 200000;

struct Findings {
  std::mutex mutex;
  json::Value out = json::Value::object();
  std::vector<std::string> window_events;
  std::vector<std::string> sequence;  // command begin/end and scheme requests, in order
  std::vector<std::string> window_controls;
  json::Value dialogs = json::Value::array();
  bool scheme_during_dialog = false;
  int setup_runs = 0;
  bool setup_saw_window = false;
} findings;

std::filesystem::path out_dir;
std::string run_name;

void write_findings() {
  std::lock_guard<std::mutex> l(findings.mutex);
  json::Value all = findings.out;
  all["windowEvents"] = findings.window_events;
  all["sequence"] = findings.sequence;
  all["windowControls"] = findings.window_controls;
  all["dialogs"] = findings.dialogs;
  all["schemeDuringDialog"] = findings.scheme_during_dialog;
  all["setupRuns"] = findings.setup_runs;
  all["setupSawWindow"] = findings.setup_saw_window;
  std::ofstream(out_dir / (run_name + ".json")) << all.dump(2);
}

// The program's window (not the folder picker, while that is open).
GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(w)) &&
        !GTK_IS_FILE_CHOOSER(w))
      found = w;
  }
  g_list_free(all);
  return found;
}

// The window as it is drawn, to <out>/<stem>.png, and what was saved into `into`; window thread.
void save_screenshot(GtkWindow* w, const std::string& stem, json::Value& into) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  int gw_width = gdk_window_get_width(gw), gw_height = gdk_window_get_height(gw);
  if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, gw_width, gw_height)) {
    auto path = out_dir / (stem + ".png");
    GError* error = nullptr;
    if (gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) {
      into["screenshot"] = path.string();
      into["screenshotWidth"] = gdk_pixbuf_get_width(shot);
      into["screenshotHeight"] = gdk_pixbuf_get_height(shot);
      const guchar* px = gdk_pixbuf_get_pixels(shot) + (gw_height / 2) * gdk_pixbuf_get_rowstride(shot) +
                         (gw_width / 2) * gdk_pixbuf_get_n_channels(shot);
      char hex[8];
      std::snprintf(hex, sizeof hex, "#%02x%02x%02x", px[0], px[1], px[2]);
      into["centrePixel"] = hex;
    } else {
      into["screenshotError"] = error ? error->message : "unknown";
      if (error) g_error_free(error);
    }
    g_object_unref(shot);
  }
}

// What only the native side can see; window thread.
void measure_window() {
  GtkWindow* w = main_window();
  json::Value native = json::Value::object();
  if (w) {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    native["width"] = width;
    native["height"] = height;
    native["decorated"] = static_cast<bool>(gtk_window_get_decorated(w));
    native["title"] = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
    GdkPixbuf* icon = gtk_window_get_icon(w);
    native["icon"] =
        icon ? std::to_string(gdk_pixbuf_get_width(icon)) + "x" + std::to_string(gdk_pixbuf_get_height(icon))
             : "none";
    native["rgbaVisual"] = gdk_visual_get_depth(gtk_widget_get_visual(GTK_WIDGET(w))) == 32;
    save_screenshot(w, run_name, native);
  }
  std::lock_guard<std::mutex> l(findings.mutex);
  findings.out["native"] = native;
}

const char* kind_name(host::WindowEventKind k) {
  using K = host::WindowEventKind;
  switch (k) {
    case K::Resized:
      return "Resized";
    case K::Moved:
      return "Moved";
    case K::CloseRequested:
      return "CloseRequested";
    case K::Destroyed:
      return "Destroyed";
    case K::Focused:
      return "Focused";
    case K::Unfocused:
      return "Unfocused";
    case K::ScaleFactorChanged:
      return "ScaleFactorChanged";
    case K::FileDropped:
      return "FileDropped";
    case K::FileHovered:
      return "FileHovered";
    case K::FileDropCancelled:
      return "FileDropCancelled";
    case K::ThemeChanged:
      return "ThemeChanged";
  }
  return "?";
}

// The reply `park` left open, answered by `large` right after its own reply.
std::mutex parked_mutex;
std::shared_ptr<host::Reply> parked;

// The commands both modes share; `report` and `still_here` differ by mode.
bool common_command(AppHandle app, Invocation& inv) {
  if (inv.command == "echo") {
    inv.reply->resolve(host::bridge::canonical_json(inv.args_json).value());
  } else if (inv.command == "fail") {
    inv.reply->reject(R"("boom")");
  } else if (inv.command == "emit_from_worker") {
    int count = json::parse_value(inv.args_json)->value("count", 0);
    std::thread([app, count, reply = inv.reply] {
      bool all = true;
      for (int i = 0; i < count; ++i) all = app.emit("tick", "{\"n\":" + std::to_string(i) + "}") && all;
      all = app.emit("other", R"({"text":"line\u2028break </script> \"q\"","list":[1,2.5]})") && all;
      bool refused = !app.emit("bad name", "{}") && !app.emit("other", "{not json");
      reply->resolve(std::string(R"({"emitted":)") + (all ? "true" : "false") + R"(,"refusedBad":)" +
                     (refused ? "true" : "false") + "}");
    }).detach();
  } else if (inv.command == "park") {
    std::lock_guard<std::mutex> l(parked_mutex);
    parked = inv.reply;
  } else if (inv.command == "large") {
    const auto args = json::parse_value(inv.args_json).value();
    const int count = args.value("count", 0);
    const bool fail = args.value("fail", false);
    std::thread([app, count, fail, reply = inv.reply] {
      for (int i = 0; i < 50; ++i) app.emit("seq", "{\"n\":" + std::to_string(i) + "}");
      json::Value value = json::Value::array();
      std::string joined;
      for (int i = 0; i < count; ++i) {
        std::string item = "曲目 " + std::to_string(i) + " — é 🎵\u2028 \"q\" \\ </script>";
        if (fail) joined += item;
        value.push_back(std::move(item));
      }
      if (fail)
        reply->reject(json::Value(joined).dump());
      else
        reply->resolve(json::Value(value).dump());
      for (int i = 50; i < 100; ++i) app.emit("seq", "{\"n\":" + std::to_string(i) + "}");
      std::shared_ptr<host::Reply> answer;
      {
        std::lock_guard<std::mutex> l(parked_mutex);
        answer = std::move(parked);
      }
      if (answer) answer->resolve(R"({"parked":true})");
    }).detach();
  } else {
    return false;
  }
  return true;
}

void store_page(const char* key, const json::Value& args) {
  std::lock_guard<std::mutex> l(findings.mutex);
  findings.out[key] = args;
}

void note(std::string what) {
  std::lock_guard<std::mutex> l(findings.mutex);
  findings.sequence.push_back(std::move(what));
}

GtkWidget* open_file_chooser() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// Answers the folder picker like a user would, once it is on screen and shows the folder it was
// opened in (`folder`): cancels it (after a scheme request made while it is open has been served,
// and a moment more for the page's other messages to arrive), or accepts that folder.
struct PickerAnswer {
  bool accept;
  std::string folder;
  int polls = 0;
  int settle = 0;
};
gboolean answer_picker(gpointer data) {
  auto* a = static_cast<PickerAnswer*>(data);
  GtkWidget* dialog = open_file_chooser();
  ++a->polls;
  if (dialog == nullptr) return a->polls < 600 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  // The chooser goes to its folder asynchronously: accepting before it has arrived there answers
  // nothing chosen, which a loaded machine makes likely.
  gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
  const std::string shown = current != nullptr ? current : "";
  g_free(current);
  if (shown != a->folder && a->polls < 600) return G_SOURCE_CONTINUE;
  if (!a->accept) {
    bool scheme_seen;
    {
      std::lock_guard<std::mutex> l(findings.mutex);
      scheme_seen = findings.scheme_during_dialog;
    }
    if (!scheme_seen || ++a->settle < 5) return G_SOURCE_CONTINUE;
  }
  {
    std::lock_guard<std::mutex> l(findings.mutex);
    json::Value d = json::Value::object();
    d["title"] = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
    d["selectFolder"] =
        gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    d["modal"] = static_cast<bool>(gtk_window_get_modal(GTK_WINDOW(dialog)));
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    d["overMainWindow"] = parent != nullptr && parent == main_window();
    d["openedInStartFolder"] = shown == a->folder;
    if (shown != a->folder) d["shownFolder"] = shown;
    findings.dialogs.push_back(d);
  }
  // A chooser that never got to its folder would not close on accepting nothing: the run ends
  // with what it showed instead.
  const bool accept = a->accept && shown == a->folder;
  gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  delete a;
  return G_SOURCE_REMOVE;
}

int run_desktop(const std::string& data_dir) {
  auto clip = out_dir / (run_name + "-clip.bin");
  {
    std::string bytes(kClipSize, '\0');
    for (std::uint64_t i = 0; i < kClipSize; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(clip, std::ios::binary) << bytes;
  }
  host::test_seam::set_asset_source([](std::string_view path) -> std::optional<host::Asset> {
    if (path == "/index.html") return host::Asset{kPage, "text/html; charset=utf-8"};
    return std::nullopt;
  });

  host::test_seam::set_window_control_observer([](std::string_view action) {
    std::lock_guard<std::mutex> l(findings.mutex);
    findings.window_controls.emplace_back(action);
  });

  host::AppBuilder b;
  b.setup([](AppHandle) -> std::expected<void, std::string> {
    std::lock_guard<std::mutex> l(findings.mutex);
    ++findings.setup_runs;
    findings.setup_saw_window = main_window() != nullptr;
    return {};
  });
  b.on_window_event([](const host::WindowRef& ref, const host::WindowEvent& e) {
    {
      std::lock_guard<std::mutex> l(findings.mutex);
      findings.window_events.push_back(ref.label + ":" + kind_name(e.kind));
    }
    if (e.kind == host::WindowEventKind::Destroyed) write_findings();
  });
  b.invoke_handler([data_dir](AppHandle app, Invocation inv) {
    std::string name = inv.command;
    note(name + ":begin");
    struct End {
      std::string name;
      ~End() { note(name + ":end"); }
    } end{name};
    if (common_command(app, inv)) return;
    if (inv.command == "pick") {
      bool accept = json::parse_value(inv.args_json)->value("answer", "") == "accept";
      const std::string start = accept ? data_dir : out_dir.string();
      g_timeout_add(50, &answer_picker, new PickerAnswer{accept, start});
      auto chosen = app.pick_folder("Choose Music Library Folder", start);
      inv.reply->resolve(chosen ? host::bridge::json_string(*chosen) : "null");
    } else if (inv.command == "report") {
      store_page("page", *json::parse_value(inv.args_json));
      measure_window();
      write_findings();
      inv.reply->resolve("null");
    } else if (inv.command == "still_here") {
      store_page("stillHere", *json::parse_value(inv.args_json));
      inv.reply->resolve("null");
    } else {
      inv.reply->reject(host::bridge::json_string("command " + inv.command + " not found"));
    }
  });
  b.register_uri_scheme("music", [clip](AppHandle, const host::SchemeRequest& req) {
    host::SchemeResponse r;
    r.headers.emplace_back("Access-Control-Allow-Origin", "app://localhost");
    if (req.uri == "music://localhost/during-dialog") {
      bool open = open_file_chooser() != nullptr;
      if (open) {
        note("scheme");
        std::lock_guard<std::mutex> l(findings.mutex);
        findings.scheme_during_dialog = true;
      }
      r.headers.emplace_back("Content-Type", "text/plain");
      r.body = std::string(open ? "open" : "closed");
      return r;
    }
    if (req.uri != "music://localhost/clip") {
      r.status = 404;
      r.headers.emplace_back("Content-Type", "text/plain");
      r.body = std::string("no such clip");
      return r;
    }
    r.headers.emplace_back("Content-Type", "audio/x-check");
    r.body =
        host::FileRange{fs::UniqueFd(open(clip.c_str(), O_RDONLY | O_CLOEXEC)), kClipOffset, kClipLength};
    return r;
  });
  auto error = host::run_app(b, host::AppConfig{}, host::RunOptions{data_dir});
  std::fprintf(stderr, "run_app failed: %s\n", error.c_str());
  return 2;
}

int run_http() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  host::AppBuilder b;
  b.invoke_handler([](AppHandle app, Invocation inv) {
    if (common_command(app, inv)) return;
    if (inv.command == "report") {
      store_page("page", *json::parse_value(inv.args_json));
      inv.reply->resolve("null");
      g_idle_add(
          [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    } else {
      inv.reply->reject(host::bridge::json_string("command " + inv.command + " not found"));
    }
  });
  host::testing::TestHostOptions options;
  options.assets = [](std::string_view path) -> std::optional<host::Asset> {
    if (path == "/index.html") return host::Asset{kPage, "text/html; charset=utf-8"};
    return std::nullopt;
  };
  auto started = host::testing::TestHost::start(b, host::AppConfig{}, options);
  if (!started) {
    std::fprintf(stderr, "test host: %s\n", started.error().c_str());
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  webkit_settings_set_enable_write_console_messages_to_stdout(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (*started)->base_url().c_str());
  gtk_widget_show_all(window);
  gtk_main();
  write_findings();
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

// Reports, once the embedded page has loaded, what a user would first see of it.
const char* const kEmbeddedProbe = R"js(
(async () => {
  const h = window.__AUDIARY__;
  const scripts = document.querySelectorAll('script');
  await h.invoke('report', {
    href: location.href, title: document.title, hasRoot: !!document.getElementById('root'),
    inlineModuleScripts: Array.from(scripts).filter((s) => s.type === 'module' && !s.src).length,
    bridge: typeof h.invoke,
  });
  await h.close();
})().catch((e) => window.__AUDIARY__.invoke('report', { error: String(e) }));
)js";

// The desktop shell with the embedded page and a probe script; `answer` takes the page's own
// commands (false: not known here).
int run_embedded_page(const std::string& data_dir, const char* probe, bool measure,
                      bool (*answer)(Invocation&)) {
  host::test_seam::add_user_script(probe);
  host::AppBuilder b;
  b.on_window_event([](const host::WindowRef&, const host::WindowEvent& e) {
    if (e.kind == host::WindowEventKind::Destroyed) write_findings();
  });
  b.invoke_handler([measure, answer](AppHandle, Invocation inv) {
    if (inv.command == "report") {
      store_page("page", *json::parse_value(inv.args_json));
      if (measure) measure_window();
      inv.reply->resolve("null");
    } else if (!answer || !answer(inv)) {
      inv.reply->reject(host::bridge::json_string("command " + inv.command + " not found"));
    }
  });
  auto error = host::run_app(b, host::AppConfig{}, host::RunOptions{data_dir});
  std::fprintf(stderr, "run_app failed: %s\n", error.c_str());
  return 2;
}

int run_embedded(const std::string& data_dir) { return run_embedded_page(data_dir, kEmbeddedProbe, true, nullptr); }

// The embedded page over a small library: the page's own start-up commands are answered here, and
// the probe reports the order in which the list shows the titles, with the locale the web view took.
const char* const kLibraryProbe = R"js(
(async () => {
  const h = window.__AUDIARY__;
  const deadline = Date.now() + 60000;
  while (document.querySelectorAll('[data-track-id]').length < 3 && Date.now() < deadline) {
    await new Promise((res) => setTimeout(res, 100));
  }
  const rows = Array.from(document.querySelectorAll('[data-track-id] .font-medium'), (e) => e.textContent);
  await h.invoke('report', {
    rows, language: navigator.language, collator: new Intl.Collator().resolvedOptions().locale,
  });
  await h.close();
})().catch((e) => window.__AUDIARY__.invoke('report', { error: String(e) }));
)js";

// Titles whose order shows a numeric, case-blind collator: code-point order would give
// "Track 10", "b", "track 2".
const char* const kLibraryCache = R"json({"version":2,"lastScan":1,"tracks":[
{"id":"1","name":"1.mp3","relPath":"1.mp3","absPath":"/lib/1.mp3","size":1,"lastModified":1,"fileHash":"","acoustId":"","title":"Track 10","source":"scanned","version":2},
{"id":"2","name":"2.mp3","relPath":"2.mp3","absPath":"/lib/2.mp3","size":1,"lastModified":1,"fileHash":"","acoustId":"","title":"b","source":"scanned","version":2},
{"id":"3","name":"3.mp3","relPath":"3.mp3","absPath":"/lib/3.mp3","size":1,"lastModified":1,"fileHash":"","acoustId":"","title":"track 2","source":"scanned","version":2}]})json";

// The start-up commands of the page, answered with one library of three tracks and no tag file.
bool answer_library(Invocation& inv) {
  if (inv.command == "load_settings") {
    inv.reply->resolve(R"({"libraryRoot":"/lib"})");
  } else if (inv.command == "load_library_cache") {
    inv.reply->resolve(kLibraryCache);
  } else if (inv.command == "read_tag_state" || inv.command == "write_tag_state") {
    inv.reply->resolve("null");
  } else {
    return false;
  }
  return true;
}

int run_embedded_library(const std::string& data_dir) {
  return run_embedded_page(data_dir, kLibraryProbe, false, &answer_library);
}

// The embedded page over a library whose whole is held back until the probe has seen the opening
// page: the first page the native side gives for the locale the page asks in is drawn first, and the
// probe reports its rows and, once the whole library took its place, the whole list's. Meanwhile it
// reads the sidebar's root count, opens the first row's editor, and counts the rows drawn at each
// change of the page. Every wait is for a state of the page; the bounds are for a loaded machine, and
// what was seen is reported then.
std::string first_page_probe() {
  return R"js(
(async () => {
  const h = window.__AUDIARY__;
  const rowCount = )js" +
         std::to_string(std::size(test_support::kOpeningTitles)) + R"js(;
  const deadline = Date.now() + 60000;
  const wait = () => new Promise((res) => setTimeout(res, 20));
  const titles = () => Array.from(document.querySelectorAll('[data-track-id] .font-medium'), (e) => e.textContent);
  const opening = () => document.querySelector('[data-testid="track-list"][data-opening]') != null;
  const dialog = () => document.querySelector('[role="dialog"]');
  const r = { opening: [], drawn: [] };
  new MutationObserver(() => {
    const n = document.querySelectorAll('[data-track-id]').length;
    if (r.drawn.at(-1) !== n) r.drawn.push(n);
  }).observe(document.documentElement, { subtree: true, childList: true });
  while (!(opening() && titles().length >= rowCount) && Date.now() < deadline) await wait();
  if (opening()) {
    r.opening = titles();
    r.rootCount = document.querySelector('[data-testid="dir-root"]')?.lastChild?.textContent ?? null;
    document.querySelector('[data-track-id] [aria-label="查看与编辑元数据"]').click();
    while (!dialog() && Date.now() < deadline) await wait();
    // The title field, or null where the editor found no track.
    r.editorTitle = dialog()?.querySelector('input')?.value ?? null;
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    while (dialog() && Date.now() < deadline) await wait();
  }
  await h.invoke('release_library', {});
  while ((opening() || titles().length < rowCount) && Date.now() < deadline) await wait();
  r.stillOpening = opening();
  r.whole = titles();
  await h.invoke('report', r);
  await h.close();
})().catch((e) => window.__AUDIARY__.invoke('report', { error: String(e) }));
)js";
}

// The titles of the native first-page test, as library.json holds them.
std::string first_page_library() {
  json::Value tracks = json::Value::array();
  int id = 0;
  for (const auto& row : test_support::kOpeningTitles) {
    json::Value t = json::Value::object();
    t["id"] = "t" + std::to_string(id++);
    t["name"] = row.name;
    t["relPath"] = row.rel_path;
    t["absPath"] = std::string("/lib/") + row.rel_path;
    t["size"] = 1;
    t["lastModified"] = 1;
    t["fileHash"] = "";
    t["acoustId"] = "";
    if (row.title != nullptr) t["title"] = row.title;
    t["source"] = "scanned";
    t["version"] = 2;
    tracks.push_back(std::move(t));
  }
  json::Value cache = json::Value::object();
  cache["version"] = 2;
  cache["lastScan"] = 1;
  cache["tracks"] = std::move(tracks);
  return cache.dump();
}

// The whole library's reply, held on the window thread until the probe lets it go.
std::shared_ptr<host::Reply> held_library;
bool library_released = false;

const std::string& whole_library() {
  static const std::string library = first_page_library();
  return library;
}

void release_held_library() {
  library_released = true;
  if (auto reply = std::exchange(held_library, nullptr)) reply->resolve(whole_library());
}

bool answer_first_page(Invocation& inv) {
  if (inv.command == "load_settings") {
    inv.reply->resolve(R"({"libraryRoot":"/lib"})");
  } else if (inv.command == "read_tag_state" || inv.command == "write_tag_state") {
    inv.reply->resolve("null");
  } else if (inv.command == "load_library_first_page") {
    auto args = json::parse_value(inv.args_json);
    auto cache = records::library_cache_v2_from_json(whole_library());
    if (!args || !cache) {
      inv.reply->reject(host::bridge::json_string("bad first page request"));
      return true;
    }
    auto first = scan::first_tracks_by_title(cache->tracks, args->value("locale", std::string()),
                                             args->value("count", std::size_t{0}));
    auto page = first ? scan::first_page_json(cache->tracks, *first) : std::unexpected(first.error());
    if (page)
      inv.reply->resolve(*page);
    else
      inv.reply->reject(host::bridge::json_string(page.error()));
  } else if (inv.command == "load_library_cache") {
    // The whole library comes once the probe has seen the first page (or, should it never, after a
    // bound long enough for a loaded machine: the probe then reports what it saw).
    if (library_released) {
      inv.reply->resolve(whole_library());
    } else {
      held_library = inv.reply;
      g_timeout_add_seconds(90, [](gpointer) { release_held_library(); return G_SOURCE_REMOVE; }, nullptr);
    }
  } else if (inv.command == "release_library") {
    release_held_library();
    inv.reply->resolve("null");
  } else {
    return false;
  }
  return true;
}

// The opening of a library that has tracks and tag groups of its own: every start-up reply is held
// until the probe lets it go, one at a time. Meanwhile the probe records what each frame shows (the
// no-match text, the list's loading mark, the rows, the root's count, the tag chips and group
// headings), and while nothing is in yet it takes screenshots of the loading page in each theme at
// three window sizes. Every wait is for a state of the page or of the host.
std::string opening_probe() {
  return R"js(
(async () => {
  const h = window.__AUDIARY__;
  const deadline = Date.now() + 60000;
  const until = async (what, done) => {
    while (!done()) {
      if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
      await new Promise((res) => setTimeout(res, 20));
    }
  };
  const frame = () => new Promise((res) => requestAnimationFrame(() => res()));
  const q = (s) => document.querySelector(s);
  const r = { frames: [], drawn: [], shots: [] };
  let last = '';
  const note = () => {
    const filter = q('[data-testid="tag-filter"]');
    const s = {
      noMatch: document.body.textContent.includes('暂无匹配结果'),
      loading: q('[data-testid="list-loading"]') != null,
      rows: document.querySelectorAll('[data-track-id]').length,
      root: q('[data-testid="dir-root"]')?.lastChild?.textContent ?? null,
      chips: filter ? Array.from(filter.querySelectorAll('button'), (b) => b.textContent) : [],
      groups: filter ? Array.from(filter.querySelectorAll(':scope > div > div:first-child'), (e) => e.textContent) : [],
    };
    const key = JSON.stringify(s);
    if (key !== last) {
      r.frames.push(s);
      last = key;
    }
    if (r.drawn.at(-1) !== s.rows) r.drawn.push(s.rows);
  };
  note();
  new MutationObserver(note).observe(document.documentElement, { subtree: true, childList: true, characterData: true });
  const each_frame = () => {
    note();
    requestAnimationFrame(each_frame);
  };
  requestAnimationFrame(each_frame);
  const painted = async () => {
    await frame();
    await frame();
  };
  // The start-up commands the host holds a reply for.
  const held = () => h.invoke('held', {});

  await until('the page to be drawn', () => q('[data-testid="dir-root"]') != null);
  await painted();
  // The loading page in each theme and size, before anything of the library is in.
  for (const [key, label] of [['light', '雾蓝白'], ['dark', '科技黑'], ['netease', '可爱粉']]) {
    q('[aria-label="换肤"]').click();
    await until('the theme menu', () => q('[role="menu"]') != null);
    Array.from(document.querySelectorAll('[role="menuitemradio"]')).find((e) => e.textContent.startsWith(label)).click();
    await until('the menu to close', () => q('[role="menu"]') == null);
    for (const [width, height] of [[1200, 820], [900, 600], [640, 400]]) {
      await h.invoke('resize', { width, height });
      await until(width + 'x' + height, () => window.innerWidth === width && window.innerHeight === height);
      await painted();
      const name = 'loading-' + key + '-' + width + 'x' + height;
      await h.invoke('shot', { name });
      r.shots.push(name);
    }
  }
  await h.invoke('resize', { width: 1200, height: 820 });
  await until('1200x820', () => window.innerWidth === 1200);

  // The replies one at a time, each once the page has asked for it and shown what came before.
  for (const command of ['load_settings', 'load_library_first_page', 'read_tag_state', 'load_library_cache']) {
    while (!(await held()).includes(command)) {
      if (Date.now() > deadline) throw new Error('the page never asked for ' + command);
      await new Promise((res) => setTimeout(res, 20));
    }
    await painted();
    await h.invoke('release', { command });
    await painted();
  }
  await until('the whole library', () => document.querySelectorAll('[data-track-id]').length === )js" +
         std::to_string(std::size(test_support::kOpeningTitles)) + R"js( &&
    q('[data-testid="track-list"][data-opening]') == null &&
    q('[data-testid="dir-root"]')?.lastChild?.textContent === ')js" +
         std::to_string(std::size(test_support::kOpeningTitles)) + R"js(');
  await painted();
  note();
  await h.invoke('report', r);
  await h.close();
})().catch((e) => window.__AUDIARY__.invoke('report', { error: String((e && e.stack) || e) }));
)js";
}

// The window's web view, or null.
WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l && !found; l = l->next) found = find_web_view(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

// The page as the web view draws it now, to <out>/<stem>.png, answered once it is written: a window
// just resized can still show its last frame at the old size, the web view's own snapshot cannot.
void snapshot_page(const std::string& stem, std::shared_ptr<host::Reply> reply) {
  GtkWindow* w = main_window();
  WebKitWebView* view = w ? find_web_view(GTK_WIDGET(w)) : nullptr;
  if (!view) {
    reply->reject(host::bridge::json_string("no web view"));
    return;
  }
  struct Shot {
    std::string path;
    std::shared_ptr<host::Reply> reply;
  };
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          shot->reply->reject(host::bridge::json_string(error ? error->message : "no snapshot"));
          if (error) g_error_free(error);
          return;
        }
        const bool written = cairo_surface_write_to_png(surface, shot->path.c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(surface);
        if (written)
          shot->reply->resolve(host::bridge::json_string(shot->path));
        else
          shot->reply->reject(host::bridge::json_string("could not write " + shot->path));
      },
      new Shot{(out_dir / (stem + ".png")).string(), std::move(reply)});
}

// The library's own tag file: a group the defaults do not have, one tag on two tracks.
const char* const kOpeningTags =
    R"({"version":1,"tagGroups":[{"id":"g:era","name":"年代","order":1,"color":"amber","tags":[)"
    R"({"id":"era:90","groupId":"g:era","name":"90年代","color":null}]}],"assignments":{"t0":["era:90"],"t1":["era:90"]}})";

// The held replies, each with its answer, and the commands let go before the page asked for them.
std::map<std::string, std::pair<std::shared_ptr<host::Reply>, std::string>> held_replies;
std::vector<std::string> released_commands;

void release_reply(const std::string& command) {
  released_commands.push_back(command);
  auto it = held_replies.find(command);
  if (it == held_replies.end()) return;
  auto [reply, answer] = std::move(it->second);
  held_replies.erase(it);
  reply->resolve(answer);
}

// The first page as the native side gives it for the page's locale (see answer_first_page).
std::string first_page_answer(const std::string& args_json) {
  auto args = json::parse_value(args_json);
  auto cache = records::library_cache_v2_from_json(whole_library());
  if (!args || !cache) return "null";
  auto first = scan::first_tracks_by_title(cache->tracks, args->value("locale", std::string()),
                                           args->value("count", std::size_t{0}));
  auto page = first ? scan::first_page_json(cache->tracks, *first) : std::unexpected(first.error());
  return page ? *page : "null";
}

bool answer_opening(Invocation& inv) {
  std::string answer;
  if (inv.command == "load_settings") {
    answer = R"({"libraryRoot":"/lib"})";
  } else if (inv.command == "read_tag_state") {
    answer = kOpeningTags;
  } else if (inv.command == "load_library_first_page") {
    answer = first_page_answer(inv.args_json);
  } else if (inv.command == "load_library_cache") {
    answer = whole_library();
  } else if (inv.command == "write_tag_state") {
    inv.reply->resolve("null");
    return true;
  } else if (inv.command == "held") {
    json::Value names = json::Value::array();
    for (const auto& [name, _] : held_replies) names.push_back(name);
    inv.reply->resolve(names.dump());
    return true;
  } else if (inv.command == "release") {
    release_reply(json::parse_value(inv.args_json)->value("command", std::string()));
    inv.reply->resolve("null");
    return true;
  } else if (inv.command == "resize") {
    auto args = json::parse_value(inv.args_json);
    if (GtkWindow* w = main_window()) gtk_window_resize(w, args->value("width", 1200), args->value("height", 820));
    inv.reply->resolve("null");
    return true;
  } else if (inv.command == "shot") {
    snapshot_page(run_name + "-" + json::parse_value(inv.args_json)->value("name", std::string("shot")), inv.reply);
    return true;
  } else {
    return false;
  }
  if (std::find(released_commands.begin(), released_commands.end(), inv.command) != released_commands.end()) {
    inv.reply->resolve(answer);
  } else {
    held_replies[inv.command] = {inv.reply, std::move(answer)};
    // Should the probe never let it go, the run still ends, and the probe reports what it saw.
    g_timeout_add_seconds(
        90,
        [](gpointer data) {
          std::unique_ptr<std::string> command(static_cast<std::string*>(data));
          release_reply(*command);
          return G_SOURCE_REMOVE;
        },
        new std::string(inv.command));
  }
  return true;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s desktop|http|embedded <out> <name> [data_dir]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  out_dir = argv[2];
  run_name = argv[3];
  if (mode == "desktop" && argc >= 5) return run_desktop(argv[4]);
  if (mode == "http") return run_http();
  if (mode == "embedded" && argc >= 5) return run_embedded(argv[4]);
  if (mode == "embedded-library" && argc >= 5) return run_embedded_library(argv[4]);
  if (mode == "embedded-first-page" && argc >= 5) {
    static const std::string probe = first_page_probe();
    return run_embedded_page(argv[4], probe.c_str(), false, &answer_first_page);
  }
  if (mode == "embedded-opening" && argc >= 5) {
    static const std::string probe = opening_probe();
    return run_embedded_page(argv[4], probe.c_str(), false, &answer_opening);
  }
  return 2;
}
