// What the end-to-end scripts share: their options, the HTTP test host, Chromium and the step log.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdir, mkdtemp, rm, statfs } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  if (i >= 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (fallback !== undefined) return fallback;
  throw new Error(`missing --${name}`);
}

// The options every end-to-end script takes.
export function e2e_options() {
  return { hostBinary: option('host'), source: option('source'), artifacts: option('artifacts'), chromiumPath: option('chromium', '/usr/bin/chromium') };
}

// A run's folders in a new one under `parent`: HOME, XDG_CONFIG_HOME with the program's folder in it,
// the browser profile, and the library's place (not made).
export async function run_folders(parent, prefix) {
  const base = await mkdtemp(join(parent, prefix));
  const f = { base, home: join(base, 'home'), xdg: join(base, 'xdg'), library: join(base, 'library'), profile: join(base, 'chromium-profile') };
  await Promise.all([mkdir(f.home), mkdir(join(f.xdg, 'Audiary'), { recursive: true }), mkdir(f.profile)]);
  return f;
}

// The test host's environment for those folders.
export const host_env = ({ home, xdg }) => ({ HOME: home, XDG_CONFIG_HOME: xdg, LC_ALL: 'C.UTF-8' });

// The test host prints its base URL as its first line.
export async function start_host(binary, env, args = []) {
  const child = spawn(binary, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`test host gave no URL; stderr: ${stderr}`)), 30_000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    child.once('exit', (code) => reject(new Error(`test host ended with ${code}; stderr: ${stderr}`)));
  });
  lines.on('line', () => {});
  return { child, url, stderr: () => stderr };
}

export async function post(url, body) {
  const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
  if (!r.ok) throw new Error(`${url}: HTTP ${r.status}`);
  return r.text();
}

// A command through the test host, as the page sends it: resolves with its value, rejects with its
// failure text.
export async function invoke(url, cmd, args = {}) {
  const reply = JSON.parse(await post(`${url}invoke`, JSON.stringify({ cmd, args })));
  if (!reply.ok) throw new Error(`${cmd}: ${reply.error}`);
  return reply.value;
}

const TMPFS_MAGIC = 0x01021994;

// A fresh folder for a run: in the system's temporary folder, or under `fallback` when that is a
// tmpfs, where GIO keeps no trash.
export async function run_folder(prefix, fallback) {
  let parent = tmpdir();
  if ((await statfs(parent)).type === TMPFS_MAGIC) {
    parent = fallback;
    await mkdir(parent, { recursive: true });
  }
  return mkdtemp(join(parent, prefix));
}

// Debian's Chromium, headless, with a profile of its own. `scrollbars`: scroll bars take their room
// as in the desktop window (headless hides them by default).
export function launch_chromium(source, chromiumPath, profile, { viewport = { width: 1200, height: 820 }, args = [], scrollbars = false } = {}) {
  const { chromium } = createRequire(join(source, 'v1', 'package.json'))('playwright-core');
  return chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    ...(scrollbars ? { ignoreDefaultArgs: ['--hide-scrollbars'] } : {}),
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      ...args,
    ],
    viewport,
    locale: 'zh-CN',
  });
}

// Picks a theme from the title bar's menu and moves the pointer to (x, y), away from any button's
// hover colours.
export async function switch_theme(page, label, x = 600, y = 500) {
  await page.getByRole('button', { name: '换肤' }).click();
  await page.getByRole('menuitemradio', { name: new RegExp(`^${label}`) }).click();
  await page.mouse.move(x, y);
  await page.getByRole('menu').waitFor({ state: 'detached' });
}

// The browser's first page, with the script errors it raises collected.
export async function first_page(context, timeout) {
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.setDefaultTimeout(timeout);
  return { page, pageErrors };
}

// The last step of a run, and what ends it whether it passed or not.
export async function close_run(pageErrors, { context, host, base }) {
  try {
    if (pageErrors) {
      await step('the page raised no script errors', async () => {
        check(pageErrors.length === 0, pageErrors.join('\n'));
      });
    }
  } finally {
    // What the host said last is often all a failed run on a distant machine leaves to go on.
    if (failed > 0) {
      const lines = host.stderr().trimEnd().split('\n');
      console.log(`     the test host's last ${Math.min(lines.length, 80)} lines of stderr:\n${lines.slice(-80).join('\n')}`);
    }
    await context?.close().catch(() => {});
    host.child.kill('SIGTERM');
    await rm(base, { recursive: true, force: true }).catch(() => {});
  }
}

// Starts the test host and Chromium over a run's folders, hands the page and the host to `body` and
// ends the run; the page's script errors are checked when the body has passed. `cleanup` runs last.
export async function run_page(folders, { hostArgs = [], timeout = 60_000, cleanup = () => {} } = {}, body) {
  const { hostBinary, source, chromiumPath } = e2e_options();
  const host = await start_host(hostBinary, host_env(folders), hostArgs);
  let context;
  let pageErrors = null;
  try {
    context = await launch_chromium(source, chromiumPath, folders.profile);
    const opened = await first_page(context, timeout);
    await body(opened.page, host);
    pageErrors = opened.pageErrors;
  } finally {
    cleanup();
    await close_run(pageErrors, { context, host, base: folders.base });
  }
}

let passed = 0;
let failed = 0;

// A named step: its failure is printed and ends the run.
export async function step(name, fn) {
  try {
    await fn();
    passed += 1;
    console.log(`ok   ${name}`);
  } catch (e) {
    failed += 1;
    console.log(`FAIL ${name}\n     ${e?.stack ?? e}`);
    throw e;
  }
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

// The first truthy answer of `probe` (which may be async), asked every 100 ms; its last answer once
// `seconds` have passed. A loaded machine can be slow to get there, so the deadline is generous; it
// costs nothing when the answer comes at once.
export async function poll(probe, seconds = 30) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await probe();
    if (value || Date.now() >= deadline) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
}

// As poll, but a probe that never holds fails the step.
export async function wait_for(what, probe, seconds = 30) {
  const value = await poll(probe, seconds);
  if (!value) throw new Error(`timed out waiting for ${what}`);
  return value;
}

// Counts the page's answered invocations of one command over the HTTP host, from now on: a test
// waits for the page's own write instead of guessing how long it takes.
export function count_answered(page, command) {
  const counter = { count: 0 };
  page.on('response', (response) => {
    const request = response.request();
    if (request.method() !== 'POST' || !request.url().endsWith('/invoke')) return;
    try {
      if (JSON.parse(request.postData() ?? 'null')?.cmd === command) counter.count += 1;
    } catch {
      // Not an invocation's body.
    }
  });
  return counter;
}

// Ends the process with the count of steps, once the run has settled.
export function summary(run) {
  run
    .catch((e) => {
      if (failed === 0) {
        failed += 1;
        console.log(`FAIL setup\n     ${e?.stack ?? e}`);
      }
    })
    .finally(() => {
      console.log(`${passed} passed, ${failed} failed`);
      process.exit(failed === 0 ? 0 : 1);
    });
}

// The normal window, a smaller one, and the smallest the page is laid out for.
export const WINDOW_SIZES = [
  { width: 1200, height: 820 },
  { width: 900, height: 600 },
  { width: 640, height: 400 },
];
export const size_name = ({ width, height }) => `${width}x${height}`;

// Each theme's key and its entry in the title bar's menu.
export const THEMES = [
  ['light', '雾蓝白'],
  ['dark', '科技黑'],
  ['netease', '可爱粉'],
];

// What of a dialog is off screen: the dialog, its title, or a button that does not scroll with its
// body. Also its height, for the record.
function dialog_fit(dialog) {
  const inside = (r) =>
    r.top >= -0.5 && r.left >= -0.5 && r.bottom <= window.innerHeight + 0.5 && r.right <= window.innerWidth + 0.5;
  const scrolls = (el) => {
    for (let p = el.parentElement; p && p !== dialog; p = p.parentElement) {
      if (['auto', 'scroll'].includes(getComputedStyle(p).overflowY)) return true;
    }
    return false;
  };
  const off = [];
  if (!inside(dialog.getBoundingClientRect())) off.push('the dialog');
  const title = dialog.querySelector('h2');
  if (!title || !inside(title.getBoundingClientRect())) off.push('the title');
  for (const b of dialog.querySelectorAll('button')) {
    if (!scrolls(b) && !inside(b.getBoundingClientRect())) off.push(b.textContent || b.getAttribute('aria-label'));
  }
  return { off, height: Math.round(dialog.getBoundingClientRect().height) };
}

// The dialog at each window size: a screenshot into `artifacts`, and its title and buttons on screen.
// Ends at the normal size.
export async function check_fits(page, dialog, name, artifacts) {
  const heights = [];
  for (const size of WINDOW_SIZES) {
    await page.setViewportSize(size);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const { off, height } = await dialog.evaluate(dialog_fit);
    await page.screenshot({ path: join(artifacts, `${name}-${size_name(size)}.png`) });
    check(off.length === 0, `${name} at ${size_name(size)}: off screen: ${off.join(', ')}`);
    heights.push(`${size_name(size)}: ${height} px`);
  }
  await page.setViewportSize(WINDOW_SIZES[0]);
  console.log(`     ${name} heights: ${heights.join(', ')}`);
}

// Tab and Shift+Tab never take focus out of the dialog (to the title bar behind it, for one).
export async function check_keeps_focus(page, dialog) {
  const inside = () => dialog.evaluate((d) => d.contains(document.activeElement));
  check(await inside(), 'focus moved into the dialog');
  for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    check(await inside(), `focus stays in the dialog after ${key}`);
  }
}

// Colours that change with the theme ease in: a screenshot waits until they have settled (the
// endless animations of the playing cover go on).
export const transitions_done = (page) =>
  page.waitForFunction(() => document.getAnimations().every((a) => !(a instanceof CSSTransition)));
