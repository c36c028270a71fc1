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
