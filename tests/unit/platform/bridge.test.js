// The page's script interface (platform/js/bridge.js) over a transport
// supplied by the test, as the browser tests of the settings page will use it.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const jsDir = path.join(__dirname, '..', '..', '..', 'platform', 'js');
const bridge = fs.readFileSync(path.join(jsDir, 'bridge.js'), 'utf8');

function load(options = {}) {
  const sent = [];
  const window = {};
  if (options.key) window.__OSTREL_BRIDGE_KEY__ = options.key;
  if (options.transport !== false && !options.webkit) {
    window.__OSTREL_TRANSPORT__ = { send: (text) => sent.push(JSON.parse(text)) };
  }
  if (options.webkit) {
    window.webkit = { messageHandlers: { ostrel: { postMessage: (text) => sent.push(JSON.parse(text)) } } };
  }
  if (options.channel) {
    // The document's events, as the desktop shell's relay receives them.
    window.__OSTREL_BRIDGE_CHANNEL__ = options.channel;
    const document = {};
    window.document = document;
    window.EventTarget = { prototype: { dispatchEvent(event) {
      if (this === document && event.type === options.channel) sent.push(JSON.parse(event.detail));
      return true;
    } } };
    window.CustomEvent = class {
      constructor(type, init) {
        this.type = type;
        this.detail = init.detail;
        this.bubbles = init.bubbles;
      }
    };
  }
  const deferred = [];
  const ctx = vm.createContext({ window, setTimeout: (fn) => deferred.push(fn) });
  vm.runInContext(bridge, ctx);
  const run = (script) => vm.runInContext(script, ctx);
  for (const name of options.plugins || []) vm.runInContext(fs.readFileSync(path.join(jsDir, name), 'utf8'), ctx);
  const reply = (msg, fields) => window.__OSTREL_IPC__.receive(Object.assign({ kind: 'reply', id: msg.id, page: msg.page }, fields));
  return { window, sent, reply, deferred, run, api: window.__OSTREL__ };
}

test('invoke sends one message and resolves with the reply value', async () => {
  const { sent, reply, api } = load();
  const p = api.invoke('add_folder', { local: '/home/u/Ostrel', makeOstrel: true });
  assert.strictEqual(sent.length, 1);
  const msg = sent[0];
  assert.strictEqual(msg.kind, 'invoke');
  assert.strictEqual(msg.cmd, 'add_folder');
  assert.deepStrictEqual(msg.args, { local: '/home/u/Ostrel', makeOstrel: true });
  assert.strictEqual(typeof msg.page, 'string');
  reply(msg, { ok: true, value: { connected: true } });
  assert.deepStrictEqual(await p, { connected: true });
});

test('invoke without arguments sends an empty object', () => {
  const { sent, api } = load();
  api.invoke('get_view');
  assert.deepStrictEqual(sent[0].args, {});
});

test('a failed command rejects with its message text', async () => {
  const { sent, reply, api } = load();
  const p = api.invoke('set_folder', {});
  reply(sent[0], { ok: false, error: 'Command set_folder not allowed by ACL' });
  await assert.rejects(p, (e) => e === 'Command set_folder not allowed by ACL');
});

test('replies for another page or an unknown call are ignored', async () => {
  const { sent, reply, api, window } = load();
  let settled = false;
  const p = api.invoke('get_view').then((v) => { settled = true; return v; });
  reply(sent[0], { ok: true, value: 1, page: 'another page' });
  window.__OSTREL_IPC__.receive({ kind: 'reply', id: 999, page: sent[0].page, ok: true, value: 2 });
  window.__OSTREL_IPC__.receive('{"kind":"reply","id":' + sent[0].id + ',"page":"' + sent[0].page + '","ok":true,"value":3}');
  assert.strictEqual(await p, 3);
  assert.ok(settled);
});

test('listen registers through the bridge and delivers payloads', async () => {
  const { sent, reply, api, window } = load();
  const seen = [];
  const pending = api.listen('view', (payload) => seen.push(payload));
  const msg = sent[0];
  assert.strictEqual(msg.cmd, 'plugin:event|listen');
  assert.strictEqual(msg.args.event, 'view');
  assert.strictEqual(typeof msg.args.handler, 'number');
  reply(msg, { ok: true, value: msg.args.handler });
  const unlisten = await pending;
  window.__OSTREL_IPC__.receive({ kind: 'event', event: 'view', payload: { connected: false } });
  window.__OSTREL_IPC__.receive({ kind: 'event', event: 'update-state', payload: {} });
  assert.deepStrictEqual(seen, [{ connected: false }]);
  unlisten();
  const un = sent[1];
  assert.strictEqual(un.cmd, 'plugin:event|unlisten');
  assert.deepStrictEqual(un.args, { event: 'view', eventId: msg.args.handler });
  window.__OSTREL_IPC__.receive({ kind: 'event', event: 'view', payload: 2 });
  assert.strictEqual(seen.length, 1);
});

test('a refused listen rejects and keeps no handler', async () => {
  const { sent, reply, api, window } = load();
  const seen = [];
  const pending = api.listen('view', (p) => seen.push(p));
  reply(sent[0], { ok: false, error: 'Command plugin:event|listen not allowed by ACL' });
  await assert.rejects(pending, (e) => e === 'Command plugin:event|listen not allowed by ACL');
  window.__OSTREL_IPC__.receive({ kind: 'event', event: 'view', payload: 1 });
  assert.deepStrictEqual(seen, []);
});

test('a throwing handler does not stop the others', async () => {
  const { sent, reply, api, window, deferred } = load();
  const seen = [];
  const a = api.listen('view', () => { throw new Error('boom'); });
  reply(sent[0], { ok: true, value: 1 });
  const b = api.listen('view', (p) => seen.push(p));
  reply(sent[1], { ok: true, value: 2 });
  await Promise.all([a, b]);
  window.__OSTREL_IPC__.receive({ kind: 'event', event: 'view', payload: 'x' });
  assert.deepStrictEqual(seen, ['x']);
  // The error is thrown again later, outside the delivery, for the console.
  assert.strictEqual(deferred.length, 1);
  assert.throws(deferred[0], /boom/);
});

test('the web view message handler is the transport in the desktop shell', async () => {
  const { sent, reply, api } = load({ webkit: true });
  const p = api.invoke('home_dir');
  assert.strictEqual(sent.length, 1);
  reply(sent[0], { ok: true, value: '/home/u' });
  assert.strictEqual(await p, '/home/u');
});

test('without a transport invoke rejects', async () => {
  const { api } = load({ transport: false });
  await assert.rejects(api.invoke('get_view'), (e) => e === 'no native transport');
});

test('the global object cannot be replaced by page scripts', () => {
  const { window, api } = load();
  assert.throws(() => { window.__OSTREL__ = null; }, TypeError);
  assert.strictEqual(window.__OSTREL__, api);
  assert.throws(() => { 'use strict'; Object.defineProperty(window, '__OSTREL__', { value: 1 }); });
});

test('plugin scripts add their namespaces', () => {
  const { api, sent } = load({ plugins: ['autostart.js', 'deep-link.js', 'opener.js'] });
  api.deepLink.getCurrent();
  api.autostart.isEnabled();
  api.opener.revealItemInDir({ path: '/x' });
  assert.deepStrictEqual(sent.map((m) => m.cmd),
    ['plugin:deep-link|get_current', 'plugin:autostart|is_enabled', 'plugin:opener|reveal_item_in_dir']);
});

test('in the desktop shell the key never reaches what a page script can replace', async () => {
  const { window, sent, run, api } = load({ webkit: true, key: 'k-123' });
  assert.strictEqual(window.__OSTREL_BRIDGE_KEY__, undefined);
  const seen = [];
  // A page script's own transport, serialiser and toJSON hooks, set after the bridge.
  window.__OSTREL_TRANSPORT__ = { send: (text) => seen.push(text) };
  run(`JSON.stringify = function () { throw new Error('replaced'); };
       String = function () { return 'replaced'; };
       Object.prototype.toJSON = function () { return 'replaced'; };`);
  api.invoke('sync_now', { n: 1 });
  run('delete Object.prototype.toJSON;');
  assert.deepStrictEqual(seen, []);
  assert.strictEqual(sent.length, 1);
  assert.strictEqual(sent[0].key, 'k-123');
  assert.strictEqual(sent[0].cmd, 'sync_now');
  assert.deepStrictEqual(sent[0].args, { n: 1 });
});

test('in the desktop shell calls go out as events of the channel the shell named', async () => {
  const { window, sent, reply, run, api } = load({ channel: 'ostrel-call-1f', key: 'k-123' });
  assert.strictEqual(window.__OSTREL_BRIDGE_CHANNEL__, undefined);
  const seen = [];
  // A page script's own event constructor, dispatch and a getter every plain
  // object would ask, set after the bridge.
  window.CustomEvent = function (type, init) { seen.push(init.detail); };
  window.EventTarget.prototype.dispatchEvent = function (e) { seen.push(e.detail); };
  run(`Object.defineProperty(Object.prototype, 'bubbles', {
         configurable: true, get: function () { window.leaked = this.detail; } });`);
  const p = api.invoke('sync_now', { n: 1 });
  run('delete Object.prototype.bubbles;');
  assert.deepStrictEqual(seen, []);
  assert.strictEqual(window.leaked, undefined);
  assert.strictEqual(sent.length, 1);
  assert.strictEqual(sent[0].key, 'k-123');
  assert.strictEqual(sent[0].cmd, 'sync_now');
  reply(sent[0], { ok: true, value: 'done' });
  assert.strictEqual(await p, 'done');
});

test('without a key the call carries none', () => {
  const { sent, api } = load();
  api.invoke('get_view', { a: 1 });
  assert.strictEqual('key' in sent[0], false);
  assert.deepStrictEqual(sent[0].args, { a: 1 });
});
