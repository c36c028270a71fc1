// What every file of the settings page tests in WebKitGTK, the engine of the
// desktop window, shares. The page is served as for the browser tests
// (harness.mjs) and shown by webkit_window.py in a GTK window of the program's
// size on a private Xvfb display; keys are pressed through the X server, so
// they reach the page along WebKitGTK's own key path, and pictures are taken
// of the screen. Each file is a CTest entry of its own, run beside the others
// with a display, a window and a page server of its own. A file exits 77 (a
// skip) when the GTK or WebKitGTK bindings or libXtst are missing; run.mjs
// checks Xvfb and the test packages first.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { mark, markColour, prelude, startServer, usualReplies } from '../harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// The Xvfb display (tall enough for a picture of the whole page), picked free
// by Xvfb itself (-displayfd), and the window's driver on it; the driver
// reports whether its bindings are there.
async function startWindow() {
  const screen = spawn(process.env.OSTREL_XVFB, ['-displayfd', '3', '-screen', '0', '1280x4000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    screen.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    screen.on('exit', () => reject(new Error('Xvfb ended')));
  });
  const driver = spawn('/usr/bin/python3', [path.join(here, '..', 'webkit_window.py')],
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

// Every key the page sees, as the page sees it, and how many were let go.
const KEY_LOG = `window.__keys = [];
window.__ups = 0;
document.addEventListener('keydown', (e) => window.__keys.push({ key: e.key, code: e.code, shift: e.shiftKey }), true);
document.addEventListener('keyup', () => { window.__ups += 1; }, true);`;

// Installs the file's hooks; gives `win`, whose `send(request)` talks to the
// window's driver (webkit_window.py), and `open(replies)`: a fresh view of the
// page with `replies` over the native side's usual ones, once its first view
// is drawn; `h.eval(fn, arg)` runs fn(arg) in the page.
export function windowTests() {
  let server;
  let url;
  let shell;
  let marks = 0;

  before(async () => {
    ({ server, url } = await startServer());
    shell = await startWindow();
  });

  after(async () => {
    await shell.close();
    server.close();
  });

  const win = { send: (req) => shell.send(req) };

  async function open(replies) {
    await win.send({ open: url, prelude: prelude(usualReplies(replies)) + '\n' + KEY_LOG });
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

  return { win, open };
}

export const shown = (sel) => {
  const el = document.querySelector(sel);
  return el !== null && el.getClientRects().length > 0;
};

// Clicks the controls in turn, each once it shows.
export async function clickAll(h, sels) {
  for (const sel of sels) {
    await h.until(shown, sel, sel + ' shown');
    await h.eval((s) => document.querySelector(s).click(), sel);
  }
}

// Where the pictures of the screen are left (run.mjs's output folder).
export const pictures = process.env.OSTREL_UI_OUT;
