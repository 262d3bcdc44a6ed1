// What the end-to-end scripts share: their options, the HTTP test host, Chromium and the step log.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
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

// Debian's Chromium, headless, with a profile of its own.
export function launch_chromium(source, chromiumPath, profile, { viewport = { width: 1200, height: 820 }, args = [] } = {}) {
  const { chromium } = createRequire(join(source, 'v1', 'package.json'))('playwright-core');
  return chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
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
    await context?.close().catch(() => {});
    host.child.kill('SIGTERM');
    await rm(base, { recursive: true, force: true }).catch(() => {});
  }
}

// Starts the test host and Chromium over a run's folders, hands the page and the host to `body` and
// ends the run; the page's script errors are checked when the body has passed. `cleanup` runs last.
export async function run_page(folders, { hostArgs = [], timeout = 30_000, cleanup = () => {} } = {}, body) {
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
