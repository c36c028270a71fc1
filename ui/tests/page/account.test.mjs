// The settings page in Debian's Chromium, served under the program's own
// content security policy, against a scripted native side (stub.js):
// the account card, the preferences and the ignored-file rules.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { serverInfo, view } from '../harness.mjs';
import { pageTests } from './suite.mjs';

const open = pageTests();

describe('account card, preferences and ignored files', () => {
  const cases = [
    { percent: 79, cls: '' },
    { percent: 90, cls: 'warn' },
    { percent: 95, cls: 'err' },
  ];
  for (const { percent, cls } of cases) {
    test(`a quota ${percent} % used draws the bar ${cls || 'in the accent colour'}`, async () => {
      const h = await open({ get_server_info: { value: serverInfo({ used_bytes: percent, quota_bytes: 100 }) } });
      await h.untilCalled('get_server_info');
      await h.settle();
      const bar = await h.page.evaluate(() => {
        const b = document.getElementById('acct-bar');
        return { cls: [...b.classList].filter((c) => c !== 'bar').join(' '), width: b.querySelector('.fill').style.width,
          color: getComputedStyle(b.querySelector('.fill')).backgroundColor };
      });
      assert.deepEqual({ cls: bar.cls, width: parseFloat(bar.width) }, { cls, width: percent });
      const expected = { '': 'rgb(31, 111, 224)', warn: 'rgb(217, 119, 6)', err: 'rgb(217, 45, 32)' }[cls];
      assert.equal(bar.color, expected);
    });
  }

  test('no quota reads "illimité" and hides the bar; a failure shows "● injoignable"', async () => {
    const h = await open({ get_server_info: { queue: [{ value: serverInfo({ quota_bytes: null }) }, { error: 'délai dépassé' }] } });
    await h.untilCalled('get_server_info', 2);
    await h.settle();
    assert.equal(await h.text('#acct-used'), '1 Go · illimité');
    assert.equal(await h.visible('#acct-bar'), false);
    assert.equal(await h.text('#srv-state'), '● injoignable');
  });

  test('"Sombre" darkens the page before the reply and sends the other switches as shown', async () => {
    const h = await open({ set_app_prefs: { hold: true, then: { value: view({ theme: 'dark' }) } } });
    await h.page.click('[data-theme-opt="dark"]');
    await h.untilCalled('set_app_prefs');
    assert.equal(await h.page.getAttribute('html', 'data-theme'), 'dark');
    assert.equal(await h.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(17, 21, 28)');
    assert.deepEqual((await h.callsOf('set_app_prefs'))[0].args,
      { showInDock: true, notifications: true, autoUpdate: true, theme: 'dark' });
    await h.release('set_app_prefs');
    await h.until(() => document.querySelector('[data-theme-opt="dark"]').classList.contains('active'));
  });

  test('rule labels fall back to the pattern; a blank rule sends nothing; a removal redraws from get_view', async () => {
    const h = await open({
      get_view: { queue: [{ value: view({ excludes: ['*.tmp', '*.bak'], exclude_labels: ['Temporaires'] }) }, { value: view({ excludes: ['*.tmp'], exclude_labels: ['Temporaires'] }) }] },
      remove_exclude: { value: 'règle retirée' },
    });
    assert.deepEqual(await h.page.locator('#rules .label').allTextContents(), ['Temporaires', '*.bak']);
    await h.page.fill('#rule-input', '   ');
    await h.page.press('#rule-input', 'Enter');
    await h.settle();
    assert.equal((await h.callsOf('add_exclude')).length, 0);
    await h.page.locator('#rules li').nth(1).locator('button').click();
    await h.untilCalled('get_view', 2);
    await h.until(() => document.querySelectorAll('#rules li').length === 1);
    assert.deepEqual((await h.callsOf('remove_exclude'))[0].args, { pattern: '*.bak' });
  });

  test('permissions are asked every 15 s only while the page is visible, and on focus', async () => {
    const h = await open({});
    await h.untilCalled('get_server_info', 2);
    const count = async () => (await h.callsOf('get_permissions')).length;
    assert.equal(await count(), 1);
    await h.page.clock.runFor(15000);
    await h.settle();
    assert.equal(await count(), 2);
    await h.page.evaluate(() => window.__stub.setVisible(false));
    await h.page.clock.runFor(45000);
    await h.settle();
    assert.equal(await count(), 2);
    assert.equal((await h.callsOf('get_server_info')).length, 2);
    await h.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await h.untilCalled('get_permissions', 3);
    assert.equal((await h.callsOf('get_server_info')).length, 3);
    assert.equal(await h.visible('#perms-card'), false);
  });

  test('"focus-section" with "ignored" brings the ignored-files card into view and flashes it', async () => {
    const h = await open({});
    await h.emit('focus-section', 'ignored');
    await h.until(() => document.getElementById('ignored-card').classList.contains('flash'));
    await h.until(() => {
      const r = document.getElementById('ignored-card').getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    });
  });
});
