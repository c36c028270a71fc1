// The settings page in Debian's Chromium, served under the program's own
// content security policy, against a scripted native side (stub.js):
// the status card and its problems, the update bar, texts from outside, a picture.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { NOW, UPDATE_IDLE, serverInfo, view } from '../harness.mjs';
import { pageTests } from './suite.mjs';

const open = pageTests();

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
