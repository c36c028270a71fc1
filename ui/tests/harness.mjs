// The browser-test harness of the settings page: the page's three files served
// on 127.0.0.1 under the policy the program serves (printed by
// ostrel-page-policy and handed in as OSTREL_PAGE_CSP), Debian's Chromium
// driven by playwright-core, the scripted bridge of stub.js installed with the
// shell's own bridge script before the page runs, a fixed clock, the fr-FR
// locale and the Europe/Paris time zone.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { inflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, '..');
const bridgeSource = readFileSync(path.resolve(uiDir, '../platform/js/bridge.js'), 'utf8');
const stubSource = readFileSync(path.join(here, 'stub.js'), 'utf8');

export const policy = process.env.OSTREL_PAGE_CSP;
if (!policy) throw new Error('OSTREL_PAGE_CSP is not set: run the tests through run.mjs');

// 2026-03-10 14:00:00 in Paris (a Tuesday), in Unix seconds.
export const NOW = Date.UTC(2026, 2, 10, 13, 0, 0) / 1000;

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

export async function startServer() {
  const server = createServer((req, res) => {
    let name = new URL(req.url, 'http://127.0.0.1').pathname;
    if (name === '/') name = '/index.html';
    if (!['/index.html', '/app.js', '/icons.js'].includes(name)) {
      res.writeHead(404).end();
      return;
    }
    const body = readFileSync(path.join(uiDir, name));
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)], 'Content-Security-Policy': policy });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}/index.html` };
}

// Playwright gives every launch a fresh, empty --user-data-dir of its own
// (and refuses one passed in the arguments), removed when the browser closes.
export async function launch() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return { browser, close: () => browser.close() };
}

// A view snapshot as the native side writes it, connected with one folder.
export function view(over = {}) {
  return {
    connected: true, server: 'https://cloud.exemple.fr', login: 'marie', device_name: 'PORTABLE-MARIE',
    local: 'D:\\Ostrel', remote: '',
    folders: [{ id: 'f1', local: 'D:\\Ostrel', remote: '', state: 'up_to_date', pending: 0, last_error: null }],
    autostart: true, show_in_dock: true, notifications: true, auto_update: true, theme: 'system', is_mac: false,
    snapshot: {
      state: 'up_to_date', pending: 0, last_sync_ok_at: NOW - 330, last_error: null, realtime: true,
      needs_login: false, server: 'https://cloud.exemple.fr', login: 'marie', local: 'D:\\Ostrel', remote: '',
      recent: [], issues: [], updated_at: NOW, folder: 'f1',
    },
    version: '0.1.25', saved: { server: 'https://cloud.exemple.fr', login: 'marie', device: 'PORTABLE-MARIE', remember: true },
    has_password: true, paused_since: null, suggested: 'C:\\Users\\marie\\Ostrel',
    excludes: ['*.tmp', '~$*'], exclude_labels: ['Fichiers temporaires', 'Fichiers Office ouverts'],
    update_available: null, device_question_at: null,
    ...over,
  };
}

export const signedOut = (over = {}) => view({
  connected: false, server: '', login: '', device_name: '', local: null, folders: [], snapshot: null,
  saved: { server: '', login: '', device: '', remember: true }, has_password: false, ...over,
});

export const serverInfo = (over = {}) => ({
  login: 'marie', display_name: 'Marie Curie', role: 'user', version: '2.4.0',
  used_bytes: 1073741824, quota_bytes: 10737418240, trash_bytes: 5242880, server: null, ...over,
});

export const UPDATE_IDLE = { phase: 'idle', version: null, notes: null, downloaded: 0, total: null, countdown: null, message: null };

// What the native side answers to the page's start-up commands when a test
// scripts nothing else, with the test's own `replies` over it.
export const usualReplies = (replies) => ({
  default_device: { value: 'PORTABLE-MARIE' },
  update_state: { value: UPDATE_IDLE },
  get_view: { value: view() },
  get_server_info: { value: serverInfo() },
  get_permissions: { value: { finder: null, notifications: null } },
  ...replies,
});

// The script run before the page's own: the scenario, the stub and the
// shell's bridge, in this order and as one script.
export function prelude(replies) {
  return `window.__OSTREL_SCENARIO__ = ${JSON.stringify({ replies })};\n${stubSource}\n${bridgeSource}`;
}

// What sticks out of the window at the page's width (or out of the add-folder
// guide, which scrolls on its own): the page itself, the text of the element
// `sel`, and every button shown. Run in the page; gives a list of findings.
export function overflows(sel) {
  const vw = document.documentElement.clientWidth;
  const out = [];
  if (document.documentElement.scrollWidth > vw) out.push('page ' + document.documentElement.scrollWidth + ' px wide');
  const guide = document.querySelector('#add-dialog:not([hidden]) .dialog');
  if (guide && guide.scrollWidth > guide.clientWidth) out.push('guide ' + guide.scrollWidth + ' px wide');
  const limit = (el) => (guide && guide.contains(el) ? guide.getBoundingClientRect().right : vw);
  const el = document.querySelector(sel);
  const range = document.createRange();
  range.selectNodeContents(el);
  const right = range.getBoundingClientRect().right;
  if (right > limit(el) + 0.5) out.push(sel + ' ends at ' + Math.round(right));
  for (const b of document.querySelectorAll('button')) {
    if (b.getClientRects().length === 0) continue;
    const r = b.getBoundingClientRect();
    if (r.left < 0 || r.right > limit(b) + 0.5) out.push('button "' + (b.textContent.trim() || b.title) + '" at ' + Math.round(r.right));
  }
  return out;
}

// Opens the page on a fresh browser context. `replies` scripts the native side
// (stub.js); `confirm` answers the confirmation boxes.
export async function openPage(browser, url, replies, { waitFor = 'get_view' } = {}) {
  const context = await browser.newContext({
    locale: 'fr-FR', timezoneId: 'Europe/Paris', viewport: { width: 560, height: 860 },
  });
  await context.clock.install({ time: NOW * 1000 });
  await context.addInitScript({ content: prelude(replies) });
  const page = await context.newPage();
  const h = { page, context, dialogs: [], confirm: true, errors: [] };
  page.on('dialog', async (d) => {
    h.dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'confirm' && !h.confirm) await d.dismiss();
    else await d.accept();
  });
  page.on('pageerror', (e) => h.errors.push(String(e)));
  page.on('console', (m) => {
    // The browser's own request for a favicon is no fault of the page.
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) h.errors.push(m.text());
  });
  await page.goto(url);
  h.calls = () => page.evaluate(() => window.__stub.calls);
  h.commands = () => page.evaluate(() => window.__stub.commands());
  h.callsOf = async (cmd) => (await h.calls()).filter((c) => c.cmd === cmd);
  h.emit = (event, payload) => page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]);
  h.setReply = (cmd, spec) => page.evaluate(([c, s]) => window.__stub.setReply(c, s), [cmd, spec]);
  h.release = (cmd) => page.evaluate((c) => window.__stub.release(c), cmd);
  h.text = (sel) => page.locator(sel).first().textContent();
  h.visible = (sel) => page.locator(sel).first().isVisible();
  // Waits until the page-side predicate holds (at most about 15 s, a bound for a
  // loaded machine, not a timing the test relies on).
  h.until = async (fn, arg) => {
    for (let i = 0; i < 600; i++) {
      if (await page.evaluate(fn, arg)) return;
      await sleep(25);
    }
    throw new Error('condition never held: ' + fn.toString());
  };
  h.untilCalled = (cmd, n = 1) =>
    h.until(([c, k]) => window.__stub.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);
  // Lets the page settle: every pending reply and the render-scheduled work.
  h.settle = async () => {
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await page.evaluate(() => Promise.resolve());
  };
  h.problems = async () => [...h.errors, ...(await page.evaluate(() => window.__stub.violations))];
  if (waitFor) await h.untilCalled(waitFor);
  await h.settle();
  return h;
}

// Ignored-file rules as people have them, as [label, pattern]: a label the
// native side gives, or none (the pattern stands for its label), beside
// patterns short, long, and without a place to break.
const PATTERN_90 = 'SauvegardesAutomatiquesDuLogicielDeComptabilite_*.bak_' + 'x'.repeat(36);
export const RULES = [
  ['Fichiers temporaires', '*.tmp'],
  ['Sauvegardes comptables', PATTERN_90.slice(0, 55)],
  ['Sauvegardes comptables', PATTERN_90],
  ['', PATTERN_90],
  ['Brouillons partagés', 'Projets/' + 'DossiersPartagesAvecLesClients/'.repeat(4) + '*.tmp'],
  ['FichiersDeTravailDuLogicielDeMiseEnPageEtDeRetoucheDesPhotos', '*.psd~'],
];

// Run in the page: each rule row of the ignored-files card, brought into view
// and measured: the row's height, and for its label and its pattern the width
// and the number of lines they are drawn on; whether its "×" is whole inside
// the window and is what a click at its centre reaches.
export function ruleRows() {
  const lines = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size;
  };
  const vw = document.documentElement.clientWidth;
  return Array.from(document.querySelectorAll('#rules li')).map((li) => {
    li.scrollIntoView({ block: 'center' });
    const box = (el) => el.getBoundingClientRect();
    const label = li.querySelector('.label');
    const pattern = li.querySelector('.pattern');
    const remove = li.querySelector('button');
    const x = box(remove);
    const hit = document.elementFromPoint((x.left + x.right) / 2, (x.top + x.bottom) / 2);
    return {
      label: label.textContent, pattern: pattern.textContent, height: Math.round(box(li).height),
      labelWidth: Math.round(box(label).width), labelLines: lines(label),
      patternWidth: Math.round(box(pattern).width), patternLines: lines(pattern),
      remove: x.width >= 24 && x.left >= 0 && x.right <= vw && hit !== null && remove.contains(hit),
    };
  });
}

// What is wrong with the measured rows: a text drawn on so many lines that a
// line holds only a few letters (a text squeezed to nothing), a row taller
// than a few lines, a "×" out of reach.
export function ruleFaults(rows) {
  const out = [];
  for (const r of rows) {
    const name = `"${r.label}" / ${r.pattern.length} characters`;
    for (const [what, text, n] of [['label', r.label, r.labelLines], ['pattern', r.pattern, r.patternLines]]) {
      if (text.length / n < Math.min(text.length, 12)) out.push(`${name}: ${what} on ${n} lines`);
    }
    if (r.height > 160) out.push(`${name}: row ${r.height} px tall`);
    if (!r.remove) out.push(`${name}: "×" out of reach`);
  }
  return out;
}

// Run in the page: a small square of a given colour in the window's lower
// right corner, drawn in the same frame as what the script changed before it;
// once a picture of the screen shows it, the change is on the screen. Gives
// the square's centre.
export function mark(n) {
  let m = document.getElementById('__test_mark');
  if (!m) {
    m = document.createElement('div');
    m.id = '__test_mark';
    Object.assign(m.style, { position: 'fixed', right: '0', bottom: '0', width: '4px', height: '4px', zIndex: '2147483647' });
    document.documentElement.append(m);
  }
  m.style.background = `rgb(${n & 255}, ${(n >> 8) & 255}, 77)`;
  return [document.documentElement.clientWidth - 2, window.innerHeight - 2];
}
export const markColour = (n) => [n & 255, (n >> 8) & 255, 77];

// Focus rings. `before` and `after` are pictures ({ width, height, rgb } with
// 3 bytes a pixel) of the same place around a control, without and with the
// keyboard focus; gives how many pixels changed to a colour of at least 3:1
// contrast against what was there.
function luminance(r, g, b) {
  const lin = (c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
export function ringPixels(before, after) {
  let n = 0;
  for (let i = 0; i + 2 < before.rgb.length; i += 3) {
    const a = luminance(before.rgb[i], before.rgb[i + 1], before.rgb[i + 2]);
    const b = luminance(after.rgb[i], after.rgb[i + 1], after.rgb[i + 2]);
    if ((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) >= 3) n += 1;
  }
  return n;
}

// The pixels of a PNG picture (8 bits a channel, not interlaced, as Chromium
// writes them) as 3 bytes a pixel.
export function decodePng(png) {
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  while (at < png.length) {
    const len = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error('unsupported PNG');
      channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[body[9]];
    } else if (type === 'IDAT') idat.push(body);
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(width * height * 3);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const pred = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      line[i] = (line[i] + pred) & 255;
    }
    for (let x = 0; x < width; x++) {
      for (let k = 0; k < 3; k++) out[(y * width + x) * 3 + k] = line[x * channels + (channels >= 3 ? k : 0)];
    }
    prev = line;
  }
  return { width, height, rgb: out };
}

// The controls without a border of their own that take the keyboard focus,
// in the view where each shows: `focus` selects the control, `replies` and
// `act` (selectors clicked in turn) bring its view up.
export const RING_CONTROLS = [
  { name: 'a preference switch', focus: '#notifications' },
  { name: 'a preference switch in the dark theme', focus: '#autostart', replies: { get_view: { value: view({ theme: 'dark' }) } } },
  { name: '"Garder en mémoire"', focus: '#remember', replies: { get_view: { value: signedOut() } } },
  { name: 'a first-run choice', focus: 'input[name="first"][value="server"]',
    replies: { get_view: { value: view({ local: null, folders: [] }) } } },
  { name: 'the server list of the first run', focus: '#first-list input',
    replies: { get_view: { value: view({ local: null, folders: [] }) }, server_dirs: { value: [{ path: 'Clients', name: 'Clients', shared_by: null }] } },
    act: ['input[name="first"][value="server"]'] },
  { name: "the guide's destination", focus: 'input[name="up-dest"][value="in"]',
    replies: { home_dir: { value: '/home/marie' }, server_dirs: { value: [] } }, act: ['#add-folder', '#w-up'] },
  { name: "the guide's server folders", focus: '#w-remote-list input',
    replies: { home_dir: { value: '/home/marie' }, server_dirs: { value: [{ path: 'Clients', name: 'Clients', shared_by: null }] } },
    act: ['#add-folder', '#w-down'] },
];

// Run in the page: what is wrong in each part of the page shown (the update
// bar, every card, the footer): a part wider than the window or than itself,
// or a text in it squeezed so narrow that its lines hold only a few letters.
export function cardFaults() {
  const vw = document.documentElement.clientWidth;
  const out = [];
  for (const card of document.querySelectorAll('#update-bar, .card, footer')) {
    if (card.getClientRects().length === 0) continue;
    const name = '#' + (card.id || card.tagName.toLowerCase());
    if (card.getBoundingClientRect().right > vw + 0.5 || card.scrollWidth > card.clientWidth + 1) {
      out.push(`${name} ${card.scrollWidth} px wide`);
    }
    const texts = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
    for (let node = texts.nextNode(); node; node = texts.nextNode()) {
      const text = node.textContent.trim();
      const range = document.createRange();
      range.selectNodeContents(node);
      const lines = new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size;
      if (lines > 1 && text.length / lines < Math.min(text.length, 8)) out.push(`${name}: "${text.slice(0, 30)}" on ${lines} lines`);
    }
  }
  return out;
}
