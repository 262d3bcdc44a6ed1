// The real program's window over a library of 4,000 copies of one file (hard links of one clip, each
// with a title of its own), whose library.json this check writes before the window opens. A script
// added to the page runs a duplicate check and reads the result; then runs more and, each time the
// check's last event has come and its result is on its way to the page, presses a control as a user
// would (through GTK, as the pointer and keyboard would): the duplicate window's ×, then Escape, then
// (the window shrunk to its card) the title bar's ×, which ends the program. It reports what the
// page showed to <out>/<name>.json before that last press.
//   duplicates_check <out> <name> <data_dir> <library_dir>   (see program_check.hpp)
#include <curl/curl.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/startup.hpp"
#include "common/json/value.hpp"
#include "host/gtk/run.hpp"
#include "host/gtk/test_seam.hpp"
#include "library_store/library_json.hpp"
#include "main/commands.hpp"
#include "program_check.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"

namespace {

using audiary::json::Value;
namespace stdfs = std::filesystem;

// Number of hard links that make_library creates, each with its own library.json entry; the probe
// expects one duplicate group of this many files.
constexpr int kCopies = 4000;

// Page script, added after program_check::kProbeWaits so that __check_waits exists when it runs.
// Its 'left_click', 'key', 'screenshot' and 'report' calls are answered by main's handler, and
// every other command goes to the app. `completed` is replaced by a fresh resolver before each
// 开始检测 press, so the single listener resolves only the current round's promise. On an error it
// reports and closes. Otherwise it reports, presses the title bar's ×, and reports again only if
// the program is still alive 90 s later.
const char* const kProbe = R"js(
(async () => {
  const h = window.__AUDIARY__;
  const r = {};
  // The presses and keys the page saw, for a failure's message.
  const seen = [];
  for (const type of ['click', 'keydown']) {
    addEventListener(type, (e) => seen.push(`${type} ${e.key ?? (e.target?.getAttribute?.('aria-label') || e.target?.textContent?.slice(0, 10))}`), true);
  }
  const { sleep, until } = __check_waits;
  const dialog = () => document.querySelector('[role="dialog"][aria-label="音乐去重"]');
  const button = (name, within = document) =>
    [...within.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === name || b.textContent.trim() === name);
  const centre = (el) => {
    const b = el.getBoundingClientRect();
    return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) };
  };
  const press = async (what, el) => {
    if (!el) throw new Error(`no ${what} to press; the page shows: ${document.body.innerText.slice(0, 300)}`);
    await h.invoke('left_click', centre(el));
  };
  // The check's last event: the result is written and on its way to the page after it.
  let completed = null;
  await h.listen('duplicate_check_progress', (e) => {
    if (e.payload && e.payload.phase === 'complete' && completed) completed();
  });
  const start_check = async () => {
    await press('the sidebar button', await until('the sidebar button', () => button('音乐去重')));
    const start = await until('开始检测', () => dialog() && button('开始检测', dialog()));
    const done = new Promise((res) => {
      completed = res;
    });
    await press('开始检测', start);
    await done;
  };
  try {
    await until('the library listed', () => document.querySelector('[data-track-id]'));

    // The result of 4,000 copies, drawn a stretch at a time; Escape closes the idle window.
    await start_check();
    const row = await until('file rows', () => dialog()?.querySelectorAll('[data-path]')[1]);
    r.tab = [...dialog().querySelectorAll('[role="tab"]')].map((t) => t.textContent).join(' ');
    r.files = dialog().querySelector('[data-group-id]')?.textContent.match(/(\d+) 个文件/)?.[1];
    r.rowsDrawn = dialog().querySelectorAll('[data-path]').length;
    r.reason = [...row.querySelectorAll('[title]')].map((e) => e.getAttribute('title')).find((t) => t.startsWith('与'));
    // Once the row below the first has its reason, as WebKitGTK paints it.
    await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
    r.screenshot = await h.invoke('screenshot', { label: 'large-group' });
    await h.invoke('key', { name: 'Escape' });
    r.closedByEscape = await until('the window closed by Escape', () => !dialog());

    // Pressed as the result comes in, the window's × closes the window. Whether the result had
    // come before the press decides only what the next opening shows.
    await start_check();
    await press("the window's ×", button('关闭', dialog()));
    r.closedByCross = await until('the window closed by its ×', () => !dialog());
    await press('the sidebar button', button('音乐去重'));
    const idle = await until('the window idle again', () => dialog() && (button('开始检测', dialog()) || button('重新扫描', dialog())));
    if (idle.textContent.trim() === '重新扫描') await press('重新扫描', idle);

    // Escape as a result comes in: the window shrinks to its card while the check still runs, or
    // closes once it is idle; the card then shows the result.
    const done = new Promise((res) => {
      completed = res;
    });
    if (idle.textContent.trim() !== '重新扫描') await press('开始检测', idle);
    await done;
    await h.invoke('key', { name: 'Escape' });
    const after = await until('the window shrunk or closed', () => document.querySelector('[data-testid="duplicate-card"]') || (!dialog() && 'closed'));
    r.escapeWhileArriving = after === 'closed' ? 'closed' : 'card';
    if (after !== 'closed') {
      r.card = await until('the counts on the card', () => after.textContent.includes('一定重复: 1 组') && after.textContent);
      await press('恢复', button('恢复', after));
      await until('the window back', () => dialog());
      await press("the window's ×", button('关闭', dialog()));
      await until('the window closed', () => !dialog());
    }

    // With the window shrunk to its card (open, it is modal and its backdrop covers the title bar),
    // the title bar's × as a result comes in ends the program.
    await press('the sidebar button', await until('the sidebar button', () => button('音乐去重')));
    const last = await until('开始检测', () => dialog() && button('开始检测', dialog()));
    const arriving = new Promise((res) => {
      completed = res;
    });
    await press('开始检测', last);
    await press('最小化', await until('最小化', () => dialog() && button('最小化', dialog())));
    await until('the card', () => document.querySelector('[data-testid="duplicate-card"]'));
    await arriving;
  } catch (e) {
    r.error = `${e} ${(e && e.stack) || ''}`;
    r.seen = seen;
    r.dialogs = [...document.querySelectorAll('[role="dialog"]')].map((d) => d.getAttribute('aria-label') + ': ' + d.textContent.slice(0, 200));
  }
  await h.invoke('report', r);
  if (r.error) {
    await h.close();
    return;
  }
  const controls = [...document.querySelectorAll('button[aria-label="关闭"]')].filter((b) => !b.closest('[role="dialog"]'));
  await press("the title bar's ×", controls[0]);
  // Still here after a generous while: say so, rather than run into the test's limit.
  await sleep(90000);
  await h.invoke('report', { ...r, error: `the title bar's × did not end the program; seen: ${seen.join(', ')}` });
  await h.close();
})();
)js";

using audiary::program_check::main_window;

// The main window is a GtkBin, and its one child is taken as the web view; the result is null when
// there is no main window yet.
GtkWidget* web_view() {
  GtkWindow* w = main_window();
  return w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
}

// A left button press and release at (x, y) of the web view (which fills the window), handed to GTK
// as the pointer's events would be; made here rather than through the X server, which other window
// tests share.
std::string left_click(const Value& args) {
  // Each lookup runs only if the one before it succeeded, so a missing window, seat or pointer
  // ends at the JSON string answer below rather than a null dereference.
  GtkWidget* view = web_view();
  GdkWindow* target = view ? gtk_widget_get_window(view) : nullptr;
  GdkSeat* seat = target ? gdk_display_get_default_seat(gdk_window_get_display(target)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return R"("no web view to click")";
  int ox = 0, oy = 0;
  // The window's screen origin gives the root coordinates. For example, with the window at (100,
  // 50), a click at (10, 20) has x_root 110 and y_root 70.
  gdk_window_get_origin(target, &ox, &oy);
  // A missing "x" or "y" in the page's arguments counts as 0.
  const double x = args.value("x", 0), y = args.value("y", 0);
  // A motion first puts the pointer over the point, as a real pointer would be before pressing;
  // then the press and the release follow, in that order.
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      // The window is referenced here because gdk_event_free drops the event's window reference.
      e->motion.window = GDK_WINDOW(g_object_ref(target));
      e->motion.send_event = TRUE;
      e->motion.time = GDK_CURRENT_TIME;
      e->motion.x = x;
      e->motion.y = y;
      e->motion.x_root = ox + x;
      e->motion.y_root = oy + y;
    } else {
      e->button.window = GDK_WINDOW(g_object_ref(target));
      e->button.send_event = TRUE;
      e->button.time = GDK_CURRENT_TIME;
      e->button.x = x;
      e->button.y = y;
      e->button.x_root = ox + x;
      e->button.y_root = oy + y;
      e->button.button = 1;
      // A release carries button 1 in its state because the button was held until this event; the
      // press carries no modifiers.
      e->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : GdkModifierType(0);
    }
    gdk_event_set_device(e, pointer);
    // The event is handled synchronously inside this call, so the page's handlers have seen the
    // click before "null" is returned.
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  return "null";
}

// A key pressed and released on the web view, as the keyboard would send it.
std::string key(const Value& args) {
  // Same chain of guarded lookups as left_click, ending at the keyboard device of the view's
  // display.
  GtkWidget* view = web_view();
  GdkWindow* target = view ? gtk_widget_get_window(view) : nullptr;
  GdkDisplay* display = target ? gdk_window_get_display(target) : nullptr;
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
  if (!keyboard) return R"("no web view to type into")";
  // A name such as "Escape" maps to its keyval; an unknown name gives GDK_KEY_VoidSymbol and is
  // answered "no such key".
  const guint keyval = gdk_keyval_from_name(args.value("name", std::string()).c_str());
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // A hardware keycode is needed for the event, and the first keymap entry for the keyval is used.
  // No entries, or a count of zero, counts as no such key.
  if (keyval == GDK_KEY_VoidSymbol ||
      !gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) || count == 0)
    return R"("no such key")";
  const guint16 code = static_cast<guint16>(keys[0].keycode);
  // The keycode is copied out before the array is freed.
  g_free(keys);
  // Focus is given to the view so that GTK routes the key to it.
  gtk_widget_grab_focus(view);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    // Key events go to the toplevel's GdkWindow rather than the view's; GTK then passes them to
    // the focused widget, the view given focus above.
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(main_window()))));
    e->key.send_event = TRUE;
    e->key.time = GDK_CURRENT_TIME;
    e->key.keyval = keyval;
    e->key.hardware_keycode = code;
    gdk_event_set_device(e, keyboard);
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  return "null";
}

// The window as it is on screen, saved as <out>/<name>-<label>.png; answers the file's path or what
// failed.
std::string screenshot(const stdfs::path& out, const std::string& name, const Value& args) {
  GtkWindow* w = main_window();
  GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
  if (!gw) return Value("no window").dump();
  // The whole window is captured, from (0, 0) at its current width and height.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
  if (!shot) return Value("no pixels").dump();
  // With the label "large-group", the file is <out>/<name>-large-group.png; a missing label gives
  // "-shot".
  const stdfs::path path = out / (name + "-" + args.value("label", std::string("shot")) + ".png");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr);
  g_object_unref(shot);
  // The reply is a JSON string holding either the saved path or GDK's error message.
  std::string answer = saved ? path.string() : std::string(error ? error->message : "not saved");
  if (error) g_error_free(error);
  return Value(answer).dump();
}

// 4,000 hard links of one clip, one folder each, listed in library.json with the clip's content
// hash and titles of their own.
std::string make_library(const std::string& library) {
  const stdfs::path root(library);
  // The clip is taken from the source tree's fixtures, through AUDIARY_SOURCE_DIR.
  const stdfs::path clip = stdfs::path(AUDIARY_SOURCE_DIR) / "tests" / "fixtures" / "audio" / "pcm_s16.wav";
  auto hash = audiary::records::compute_file_hash(clip);
  // Errors come back as text, and an empty string means success; main tests for exactly that.
  if (!hash) return hash.error();
  audiary::records::LibraryCacheV2 cache;
  cache.last_scan = 1700000000000;
  std::error_code ec;
  // Only the hard link's error code is checked. create_hard_link resets `ec`, so a folder that
  // could not be made shows up as that link failing.
  stdfs::create_directories(root / "_data", ec);
  for (int i = 0; i < kCopies; ++i) {
    // One folder per copy, so every entry has the same file name "song.wav" under a distinct
    // rel_path.
    const std::string rel = "copies/" + std::to_string(i) + "/song.wav";
    stdfs::create_directories((root / rel).parent_path(), ec);
    stdfs::create_hard_link(clip, root / rel, ec);
    if (ec) return ec.message();
    audiary::records::TrackV2 t;
    t.rel_path = rel;
    t.abs_path = (root / rel).string();
    t.name = "song.wav";
    // The id is derived from rel_path, so the 4,000 entries are distinct tracks that share a size
    // and content hash.
    t.id = audiary::records::compute_track_id(rel);
    t.size = stdfs::file_size(clip);
    t.file_hash = *hash;
    // A title of its own for each copy, for example "Song, copy 17".
    t.title = "Song, copy " + std::to_string(i);
    t.artist = "Artist";
    t.format = "wav";
    t.source = "scanned";
    cache.tracks.push_back(std::move(t));
  }
  if (auto w = audiary::library_store::write_library_json(root, cache); !w) return w.error();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // prepare reads <out> <name> <data_dir> <library>; anything it rejects exits with 2.
  const auto args = audiary::program_check::prepare(argc, argv);
  if (!args) return 2;
  const auto& [out, name, data_dir, library] = *args;
  if (std::string failure = make_library(library); !failure.empty()) {
    std::fprintf(stderr, "library: %s\n", failure.c_str());
    return 2;
  }

  // Order matters: the waits script must be added before kProbe, which reads __check_waits at its
  // start.
  audiary::host::test_seam::add_user_script(audiary::program_check::kProbeWaits);
  audiary::host::test_seam::add_user_script(kProbe);
  // curl's global state is set up once, before the app is built.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto& startup = audiary::app::build_startup();
  // Four test commands are answered here, and every other command goes to the app's own dispatch
  // table. out and name are captured by copy.
  startup.builder.invoke_handler([&startup, out, name](audiary::host::AppHandle app, audiary::host::Invocation inv) {
    const std::string& c = inv.command;
    if (c == "left_click") {
      // The page's arguments are parsed into a Value for the helper, and its JSON text answer
      // resolves the page's invoke.
      inv.reply->resolve(left_click(audiary::json::parse_value(inv.args_json).value()));
    } else if (c == "screenshot") {
      inv.reply->resolve(screenshot(out, name, audiary::json::parse_value(inv.args_json).value()));
    } else if (c == "key") {
      inv.reply->resolve(key(audiary::json::parse_value(inv.args_json).value()));
    } else if (c == "report") {
      auto page = audiary::json::parse_value(inv.args_json);
      // Each report overwrites <out>/<name>.json with the page's object, indented by 2; text that
      // does not parse is written as {}.
      std::ofstream(out / (name + ".json")) << (page ? page->dump(2) : std::string("{}"));
      inv.reply->resolve("null");
    } else {
      audiary::main::dispatch_invoke(*startup.table, *startup.state, app, std::move(inv));
    }
  });
  audiary::host::RunOptions options;
  // The app keeps its data in an "app" folder under the given data directory.
  options.data_dir = (data_dir / "app").string();
  std::string failure = audiary::host::run_app(startup.builder, audiary::host::AppConfig{}, options);
  // A return from run_app is reported and exits with 2; the check counts on the title bar's ×
  // ending the program.
  std::fprintf(stderr, "run_app failed: %s\n", failure.c_str());
  return 2;
}
