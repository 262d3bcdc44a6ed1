// bridge.js headless, in a context that stands in for the desktop window: message handlers whose
// replies the test gives by hand, and a fetch that answers streamed replies when the test says so.
//   node bridge_script_test.mjs <path of bridge.js>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import test from 'node:test';
import vm from 'node:vm';

const source = fs.readFileSync(process.argv[2], 'utf8');
const turn = () => new Promise((resolve) => setTimeout(resolve, 0));
const settled = async () => {
  for (let i = 0; i < 5; ++i) await turn();
};

function desktopWindow() {
  const posted = []; // {text, answer(envelopeText)}
  const fetches = new Map(); // url -> answer(response)
  const window = {
    location: { href: 'app://localhost/index.html' },
    addEventListener() {},
    webkit: {
      messageHandlers: {
        audiaryInvoke: {
          postMessage: (text) => new Promise((answer) => posted.push({ text, answer })),
        },
        audiaryIpc: { postMessage() {} },
        audiaryWindow: { postMessage: async () => 'null' },
      },
    },
  };
  const frames = []; // animation frame callbacks the test runs by hand
  const context = {
    window,
    URL,
    setTimeout,
    requestAnimationFrame: (fn) => frames.push(fn),
    console,
    Element: class {},
    fetch: (url) => new Promise((answer) => fetches.set(url, answer)),
  };
  vm.createContext(context);
  vm.runInContext(source, context);
  const response = (status, body) => ({ ok: status === 200, status, text: async () => body });
  const frame = () => frames.splice(0).forEach((fn) => fn());
  return { host: window.__AUDIARY__, window, posted, fetches, response, frame };
}

test('a streamed reply holds back what the host sent after it, then everything follows in order', async () => {
  const { host, window, posted, fetches, response } = desktopWindow();
  const seen = [];
  await host.listen('progress', (e) => seen.push(`event ${e.payload.n}`));
  window._7 = (v) => seen.push(`callback ${v}`);
  const value = { groups: Array.from({ length: 20000 }, (_, i) => ({ i, name: `曲目 ${i} é 🎵\u2028` })) };
  const large = host.invoke('large').then((v) => {
    seen.push(`large ${v.groups.length}`);
    assert.equal(JSON.stringify(v), JSON.stringify(value));
  });
  const small = host.invoke('small').then((v) => seen.push(`small ${v}`));
  await turn();
  assert.equal(posted.length, 2);

  posted[0].answer('{"ok":true,"stream":"/__reply/1"}');
  await turn();
  host._dispatch([['progress', { n: 1 }], ['progress', { n: 2 }]]);
  host._callback(7, 'x');
  posted[1].answer('{"ok":true,"value":"s"}');
  await settled();
  assert.deepEqual(seen, [], 'nothing overtakes a reply still being read');

  fetches.get('app://localhost/__reply/1')(response(200, JSON.stringify(value)));
  await Promise.all([large, small]);
  await settled();
  // The large reply's own continuation runs before anything that followed it.
  assert.deepEqual(seen, ['large 20000', 'event 1', 'event 2', 'callback x', 'small s']);

  // With nothing held back, events reach the listeners within the host's script, as before.
  host._dispatch([['progress', { n: 3 }]]);
  assert.equal(seen.at(-1), 'event 3');
});

test('a large reply is parsed after the next frame, and what the host sent after it waits for it', async () => {
  const { host, window, posted, frame } = desktopWindow();
  const seen = [];
  await host.listen('progress', (e) => seen.push(`event ${e.payload.n}`));
  const value = { tracks: Array.from({ length: 40000 }, (_, i) => ({ i, title: `\\u66f2\\u76ee ${i}` })) };
  const envelope = JSON.stringify({ ok: true, value });
  assert.ok(envelope.length > 1 << 20);
  const large = host.invoke('large').then((v) => {
    seen.push(`large ${v.tracks.length}`);
    assert.equal(JSON.stringify(v), JSON.stringify(value));
  });
  const broken = host.invoke('broken').then(
    (v) => seen.push(`broken ok ${v}`),
    (e) => seen.push(`broken ${typeof e}`),
  );
  await turn();
  posted[0].answer(envelope);
  await turn();
  host._dispatch([['progress', { n: 1 }]]);
  posted[1].answer(`{"ok":true,"value":"${'x'.repeat(1 << 20)}`);
  await settled();
  assert.deepEqual(seen, [], 'nothing is parsed or delivered before a frame');
  frame();
  await Promise.all([large, broken]);
  await settled();
  // In the host's order; a large text that is not JSON rejects with a text, as a stream's does.
  assert.deepEqual(seen, ['large 40000', 'event 1', 'broken string']);
});

test('failures reach the caller as they did: error values as sent, stream faults as text', async () => {
  const { host, posted, fetches, response } = desktopWindow();
  const outcome = (p) => p.then((v) => ['ok', v], (e) => ['error', e]);

  const cases = [
    { envelope: '{"ok":false,"error":"boom"}', expected: ['error', 'boom'] },
    { envelope: '{"ok":false,"error":{"code":1}}', expected: ['error', { code: 1 }] },
    { envelope: '{"ok":true,"value":null}', expected: ['ok', null] },
    { envelope: '{"ok":true,"stream":"/__reply/2"}', fetch: [404, 'not found'], expected: ['error', 'reply stream failed: 404'] },
    { envelope: '{"ok":true,"stream":"/__reply/3"}', fetch: [200, '{"cut":'], error: true },
    { envelope: '{"ok":true,"stream":"/__reply/4"}', fetch: [200, '[1,"二"]'], expected: ['ok', [1, '二']] },
  ];
  for (const c of cases) {
    const result = outcome(host.invoke('x'));
    await turn();
    posted.at(-1).answer(c.envelope);
    await turn();
    if (c.fetch) fetches.get(`app://localhost/__reply/${c.envelope.match(/\d+/)[0]}`)(response(...c.fetch));
    const [kind, v] = await result;
    if (c.error) {
      assert.equal(kind, 'error', c.envelope);
      assert.equal(typeof v, 'string', 'a body that is not JSON rejects with its text');
    } else {
      assert.equal(JSON.stringify([kind, v]), JSON.stringify(c.expected), c.envelope);
    }
  }
});

test("the host's question before closing settles once every task has, however each ends", async () => {
  const { host } = desktopWindow();
  const seen = [];
  let finishWrite;
  const write = () =>
    new Promise((resolve) => {
      finishWrite = () => {
        seen.push('written');
        resolve();
      };
    });
  host.onBeforeClose(write);
  const dropped = host.onBeforeClose(() => seen.push('taken back'));
  host.onBeforeClose(() => {
    throw new Error('a failing task');
  });
  host.onBeforeClose(() => Promise.reject(new Error('a rejected task')));
  dropped();
  // The same function given twice runs twice.
  const twice = () => seen.push('twice');
  host.onBeforeClose(twice);
  host.onBeforeClose(twice);
  assert.throws(() => host.onBeforeClose('not a function'), { name: 'TypeError' });

  const answer = host._beforeClose().then((v) => seen.push(`answered ${v}`));
  await settled();
  assert.deepEqual(seen, ['twice', 'twice'], 'no answer while a task is still running');
  finishWrite();
  await answer;
  assert.deepEqual(seen, ['twice', 'twice', 'written', 'answered null']);

  // With no tasks it answers at once.
  const { host: empty } = desktopWindow();
  assert.equal(await empty._beforeClose(), null);
});
