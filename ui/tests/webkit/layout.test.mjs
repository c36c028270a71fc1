// The settings page in WebKitGTK, in a GTK window of the program's size
// under Xvfb (suite.mjs): every card with long texts, the ignored-file rules,
// and pictures of both.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { RULES, cardFaults, overflows, ruleFaults, ruleRows, view } from '../harness.mjs';
import { pictures, windowTests } from './suite.mjs';

const { open, win } = windowTests();

describe('long texts at the program width', () => {
  const LONG = 'D:\\Clients\\DupontEtAssocies\\Contrats2026\\PrestationsAnnuelles\\AnnexesSignees\\VersionDefinitiveRelue\\ContratCadreAnnexeB.pdf';
  const REMOTE = 'Clients/DupontEtAssocies/Contrats2026/PrestationsAnnuelles/AnnexesSignees/VersionDefinitiveRelue';
  const conflict = { kind: 'conflict', path: 'Notes (conflit).txt', original: LONG, message: '', folder: 'f1' };

  test('every card of a main view full of long texts, and a picture of the whole page', async () => {
    const h = await open({
      get_view: { value: view({
        snapshot: { ...view().snapshot, state: 'blocked', last_error: "Impossible d'écrire " + LONG + ' : accès refusé.', issues: [conflict] },
        folders: [{ id: 'f1', local: LONG, remote: REMOTE, state: 'blocked', pending: 3, last_error: 'accès refusé' }],
        excludes: RULES.map((r) => r[1]), exclude_labels: RULES.map((r) => r[0]),
      }) },
    });
    await h.until(() => !document.getElementById('status-error').hidden);
    const findings = [];
    for (const sel of ['#status-error', '#folders .folder-where', '#rules .pattern']) findings.push(...await h.eval(overflows, sel));
    findings.push(...await h.eval(cardFaults));
    assert.deepEqual(findings, []);

    // The window as tall as the page: the picture shows every card.
    const tall = await h.eval(() => document.documentElement.scrollHeight);
    assert.ok(tall <= 4000, `the page is ${tall} px tall`);
    await win.send({ height: tall });
    await h.until((t) => window.innerHeight >= t, tall, 'the taller window');
    await h.onScreen();
    const saved = await win.send({ save: path.join(pictures, 'webkit-main-view.png') });
    console.log(`picture of the whole page: ${path.join(pictures, 'webkit-main-view.png')} (${saved.width}x${saved.height})`);
    await win.send({ height: 0 });
  });
});

describe('ignored-file rules at the program width', () => {
  test('each label and each pattern keeps a readable share of its row, and every "×" stays in reach', async (t) => {
    const h = await open({ get_view: { value: view({ excludes: RULES.map((r) => r[1]), exclude_labels: RULES.map((r) => r[0]) }) } });
    const rows = await h.eval(ruleRows);
    for (const r of rows) {
      t.diagnostic(`${r.label.slice(0, 24).padEnd(24)} ${String(r.pattern.length).padStart(3)} car. | label ${r.labelWidth} px, ` +
        `${r.labelLines} l. | pattern ${r.patternWidth} px, ${r.patternLines} l. | row ${r.height} px`);
    }
    assert.equal(rows.length, RULES.length);
    assert.deepEqual(ruleFaults(rows), []);

    // A picture of the card, with its 90-character patterns.
    const card = await h.eval(() => {
      const c = document.getElementById('ignored-card');
      c.scrollIntoView({ block: 'start' });
      const r = c.getBoundingClientRect();
      return [r.left, r.top, r.width, r.height];
    });
    await h.onScreen();
    await win.send({ save: path.join(pictures, 'webkit-rules-card.png'), rect: card });
  });
});
