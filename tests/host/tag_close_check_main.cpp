// The real program's window over a library: a script added to the page tags a track through its
// row's picker, as a user does, and at once (well within the page's write delay) closes the window,
// the way the run's mode says:
//   titlebar  the title bar's close button
//   wm        the window manager's close (WM_DELETE_WINDOW sent to the window through the X server)
//   stuck     the title bar's close button, with a task of the page's before the close that never
//             settles: the window closes all the same, after the host's bound
// What the page found goes to <out>/<name>.json when the window is gone, with the order in which the
// host saw the close request, the page's tag writes and the window's end. What the tag file holds once
// the program has ended is the window test's to read.
//   tag_close_check <out> <name> <data_dir> <library_dir> <mode>   (see program_check.hpp)
#include <curl/curl.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/startup.hpp"
#include "common/json/value.hpp"
#include "host/gtk/run.hpp"
#include "host/gtk/test_seam.hpp"
#include "main/commands.hpp"
#include "program_check.hpp"

// Last: Xlib's macros (Status, None, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

using audiary::json::Value;

// Runs on every load of the page; sessionStorage carries the stage over the reload.
const char* const kProbe = R"js(
(async () => {
  const h = window.__AUDIARY__;
  const { sleep, until } = __check_waits;
  const closeButton = () => document.querySelector('[data-testid="title-bar"] button[aria-label="关闭"]');
  const close = () => (closeButton() ? closeButton().click() : h.close());
  const stage = sessionStorage.getItem('stage');
  const r = stage ? JSON.parse(stage) : {};
  const row = () => document.querySelector(`[data-track-id="${r.trackId}"]`);
  const chip = (el) => el && [...el.querySelectorAll('button')].find((b) => b.textContent === '流行');
  try {
    // Whether the page has written its tags back since the host saw `mark`.
    const written_since = async (mark) => {
      const seen = await h.invoke('sequence');
      const at = mark ? seen.lastIndexOf(mark) : 0;
      return at >= 0 && seen.slice(at).includes('write_tag_state');
    };
    if (stage === null) {
      // Scanned through the bridge once the page's first write-back is done; the page lists the
      // library once loaded again.
      await until('the tags written back after the first load', () => written_since(null));
      const root = await h.invoke('library_dir');
      const scanned = await h.invoke('scan_library_v2_command', { libraryRoot: root });
      const track = scanned.tracks.find((t) => t.name === 'mp3_cbr.mp3');
      if (!track) throw new Error(`no mp3 track in ${JSON.stringify(scanned.tracks.map((t) => t.name))}`);
      sessionStorage.setItem('stage', JSON.stringify({ stage: 'listed', trackId: track.id, mode: await h.invoke('check_mode') }));
      await h.invoke('mark', { at: 'listed' });
      location.reload();
      return;
    }
    if (r.stage === 'listed') {
      await until('the row of mp3_cbr.mp3', row);
      // The page's own write-back after this load has come: the next write is the edit's.
      await until('the tags written back after the load', () => written_since('listed'));
      r.tagFileBefore = await h.invoke('tag_file');
      r.stage = 'edited';
      sessionStorage.setItem('stage', JSON.stringify(r));
      await h.invoke('page_report', r);
      // Held by the window, so that the engine never finds it unreachable and gives up on it.
      if (r.mode === 'stuck') {
        window.neverSettles = new Promise(() => {});
        h.onBeforeClose(() => window.neverSettles);
      }

      // The edit, as a user makes it; the close follows it at once.
      await h.invoke('mark', { at: 'edit' });
      row().querySelector('button[aria-label="添加或编辑标签"]').click();
      const picker = await until('the tag picker', () => document.querySelector('[data-testid="row-tag-picker"]'));
      (await until('the tag 流行 in the picker', () => chip(picker))).click();
      await until('the tag pressed in the picker', () => chip(picker).getAttribute('aria-pressed') === 'true', 10000);
      const title = [...document.querySelectorAll('h1')].find((e) => e.textContent === '音乐列表');
      title.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      await until('the tag shown on the row', () => chip(row()), 10000);
      if (r.mode === 'wm') await h.invoke('wm_close');
      else close();
      return;
    }
    throw new Error('the page was loaded again after the edit');
  } catch (e) {
    r.error = `${e} ${(e && e.stack) || ''}`;
  }
  await h.invoke('page_report', r);
  close();
})().catch((e) =>
  window.__AUDIARY__.invoke('page_report', { error: `${e} ${(e && e.stack) || ''}` }).then(() => window.__AUDIARY__.close()),
);
)js";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the page reported last, and what the host saw, in its order (window thread only).
Value page_report = Value::object();
Value sequence = Value::array();

// The close a window manager makes: WM_DELETE_WINDOW to the window, through the X server.
std::string send_wm_delete() {
  GtkWindow* w = audiary::program_check::main_window();
  GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return R"("no X11 window to close")";
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = GDK_WINDOW_XID(gdk);
  e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  if (XSendEvent(display, e.xclient.window, False, NoEventMask, &e) == 0) return R"("XSendEvent failed")";
  XFlush(display);
  return "null";
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = audiary::program_check::prepare(argc, argv);
  if (!args) return 2;
  const auto& [out, name, data_dir, library] = *args;
  const std::string mode = argc > 5 ? argv[5] : "";
  if (mode != "titlebar" && mode != "wm" && mode != "stuck") {
    std::fprintf(stderr, "unknown mode: %s\n", mode.c_str());
    return 2;
  }

  audiary::host::test_seam::add_user_script(audiary::program_check::kProbeWaits);
  audiary::host::test_seam::add_user_script(kProbe);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto& startup = audiary::app::build_startup();
  const std::filesystem::path tag_file = std::filesystem::path(library) / "_data" / "audiary.tags.v1.json";
  startup.builder.on_window_event([out, name](const audiary::host::WindowRef&, const audiary::host::WindowEvent& e) {
    using K = audiary::host::WindowEventKind;
    if (e.kind == K::CloseRequested) sequence.push_back("close requested");
    if (e.kind != K::Destroyed) return;
    sequence.push_back("destroyed");
    Value findings = page_report;
    findings["sequence"] = sequence;
    std::ofstream(out / (name + ".json")) << findings.dump(2);
  });
  startup.builder.invoke_handler([&startup, library, tag_file, mode](audiary::host::AppHandle app,
                                                                     audiary::host::Invocation inv) {
    const std::string& c = inv.command;
    if (c == "library_dir") {
      inv.reply->resolve(Value(library).dump());
    } else if (c == "check_mode") {
      inv.reply->resolve(Value(mode).dump());
    } else if (c == "tag_file") {
      inv.reply->resolve(std::filesystem::exists(tag_file) ? Value(slurp(tag_file)).dump() : "null");
    } else if (c == "sequence") {
      inv.reply->resolve(sequence.dump());
    } else if (c == "mark") {
      auto v = audiary::json::parse_value(inv.args_json);
      sequence.push_back(v ? v->value("at", std::string()) : std::string());
      inv.reply->resolve("null");
    } else if (c == "page_report") {
      auto page = audiary::json::parse_value(inv.args_json);
      page_report = page ? *page : Value::object();
      inv.reply->resolve("null");
    } else if (c == "wm_close") {
      inv.reply->resolve(send_wm_delete());
    } else {
      if (c == "write_tag_state") sequence.push_back("write_tag_state");
      audiary::main::dispatch_invoke(*startup.table, *startup.state, app, std::move(inv));
    }
  });
  audiary::host::RunOptions options;
  options.data_dir = (data_dir / "app").string();
  std::string failure = audiary::host::run_app(startup.builder, audiary::host::AppConfig{}, options);
  std::fprintf(stderr, "run_app failed: %s\n", failure.c_str());
  return 2;
}
