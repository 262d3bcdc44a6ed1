// Plays a library in the real program's window: the desktop shell with the embedded page and every
// real command, started the way the program starts. A script added to the page scans the library
// through the page, double-clicks each file, seeks, reads a missing and a present .lrc from the media
// server, plays a file removed after the scan and one that holds no audio, opens dialogs at 1400 x 900
// watching the sidebar behind them, and reports to <out>/<name>.json for the window test.
//   player_check <out> <name> <data_dir> <library_dir>   (see program_check.hpp)
#include <curl/curl.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/startup.hpp"
#include "common/json/value.hpp"
#include "host/gtk/run.hpp"
#include "host/gtk/test_seam.hpp"
#include "main/commands.hpp"
#include "program_check.hpp"

namespace {

// The files the script plays, one of each format, and the one with a GBK .lrc beside it.
const char* const kProbe = R"js(
(async () => {
  const h = window.__AUDIARY__;
  const r = { formats: {} };
  const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
  // Waits end as soon as what they wait for holds; their limits are for a loaded machine.
  const until = async (fn, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = fn();
      if (v || Date.now() > end) return v;
      await sleep(50);
    }
  };
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const row = (name) => [...document.querySelectorAll('[data-track-id]')].find((el) => el.textContent.includes(name));

  // The button asks for a root until the page has read the settings: pressed again until a scan runs.
  const scanning = () =>
    document.querySelector('[data-testid="scan-result"], [data-testid="scan-card"]') ||
    [...document.querySelectorAll('[role="dialog"]')].find((d) => d.textContent.includes('扫描曲库'));
  for (let i = 0; i < 30 && !scanning(); i += 1) {
    (await until(() => button('扫描文件夹'), 30000)).click();
    await until(scanning, 1000);
  }
  const result = await until(() => document.querySelector('[data-testid="scan-result"]'), 90000);
  if (!result) throw new Error(`no scan result; the page shows: ${document.body.innerText.slice(0, 400)}`);
  r.scan = result.textContent;
  button('确定').click();
  // Every file's row: those below the list's height come a frame after the first.
  await until(() => FILES.every((name) => row(name)), 30000);

  const audio = document.querySelector('[data-testid="player-bar"] audio');
  for (const name of FILES) {
    const f = { playingMs: null, loadToPlayingMs: null, maxTime: 0, error: null };
    r.formats[name] = f;
    let clicked = 0;
    let loaded = null;
    const on = {
      loadstart: () => { if (loaded == null) loaded = performance.now(); },
      playing: () => {
        if (f.playingMs != null) return;
        f.playingMs = performance.now() - clicked;
        // Read now: a clip shorter than the wait ends and the queue moves on.
        f.src = decodeURIComponent(audio.getAttribute('src') || '');
        if (loaded != null) f.loadToPlayingMs = performance.now() - loaded;
      },
      timeupdate: () => { f.maxTime = Math.max(f.maxTime, audio.currentTime); },
      ended: () => { f.maxTime = Math.max(f.maxTime, audio.currentTime); f.ended = true; },
      error: () => { f.error = audio.error ? audio.error.code : -1; },
    };
    for (const [k, fn] of Object.entries(on)) audio.addEventListener(k, fn);
    const el = row(name);
    clicked = performance.now();
    if (el) el.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, cancelable: true }));
    else f.error = 'no row';
    await until(() => f.error != null || f.maxTime >= 1 || f.ended, 60000);
    for (const [k, fn] of Object.entries(on)) audio.removeEventListener(k, fn);
    if (!audio.paused) audio.pause();
  }

  // Seeks through the bar's progress input, paused, on the MP3 (3 s), which has the .lrc beside it.
  const lyricRow = await until(() => row(LYRIC_FILE), 30000);
  if (!lyricRow) {
    const shown = [...document.querySelectorAll('[data-track-id]')].map((el) => el.textContent.slice(0, 60));
    throw new Error(`no row for ${LYRIC_FILE}; the rows: ${JSON.stringify(shown)}`);
  }
  lyricRow.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, cancelable: true }));
  await until(() => !audio.paused && audio.duration > 0 && decodeURIComponent(audio.src).endsWith(LYRIC_FILE), 60000);
  audio.pause();
  r.seeks = [];
  const input = document.querySelector('input[title="播放进度"]');
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  for (const to of [2, 0.5, 1.5]) {
    const seek = { to };
    const t0 = performance.now();
    const done = new Promise((res) => audio.addEventListener('seeked', () => { seek.ms = performance.now() - t0; res(); }, { once: true }));
    set.call(input, String(to));
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await Promise.race([done, sleep(30000)]);
    seek.landed = audio.currentTime;
    r.seeks.push(seek);
  }

  // The .lrc beside the MP3 through the page's own reading and decoding.
  document.querySelector('[data-testid="player-bar"] button').click();
  const lines = await until(() => {
    const spans = document.querySelectorAll('[role="dialog"] .max-w-\\[42rem\\] span');
    return spans.length > 0 ? [...spans].map((s) => s.textContent) : null;
  }, 60000);
  r.lyricLines = lines;

  // The media server from the page's origin: a missing .lrc is a 404 the page can read.
  const base = await h.invoke('media_base_url');
  const lrc = async (path) => {
    try {
      const res = await fetch(`${base}music?path=${encodeURIComponent(path)}`);
      return { status: res.status, type: res.headers.get('content-type') };
    } catch (e) {
      return { failed: String(e) };
    }
  };
  r.origin = location.origin;
  r.missingLrc = await lrc(`${LIBRARY}/missing.lrc`);
  r.presentLrc = await lrc(`${LIBRARY}/${LYRIC_FILE.replace(/\.[^.]+$/, '.lrc')}`);

  r.gbk = [[0xff], [0xa3, 0xa0], [0x81, 0x30, 0x81, 0x30]].map((b) =>
    [...new TextDecoder('gbk').decode(new Uint8Array(b))].map((c) => c.codePointAt(0).toString(16)).join(' '));

  // A file removed after the scan, and one that holds no audio: each toast names the file and no
  // media address; the removed one counts no play. Neither was played before, so nothing is cached.
  const failure_toast = (previous) =>
    until(() => {
      const t = document.querySelector('[role="status"]')?.textContent ?? '';
      return t.startsWith('播放失败') && t !== previous ? t : null;
    }, 30000);
  const statistics = () => JSON.stringify([localStorage.getItem('playCountMap'), localStorage.getItem('lastPlayedMap')]);
  const double_click = (rel) =>
    row(rel).dispatchEvent(new MouseEvent('dblclick', { bubbles: true, cancelable: true }));
  await h.invoke('delete_file', { path: `${LIBRARY}/${GONE_FILE}` });
  const counted = statistics();
  double_click(GONE_FILE);
  r.missingToast = await failure_toast('');
  // The maps are written after the page has rendered the toast.
  r.missingCounted = !(await until(() => statistics() === counted, 5000));
  if (r.missingCounted) r.statistics = [counted, statistics()];
  await h.invoke('write_text_file', { path: `${LIBRARY}/${BROKEN_FILE}`, content: 'no audio here' });
  double_click(BROKEN_FILE);
  r.brokenToast = await failure_toast(r.missingToast);

  // The frame behind each dialog at the size a user met it: the sidebar's boxes (the tag header's
  // 管理, the folder counts, its scroll area) stay where they were.
  document.querySelector('[title="收起播放器"]')?.click();
  await h.invoke('resize_window', { width: 1400, height: 900 });
  r.viewport = await until(() => (innerWidth === 1400 && innerHeight === 900 ? [innerWidth, innerHeight] : null), 10000);
  const frames = () => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
  const sidebar_boxes = () => {
    const side = document.querySelector('[data-testid="sidebar"]');
    const area = side.querySelector('[data-testid="sidebar-scroll"]');
    const counts = [...side.querySelectorAll('[role="treeitem"] > span:last-child')];
    const box = (el) => { const b = el.getBoundingClientRect(); return [b.left, b.top, b.width, b.height]; };
    return JSON.stringify({
      manage: box(button('管理')),
      counts: counts.map(box),
      area: [...box(area), area.clientWidth, area.scrollLeft, area.scrollTop],
      page: [document.documentElement.clientWidth, document.documentElement.clientHeight],
    });
  };
  const dialog = () => document.querySelector('[role="dialog"]');
  r.sidebar = [];
  for (const [name, open] of [
    ['tag manager', () => button('管理').click()],
    ['help', () => document.querySelector('[title="使用说明"]').click()],
    ['library settings', () => button('设置曲库').click()],
    ['editor', () => document.querySelector('[aria-label="查看与编辑元数据"]').click()],
  ]) {
    await frames();
    const before = sidebar_boxes();
    open();
    const opened = !!(await until(dialog, 10000));
    await frames();
    const during = sidebar_boxes();
    r.sidebar.push({ name, opened, moved: during === before ? null : { before, during } });
    if (name === 'help') await h.invoke('screenshot', { label: 'dialog-1400x900' });
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await until(() => !dialog(), 10000);
  }
  await h.invoke('report', r);
  await h.close();
})().catch((e) => window.__AUDIARY__.invoke('report', { error: `${e} ${(e && e.stack) || ''}` }).then(() => window.__AUDIARY__.close()));
)js";

using audiary::program_check::main_window;

// What the probe asks of the window: a new size, or a screenshot to <out>/<name>-<label>.png.
// Answers null, or the failure as a JSON text.
std::string window_command(const std::string& command, const audiary::json::Value& args, const std::filesystem::path& out,
                           const std::string& name) {
  GtkWindow* w = main_window();
  if (!w) return R"("no window")";
  if (command == "resize_window") {
    gtk_window_resize(w, args.value("width", 0), args.value("height", 0));
    return "null";
  }
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
  if (!shot) return R"("no screenshot")";
  const auto path = out / (name + "-" + args.value("label", std::string("shot")) + ".png");
  const bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return saved ? "null" : R"("screenshot not saved")";
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = audiary::program_check::prepare(argc, argv);
  if (!args) return 2;
  const auto& [out, name, data_dir, library] = *args;

  // The WAV plays first: as the first file of a run on a loaded machine, WebKit's player sometimes
  // stands still just after 'playing' (readyState 2, not paused, no error). The clip arrives in one
  // read, so the download buffer posts its progress from 4 % to 100 % in one burst; when the window
  // thread handles that burst only after the pipeline went to PLAYING, the stale 4 % pauses it "for
  // buffering", the later messages come while that pause is pending and are passed over, and
  // nothing resumes it (the media server has answered the one plain GET at once and whole). The
  // page pauses and plays a track that stalls with everything buffered (the engine reports the
  // stall about 3 s later, well inside the wait for 1 s of play), so this order checks that too.
  std::string files;
  for (const char* f : {"pcm_s16.wav", "mp3_cbr.mp3", "flac.flac", "aac.m4a", "aac.aac", "vorbis.ogg", "opus.opus"}) {
    files += std::string(files.empty() ? "" : ",") + audiary::json::Value(f).dump();
  }
  audiary::host::test_seam::add_user_script("const FILES = [" + files + "];\nconst LIBRARY = " +
                                            audiary::json::Value(library).dump() +
                                            ";\nconst LYRIC_FILE = 'mp3_cbr.mp3';\nconst GONE_FILE = 'folder 02/copy.mp3';"
                                            "\nconst BROKEN_FILE = 'folder 01/copy.mp3';\n" + kProbe);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto& startup = audiary::app::build_startup();
  // The probe's report is the one command of this check; everything else is the program's own.
  startup.builder.invoke_handler([&startup, out, name](audiary::host::AppHandle app, audiary::host::Invocation inv) {
    if (inv.command == "resize_window" || inv.command == "screenshot") {
      inv.reply->resolve(window_command(inv.command, audiary::json::parse_value(inv.args_json).value(), out, name));
      return;
    }
    if (inv.command == "report") {
      auto page = audiary::json::parse_value(inv.args_json);
      std::ofstream(out / (name + ".json")) << (page ? page->dump(2) : std::string("{}"));
      inv.reply->resolve("null");
      return;
    }
    audiary::main::dispatch_invoke(*startup.table, *startup.state, app, std::move(inv));
  });
  audiary::host::RunOptions options;
  options.data_dir = (data_dir / "app").string();
  std::string failure = audiary::host::run_app(startup.builder, audiary::host::AppConfig{}, options);
  std::fprintf(stderr, "run_app failed: %s\n", failure.c_str());
  return 2;
}
