// The settings page in WebKitGTK, the engine of the desktop window, under CTest:
//   node webkit.mjs <ostrel-page-policy> <picture folder>
// The page is served as for the browser tests (harness.mjs) and shown by
// webkit_window.py in a GTK window of the program's size on a private Xvfb
// display; keys are pressed through the X server, so they reach the page along
// WebKitGTK's own key path, and pictures are taken of the screen. Pictures of
// the whole main view and of the ignored-files card are left in the picture
// folder. Exits 77 (a skip) when Xvfb, the GTK or WebKitGTK bindings, libXtst
// or the test packages are missing.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const [policyTool, pictures] = process.argv.slice(2);
const xvfb = ['/usr/bin/Xvfb', '/bin/Xvfb'].find((p) => existsSync(p));
if (!xvfb || !existsSync(path.join(here, 'node_modules', 'playwright-core'))) {
  console.log('skipped: Xvfb or ui/tests/node_modules (npm ci) is missing');
  process.exit(77);
}
process.env.OSTREL_PAGE_CSP = execFileSync(policyTool, { encoding: 'utf8' }).trim();
const {
  RING_CONTROLS, RULES, cardFaults, mark, markColour, overflows, prelude, ringPixels, ruleFaults, ruleRows, serverInfo,
  startServer, view,
} = await import('./harness.mjs');

// The Xvfb display (tall enough for a picture of the whole page) and the
// window's driver on it; the driver reports whether its bindings are there.
async function startWindow() {
  const screen = spawn(xvfb, ['-displayfd', '3', '-screen', '0', '1280x4000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    screen.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    screen.on('exit', () => reject(new Error('Xvfb ended')));
  });
  const driver = spawn('/usr/bin/python3', [path.join(here, 'webkit_window.py')],
    { env: { ...process.env, DISPLAY: ':' + display }, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  createInterface({ input: driver.stdout }).on('line', (line) => {
    const w = waiting.shift();
    if (w) w(JSON.parse(line));
  });
  driver.on('exit', () => {
    for (const w of waiting.splice(0)) w({ ok: false, error: 'the window driver ended' });
  });
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const first = await next();
  if (first.skip) {
    driver.kill();
    screen.kill();
    console.log('skipped: ' + first.skip);
    process.exit(77);
  }
  const send = async (req) => {
    driver.stdin.write(JSON.stringify(req) + '\n');
    const answer = await next();
    if (!answer.ok) throw new Error(`${Object.keys(req)[0]}: ${answer.error}`);
    return answer;
  };
  const close = async () => {
    await send({ quit: true }).catch(() => {});
    screen.kill();
  };
  return { send, close };
}

let server;
let url;
let win;
let marks = 0;

before(async () => {
  ({ server, url } = await startServer());
  win = await startWindow();
});

after(async () => {
  await win.close();
  server.close();
});

const UPDATE_IDLE = { phase: 'idle', version: null, notes: null, downloaded: 0, total: null, countdown: null, message: null };

// Every key the page sees, as the page sees it, and how many were let go.
const KEY_LOG = `window.__keys = [];
window.__ups = 0;
document.addEventListener('keydown', (e) => window.__keys.push({ key: e.key, code: e.code, shift: e.shiftKey }), true);
document.addEventListener('keyup', () => { window.__ups += 1; }, true);`;

// A fresh view of the page with the native side scripted by `replies`, once
// its first view is drawn; `h.eval(fn, arg)` runs fn(arg) in the page.
async function open(replies) {
  await win.send({
    open: url,
    prelude: prelude({
      default_device: { value: 'PORTABLE-MARIE' }, update_state: { value: UPDATE_IDLE }, get_view: { value: view() },
      get_server_info: { value: serverInfo() }, get_permissions: { value: { finder: null, notifications: null } }, ...replies,
    }) + '\n' + KEY_LOG,
  });
  const h = {
    eval: async (fn, arg) => (await win.send({ eval: `(${fn.toString()})(${JSON.stringify(arg === undefined ? null : arg)})` })).value,
    // Waits until fn(arg) holds in the page (a bound for a loaded machine,
    // not a timing the test relies on).
    until: async (fn, arg, what) => {
      for (let i = 0; i < 600; i++) {
        if (await h.eval(fn, arg)) return;
        await sleep(25);
      }
      throw new Error('never held: ' + (what || fn.toString()));
    },
    // Presses the keys one by one, each once the page saw the one before
    // let go (all the keys of a combination such as shift+Tab).
    keys: async (...combos) => {
      for (const combo of combos) {
        const seen = await h.eval(() => window.__ups);
        await win.send({ keys: [combo] });
        await h.until((n) => window.__ups >= n, seen + combo.split('+').length, `the page sees ${combo}`);
      }
    },
    // Waits until what the page drew so far is on the screen.
    onScreen: async () => {
      marks += 1;
      const [x, y] = await h.eval(mark, marks);
      const want = markColour(marks);
      for (let i = 0; i < 600; i++) {
        const px = Buffer.from((await win.send({ grab: [x, y, 1, 1] })).rgb, 'base64');
        if (px[0] === want[0] && px[1] === want[1] && px[2] === want[2]) return;
        await sleep(25);
      }
      throw new Error('the page never reached the screen');
    },
    grab: async (rect) => {
      const g = await win.send({ grab: rect });
      return { width: g.width, height: g.height, rgb: Buffer.from(g.rgb, 'base64') };
    },
  };
  await h.until(() => !document.getElementById('login-view').hidden || !document.getElementById('main-view').hidden,
    null, 'the first view drawn');
  return h;
}

const shown = (sel) => {
  const el = document.querySelector(sel);
  return el !== null && el.getClientRects().length > 0;
};

// Clicks the controls in turn, each once it shows.
async function clickAll(h, sels) {
  for (const sel of sels) {
    await h.until(shown, sel, sel + ' shown');
    await h.eval((s) => document.querySelector(s).click(), sel);
  }
}

describe('long texts at the program width', () => {
  const LONG = 'D:\\Clients\\DupontEtAssocies\\Contrats2026\\PrestationsAnnuelles\\AnnexesSignees\\VersionDefinitiveRelue\\ContratCadreAnnexeB.pdf';
  const REMOTE = 'Clients/DupontEtAssocies/Contrats2026/PrestationsAnnuelles/AnnexesSignees/VersionDefinitiveRelue';
  const conflict = { kind: 'conflict', path: 'Notes (conflit).txt', original: LONG, message: '', folder: 'f1' };

  test('every card of a main view full of long texts, and a picture of the whole page', async () => {
    const h = await open({
      get_view: { value: view({
        snapshot: { ...view().snapshot, state: 'blocked', last_error: "Impossible d'écrire " + LONG + ' : accès refusé.', issues: [conflict] },
        folders: [{ id: 'f1', local: LONG, remote: REMOTE, state: 'blocked', pending: 3, last_error: 'accès refusé' }],
        excludes: RULES.map((r) => r[1]), exclude_labels: RULES.map((r) => r[0]),
      }) },
    });
    await h.until(() => !document.getElementById('status-error').hidden);
    const findings = [];
    for (const sel of ['#status-error', '#folders .folder-where', '#rules .pattern']) findings.push(...await h.eval(overflows, sel));
    findings.push(...await h.eval(cardFaults));
    assert.deepEqual(findings, []);

    // The window as tall as the page: the picture shows every card.
    const tall = await h.eval(() => document.documentElement.scrollHeight);
    assert.ok(tall <= 4000, `the page is ${tall} px tall`);
    await win.send({ height: tall });
    await h.until((t) => window.innerHeight >= t, tall, 'the taller window');
    await h.onScreen();
    const saved = await win.send({ save: path.join(pictures, 'webkit-main-view.png') });
    console.log(`picture of the whole page: ${path.join(pictures, 'webkit-main-view.png')} (${saved.width}x${saved.height})`);
    await win.send({ height: 0 });
  });
});

describe('ignored-file rules at the program width', () => {
  test('each label and each pattern keeps a readable share of its row, and every "×" stays in reach', async (t) => {
    const h = await open({ get_view: { value: view({ excludes: RULES.map((r) => r[1]), exclude_labels: RULES.map((r) => r[0]) }) } });
    const rows = await h.eval(ruleRows);
    for (const r of rows) {
      t.diagnostic(`${r.label.slice(0, 24).padEnd(24)} ${String(r.pattern.length).padStart(3)} car. | label ${r.labelWidth} px, ` +
        `${r.labelLines} l. | pattern ${r.patternWidth} px, ${r.patternLines} l. | row ${r.height} px`);
    }
    assert.equal(rows.length, RULES.length);
    assert.deepEqual(ruleFaults(rows), []);

    // A picture of the card, with its 90-character patterns.
    const card = await h.eval(() => {
      const c = document.getElementById('ignored-card');
      c.scrollIntoView({ block: 'start' });
      const r = c.getBoundingClientRect();
      return [r.left, r.top, r.width, r.height];
    });
    await h.onScreen();
    await win.send({ save: path.join(pictures, 'webkit-rules-card.png'), rect: card });
  });
});

describe('keys as WebKitGTK gives them', () => {
  const active = () => ({ id: document.activeElement.id, text: document.activeElement.textContent.trim() });
  const inGuide = () => document.querySelector('#add-dialog .dialog').contains(document.activeElement);

  test('Shift+Tab and Tab go round the guide and never leave it', async (t) => {
    const h = await open({ home_dir: { value: '/home/marie' }, server_dirs: { value: [{ path: 'Clients', name: 'Clients', shared_by: null }] } });
    await h.eval(() => document.getElementById('add-folder').focus());
    await h.keys('Return');
    await h.until(() => document.activeElement.id === 'w-up', null, 'the focus in the guide');
    await h.keys('shift+Tab');
    const seen = await h.eval(() => window.__keys.find((k) => k.code === 'Tab'));
    t.diagnostic(`Shift+Tab in the page: key "${seen.key}", code "${seen.code}"`);
    assert.deepEqual(await h.eval(active), { id: 'add-cancel', text: 'Annuler' });
    await h.keys('Tab');
    assert.equal((await h.eval(active)).id, 'w-up');
    for (const step of [[], ['#w-up']]) {
      await clickAll(h, step);
      for (const combo of [...Array(8).fill('shift+Tab'), ...Array(8).fill('Tab')]) {
        await h.keys(combo);
        assert.equal(await h.eval(inGuide), true, `${combo}: the focus on ${JSON.stringify(await h.eval(active))}`);
      }
    }
    await h.keys('Escape');
    assert.equal(await h.eval(() => document.getElementById('add-dialog').hidden), true);
  });

  test('Shift+Tab in the folder menu closes it and goes on from its button', async () => {
    const h = await open({});
    await h.eval(() => document.querySelector('#folders li button').focus());
    await h.keys('Return');
    await h.until(() => !document.getElementById('folder-menu').hidden && document.activeElement.textContent === 'Ouvrir le dossier',
      null, 'the menu open on its first item');
    await h.keys('shift+Tab');
    assert.equal(await h.eval(() => document.getElementById('folder-menu').hidden), true);
    // The control before the "…" button in the page's order.
    assert.equal((await h.eval(active)).id, 'pause-btn');
  });
});

describe('focus rings', () => {
  for (const c of RING_CONTROLS) {
    test(`${c.name} shows a ring of at least 3:1 around it under the keyboard focus`, async () => {
      const h = await open(c.replies || {});
      await clickAll(h, c.act || []);
      await h.until(shown, c.focus, c.focus + ' shown');
      const box = await h.eval((sel) => {
        const el = document.querySelector(sel);
        el.scrollIntoView({ block: 'center' });
        if (document.activeElement) document.activeElement.blur();
        const r = el.getBoundingClientRect();
        return { x: r.left, y: r.top, width: r.width, height: r.height };
      }, c.focus);
      const rect = [box.x - 6, box.y - 6, box.width + 12, box.height + 12];
      await h.onScreen();
      const before = await h.grab(rect);
      // A key pressed first: the focus comes from the keyboard.
      await h.keys('Shift_L');
      assert.equal(await h.eval((sel) => {
        const el = document.querySelector(sel);
        el.focus();
        return el.matches(':focus-visible');
      }, c.focus), true);
      await h.onScreen();
      const ring = ringPixels(before, await h.grab(rect));
      assert.ok(ring >= 2 * (box.width + box.height), `${ring} pixels of 3:1 around a ${box.width}x${box.height} control`);
    });
  }
});
