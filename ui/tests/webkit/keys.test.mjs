// The settings page in WebKitGTK, in a GTK window of the program's size
// under Xvfb (suite.mjs): Tab and Shift+Tab as WebKitGTK gives them, in the
// guide and in the folder menu.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { clickAll, windowTests } from './suite.mjs';

const { open } = windowTests();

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
