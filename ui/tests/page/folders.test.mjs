// The settings page in Debian's Chromium, served under the program's own
// content security policy, against a scripted native side (stub.js):
// the synced folders and the add-folder guide.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { view } from '../harness.mjs';
import { pageTests } from './suite.mjs';

const open = pageTests();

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
