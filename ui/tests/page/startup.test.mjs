// The settings page in Debian's Chromium, served under the program's own
// content security policy, against a scripted native side (stub.js):
// start-up, signing in and out.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { policy, signedOut, uiDir, view } from '../harness.mjs';
import { pageTests } from './suite.mjs';

const open = pageTests();

describe('policy and start-up', () => {
  test('the page is served under the program policy, with the hashes of its two scripts', () => {
    assert.match(policy, /^default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' /);
    for (const file of ['app.js', 'icons.js']) {
      const digest = createHash('sha256').update(readFileSync(path.join(uiDir, file))).digest('base64');
      assert.ok(policy.includes(`'sha256-${digest}'`), `${file} hash in the policy (is the build current?)`);
    }
  });

  test('start-up asks in order: update state, device name, view, permissions, then the server figures', async () => {
    const h = await open({});
    await h.untilCalled('get_server_info', 2);
    const commands = await h.commands();
    assert.deepEqual(commands.slice(0, 4), ['update_state', 'default_device', 'get_view', 'get_permissions']);
    assert.deepEqual(commands.slice(4), ['get_server_info', 'get_server_info']);
    assert.equal(await h.text('#version'), 'v0.1.25');
    assert.equal(await h.text('#acct-name'), 'Marie Curie (marie)');
  });

  test('a disconnected view shows only the sign-in card and asks no server figures', async () => {
    const h = await open({ get_view: { value: signedOut() } });
    assert.equal(await h.visible('#login-view'), true);
    assert.equal(await h.visible('#main-view'), false);
    assert.equal(await h.visible('header'), true);
    assert.equal(await h.page.inputValue('#device'), 'PORTABLE-MARIE');
    assert.equal(await h.page.inputValue('#server'), '');
    assert.equal(await h.page.isChecked('#remember'), true);
    await h.settle();
    assert.deepEqual(await h.commands(), ['update_state', 'default_device', 'get_view', 'get_permissions']);
  });
});

describe('sign-in', () => {
  test('fields are sent trimmed, the password as typed, and it is emptied after a refusal', async () => {
    const h = await open({ get_view: { value: signedOut() }, login: { hold: true, then: { error: 'mot de passe manquant' } } });
    await h.page.fill('#server', '  acme  ');
    await h.page.fill('#login', ' marie ');
    await h.page.fill('#password', ' secret ');
    await h.page.fill('#device', ' Bureau ');
    await h.page.click('#login-btn');
    await h.untilCalled('login');
    assert.equal(await h.text('#login-btn'), 'Connexion…');
    assert.equal(await h.page.isDisabled('#login-btn'), true);
    const [call] = await h.callsOf('login');
    assert.deepEqual(call.args, { server: 'acme', login: 'marie', password: ' secret ', device: 'Bureau', remember: true });

    await h.release('login');
    await h.until(() => document.getElementById('login-error').textContent !== '');
    assert.equal(await h.text('#login-error'), 'mot de passe manquant');
    assert.equal(await h.page.inputValue('#password'), '');
    assert.equal(await h.text('#login-btn'), 'Se connecter');
    assert.equal(await h.page.isDisabled('#login-btn'), false);
    assert.equal(await h.page.inputValue('#server'), '  acme  ');
  });

  test('an empty server or login sends nothing', async () => {
    const h = await open({ get_view: { value: signedOut() } });
    await h.page.fill('#login', 'marie');
    await h.page.press('#login', 'Enter');
    await h.page.click('#login-btn');
    await h.settle();
    assert.equal((await h.callsOf('login')).length, 0);
  });

  test('a remembered account with a saved password shows the placeholder and sends an empty password', async () => {
    const saved = { server: 'acme', login: 'marie', device: 'Bureau', remember: true };
    const h = await open({
      get_view: { value: signedOut({ saved, has_password: true }) },
      login: { value: view() },
    });
    assert.equal(await h.page.getAttribute('#password', 'placeholder'), '••••••••  (mot de passe mémorisé)');
    assert.equal(await h.page.inputValue('#device'), 'Bureau');
    await h.page.click('#login-btn');
    await h.untilCalled('login');
    assert.equal((await h.callsOf('login'))[0].args.password, '');
    await h.until(() => !document.getElementById('main-view').hidden);
    assert.equal(await h.visible('#login-view'), false);
  });
});

describe('sign-out', () => {
  // What the native side saves after a sign-out: the account, not the password.
  const kept = { server: 'https://cloud.exemple.fr', login: 'marie', device: 'PORTABLE-MARIE', remember: true };
  test('sign-out asks first; signing in again later asks no server figures at once', async () => {
    const h = await open({ logout: { value: signedOut({ saved: kept }) }, login: { value: view() } });
    await h.untilCalled('get_server_info', 2);
    assert.equal(await h.text('#footer-text'), 'marie · PORTABLE-MARIE · cloud.exemple.fr');
    h.confirm = false;
    await h.page.click('#logout-btn');
    await h.settle();
    assert.equal(h.dialogs[0].message, "Déconnecter cet ordinateur d'Ostrel ? Les fichiers locaux sont conservés.");
    assert.equal((await h.callsOf('logout')).length, 0);
    h.confirm = true;
    await h.page.click('#logout-btn');
    await h.until(() => !document.getElementById('login-view').hidden);
    assert.equal(await h.visible('#main-view'), false);
    assert.equal(await h.page.inputValue('#login'), 'marie');
    await h.page.fill('#password', 'x');
    await h.page.click('#login-btn');
    await h.until(() => !document.getElementById('main-view').hidden);
    await h.settle();
    assert.equal((await h.callsOf('get_server_info')).length, 2);
  });
});

describe('the sign-in view after a sign-out', () => {
  const kept = { server: 'https://cloud.exemple.fr', login: 'marie', device: 'PORTABLE-MARIE', remember: true };
  const cases = [
    { name: 'the password forgotten, the account kept', saved: kept, hasPassword: false,
      fields: ['https://cloud.exemple.fr', 'marie', 'PORTABLE-MARIE', true], placeholder: '', focus: 'password' },
    { name: 'nothing kept', saved: { server: '', login: '', device: '', remember: false }, hasPassword: false,
      fields: ['', '', 'PORTABLE-MARIE', false], placeholder: '', focus: 'server' },
    { name: 'the password still saved', saved: kept, hasPassword: true,
      fields: ['https://cloud.exemple.fr', 'marie', 'PORTABLE-MARIE', true], placeholder: '••••••••  (mot de passe mémorisé)', focus: 'password' },
  ];
  const form = (h) => h.page.evaluate(() => [
    ...['server', 'login', 'device'].map((id) => document.getElementById(id).value), document.getElementById('remember').checked,
  ]);
  for (const c of cases) {
    test(`${c.name}: the form shows what is saved now and focuses the ${c.focus} field`, async () => {
      // The page started signed in, with a saved password.
      const h = await open({ get_view: { value: view({ has_password: true }) },
        logout: { value: signedOut({ saved: c.saved, has_password: c.hasPassword }) } });
      await h.page.click('#logout-btn');
      await h.until(() => !document.getElementById('login-view').hidden);
      await h.settle();
      assert.deepEqual(await form(h), c.fields);
      assert.equal(await h.page.getAttribute('#password', 'placeholder'), c.placeholder);
      assert.equal(await h.page.evaluate(() => document.activeElement.id), c.focus);
    });
  }

  test('while the sign-in view stays up, a view changes the placeholder and keeps what was typed', async () => {
    const h = await open({ get_view: { value: signedOut({ saved: kept, has_password: true }) } });
    await h.page.fill('#login', 'paul');
    await h.emit('view', signedOut({ saved: kept, has_password: false }));
    assert.equal(await h.page.getAttribute('#password', 'placeholder'), '');
    assert.equal(await h.page.inputValue('#login'), 'paul');
    await h.emit('view', signedOut({ saved: kept, has_password: true }));
    assert.equal(await h.page.getAttribute('#password', 'placeholder'), '••••••••  (mot de passe mémorisé)');
  });
});
