// Entry point of the settings page tests under CTest:
//   node run.mjs <ostrel-page-policy> <output folder>
// Exits 77 (a skip) when Debian's Chromium or the test packages are missing,
// else runs the tests with the policy the program serves.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const [policyTool, outDir] = process.argv.slice(2);

const missing = [];
if (!existsSync('/usr/bin/chromium')) missing.push('/usr/bin/chromium (Debian package chromium)');
if (!existsSync(path.join(here, 'node_modules', 'playwright-core'))) missing.push('ui/tests/node_modules (npm ci)');
if (missing.length) {
  console.log('settings page tests skipped, missing: ' + missing.join(', '));
  process.exit(77);
}

const policy = execFileSync(policyTool, { encoding: 'utf8' }).trim();
mkdirSync(outDir, { recursive: true });
const run = spawnSync(process.execPath, ['--test', '--test-reporter=spec', '--test-concurrency=1', path.join(here, 'page.test.mjs')], {
  stdio: 'inherit',
  env: { ...process.env, OSTREL_PAGE_CSP: policy, OSTREL_UI_OUT: outDir, TZ: 'Europe/Paris' },
});
process.exit(run.status === null ? 1 : run.status);
