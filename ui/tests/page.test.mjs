// The settings page in Debian's Chromium, served under the program's own
// content security policy, against a scripted native side (stub.js).
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import {
  NOW, RING_CONTROLS, RULES, decodePng, launch, openPage, overflows, policy, ringPixels, ruleFaults, ruleRows, serverInfo,
  signedOut, startServer, uiDir, view,
} from './harness.mjs';

let server;
let url;
let browser;
let closeBrowser;
const opened = [];

before(async () => {
  ({ server, url } = await startServer());
  ({ browser, close: closeBrowser } = await launch());
});

after(async () => {
  await closeBrowser();
  server.close();
});

// Every page of every test must have run without a script error and without
// anything refused by the security policy.
afterEach(async () => {
  while (opened.length) {
    const h = opened.pop();
    const problems = await h.problems();
    await h.context.close();
    assert.deepEqual(problems, [], 'script errors or policy violations');
  }
});

const UPDATE_IDLE = { phase: 'idle', version: null, notes: null, downloaded: 0, total: null, countdown: null, message: null };

async function open(replies, options) {
  const h = await openPage(browser, url, {
    default_device: { value: 'PORTABLE-MARIE' },
    update_state: { value: UPDATE_IDLE },
    get_view: { value: view() },
    get_server_info: { value: serverInfo() },
    get_permissions: { value: { finder: null, notifications: null } },
    ...replies,
  }, options);
  opened.push(h);
  return h;
}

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

describe('status and problems', () => {
  const conflict = (n) => ({ kind: 'conflict', path: `Notes (conflit ${n}).txt`, original: `Notes ${n}.txt`, message: '', folder: 'f1' });
  const error = { kind: 'error', path: 'Gros/fichier.iso', original: null, message: 'disque plein', folder: 'f1' };
  const massDelete = { kind: 'mass_delete', path: 'Photos', original: null, message: '120 fichiers ont disparu.', folder: 'f1' };
  const withIssues = (issues) => view({ snapshot: { ...view().snapshot, issues } });

  test('three conflicts and an error give "À régler (4)" with "Tout réessayer"', async () => {
    const h = await open({ get_view: { value: withIssues([conflict(1), conflict(2), conflict(3), error]) } });
    assert.equal(await h.text('#issues-title'), 'À régler (4)');
    assert.equal(await h.visible('#retry-all'), true);
    await h.page.click('#retry-all');
    await h.untilCalled('sync_now');

    await h.page.locator('#issues li').first().getByText('Garder celle du serveur').click();
    await h.untilCalled('resolve_conflict');
    assert.deepEqual((await h.callsOf('resolve_conflict'))[0].args,
      { folder: 'f1', copy: 'Notes (conflit 1).txt', original: 'Notes 1.txt', choice: 'server' });
    assert.equal(await h.page.locator('#issues li').nth(3).locator('.issue-msg').textContent(), 'disque plein');
  });

  test('a lone mass deletion: no "Tout réessayer"; Cancel sends nothing, OK sends the deletion', async () => {
    const h = await open({ get_view: { value: withIssues([massDelete]) } });
    assert.equal(await h.text('#issues-title'), 'À régler (1)');
    assert.equal(await h.visible('#retry-all'), false);
    assert.equal(await h.text('#issues .issue-head'), 'Fichiers disparus de Photos');

    h.confirm = false;
    await h.page.getByText('Les supprimer aussi du serveur').click();
    await h.settle();
    assert.equal(h.dialogs.length, 1);
    assert.equal(h.dialogs[0].message, 'Supprimer aussi ces fichiers du serveur et de vos autres appareils ?\n\n' +
      'Ils iront dans la corbeille Ostrel (récupérables 30 jours).');
    assert.equal((await h.callsOf('mass_delete')).length, 0);

    h.confirm = true;
    await h.page.getByText('Les supprimer aussi du serveur').click();
    await h.untilCalled('mass_delete');
    await h.page.getByText('Les récupérer depuis le serveur').click();
    await h.untilCalled('mass_delete', 2);
    assert.deepEqual((await h.callsOf('mass_delete')).map((c) => c.args),
      [{ folder: 'f1', confirm: true }, { folder: 'f1', confirm: false }]);
    assert.equal(h.dialogs.length, 2);
  });

  test('a device question reads its time in French and answers; a question at 0 shows nothing', async () => {
    const at = Date.UTC(2026, 2, 10, 8, 5, 0) / 1000;  // Tuesday 09:05 in Paris
    const h = await open({ get_view: { queue: [{ value: view({ device_question_at: at }) }, { value: view({ device_question_at: 0 }) }] } });
    assert.equal(await h.text('#issues-title'), 'À régler (1)');
    assert.equal(await h.text('#issues .issue-msg'), 'Le mardi 10 mars à 09:05, il a cessé de répondre sans passer par ' +
      "la veille ou l'arrêt (coupure de courant, batterie vide, plantage ou réseau coupé). C'était voulu ?");
    await h.page.getByText("Non, ce n'était pas voulu").click();
    await h.untilCalled('answer_device');
    assert.deepEqual((await h.callsOf('answer_device'))[0].args, { answer: 'not_intended' });
    await h.emit('view', view({ device_question_at: 0 }));
    assert.equal(await h.visible('#issues-card'), false);
  });

  test('a pause that started at 09:05 reads "En pause depuis 9h05" and the button resumes', async () => {
    const paused = Date.UTC(2026, 2, 10, 8, 5, 0) / 1000;  // 09:05 in Paris
    const h = await open({ get_view: { value: view({ paused_since: paused }) } });
    assert.equal(await h.text('#status-text'), 'En pause depuis 9h05');
    assert.equal(await h.visible('#status-dot'), false);
    assert.equal(await h.visible('#sync-now'), false);
    assert.equal((await h.text('#pause-btn')).trim(), 'Reprendre');
    await h.page.click('#pause-btn');
    await h.untilCalled('resume');
    assert.equal((await h.callsOf('pause')).length, 0);
  });

  test('relative times move on every 30 seconds without any event', async () => {
    const snapshot = { ...view().snapshot, last_sync_ok_at: NOW - 40, recent: [{ ts: NOW - 40, kind: 'strange', path: 'a.txt' }] };
    const h = await open({ get_view: { value: view({ snapshot }) } });
    assert.equal(await h.text('#status-meta'), "Dernière synchro réussie : à l'instant · temps réel actif");
    assert.equal(await h.text('#recent li'), "·a.txtà l'instant");
    await h.page.clock.runFor(30000);
    assert.equal(await h.text('#status-meta'), 'Dernière synchro réussie : il y a 1 min · temps réel actif');
    assert.equal(await h.page.locator('#recent .when').textContent(), 'il y a 1 min');
  });
});

describe('update bar', () => {
  const state = (over) => ({ ...UPDATE_IDLE, version: '0.1.26', ...over });
  const fillWidth = (h) => h.page.evaluate(() => document.querySelector('#update-progress .fill').style.width);

  test('downloading shows the percentage and amounts, then the installation countdown fills the bar', async () => {
    const h = await open({});
    await h.emit('update-state', state({ phase: 'downloading', downloaded: 52428800, total: 104857600 }));
    assert.equal(await h.text('#update-text'), 'Téléchargement de la version 0.1.26…');
    assert.equal(await h.text('#update-sub'), '50 % · 50,0 Mo sur 100,0 Mo');
    assert.equal(await fillWidth(h), '50%');
    assert.equal(await h.visible('#update-btn'), false);

    await h.emit('update-state', state({ phase: 'downloading', downloaded: 52428800, total: null }));
    assert.equal(await h.text('#update-sub'), '50,0 Mo');
    assert.equal(await h.page.evaluate(() => document.getElementById('update-progress').classList.contains('running')), true);

    for (const [countdown, width] of [[3, '60%'], [1, '100%']]) {
      await h.emit('update-state', state({ phase: 'installing', countdown, message: `Redémarrage dans ${countdown} s` }));
      assert.equal(await h.text('#update-text'), `Redémarrage dans ${countdown} s`);
      assert.equal(await fillWidth(h), width);
      assert.equal(await h.visible('#update-btn'), false);
    }
  });

  test('"Plus tard" keeps the short form through ready events only; the error button checks again', async () => {
    const h = await open({});
    await h.emit('update-state', state({ phase: 'ready' }));
    assert.equal(await h.text('#update-btn'), 'Installer maintenant');
    await h.page.click('#update-later');
    assert.equal(await h.text('#update-text'), 'Version 0.1.26 prête à installer');
    assert.equal(await h.visible('#update-later'), false);
    await h.emit('update-state', state({ phase: 'ready' }));
    assert.equal(await h.text('#update-btn'), 'Installer');
    await h.page.click('#update-btn');
    await h.untilCalled('update_install');

    await h.emit('update-state', state({ phase: 'available' }));
    await h.emit('update-state', state({ phase: 'ready' }));
    assert.equal(await h.text('#update-btn'), 'Installer maintenant');
    assert.equal(await h.visible('#update-later'), true);

    await h.emit('update-state', state({ phase: 'error', message: 'signature invalide' }));
    assert.equal(await h.text('#update-text'), 'signature invalide');
    await h.page.click('#update-btn');
    await h.untilCalled('update_check');
    assert.equal((await h.callsOf('update_download')).length, 0);
  });
});

describe('synced folders and the add-folder guide', () => {
  const dirs = [{ path: 'Clients', name: 'Clients', shared_by: null }, { path: 'Archives', name: 'Archives', shared_by: 'paul' }];
  const GiB5 = 5 * 1024 ** 3;

  async function upFlow(h) {
    await h.page.click('#add-folder');
    await h.page.click('#w-up');
    await h.untilCalled('server_dirs');
    await h.page.click('#w-local-pick');
    await h.untilCalled('local_stats');
    await h.until(() => document.getElementById('w-local-stats').textContent !== '(calcul…)');
  }

  test('sending a local folder: the plan by destination, the recapitulation, the reply closes the guide', async () => {
    const h = await open({
      home_dir: { value: 'D:\\Users\\marie' }, server_dirs: { value: dirs },
      pick_folder: { value: 'D:\\Travail\\Projets' }, local_stats: { value: [12, 3 * 1024 * 1024] },
      add_folder: { value: view() },
    });
    await upFlow(h);
    assert.equal(await h.page.inputValue('#w-name'), 'Projets');
    assert.equal(await h.text('#w-local-stats'), '12 fichier(s), 3 Mo');
    assert.equal(await h.text('#w-recap'), 'D:\\Travail\\Projets  →  ☁ Projets. 12 fichier(s) (3 Mo) seront envoyés. ' +
      "Le dossier reste à sa place sur cet ordinateur et reste synchronisé ensuite. Rien n'est supprimé.");

    await h.page.selectOption('#w-remote-select', 'Clients');
    assert.equal(await h.page.isChecked('input[name="up-dest"][value="in"]'), true);
    await h.page.click('#add-go');
    await h.untilCalled('add_folder');
    assert.deepEqual((await h.callsOf('add_folder'))[0].args,
      { local: 'D:\\Travail\\Projets', makeOstrel: false, remote: 'Clients/Projets', createRemote: true });
    await h.until(() => document.getElementById('add-dialog').hidden);
    assert.equal(h.dialogs.length, 0);
  });

  const sizes = [
    { stats: [10000, 1], asks: true },
    { stats: [1, GiB5], asks: true },
    { stats: [9999, GiB5 - 1], asks: false },
  ];
  for (const { stats, asks } of sizes) {
    test(`${stats[0]} files and ${stats[1]} bytes ${asks ? 'ask' : 'do not ask'} before sending`, async () => {
      const h = await open({
        home_dir: { value: 'D:\\Users\\marie' }, server_dirs: { value: dirs },
        pick_folder: { value: 'D:\\Travail\\Projets' }, local_stats: { value: stats }, add_folder: { value: view() },
      });
      await upFlow(h);
      h.confirm = false;
      await h.page.click('#add-go');
      await h.settle();
      if (asks) {
        assert.equal(h.dialogs.length, 1);
        assert.match(h.dialogs[0].message, new RegExp(`^C'est un gros dossier : ${stats[0]} fichier\\(s\\), .+ à envoyer sur le serveur\\.\\n\\nContinuer \\?$`));
        assert.equal((await h.callsOf('add_folder')).length, 0);
        assert.equal(await h.visible('#add-dialog'), true);
      } else {
        assert.equal(h.dialogs.length, 0);
        await h.untilCalled('add_folder');
      }
    });
  }

  test('receiving the whole space into a chosen parent, and a refusal kept in the guide', async () => {
    const h = await open({
      home_dir: { value: 'D:\\Users\\marie' }, server_dirs: { value: dirs },
      pick_folder: { value: 'D:\\Travail' }, server_stats: { value: [3, 2048] },
      add_folder: { error: 'ce dossier est déjà synchronisé' },
    });
    await h.page.click('#add-folder');
    await h.page.click('#w-down');
    await h.untilCalled('server_dirs');
    await h.page.locator('#w-remote-list').getByText('☁ Tout mon espace').click();
    await h.untilCalled('server_stats');
    await h.page.click('#w-parent-change');
    await h.until(() => document.getElementById('w-parent').textContent === 'D:\\Travail');
    assert.equal(await h.text('#w-down-name'), '« Ostrel »');
    assert.equal(await h.text('#w-recap'), '☁ tout votre espace  →  D:\\Travail\\Ostrel. ' +
      "3 fichier(s) (2 Ko) vont arriver sur cet ordinateur. Rien n'est supprimé.");
    await h.page.click('#add-go');
    await h.untilCalled('add_folder');
    assert.deepEqual((await h.callsOf('add_folder'))[0].args,
      { local: 'D:\\Travail\\Ostrel', makeOstrel: false, remote: '', createRemote: false });
    await h.until(() => document.getElementById('add-error').textContent !== '');
    assert.equal(await h.text('#add-error'), 'ce dossier est déjà synchronisé');
    assert.equal(await h.visible('#add-dialog'), true);
  });

  test('a server name with "\\" in its last segment is refused before anything is sent', async () => {
    const h = await open({
      home_dir: { value: 'D:\\Users\\marie' }, server_dirs: { value: dirs },
      pick_folder: { value: 'D:\\Travail\\Projets' }, local_stats: { value: [1, 1] },
    });
    await upFlow(h);
    await h.page.fill('#w-name', 'Clients/A\\B');
    await h.page.click('#add-go');
    assert.equal(await h.text('#add-error'), 'Nom de dossier invalide.');
    assert.equal((await h.callsOf('add_folder')).length, 0);
  });

  test('the folder menu: each item acts on its row, removal only after its confirmation', async () => {
    const folders = [
      { id: 'f1', local: 'D:\\Ostrel', remote: '', state: 'syncing', pending: 4, last_error: null },
      { id: 'f2', local: 'E:\\Photos', remote: 'Photos', state: 'blocked', pending: 0, last_error: 'disque plein' },
    ];
    const h = await open({ get_view: { value: view({ folders }) }, remove_folder: { value: view() } });
    assert.deepEqual(await h.page.locator('#folders .folder-state').allTextContents(), [' Synchro… · 4', ' Problème']);
    assert.equal(await h.page.locator('#folders .folder-state').nth(1).getAttribute('title'), 'disque plein');
    const item = async (row, text) => {
      await h.page.locator('#folders li').nth(row).locator('button').click();
      await h.page.locator('#folder-menu').getByText(text).click();
      assert.equal(await h.visible('#folder-menu'), false);
    };
    await item(1, "Afficher dans l'Explorateur");
    await h.untilCalled('reveal_folder');
    assert.deepEqual((await h.callsOf('reveal_folder'))[0].args, { folder: 'f2' });
    h.confirm = false;
    await item(1, 'Ne plus synchroniser ce dossier…');
    assert.equal(h.dialogs[0].message, 'Ne plus synchroniser « E:\\Photos » ?\n\n' +
      "Rien n'est supprimé : le dossier reste sur cet ordinateur et son contenu reste sur le serveur (☁ Photos). " +
      'Ils ne sont simplement plus synchronisés.');
    assert.equal((await h.callsOf('remove_folder')).length, 0);
    h.confirm = true;
    await item(1, 'Ne plus synchroniser ce dossier…');
    await h.untilCalled('remove_folder');
    assert.deepEqual((await h.callsOf('remove_folder'))[0].args, { id: 'f2' });
  });

  test('first run: a picked parent replaces the suggestion and is sent to setup_folder', async () => {
    const h = await open({
      get_view: { value: view({ local: null, folders: [] }) },
      pick_folder: { queue: [{ value: null }, { value: 'E:\\Données' }] }, setup_folder: { value: view() },
    });
    await h.page.click('#first-change');
    await h.untilCalled('pick_folder');
    await h.settle();
    assert.equal(await h.text('#first-path'), 'C:\\Users\\marie\\Ostrel');
    await h.page.click('#first-change');
    await h.until(() => document.getElementById('first-path').textContent === 'E:\\Données');
    await h.page.click('#first-go');
    await h.untilCalled('setup_folder');
    assert.deepEqual((await h.callsOf('setup_folder'))[0].args, { parent: 'E:\\Données' });
    await h.until(() => !document.getElementById('folder-set').hidden);
    assert.equal(await h.visible('#folder-setup'), false);
  });

  test('first run: checked server folders arrive under the chosen destination, one add_folder each', async () => {
    const h = await open({
      get_view: { value: view({ local: null, folders: [] }) },
      server_dirs: { value: [{ path: 'Clients', name: 'Clients', shared_by: null }, { path: 'Archives/2023', name: '2023', shared_by: null }] },
      pick_folder: { value: 'D:\\Travail\\Ostrel\\' }, add_folder: { value: view({ local: null, folders: [] }) },
    });
    assert.equal(await h.text('#first-path'), 'C:\\Users\\marie\\Ostrel');
    await h.page.check('input[name="first"][value="server"]');
    await h.untilCalled('server_dirs');
    await h.page.click('#first-dest-change');
    await h.until(() => document.getElementById('first-dest').textContent === 'D:\\Travail\\Ostrel\\');
    await h.page.click('#first-go');
    assert.equal(await h.text('#first-error'), 'Cochez au moins un dossier.');
    await h.page.locator('#first-list input').nth(0).check();
    await h.page.locator('#first-list input').nth(1).check();
    await h.page.click('#first-go');
    await h.untilCalled('add_folder', 2);
    assert.deepEqual((await h.callsOf('add_folder')).map((c) => c.args), [
      { local: 'D:\\Travail\\Ostrel\\Clients', makeOstrel: false, remote: 'Clients', createRemote: false },
      { local: 'D:\\Travail\\Ostrel\\2023', makeOstrel: false, remote: 'Archives/2023', createRemote: false },
    ]);
  });
});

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

describe('texts from outside', () => {
  test('markup in server and user texts is shown literally, never run', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const snapshot = {
      ...view().snapshot,
      last_error: hostile,
      issues: [{ kind: 'error', path: hostile, original: null, message: hostile, folder: 'f1' }],
      recent: [{ ts: NOW - 10, kind: 'up', path: hostile }],
    };
    const h = await open({
      get_view: { value: view({ snapshot, login: hostile, folders: [{ id: 'f1', local: hostile, remote: hostile, state: 'blocked', pending: 2, last_error: hostile }] }) },
      get_server_info: { value: serverInfo({ display_name: hostile }) },
    });
    await h.untilCalled('get_server_info');
    await h.settle();
    for (const sel of ['#status-error', '#issues .issue-head .ellipsis', '#issues .issue-msg', '#recent .ellipsis', '#folders .mono']) {
      assert.equal(await h.text(sel), hostile, sel);
    }
    assert.equal(await h.text('#folders .folder-where'), '☁ ' + hostile);
    assert.equal(await h.text('#acct-name'), `${hostile} (marie)`);
    assert.ok((await h.text('#footer-text')).startsWith(hostile));
    assert.equal(await h.page.locator('img').count(), 0);
    assert.equal(await h.page.evaluate(() => window.__pwned), undefined);
  });
});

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
  // still names the key. The real keys go through WebKitGTK in webkit.mjs.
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

describe('focus rings', () => {
  for (const c of RING_CONTROLS) {
    test(`${c.name} shows a ring of at least 3:1 around it under the keyboard focus`, async () => {
      const h = await open(c.replies || {});
      for (const sel of c.act || []) await h.page.click(sel);
      const control = h.page.locator(c.focus).first();
      await control.waitFor({ state: 'visible' });
      await control.scrollIntoViewIfNeeded();
      await h.settle();
      const box = await control.boundingBox();
      const clip = { x: box.x - 6, y: box.y - 6, width: box.width + 12, height: box.height + 12 };
      await h.page.evaluate(() => document.activeElement && document.activeElement.blur());
      const before = decodePng(await h.page.screenshot({ clip }));
      // A key pressed first: the focus comes from the keyboard.
      await h.page.keyboard.press('Shift');
      await control.focus();
      assert.equal(await control.evaluate((el) => el.matches(':focus-visible')), true);
      const after = decodePng(await h.page.screenshot({ clip }));
      const ring = ringPixels(before, after);
      assert.ok(ring >= 2 * (box.width + box.height), `${ring} pixels of 3:1 around a ${box.width}x${box.height} control`);
    });
  }
});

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

describe('for the record', () => {
  test('a screenshot of the main view', async () => {
    const snapshot = {
      ...view().snapshot,
      issues: [{ kind: 'conflict', path: 'Budget (conflit).xlsx', original: 'Budget.xlsx', message: '', folder: 'f1' }],
      recent: [
        { ts: NOW - 90, kind: 'up', path: 'Clients/Devis 2026.pdf' },
        { ts: NOW - 4000, kind: 'down', path: 'Photos/Vacances.jpg' },
        { ts: NOW - 90000, kind: 'del_remote', path: 'Brouillon.txt' },
      ],
    };
    const h = await open({
      get_view: { value: view({ snapshot }) },
      get_server_info: { value: serverInfo({ role: 'admin', used_bytes: 8.2 * 1024 ** 3,
        server: { uptime_secs: 200000, disk_total_bytes: 1e12, disk_free_bytes: 4e11, users_active: 3, users_total: 5,
          devices: 7, devices_alert: 1, used_bytes: 5e11, trash_bytes: 1e9 } }) },
      update_state: { value: { ...UPDATE_IDLE, phase: 'available', version: '0.1.26', notes: 'Corrections et améliorations.' } },
    });
    await h.untilCalled('get_server_info', 2);
    await h.settle();
    const out = process.env.OSTREL_UI_OUT;
    if (out) await h.page.screenshot({ path: path.join(out, 'main-view.png'), fullPage: true });
    assert.equal(await h.visible('#main-view'), true);
  });
});
