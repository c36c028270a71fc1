// Entry point of one file of the settings page tests under CTest:
//   node run.mjs chromium|webkit <ostrel-page-policy> <output folder> <test file>
// Each file is an entry of its own, with its own browser or window, so the
// entries run side by side. Exits 77 (a skip) when the test packages or the
// engine's own programs are missing (Debian's Chromium; Xvfb for WebKitGTK,
// whose bindings the window's driver checks itself), else runs the file with
// the policy the program serves, leaving its pictures in the output folder.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const [engine, policyTool, outDir, file] = process.argv.slice(2);

const missing = [];
if (!existsSync(path.join(here, 'node_modules', 'playwright-core'))) missing.push('ui/tests/node_modules (npm ci)');
const env = {};
if (engine === 'chromium') {
  if (!existsSync('/usr/bin/chromium')) missing.push('/usr/bin/chromium (Debian package chromium)');
} else if (engine === 'webkit') {
  env.OSTREL_XVFB = ['/usr/bin/Xvfb', '/bin/Xvfb'].find((p) => existsSync(p));
  if (!env.OSTREL_XVFB) missing.push('Xvfb (Debian package xvfb)');
} else {
  console.error(`run.mjs: unknown engine "${engine}" (chromium or webkit)`);
  process.exit(2);
}
if (missing.length) {
  console.log('settings page tests skipped, missing: ' + missing.join(', '));
  process.exit(77);
}

env.OSTREL_PAGE_CSP = execFileSync(policyTool, { encoding: 'utf8' }).trim();
env.OSTREL_UI_OUT = outDir;
env.TZ = 'Europe/Paris';
mkdirSync(outDir, { recursive: true });
// A WebKitGTK file runs as a plain script, so that its exit 77 (bindings
// missing) reaches CTest; the Chromium files under Node's test runner.
const args = engine === 'webkit' ? [file] : ['--test', '--test-reporter=spec', '--test-concurrency=1', file];
const run = spawnSync(process.execPath, args, { stdio: 'inherit', env: { ...process.env, ...env } });
process.exit(run.status === null ? 1 : run.status);
