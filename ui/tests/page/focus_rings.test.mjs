// The settings page in Debian's Chromium, served under the program's own
// content security policy, against a scripted native side (stub.js):
// focus rings on the controls without a border of their own.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { RING_CONTROLS, decodePng, ringPixels } from '../harness.mjs';
import { pageTests } from './suite.mjs';

const open = pageTests();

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
