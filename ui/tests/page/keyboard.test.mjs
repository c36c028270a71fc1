// The settings page in Debian's Chromium, served under the program's own
// content security policy, against a scripted native side (stub.js):
// the keyboard: focus, menus, the guide, and Tab as WebKitGTK names it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { signedOut, view } from '../harness.mjs';
import { pageTests } from './suite.mjs';

const open = pageTests();

describe('keyboard', () => {
  const isFocused = (locator) => locator.evaluate((el) => el === document.activeElement);
  const focusedText = (h) => h.page.evaluate(() => document.activeElement.textContent);

  // The focus goes to the first field left to fill; with a saved password,
  // to the empty password field, where Enter signs in with the saved one.
  const remembered = [
    { name: 'a remembered login without a saved password', saved: { login: 'marie' }, hasPassword: false, focus: 'password' },
    { name: 'a remembered login with a saved password', saved: { login: 'marie' }, hasPassword: true, focus: 'password' },
    { name: 'no remembered login', saved: { login: '' }, hasPassword: false, focus: 'login' },
    { name: 'nothing remembered', saved: { server: '', login: '' }, hasPassword: false, focus: 'server' },
  ];
  for (const r of remembered) {
    test(`sign-in: ${r.name} focuses the ${r.focus} field`, async () => {
      const saved = { server: 'acme', device: 'Bureau', remember: true, ...r.saved };
      const h = await open({ get_view: { value: signedOut({ saved, has_password: r.hasPassword }) } });
      assert.equal(await h.page.evaluate(() => document.activeElement.id), r.focus);
    });
  }

  const folders = [
    { id: 'f1', local: 'D:\\Ostrel', remote: '', state: 'up_to_date', pending: 0, last_error: null },
    { id: 'f2', local: 'E:\\Photos', remote: 'Photos', state: 'up_to_date', pending: 0, last_error: null },
  ];

  test('the folder menu from the keyboard opens beside its button on its first item; arrows move, Escape gives the focus back', async () => {
    const h = await open({ get_view: { value: view({ folders }) } });
    const more = h.page.locator('#folders li').nth(1).locator('button');
    await more.focus();
    await h.page.keyboard.press('Enter');
    await h.until(() => !document.getElementById('folder-menu').hidden);
    const [menu, button] = await h.page.evaluate(() => [
      document.getElementById('folder-menu').getBoundingClientRect().toJSON(),
      document.querySelectorAll('#folders li')[1].querySelector('button').getBoundingClientRect().toJSON(),
    ]);
    assert.ok(Math.abs(menu.right - button.right) <= 1, `menu right ${menu.right}, button right ${button.right}`);
    const gap = menu.top >= button.bottom ? menu.top - button.bottom : button.top - menu.bottom;
    assert.ok(gap >= 0 && gap <= 8, `menu ${JSON.stringify(menu)} beside button ${JSON.stringify(button)}`);

    const first = 'Ouvrir le dossier';
    const last = 'Ne plus synchroniser ce dossier…';
    const moves = [
      ['ArrowDown', "Afficher dans l'Explorateur"], ['ArrowUp', first], ['ArrowUp', last], ['ArrowDown', first],
      ['End', last], ['Home', first],
    ];
    assert.equal(await focusedText(h), first);
    for (const [key, text] of moves) {
      await h.page.keyboard.press(key);
      assert.equal(await focusedText(h), text, key);
    }
    await h.page.keyboard.press('Escape');
    assert.equal(await h.visible('#folder-menu'), false);
    assert.equal(await isFocused(more), true);

    // Tab leaves the menu closed and goes on from its button.
    await h.page.keyboard.press('Enter');
    await h.until(() => !document.getElementById('folder-menu').hidden);
    await h.page.keyboard.press('Tab');
    assert.equal(await h.visible('#folder-menu'), false);
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'add-folder');
    // Shift+Tab goes back from it.
    await more.focus();
    await h.page.keyboard.press('Enter');
    await h.until(() => !document.getElementById('folder-menu').hidden);
    await h.page.keyboard.press('Shift+Tab');
    assert.equal(await h.visible('#folder-menu'), false);
    assert.equal(await isFocused(h.page.locator('#folders li').first().locator('button')), true);

    await more.focus();
    await h.page.keyboard.press(' ');
    await h.until(() => !document.getElementById('folder-menu').hidden);
    assert.equal(await focusedText(h), first);
    await h.page.keyboard.press('ArrowDown');
    await h.page.keyboard.press('Enter');
    await h.untilCalled('reveal_folder');
    assert.deepEqual((await h.callsOf('reveal_folder'))[0].args, { folder: 'f2' });
    assert.equal(await h.visible('#folder-menu'), false);
    assert.equal(await isFocused(more), true);
  });

  // Each redraw rebuilds the lists; one more item ahead of the focused one
  // shows that the focus follows what the button acts on, not its place.
  const conflict = (n) => ({ kind: 'conflict', path: `Notes (conflit ${n}).txt`, original: `Notes ${n}.txt`, message: '', folder: 'f1' });
  const f0 = { ...folders[0], id: 'f0', local: 'C:\\Travail' };
  const before = view({ folders, excludes: ['*.tmp', '*.bak'], exclude_labels: [],
    snapshot: { ...view().snapshot, issues: [conflict(1), conflict(2)] } });
  const redrawn = view({ folders: [f0, ...folders], excludes: ['*.old', '*.tmp', '*.bak'], exclude_labels: [],
    snapshot: { ...view().snapshot, issues: [conflict(0), conflict(1), conflict(2)] } });
  const kept = [
    { name: 'a problem answer', button: (p, row) => p.locator('#issues li').nth(row).getByRole('button', { name: 'Garder celle du serveur' }),
      sent: ['resolve_conflict', { folder: 'f1', copy: 'Notes (conflit 2).txt', original: 'Notes 2.txt', choice: 'server' }] },
    { name: 'a folder "…"', button: (p, row) => p.locator('#folders li').nth(row).locator('button'), menu: true,
      sent: ['open_folder', { folder: 'f2' }] },
    { name: 'a rule "×"', button: (p, row) => p.locator('#rules li').nth(row).locator('button'),
      sent: ['remove_exclude', { pattern: '*.bak' }] },
  ];
  for (const k of kept) {
    test(`the focus on ${k.name} stays on the same item through redraws`, async () => {
      const h = await open({ get_view: { value: before }, remove_exclude: { value: null } });
      const old = k.button(h.page, 1);
      await old.focus();
      await h.emit('view', redrawn);
      await h.settle();
      assert.equal(await old.count(), 1);
      assert.equal(await isFocused(k.button(h.page, 2)), true);
      await h.page.clock.runFor(30000);
      await h.settle();
      assert.equal(await isFocused(k.button(h.page, 2)), true);
      await h.page.keyboard.press('Enter');
      if (k.menu) await h.page.keyboard.press('Enter');
      await h.untilCalled(k.sent[0]);
      assert.deepEqual((await h.callsOf(k.sent[0]))[0].args, k.sent[1]);
    });
  }

  test('the focus on an answer whose problem went away stays in the list and answers nothing', async () => {
    const h = await open({ get_view: { value: before } });
    await h.page.locator('#issues li').first().getByRole('button', { name: 'Garder la mienne' }).focus();
    await h.emit('view', view({ snapshot: { ...view().snapshot, issues: [conflict(2)] } }));
    await h.settle();
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'issues');
    await h.page.keyboard.press('Enter');
    await h.settle();
    assert.equal((await h.callsOf('resolve_conflict')).length, 0);
  });

  test('the guide holds the keyboard: the focus goes in and stays, the page behind is inert, Escape cancels and gives it back', async () => {
    const h = await open({ home_dir: { value: 'D:\\Users\\marie' }, server_dirs: { value: [{ path: 'Clients', name: 'Clients', shared_by: null }] } });
    const inGuide = () => h.page.evaluate(() => document.querySelector('#add-dialog .dialog').contains(document.activeElement));
    const tabAround = async () => {
      for (const key of [...Array(12).fill('Tab'), ...Array(12).fill('Shift+Tab')]) {
        await h.page.keyboard.press(key);
        assert.equal(await inGuide(), true, `${key}: focus on ${await h.page.evaluate(() => document.activeElement.outerHTML.slice(0, 80))}`);
      }
    };
    await h.page.focus('#add-folder');
    await h.page.keyboard.press('Enter');
    await h.until(() => !document.getElementById('add-dialog').hidden);
    await h.settle();
    assert.equal(await inGuide(), true);
    await tabAround();

    await h.page.focus('#w-up');
    await h.page.keyboard.press('Enter');
    await h.untilCalled('server_dirs');
    await h.settle();
    assert.equal(await inGuide(), true);
    await tabAround();

    // The page behind takes neither the focus nor a key.
    await h.page.evaluate(() => document.getElementById('notifications').focus());
    assert.equal(await inGuide(), true);
    await h.page.keyboard.press('Escape');
    assert.equal(await h.visible('#add-dialog'), false);
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'add-folder');
    assert.equal((await h.callsOf('set_app_prefs')).length, 0);
    assert.equal((await h.callsOf('add_folder')).length, 0);
    await h.page.evaluate(() => document.getElementById('notifications').focus());
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'notifications');
  });
});

describe('Tab as WebKitGTK names it', () => {
  // WebKitGTK gives Shift+Tab (ISO_Left_Tab) as key "Unidentified"; its code
  // still names the key. The real keys go through WebKitGTK in webkit/keys.test.mjs.
  const shiftTab = () => {
    const e = new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', keyCode: 9, shiftKey: true, bubbles: true, cancelable: true });
    document.activeElement.dispatchEvent(e);
    return e.defaultPrevented;
  };

  test("in the guide, on its first control, it goes round to the guide's last one", async () => {
    const h = await open({ home_dir: { value: 'D:\\Users\\marie' } });
    await h.page.focus('#add-folder');
    await h.page.keyboard.press('Enter');
    await h.until(() => document.activeElement.id === 'w-up');
    assert.equal(await h.page.evaluate(shiftTab), true);
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'add-cancel');
  });

  test('in the folder menu, it closes the menu', async () => {
    const h = await open({});
    await h.page.locator('#folders li button').focus();
    await h.page.keyboard.press('Enter');
    await h.until(() => !document.getElementById('folder-menu').hidden);
    await h.page.evaluate(shiftTab);
    assert.equal(await h.visible('#folder-menu'), false);
  });
});
