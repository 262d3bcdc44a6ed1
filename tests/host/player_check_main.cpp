// Plays a library in the real program's window: the desktop shell with the embedded page and every
// real command, started the way the program starts. A script added to the page scans the library
// through the page, double-clicks each file, seeks, reads a missing and a present .lrc from the media
// server, and reports to <out>/<name>.json for the window test.
//   player_check <out> <name> <data_dir> <library_dir>
// The settings file lies under <data_dir>/config (XDG_CONFIG_HOME, set here before GLib starts).
#include <curl/curl.h>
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
  await until(() => document.querySelectorAll('[data-track-id]').length >= FILES.length, 30000);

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
  row(LYRIC_FILE).dispatchEvent(new MouseEvent('dblclick', { bubbles: true, cancelable: true }));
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
  await h.invoke('report', r);
  await h.close();
})().catch((e) => window.__AUDIARY__.invoke('report', { error: `${e} ${(e && e.stack) || ''}` }).then(() => window.__AUDIARY__.close()));
)js";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <out> <name> <data_dir> <library_dir>\n", argv[0]);
    return 2;
  }
  namespace stdfs = std::filesystem;
  const stdfs::path out = argv[1];
  const std::string name = argv[2];
  const stdfs::path data_dir = argv[3];
  const std::string library = argv[4];

  // Before the first GLib call: GLib caches the folder.
  const stdfs::path config = data_dir / "config";
  stdfs::create_directories(config / "Audiary");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  audiary::json::Value settings = audiary::json::Value::object();
  settings["libraryRoot"] = library;
  std::ofstream(config / "Audiary" / "settings.json") << settings.dump();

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
                                            ";\nconst LYRIC_FILE = 'mp3_cbr.mp3';\n" + kProbe);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto& startup = audiary::app::build_startup();
  // The probe's report is the one command of this check; everything else is the program's own.
  startup.builder.invoke_handler([&startup, out, name](audiary::host::AppHandle app, audiary::host::Invocation inv) {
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
