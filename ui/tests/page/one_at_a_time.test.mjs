// The settings page in Debian's Chromium, served under the program's own
// content security policy, against a scripted native side (stub.js):
// one command at a time: a control stays disabled until its reply.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { view } from '../harness.mjs';
import { pageTests } from './suite.mjs';

const open = pageTests();

describe('one command at a time', () => {
  const conflict = { kind: 'conflict', path: 'Notes (conflit).txt', original: 'Notes.txt', message: '', folder: 'f1' };
  const withConflict = view({ snapshot: { ...view().snapshot, issues: [conflict] } });
  const disabled = (h, sel) => h.page.evaluate((s) => Array.from(document.querySelectorAll(s), (b) => b.disabled), sel);

  for (const answer of ['Garder la mienne', 'Garder celle du serveur', 'Garder les deux']) {
    test(`"${answer}" disables the problem's buttons from the click until the reply, through redraws`, async () => {
      const h = await open({ get_view: { value: withConflict }, resolve_conflict: { hold: true, then: { value: null } } });
      const button = h.page.locator('#issues').getByRole('button', { name: answer });
      await button.focus();
      await h.page.keyboard.press('Enter');
      await h.untilCalled('resolve_conflict');
      assert.deepEqual(await disabled(h, '#issues button'), [true, true, true, true]);
      await h.emit('view', withConflict);
      await h.page.clock.runFor(30000);
      await h.settle();
      assert.deepEqual(await disabled(h, '#issues button'), [true, true, true, true]);
      await button.click({ force: true });
      await h.page.keyboard.press('Enter');
      await h.settle();
      assert.equal((await h.callsOf('resolve_conflict')).length, 1);
      await h.release('resolve_conflict');
      await h.until(() => !document.querySelector('#issues button').disabled);
      assert.deepEqual(await disabled(h, '#issues button'), [false, false, false, false]);
      // The keyboard focus waited in the list and is back on the button.
      assert.equal(await button.evaluate((el) => el === document.activeElement), true);
    });
  }

  test("a folder menu's action stays disabled in the menu until its reply", async () => {
    const h = await open({ open_folder: { hold: true, then: { value: null } } });
    const more = h.page.locator('#folders li button');
    const item = h.page.locator('#folder-menu').getByText('Ouvrir le dossier');
    await more.click();
    await item.click();
    await h.untilCalled('open_folder');
    await more.click();
    assert.equal(await item.isDisabled(), true);
    assert.equal(await h.page.locator('#folder-menu').getByText("Afficher dans l'Explorateur").isDisabled(), false);
    await item.click({ force: true });
    await h.settle();
    assert.equal((await h.callsOf('open_folder')).length, 1);
    await h.release('open_folder');
    await h.until(() => !document.querySelector('#folder-menu button').disabled);
    await item.click();
    await h.untilCalled('open_folder', 2);
  });

  test("the guide's button and the rules' \"Ajouter\" are disabled until their reply", async () => {
    const h = await open({
      home_dir: { value: 'D:\\Users\\marie' }, server_dirs: { value: [] }, pick_folder: { value: 'D:\\Travail\\Projets' },
      local_stats: { value: [1, 1] }, add_folder: { hold: true, then: { error: 'refusé' } },
      add_exclude: { hold: true, then: { value: view() } },
    });
    await h.page.click('#add-folder');
    await h.page.click('#w-up');
    await h.page.click('#w-local-pick');
    await h.untilCalled('local_stats');
    await h.page.click('#add-go');
    await h.untilCalled('add_folder');
    assert.equal(await h.page.isDisabled('#add-go'), true);
    await h.page.click('#add-go', { force: true });
    await h.settle();
    assert.equal((await h.callsOf('add_folder')).length, 1);
    await h.release('add_folder');
    await h.until(() => document.getElementById('add-error').textContent === 'refusé');
    assert.equal(await h.page.isDisabled('#add-go'), false);
    await h.page.click('#add-cancel');

    await h.page.fill('#rule-input', '*.psd');
    await h.page.press('#rule-input', 'Enter');
    await h.untilCalled('add_exclude');
    assert.equal(await h.page.isDisabled('#rule-add'), true);
    await h.page.press('#rule-input', 'Enter');
    await h.settle();
    assert.equal((await h.callsOf('add_exclude')).length, 1);
    await h.release('add_exclude');
    await h.until(() => document.getElementById('rule-input').value === '');
    assert.equal(await h.page.isDisabled('#rule-add'), false);
  });
});
