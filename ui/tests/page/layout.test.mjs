// The settings page in Debian's Chromium, served under the program's own
// content security policy, against a scripted native side (stub.js):
// long texts and the ignored-file rules at the window width.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { RULES, UPDATE_IDLE, overflows, ruleFaults, ruleRows, signedOut, view } from '../harness.mjs';
import { pageTests } from './suite.mjs';

const open = pageTests();

describe('long texts at the window width', () => {
  // Paths and patterns as people have them: long, without a space or a hyphen
  // to break at.
  const LONG = 'D:\\Clients\\DupontEtAssocies\\Contrats2026\\PrestationsAnnuelles\\AnnexesSignees\\VersionDefinitiveRelue\\ContratCadreAnnexeB.pdf';
  const REMOTE = 'Clients/DupontEtAssocies/Contrats2026/PrestationsAnnuelles/AnnexesSignees/VersionDefinitiveRelue';
  const refusal = 'accès refusé : ' + LONG;
  const PATTERN = 'SauvegardesAutomatiquesDuLogicielDeComptabilite_*.bak_' + 'x'.repeat(36);
  const dirs = [{ path: 'Clients', name: 'Clients', shared_by: null }];
  const longDirs = [{ path: REMOTE, name: REMOTE.replaceAll('/', '_'), shared_by: null }];
  const firstRun = { value: view({ local: null, folders: [] }) };
  const click = (...sels) => async (h) => {
    for (const sel of sels) await h.page.click(sel);
  };
  const cases = [
    { name: 'a status error naming a path', text: '#status-error',
      replies: { get_view: { value: view({ snapshot: { ...view().snapshot, state: 'blocked', last_error: refusal } }) } } },
    { name: 'a sign-in refusal naming a path', text: '#login-error',
      replies: { get_view: { value: signedOut() }, login: { error: refusal } },
      act: async (h) => {
        await h.page.fill('#server', 'acme');
        await h.page.fill('#login', 'marie');
        await h.page.click('#login-btn');
      } },
    { name: 'a refused first-run folder', text: '#first-error',
      replies: { get_view: firstRun, setup_folder: { error: refusal } }, act: click('#first-go') },
    { name: 'a picked first-run parent', text: '#first-path',
      replies: { get_view: firstRun, pick_folder: { value: LONG } }, act: click('#first-change') },
    { name: 'a picked first-run destination', text: '#first-dest',
      replies: { get_view: firstRun, server_dirs: { value: dirs }, pick_folder: { value: LONG } },
      act: click('input[name="first"][value="server"]', '#first-dest-change') },
    { name: 'a server folder in the first-run list', text: '#first-list label',
      replies: { get_view: firstRun, server_dirs: { value: longDirs } }, act: click('input[name="first"][value="server"]') },
    { name: 'a refusal in the guide', text: '#add-error',
      replies: { home_dir: { value: 'D:\\Users\\marie' }, server_dirs: { value: dirs }, pick_folder: { value: LONG },
        local_stats: { value: [1, 1] }, add_folder: { error: refusal } },
      act: async (h) => {
        await click('#add-folder', '#w-up', '#w-local-pick')(h);
        await h.untilCalled('local_stats');
        await h.page.click('#add-go');
      } },
    { name: "the guide's parent folder", text: '#w-parent',
      replies: { home_dir: { value: LONG }, server_dirs: { value: dirs } }, act: click('#add-folder', '#w-down') },
    { name: "the guide's existing folder", text: '#w-existing',
      replies: { home_dir: { value: 'D:\\Users\\marie' }, server_dirs: { value: dirs }, pick_folder: { value: LONG } },
      act: click('#add-folder', '#w-down', '#w-existing-pick') },
    { name: 'a server folder in the guide', text: '#w-remote-list label',
      replies: { home_dir: { value: 'D:\\Users\\marie' }, server_dirs: { value: longDirs } }, act: click('#add-folder', '#w-down') },
    { name: 'a refused rule', text: '#rule-error',
      replies: { add_exclude: { error: 'règle refusée : ' + PATTERN } },
      act: async (h) => {
        await h.page.fill('#rule-input', PATTERN);
        await h.page.press('#rule-input', 'Enter');
      } },
    { name: 'a 90-character rule without a label', text: '#rules .pattern',
      replies: { get_view: { value: view({ excludes: [PATTERN], exclude_labels: [] }) } } },
    { name: "a folder's place on the server", text: '#folders .folder-where',
      replies: { get_view: { value: view({ folders: [{ id: 'f1', local: LONG, remote: REMOTE, state: 'up_to_date', pending: 0, last_error: null }] }) } } },
    { name: 'a long server address in the footer', text: '#footer-text',
      replies: { get_view: { value: view({ server: 'https://' + 'stockage'.repeat(10) + '.exemple.fr' }) } } },
    { name: 'an update error naming a path', text: '#update-text',
      replies: { update_state: { value: { ...UPDATE_IDLE, phase: 'error', message: refusal } } } },
  ];

  for (const c of cases) {
    test(`${c.name} wraps inside the window`, async () => {
      const h = await open(c.replies);
      if (c.act) await c.act(h);
      await h.until((sel) => {
        const el = document.querySelector(sel);
        return el !== null && el.getClientRects().length > 0 && el.textContent.length > 60;
      }, c.text);
      await h.settle();
      assert.deepEqual(await h.page.evaluate(overflows, c.text), []);
    });
  }
});

describe('ignored-file rules at the window width', () => {
  test('each label and each pattern keeps a readable share of its row, and every "×" stays in reach', async (t) => {
    const h = await open({ get_view: { value: view({ excludes: RULES.map((r) => r[1]), exclude_labels: RULES.map((r) => r[0]) }) } });
    const rows = await h.page.evaluate(ruleRows);
    for (const r of rows) {
      t.diagnostic(`${r.label.slice(0, 24).padEnd(24)} ${String(r.pattern.length).padStart(3)} car. | label ${r.labelWidth} px, ` +
        `${r.labelLines} l. | pattern ${r.patternWidth} px, ${r.patternLines} l. | row ${r.height} px`);
    }
    assert.equal(rows.length, RULES.length);
    assert.deepEqual(ruleFaults(rows), []);
    assert.deepEqual(await h.page.evaluate(overflows, '#rules .pattern'), []);
    const out = process.env.OSTREL_UI_OUT;
    if (out) await h.page.locator('#ignored-card').screenshot({ path: path.join(out, 'rules-card.png') });
  });
});
