// The settings page in WebKitGTK, the engine of the desktop window, under CTest:
//   node webkit.mjs <ostrel-page-policy> <picture.png>
// The page is served as for the browser tests (harness.mjs) with a signed-in
// view full of long texts: a status error naming a deep path, a folder deep on
// the server, a long ignored-files pattern. webkit_window.py shows it in a GTK
// window of the program's width under Xvfb, measures what sticks out and saves
// a picture of the window. Exits 77 (a skip) when xvfb-run, the GTK or WebKitGTK
// bindings or the test packages are missing.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const [policyTool, picture] = process.argv.slice(2);
const xvfbRun = ['/usr/bin/xvfb-run', '/bin/xvfb-run'].find((p) => existsSync(p));
if (!xvfbRun || !existsSync(path.join(here, 'node_modules', 'playwright-core'))) {
  console.log('skipped: xvfb-run or ui/tests/node_modules (npm ci) is missing');
  process.exit(77);
}
process.env.OSTREL_PAGE_CSP = execFileSync(policyTool, { encoding: 'utf8' }).trim();
const { overflows, prelude, serverInfo, startServer, view } = await import('./harness.mjs');

const LONG = 'D:\\Clients\\DupontEtAssocies\\Contrats2026\\PrestationsAnnuelles\\AnnexesSignees\\VersionDefinitiveRelue\\ContratCadreAnnexeB.pdf';
const REMOTE = 'Clients/DupontEtAssocies/Contrats2026/PrestationsAnnuelles/AnnexesSignees/VersionDefinitiveRelue';
const PATTERN = 'SauvegardesAutomatiquesDuLogicielDeComptabilite_*.bak_' + 'x'.repeat(36);
const page = view({
  snapshot: { ...view().snapshot, last_sync_ok_at: Math.floor(Date.now() / 1000) - 330, state: 'blocked', last_error: "Impossible d'écrire " + LONG + ' : accès refusé.' },
  folders: [{ id: 'f1', local: LONG, remote: REMOTE, state: 'blocked', pending: 3, last_error: 'accès refusé' }],
  excludes: ['*.tmp', PATTERN], exclude_labels: ['Fichiers temporaires'],
});
const replies = {
  default_device: { value: 'PORTABLE-MARIE' },
  update_state: { value: { phase: 'idle', version: null, notes: null, downloaded: 0, total: null, countdown: null, message: null } },
  get_view: { value: page },
  get_server_info: { value: serverInfo() },
  get_permissions: { value: { finder: null, notifications: null } },
};

const { server, url } = await startServer();
const work = mkdtempSync(path.join(os.tmpdir(), 'ostrel-webkit-'));
const files = { prelude: path.join(work, 'prelude.js'), measure: path.join(work, 'measure.js') };
writeFileSync(files.prelude, prelude(replies));
// Every long text of the view, measured as the browser tests measure them;
// null until the view is drawn.
writeFileSync(files.measure, `document.getElementById('status-error').hidden ? null : JSON.stringify([...new Set(
  [].concat(...['#status-error', '#folders .folder-where', '#rules .pattern'].map((sel) => (${overflows.toString()})(sel))))])`);

const child = spawn(xvfbRun, ['-a', '-s', '-screen 0 1280x1024x24', '/usr/bin/python3', path.join(here, 'webkit_window.py'),
  url, files.prelude, files.measure, picture], { stdio: 'inherit' });
const status = await new Promise((resolve) => child.on('exit', (code) => resolve(code === null ? 1 : code)));
server.close();
rmSync(work, { recursive: true, force: true });
process.exit(status);
